// Test helper: collects the log records emitted while it is alive.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>

#include "util/logging.h"

using namespace vorlax;

// Registers a Boost.Log sink with the process-wide core for the object's lifetime, and keeps the
// severity and text of each record that reaches it. Logging threads append through the backend
// while readers copy the list out, both under the backend's mutex.
class LogCapture {
 public:
  struct Record {
    severity_level severity;
    std::string message;
  };

  LogCapture() : backend_(boost::make_shared<Backend>()) {
    sink_ = boost::make_shared<Sink>(backend_);
    boost::log::core::get()->add_sink(sink_);
  }
  ~LogCapture() { boost::log::core::get()->remove_sink(sink_); }
  // A copy would share the sink, and the first of the two destroyed would unregister it for both.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Record> records() const {
    std::lock_guard<std::mutex> lock(backend_->mutex);
    return backend_->records;
  }
  // Messages of the given severity, in emission order.
  std::vector<std::string> messages(severity_level s) const {
    std::vector<std::string> out;
    // Filters a snapshot, so the mutex is already free during the loop.
    for (const auto& r : records())
      if (r.severity == s) out.push_back(r.message);
    return out;
  }

 private:
  // concurrent_feeding lets several threads enter consume at once, hence its own lock.
  struct Backend : boost::log::sinks::basic_sink_backend<boost::log::sinks::concurrent_feeding> {
    void consume(const boost::log::record_view& rec) {
      auto sev = boost::log::extract<severity_level>("Severity", rec);
      auto msg = boost::log::extract<std::string>("Message", rec);
      std::lock_guard<std::mutex> lock(mutex);
      // A record lacking either attribute is still kept, as INFO or with empty text.
      records.push_back({sev ? *sev : INFO, msg ? *msg : std::string()});
    }
    mutable std::mutex mutex;
    std::vector<Record> records;
  };
  using Sink = boost::log::sinks::synchronous_sink<Backend>;
  boost::shared_ptr<Backend> backend_;
  boost::shared_ptr<Sink> sink_;
};
