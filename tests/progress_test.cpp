// The progress line: redrawn in place on a terminal, plain lines elsewhere,
// and the interrupt request that ends a stage.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "log_capture.h"
#include "util/progress.h"

using namespace vorlax;

namespace {

// Drives progress lines over string streams and checks the exact text left behind; the last
// constructor argument picks terminal or plain mode, so no real terminal is needed. Newline counts
// tell lines that stay from redraws, which begin with a carriage return. Where a stream is read,
// the line has already been destroyed at the end of the inner block, so anything its destructor
// writes is covered too. The interrupt request belongs to the whole process, not to one line, so
// the test that raises it also sees it consumed.
long long countOf(const std::string& text, char c) { return std::count(text.begin(), text.end(), c); }

}  // namespace

TEST(Progress, TerminalKeepsOneUpdatingLine) {
  std::ostringstream out;
  {
    ProgressLine line("reading points", 200, ProgressLine::PlainLines::Quarters, out, true);
    line.update(50);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));  // past the redraw interval
    line.update(100, "note");
    out << "a message of the stage\n";  // erases the line, which comes back below
    // Must come within the redraw interval and draw nothing: the text expected below has the final
    // 75 % line, with its "done in", directly after the message's newline.
    line.update(150, "note");
    line.finish();
    out << "after\n";
  }
  const std::string text = out.str();
  const std::string erase = "\r\033[K";
  EXPECT_NE(text.find(erase + " reading points:  50% (100 / 200), note, "), std::string::npos) << text;
  EXPECT_NE(text.find(" s" + erase + "a message of the stage\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n" + erase + " reading points:  75% (150 / 200), note, done in "), std::string::npos)
      << text;
  EXPECT_EQ(text.substr(text.size() - 9), " s\nafter\n") << text;  // the final line stays
  // The message, the finished line and "after"; redraws add none.
  EXPECT_EQ(countOf(text, '\n'), 3) << text;
}

TEST(Progress, PlainLinesAtQuartersOrNone) {
  std::ostringstream quarters, none;
  {
    ProgressLine line("stage", 100, ProgressLine::PlainLines::Quarters, quarters, false);
    // 25 steps of 5 make 125, yet the 100 % line comes once, from finish().
    for (int k = 0; k <= 120; k += 5) line.advance(5);  // past the total: clamped
    line.finish();
    ProgressLine silent("stage", 100, ProgressLine::PlainLines::None, none, false);
    silent.update(60);
  }
  const std::string text = quarters.str();
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(countOf(text, '\n'), 4) << text;  // 25, 50, 75 %, done
  EXPECT_NE(text.find(" stage:  25% (25 / 100), "), std::string::npos) << text;
  EXPECT_NE(text.find(" stage: 100% (100 / 100), done in "), std::string::npos) << text;
  EXPECT_TRUE(none.str().empty()) << none.str();
}

TEST(Progress, InterruptEndsTheNextUpdateOnce) {
  std::ostringstream out;
  ProgressLine line("stage", 0, ProgressLine::PlainLines::None, out, false);
  line.update(1);
  progress::requestInterrupt();
  EXPECT_TRUE(progress::interruptRequested());
  // Throwing clears the request; if it stayed set, later updates in this process would throw as
  // well.
  EXPECT_THROW(line.update(2), Interrupted);
  EXPECT_FALSE(progress::interruptRequested());
  EXPECT_NO_THROW(line.update(3));
  EXPECT_NO_THROW(progress::checkInterrupt());
}

TEST(Progress, ElapsedTimeReadsAsAPersonWouldSayIt) {
  EXPECT_EQ(progress::formatElapsed(3.14), "3.1 s");
  // 245 = 4 * 60 + 5; the smaller unit is padded to two digits.
  EXPECT_EQ(progress::formatElapsed(245), "4 min 05 s");
  EXPECT_EQ(progress::formatElapsed(3720), "1 h 02 min");
}

TEST(Progress, WarningIsPrintedAndLoggedAsWarn) {
  LogCapture log;
  testing::internal::CaptureStderr();
  progress::warn("2 samples far from the rest left out");
  progress::out() << "a progress line\n";
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, "2 samples far from the rest left out\na progress line\n");
  EXPECT_EQ(log.messages(WARN), std::vector<std::string>{"2 samples far from the rest left out"});
  // out() shares stderr with warn() but leaves nothing in the log.
  EXPECT_TRUE(log.messages(INFO).empty());
}
