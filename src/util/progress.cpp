/*
 * Reports the progress of a stage on a stream and turns a pending interrupt request into an
 * exception. On a terminal, update redraws one line through a stream buffer that ProgressLine
 * installs on the stream, so that other output can erase the line first; otherwise plain lines are
 * written at the quarters. A signal handler only sets a flag, which the reporting thread reads at
 * its next update. The stream gets its own buffer back when the line finishes or is destroyed.
 */
#include "util/progress.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <streambuf>
#include <utility>

#include "util/logging.h"

namespace vorlax {

namespace progress {

namespace {

// A handler may write this type; more work than setting it belongs in checkInterrupt().
volatile std::sig_atomic_t interrupt_requested = 0;
// -1: ask isatty; 0 or 1: forced.
std::atomic<int> forced_interactive{-1};

}  // namespace

bool interactive() {
  const int forced = forced_interactive.load();
  if (forced >= 0) return forced == 1;
  // Asked once and kept, so redirecting standard error later changes nothing; a forced value is
  // looked at first on each call.
  static const bool terminal = ::isatty(STDERR_FILENO) == 1;
  return terminal;
}

void setInteractive(bool on) { forced_interactive = on ? 1 : 0; }

namespace {
std::atomic<bool> muted{false};
}  // namespace

std::ostream& out() {
  // A stream without a buffer drops what is written to it.
  static std::ostream nowhere(nullptr);
  return muted ? nowhere : std::cerr;
}

void mute() { muted = true; }

void warn(const std::string& message) {
  std::cerr << message << std::endl;
  LOG(WARN) << message;
}
void resetInteractive() { forced_interactive = -1; }

void requestInterrupt() noexcept { interrupt_requested = 1; }
bool interruptRequested() noexcept { return interrupt_requested != 0; }
void clearInterrupt() noexcept { interrupt_requested = 0; }

void checkInterrupt() {
  if (interrupt_requested) {
    // Cleared before throwing, so one request stops one stage and does not also stop the next run
    // in the same process.
    interrupt_requested = 0;
    throw Interrupted();
  }
}

std::string formatElapsed(double seconds) {
  char text[48];
  if (seconds < 60) {
    std::snprintf(text, sizeof text, "%.1f s", seconds);
  } else if (seconds < 3600) {
    // Fractions are cut off, not rounded: 245.9 gives "4 min 05 s", and 3725 becomes 62 minutes,
    // shown as "1 h 02 min".
    const long s = static_cast<long>(seconds);
    std::snprintf(text, sizeof text, "%ld min %02ld s", s / 60, s % 60);
  } else {
    const long m = static_cast<long>(seconds / 60);
    std::snprintf(text, sizeof text, "%ld h %02ld min", m / 60, m % 60);
  }
  return text;
}

}  // namespace progress

namespace {
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
// Carriage return and "erase to the end of the line".
constexpr char kEraseLine[] = "\r\033[K";
}  // namespace

// Sits between the stream and its buffer while the progress line is on the
// screen: text of others first erases the line.
class ProgressLine::LineKeeper : public std::streambuf {
 public:
  // rdbuf(this) installs the keeper and returns the former buffer, which the destructor puts back.
  // The stream must therefore outlive the keeper.
  explicit LineKeeper(std::ostream& stream) : stream_(stream), target_(stream.rdbuf(this)) {}
  ~LineKeeper() override { stream_.rdbuf(target_); }

  // Replaces the line on the screen with `line`, ended by a line break
  // when `end_line`.
  void show(const std::string& line, bool end_line) {
    // Writes go straight to target_, since going through the stream would come back to this class.
    // The size less one leaves out the string's terminating zero.
    target_->sputn(kEraseLine, sizeof kEraseLine - 1);
    target_->sputn(line.data(), static_cast<std::streamsize>(line.size()));
    if (end_line) target_->sputc('\n');
    target_->pubsync();
    // A line that was ended with a break is no longer erased by later text.
    shown_ = !end_line;
  }

 protected:
  int_type overflow(int_type c) override {
    // End-of-file means there is no character to write; not_eof reports success without erasing
    // the line.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    eraseShown();
    return target_->sputc(traits_type::to_char_type(c));
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (n > 0) eraseShown();
    return target_->sputn(s, n);
  }
  // A flush alone adds no text, so the progress line stays on the screen.
  int sync() override { return target_->pubsync(); }

 private:
  void eraseShown() {
    if (!shown_) return;
    target_->sputn(kEraseLine, sizeof kEraseLine - 1);
    shown_ = false;
  }

  std::ostream& stream_;
  std::streambuf* target_;
  bool shown_ = false;
};

ProgressLine::ProgressLine(std::string stage, std::uint64_t total, PlainLines plain)
    : ProgressLine(std::move(stage), total, plain, progress::out(), progress::interactive()) {}

// start_ is declared before last_draw_ in the class, so it is already set when last_draw_ copies
// it; keep that order.
ProgressLine::ProgressLine(std::string stage, std::uint64_t total, PlainLines plain, std::ostream& out,
                           bool interactive)
    : stage_(std::move(stage)), total_(total), plain_(plain), out_(out), interactive_(interactive),
      start_(Clock::now()), last_draw_(start_) {
  if (interactive_) {
    out_.flush();
    keeper_ = std::make_unique<LineKeeper>(out_);
    draw(text("", false), false);
  }
}

ProgressLine::~ProgressLine() {
  // An unfinished line (the stage failed) stays on the screen as it was.
  if (open_ && keeper_) {
    try {
      draw(text(note_, false), true);
    } catch (...) {
    }
  }
}

std::string ProgressLine::text(const std::string& note, bool finished) const {
  const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  std::string line = " " + stage_ + ": ";
  char figures[64];
  if (total_ > 0) {
    // The cast cuts the percentage down, so 199 of 200 shows 99%.
    std::snprintf(figures, sizeof figures, "%3d%% (%llu / %llu)", static_cast<int>(100.0 * done_ / total_),
                  static_cast<unsigned long long>(done_), static_cast<unsigned long long>(total_));
  } else {
    std::snprintf(figures, sizeof figures, "%llu", static_cast<unsigned long long>(done_));
  }
  line += figures;
  if (!note.empty()) line += ", " + note;
  line += finished ? ", done in " : ", ";
  line += progress::formatElapsed(seconds);
  return line;
}

void ProgressLine::draw(const std::string& line, bool end_line) {
  keeper_->show(line, end_line);
  last_draw_ = Clock::now();
}

void ProgressLine::update(std::uint64_t done, const std::string& note) {
  // Comes first, so a pending request throws even when this update would draw nothing, and done_
  // keeps its former value.
  progress::checkInterrupt();
  done_ = total_ > 0 && done > total_ ? total_ : done;
  note_ = note;
  if (!open_) return;
  if (interactive_) {
    // A skipped redraw loses nothing: done_ and note_ are stored already, and the next draw shows
    // them.
    if (Clock::now() - last_draw_ >= kRedrawInterval) draw(text(note_, false), false);
    return;
  }
  if (plain_ != PlainLines::Quarters || total_ == 0) return;
  const int quarters = static_cast<int>(4 * done_ / total_);
  // With a total of 200, a jump from 0 to 130 gives 520 / 200 = 2 and writes one line, not two.
  // The fourth quarter is left to finish().
  if (quarters > quarters_written_ && quarters < 4) {
    quarters_written_ = quarters;
    out_ << text(note_, false) << std::endl;
  }
}

void ProgressLine::finish(const std::string& note) {
  if (!open_) return;
  // Closed first, so that a second finish() and the destructor add no further line. done_ is shown
  // as last reported, not raised to the total.
  open_ = false;
  if (!note.empty()) note_ = note;
  if (interactive_) {
    draw(text(note_, true), true);
    // Destroying the keeper gives the stream its own buffer back.
    keeper_.reset();
  } else if (plain_ == PlainLines::Quarters) {
    out_ << text(note_, true) << std::endl;
  }
}

}  // namespace vorlax
