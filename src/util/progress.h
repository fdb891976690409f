// How far a long stage has come, for a person watching standard error, and
// the request to stop it early.
//
// A ProgressLine belongs to one stage (reading the points of one pass, the
// sweeps of one solver level). When standard error is a terminal it keeps a
// single line up to date in place (carriage return): the stage, the
// percentage, the count and the elapsed time, redrawn at most ten times a
// second, and ended with a line break when the stage finishes. Other text
// written to the same stream meanwhile (a stage's own messages) erases the
// line first and the next update draws it again below, so the progress line
// stays the last one on the screen. When it is
// not a terminal (a log file, CI) the line is never redrawn: with
// PlainLines::Quarters a plain line is written as the stage passes 25, 50
// and 75 per cent and when it ends; with PlainLines::None the stage writes
// its own plain lines (interactive() tells it which mode is on).
//
// Interruption: requestInterrupt() is async-signal-safe, so a signal handler
// may call it; every ProgressLine update (and checkInterrupt()) then throws
// Interrupted in the thread that reports, which unwinds the stage like any
// other error (temporary files removed, partial outputs discarded). A host
// that runs the stages in process (the Python module) installs such a
// handler for the duration of a run; the programs keep their own signal
// handling (temporary_file.h) and never request an interrupt.
//
// Create, update and finish a ProgressLine from one thread only, outside
// parallel regions.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

namespace vorlax {

// The run was asked to stop (Ctrl-C in a host that turns it into an error).
class Interrupted : public std::runtime_error {
 public:
  Interrupted() : std::runtime_error("interrupted") {}
};

namespace progress {

// Whether progress lines are redrawn in place: standard error is a
// terminal, unless overridden for tests.
bool interactive();
// Forces interactive() (tests); reset() goes back to asking isatty.
void setInteractive(bool on);
void resetInteractive();

void requestInterrupt() noexcept;  // async-signal-safe
bool interruptRequested() noexcept;
void clearInterrupt() noexcept;
// Throws Interrupted (and clears the request) when one is pending.
void checkInterrupt();

// Where progress and summary lines go: standard error, or nowhere once
// muted (the processes of a run other than the first, which speaks for
// all). Errors and warnings go to standard error in any case.
std::ostream& out();
void mute();

// A warning for the user: `message` and a line break on standard error
// (muted or not), flushed, and the same text as a WARN log record. Call it
// outside parallel regions: a loop collects its warnings and passes them on
// after the loop.
void warn(const std::string& message);

// "12.3 s", "4 min 05 s", "1 h 02 min": elapsed time as a person reads it.
std::string formatElapsed(double seconds);

}  // namespace progress

class ProgressLine {
 public:
  enum class PlainLines { Quarters, None };

  // `total` of 0 means the amount of work is not known: the count and the
  // time are shown without a percentage. Writes to `out` (standard error by
  // default).
  ProgressLine(std::string stage, std::uint64_t total, PlainLines plain = PlainLines::Quarters);
  ProgressLine(std::string stage, std::uint64_t total, PlainLines plain, std::ostream& out, bool interactive);
  // Ends the line (on a terminal) if finish() was not called.
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Sets the amount done (clamped to the total) with an optional note shown
  // after it ("relative change 0.003"); throws Interrupted when an interrupt
  // is pending.
  void update(std::uint64_t done, const std::string& note = std::string());
  void advance(std::uint64_t amount) { update(done_ + amount, note_); }
  // Shows the final state ("done" with the elapsed time) and ends the line.
  void finish(const std::string& note = std::string());

  std::uint64_t done() const { return done_; }

 private:
  using Clock = std::chrono::steady_clock;
  class LineKeeper;
  std::string text(const std::string& note, bool finished) const;
  void draw(const std::string& line, bool end_line);

  std::string stage_;
  std::uint64_t total_;
  PlainLines plain_;
  std::ostream& out_;
  bool interactive_;
  std::uint64_t done_ = 0;
  std::string note_;
  int quarters_written_ = 0;
  bool open_ = true;
  std::unique_ptr<LineKeeper> keeper_;  // on a terminal: watches the stream
  Clock::time_point start_;
  Clock::time_point last_draw_;
};

}  // namespace vorlax
