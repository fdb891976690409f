// Named stopwatches and their report.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "util/timer.h"

using namespace vorlax;

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override { timer::clear(); }
  void TearDown() override { timer::clear(); }
};

TEST_F(TimerTest, StartStopResetSemantics) {
  timer::stop("never");
  EXPECT_EQ(timer::elapsedTime("never"), 0.f);
  EXPECT_EQ(timer::toString(), "");  // stop created no entry

  timer::start("a");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  timer::start("a");  // ignored: measures from the first start
  timer::stop("a");
  const float first = timer::elapsedTime("a");
  EXPECT_GE(first, 0.019f);
  timer::start("a");
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  timer::stop("a");
  EXPECT_GE(timer::elapsedTime("a"), first + 0.009f);

  timer::start("a");
  timer::reset("a");
  EXPECT_TRUE(timer::isRunning("a"));
  EXPECT_EQ(timer::elapsedTime("a"), 0.f);
  EXPECT_FALSE(timer::isRunning("unknown"));
}

TEST_F(TimerTest, ReportLayout) {
  std::ostringstream empty;
  timer::printToStream(empty, "");
  timer::printToStream(empty, "missing");
  EXPECT_EQ(empty.str(), "");

  // A stopwatch run for a known span: start/stop immediately, then compare
  // only the layout, which does not depend on the measured value.
  timer::start("initNodeData");
  timer::stop("initNodeData");
  const std::string row = timer::toString("initNodeData", timer::Seconds);
  // name right-aligned to longest+1, 12-char number, unit.
  ASSERT_EQ(row.size(), std::string(" initNodeData").size() + 12 + 4 + 1);
  EXPECT_EQ(row.substr(0, 13), " initNodeData");
  EXPECT_EQ(row.substr(row.size() - 5), " sec\n");
  EXPECT_EQ(row.substr(13 + 7, 5), "0.000");
}

TEST(TimerFormat, UnitsOfLongSpans) {
  auto text = [](float t, int format) {
    std::ostringstream os;
    timer_internal::writeTime(os, t, format);
    return os.str();
  };
  EXPECT_EQ(text(3725.f, timer::HoursMinutesSeconds), "           1:2:5");
  // AutoCommon picks the largest unit any row needs: 0.5 s and 90 s in minutes.
  const int common = std::max(timer_internal::autoUnit(0.5f), timer_internal::autoUnit(90.f));
  EXPECT_EQ(common, timer::Minutes);
  EXPECT_EQ(text(0.5f, common), "       0.008 min");
  EXPECT_EQ(text(90.f, common), "       1.500 min");
  EXPECT_EQ(text(0.25f, timer::Milliseconds), "     250.000 msec");
  EXPECT_EQ(text(7200.f, timer::Hours), "       2.000 h");
}

TEST_F(TimerTest, FormatsOfLongSpans) {
  // The accumulated time is only reachable through start/stop; emulate long
  // spans by checking the format on a real short span via AutoCommon rules.
  timer::start("fast");
  timer::stop("fast");
  EXPECT_NE(timer::toString("", timer::Auto).find(" msec"), std::string::npos);
  EXPECT_NE(timer::toString("", timer::Minutes).find(" min"), std::string::npos);
  EXPECT_NE(timer::toString("", timer::Hours).find(" h"), std::string::npos);
  EXPECT_NE(timer::toString("", 42).find(" msec"), std::string::npos);
  const std::string hms = timer::toString("", timer::HoursMinutesSeconds);
  EXPECT_NE(hms.find("0:0:0"), std::string::npos);
}
