// Named stopwatches with a formatted report.
//
// All members are static and work on one table keyed by name per thread:
// a run's stopwatches are those of the thread that runs it, so runs in
// threads of their own (the Python module's calls) keep theirs apart. The
// table has no lock: call these from a run's own thread only, between
// parallel regions.
#pragma once

#include <chrono>
#include <map>
#include <ostream>
#include <string>

namespace vorlax {

class timer {
 public:
  enum Format { Milliseconds = 0, Seconds, Minutes, Hours, HoursMinutesSeconds, Auto, AutoCommon };
  enum Sorting { ByName = 0, ByTime };

  static void start(const std::string& name);
  static void stop(const std::string& name);
  static void reset(const std::string& name);
  static void clear();
  static bool isRunning(const std::string& name);
  // Accumulated seconds, without the current span of a running stopwatch.
  static const float& elapsedTime(const std::string& name);

  // Report of all stopwatches (empty name) or of one.
  static void printToStream(std::ostream& os, const std::string& name = "", int format = AutoCommon,
                            int sorting = ByName, bool ascending = true);
  static std::string toString(const std::string& name = "", int format = AutoCommon, int sorting = ByName,
                              bool ascending = true);

 private:
  using clock = std::chrono::system_clock;
  struct Entry {
    clock::time_point start_time;
    clock::time_point stop_time;
    bool running = false;
    float accumulated = 0.f;  // seconds
  };
  static std::map<std::string, Entry>& table();
};

namespace timer_internal {
// Unit index Auto chooses for t seconds: msec, sec, min or h.
int autoUnit(float t);
// Writes t seconds in a fixed format (not Auto/AutoCommon): 12-character
// number with 3 decimals plus unit, or h:m:s.
void writeTime(std::ostream& os, float t, int format);
}  // namespace timer_internal

// Starts a stopwatch on construction and stops it when the scope ends.
class ScopedTimer {
 public:
  explicit ScopedTimer(std::string name) : name_(std::move(name)) { timer::start(name_); }
  ~ScopedTimer() { timer::stop(name_); }
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  std::string name_;
};

}  // namespace vorlax
