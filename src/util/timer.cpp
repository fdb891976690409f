/*
 * Keeps named stopwatches in a table belonging to the calling thread and turns their totals into a
 * text report. start() creates an entry on first use and notes the time; stop() adds the span
 * since then to the entry's total, so a name can be timed repeatedly. The report copies totals
 * into rows, chooses units, sorts and writes them; toString() sends the same report to a string.
 */
#include "util/timer.h"

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <utility>
#include <vector>

namespace vorlax {

std::map<std::string, timer::Entry>& timer::table() {
  thread_local std::map<std::string, Entry> entries;
  return entries;
}

void timer::start(const std::string& name) {
  Entry& e = table()[name];
  // A repeated start keeps the first start time: started at 0 s and again at 2 s, a stop at 5 s
  // adds 5 s.
  if (e.running) return;
  e.start_time = clock::now();
  e.running = true;
}

void timer::stop(const std::string& name) {
  auto it = table().find(name);
  if (it == table().end() || !it->second.running) return;
  Entry& e = it->second;
  e.stop_time = clock::now();
  e.running = false;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(e.stop_time - e.start_time).count();
  e.accumulated += static_cast<float>(ns) / 1e9f;
}

void timer::reset(const std::string& name) {
  auto it = table().find(name);
  if (it == table().end()) return;
  if (it->second.running) {
    // Restarting moves the start time to now. The total is zeroed only afterwards, because stop()
    // adds the old span to it.
    stop(name);
    start(name);
  }
  it->second.accumulated = 0.f;
}

void timer::clear() { table().clear(); }

bool timer::isRunning(const std::string& name) {
  auto it = table().find(name);
  return it != table().end() && it->second.running;
}

// For a known name the reference points into the table, so it follows later stops and dangles
// after clear().
const float& timer::elapsedTime(const std::string& name) {
  static const float zero = 0.f;
  auto it = table().find(name);
  return it == table().end() ? zero : it->second.accumulated;
}

namespace timer_internal {

int autoUnit(float t) {
  if (t < 1.f) return timer::Milliseconds;
  if (t < 60.f) return timer::Seconds;
  if (t < 3600.f) return timer::Minutes;
  return timer::Hours;
}

void writeTime(std::ostream& os, float t, int format) {
  if (format == timer::HoursMinutesSeconds) {
    long total = static_cast<long>(t);
    const long h = total / 3600;
    total -= h * 3600;
    const long m = total / 60;
    const long s = total - m * 60;
    // 3725.9 s gives 1:2:5, as the fraction is cut off and nothing is zero-padded; the width
    // applies to the hours alone.
    os << std::setw(12) << h << ":" << m << ":" << s;
    return;
  }
  double value = t;
  const char* unit = " msec";
  switch (format) {
    case timer::Seconds: unit = " sec"; break;
    case timer::Minutes: value = t / 60.0; unit = " min"; break;
    case timer::Hours: value = t / 3600.0; unit = " h"; break;
    default: value = t * 1000.0; unit = " msec"; break;
  }
  os << std::fixed << std::setprecision(3) << std::setw(12) << value << unit;
}

}  // namespace timer_internal

using timer_internal::autoUnit;
using timer_internal::writeTime;

void timer::printToStream(std::ostream& os, const std::string& name, int format, int sorting, bool ascending) {
  std::vector<std::pair<std::string, float>> rows;
  if (name.empty()) {
    for (const auto& kv : table()) rows.emplace_back(kv.first, kv.second.accumulated);
  } else {
    auto it = table().find(name);
    if (it != table().end()) rows.emplace_back(it->first, it->second.accumulated);
  }
  if (rows.empty()) return;

  std::size_t longest = 0;
  for (const auto& r : rows) longest = std::max(longest, r.first.size());

  int common = Milliseconds;
  // Units are numbered from small to large, so the maximum suits the longest time: 0.5 s and 90 s
  // both print in minutes, as 0.008 and 1.500.
  for (const auto& r : rows) common = std::max(common, autoUnit(r.second));

  if (sorting == ByTime) {
    // Rows arrive from the map in name order, which the stable sort keeps for equal times.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  } else {
    std::sort(rows.begin(), rows.end());
  }
  if (!ascending) std::reverse(rows.begin(), rows.end());

  const std::ios::fmtflags flags = os.flags();
  const std::streamsize precision = os.precision();
  for (const auto& r : rows) {
    int f = format;
    if (format == Auto) f = autoUnit(r.second);
    else if (format == AutoCommon) f = common;
    else if (format < Milliseconds || format > HoursMinutesSeconds) f = Milliseconds;
    os << std::setw(static_cast<int>(longest) + 1) << r.first;
    writeTime(os, r.second, f);
    os << std::endl;
  }
  os.flags(flags);
  os.precision(precision);
}

std::string timer::toString(const std::string& name, int format, int sorting, bool ascending) {
  std::ostringstream ss;
  printToStream(ss, name, format, sorting, ascending);
  return ss.str();
}

}  // namespace vorlax
