#include "util/logging.h"

#include "util/errors.h"

#include <unistd.h>

#include <ctime>
#include <exception>
#include <fstream>
#include <memory>

#include <boost/core/null_deleter.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace vorlax {

namespace bl = boost::log;

const char severity_level_name[3] = {'I', 'W', 'F'};

logger_type logger(bl::keywords::severity = INFO);

namespace {

// Writes formatted lines into the run's log file, opening it lazily so that
// a run whose records are all filtered out leaves no file behind.
class MyFileSink : public bl::sinks::basic_formatted_sink_backend<char, bl::sinks::synchronized_feeding> {
 public:
  explicit MyFileSink(std::string filename) : filename_(std::move(filename)) {}

  void consume(const bl::record_view& rec, const string_type& formatted_line) {
    if (!file_.is_open()) {
      file_.clear();
      file_.open(filename_, std::ios::out | std::ios::trunc);
      if (!file_.is_open()) file_.setstate(std::ios::failbit);
    }
    if (file_.is_open()) file_ << formatted_line << "\n";
    // A FATAL record is the last one of a failing run: it must be on disk
    // before the run ends.
    auto severity = bl::extract<severity_level>("Severity", rec);
    if (severity && *severity == FATAL) file_.flush();
  }

 private:
  std::string filename_;
  std::ofstream file_;
};

// Until init_logging runs, records go nowhere: a sink that accepts nothing
// keeps the logging library's default console sink from printing them
// (libraries and tests call the octree functions without a configured log).
class DiscardSink : public bl::sinks::basic_sink_backend<bl::sinks::concurrent_feeding> {
 public:
  void consume(const bl::record_view&) {}
};

const bool discard_unconfigured_records = [] {
  auto sink = boost::make_shared<bl::sinks::synchronous_sink<DiscardSink>>();
  sink->set_filter([](const bl::attribute_value_set&) { return false; });
  bl::core::get()->add_sink(sink);
  return true;
}();

// Name of this host as the system reports it, "localhost" when it cannot
// be read: the log file name carries it.
std::string readHostname() {
  char host[2048] = {0};
  if (gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0') return "localhost";
  return host;
}

}  // namespace

void init_logging(const std::string& name, int minloglevel) {
  bl::add_common_attributes();

  const std::string host = readHostname();

  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char time_text[64];
  std::strftime(time_text, sizeof(time_text), "%F_%T", &local);

  // The process id keeps the logs of runs started in the same second apart.
  const std::string filename = name + "." + host + ".log." + time_text + "." + std::to_string(::getpid());

  auto core = bl::core::get();
  core->set_filter([minloglevel](const bl::attribute_value_set& values) {
    auto severity = bl::extract<severity_level>("Severity", values);
    return severity && static_cast<int>(*severity) >= minloglevel;
  });

  using frontend_type = bl::sinks::synchronous_sink<MyFileSink>;
  auto sink = boost::make_shared<frontend_type>(boost::make_shared<MyFileSink>(filename));
  namespace expr = bl::expressions;
  sink->set_formatter(expr::stream << "[" << expr::format_date_time<boost::posix_time::ptime>("TimeStamp", "%Y-%m-%d %H:%M:%S")
                                   << " " << expr::attr<std::string>("SourceFile") << ":"
                                   << expr::attr<int>("LineNumber") << "] ("
                                   << expr::attr<char>("SeverityName") << ") " << expr::smessage);
  core->add_sink(sink);
}

namespace logging_internal {

RecordWriter::RecordWriter(bl::record&& record, const char* file, int line, severity_level severity)
    : record_(std::move(record)), stream_(record_) {
  auto& values = record_.attribute_values();
  values.insert("SourceFile", bl::attributes::make_attribute_value(
                                  boost::filesystem::path(file).filename().string()));
  values.insert("LineNumber", bl::attributes::make_attribute_value(line));
  values.insert("SeverityName", bl::attributes::make_attribute_value(severity_level_name[severity]));
}

RecordWriter::~RecordWriter() {
  stream_.flush();
  stream_.detach_from_record();
  logger.push_record(std::move(record_));
}

FatalRecord::FatalRecord(const char* file, int line)
    : file_(file), line_(line), uncaught_(std::uncaught_exceptions()) {}

FatalRecord::~FatalRecord() noexcept(false) {
  std::string message = stream_.str();
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  if (bl::record record = logger.open_record(bl::keywords::severity = FATAL)) {
    RecordWriter writer(std::move(record), file_, line_, FATAL);
    writer.stream() << message;
  }
  if (std::uncaught_exceptions() > uncaught_) return;
  throw FatalError(message);
}

}  // namespace logging_internal

}  // namespace vorlax
