// Logging shared by both programs.
//
// Severity rule: INFO describes progress, WARN a recoverable anomaly, FATAL a
// condition the run cannot continue from. Records go to one file per run,
// "<program>.<host>.log.<start time>", created when the first record passes
// the filter (by default only FATAL passes, so a clean run leaves no file).
// A FATAL record that passes the filter is flushed as the last line of the
// log and ends the process with status 1.
//
// Usage:  LOG(INFO) << "total number of points: " << n;
// The statement formats nothing when the filter rejects the record, and may
// be used from any thread.
#pragma once

#include <sstream>
#include <string>

#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>

namespace vorlax {

enum severity_level { INFO = 0, WARN = 1, FATAL = 2 };

extern const char severity_level_name[3];

using logger_type = boost::log::sources::severity_logger_mt<severity_level>;
extern logger_type logger;

// Configures the filter (severity >= minloglevel) and the file sink.
void init_logging(const std::string& name, int minloglevel);

namespace logging_internal {

// Holds an open record while the message is streamed into it and pushes it
// to the core when the statement ends.
class RecordWriter {
 public:
  RecordWriter(boost::log::record&& record, const char* file, int line, severity_level severity);
  ~RecordWriter();
  boost::log::record_ostream& stream() { return stream_; }

 private:
  boost::log::record record_;
  boost::log::record_ostream stream_;
};

// Collects the message of a FATAL record; when the statement ends it is
// logged and thrown as FatalError (unless the stack is already being unwound
// by another exception, which then carries the failure).
class FatalRecord {
 public:
  FatalRecord(const char* file, int line);
  ~FatalRecord() noexcept(false);
  std::ostream& stream() { return stream_; }

 private:
  const char* file_;
  int line_;
  int uncaught_;
  std::ostringstream stream_;
};

}  // namespace logging_internal

#define LOG(sev_) VORLAX_LOG_##sev_
#define VORLAX_LOG_INFO VORLAX_LOG_RECORD(INFO)
#define VORLAX_LOG_WARN VORLAX_LOG_RECORD(WARN)
#define VORLAX_LOG_FATAL ::vorlax::logging_internal::FatalRecord(__FILE__, __LINE__).stream()

#define VORLAX_LOG_RECORD(sev_)                                                                             \
  for (::boost::log::record vorlax_log_record_ =                                                            \
           ::vorlax::logger.open_record(::boost::log::keywords::severity = ::vorlax::severity_level::sev_); \
       vorlax_log_record_;)                                                                                 \
  ::vorlax::logging_internal::RecordWriter(std::move(vorlax_log_record_), __FILE__, __LINE__,               \
                                           ::vorlax::severity_level::sev_)                                  \
      .stream()

}  // namespace vorlax
