// The run's log file: lazy creation, line format, filter and the stop on FATAL.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "logging.h"

namespace fs = std::filesystem;

namespace {

// Runs `body` in a fresh empty directory (death tests fork, so the working
// directory change stays inside the child).
fs::path makeEmptyDir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("vorlax_logging_" + name + "_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::vector<fs::path> logFiles(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("logtest.", 0) == 0) files.push_back(e.path());
  return files;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(LoggingDeathTest, FatalIsLastLineAndEndsRunWithStatusOne) {
  const fs::path dir = makeEmptyDir("fatal");
  EXPECT_EXIT(
      {
        fs::current_path(dir);
        init_logging("logtest", 0);
        LOG(INFO) << "first";
        LOG(WARN) << "two\nlines";
        LOG(FATAL) << "stop here";
        LOG(INFO) << "never written";
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "");
  const auto files = logFiles(dir);
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  char host[2048] = {0};
  gethostname(host, sizeof(host) - 1);
  EXPECT_EQ(name.rfind(std::string("logtest.") + host + ".log.", 0), 0u) << name;

  const std::string text = readAll(files[0]);
  std::istringstream lines(text);
  std::string l1, l2, l3, l4, extra;
  std::getline(lines, l1);
  std::getline(lines, l2);
  std::getline(lines, l3);
  std::getline(lines, l4);
  EXPECT_FALSE(std::getline(lines, extra));
  // "[YYYY-MM-DD HH:MM:SS logging_test.cpp:NN] (I) first"
  EXPECT_EQ(l1.front(), '[');
  EXPECT_EQ(l1.substr(20, 18), " logging_test.cpp:");
  EXPECT_NE(l1.find("] (I) first"), std::string::npos) << l1;
  EXPECT_NE(l2.find("] (W) two"), std::string::npos) << l2;
  EXPECT_EQ(l3, "lines");  // continuation lines carry no prefix
  EXPECT_NE(l4.find("] (F) stop here"), std::string::npos) << l4;
  fs::remove_all(dir);
}

TEST(LoggingDeathTest, DefaultLevelWithoutFatalLeavesNoFile) {
  const fs::path dir = makeEmptyDir("quiet");
  EXPECT_EXIT(
      {
        fs::current_path(dir);
        init_logging("logtest", 2);
        LOG(INFO) << "filtered";
        LOG(WARN) << "filtered";
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(logFiles(dir).empty());
  fs::remove_all(dir);
}

TEST(LoggingDeathTest, LevelAboveFatalDropsEverythingAndContinues) {
  const fs::path dir = makeEmptyDir("silent");
  EXPECT_EXIT(
      {
        fs::current_path(dir);
        init_logging("logtest", 3);
        LOG(FATAL) << "dropped";
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_TRUE(logFiles(dir).empty());
  fs::remove_all(dir);
}
