// The run's log file: lazy creation, a name per process, line format, filter,
// and FATAL records that throw whatever the filter.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "util/errors.h"
#include "util/logging.h"

using namespace vorlax;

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

// A FATAL record is the last line of the log and throws FatalError with its
// message; the catch in main() then ends the run.
TEST(LoggingDeathTest, FatalIsLastLineAndThrows) {
  const fs::path dir = makeEmptyDir("fatal");
  EXPECT_EXIT(
      {
        fs::current_path(dir);
        init_logging("logtest", 0);
        LOG(INFO) << "first";
        LOG(WARN) << "two\nlines";
        try {
          LOG(FATAL) << "stop here\n";
        } catch (const FatalError& e) {
          std::exit(std::string(e.what()) == "stop here" ? 3 : 4);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(3), "");
  const auto files = logFiles(dir);
  ASSERT_EQ(files.size(), 1u);
  // "logtest.<host>.log.<start time>.<pid>"
  const std::string name = files[0].filename().string();
  char host[2048] = {0};
  gethostname(host, sizeof(host) - 1);
  EXPECT_EQ(name.rfind(std::string("logtest.") + host + ".log.", 0), 0u) << name;
  const std::string pid = name.substr(name.find_last_of('.') + 1);
  EXPECT_TRUE(!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos) << name;

  const std::string text = readAll(files[0]);
  std::istringstream lines(text);
  std::string l1, l2, l3, l4, extra;
  std::getline(lines, l1);
  std::getline(lines, l2);
  std::getline(lines, l3);
  std::getline(lines, l4);
  EXPECT_FALSE(std::getline(lines, extra)) << extra;
  // "[YYYY-MM-DD HH:MM:SS logging_test.cpp:NN] (I) first"
  EXPECT_EQ(l1.front(), '[');
  EXPECT_EQ(l1.substr(20, 18), " logging_test.cpp:");
  EXPECT_NE(l1.find("] (I) first"), std::string::npos) << l1;
  EXPECT_NE(l2.find("] (W) two"), std::string::npos) << l2;
  EXPECT_EQ(l3, "lines");  // continuation lines carry no prefix
  EXPECT_NE(l4.find("] (F) stop here"), std::string::npos) << l4;
  fs::remove_all(dir);
}

// Runs started in the same second keep their logs apart.
TEST(LoggingDeathTest, EveryProcessHasItsOwnLog) {
  const fs::path dir = makeEmptyDir("apart");
  for (int run = 0; run < 3; ++run)
    EXPECT_EXIT(
        {
          fs::current_path(dir);
          init_logging("logtest", 1);
          LOG(WARN) << "run";
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(logFiles(dir).size(), 3u);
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

// No log level turns a failure into success: above FATAL nothing is
// written, but a FATAL record still throws.
TEST(LoggingDeathTest, LevelAboveFatalWritesNothingButStillFails) {
  const fs::path dir = makeEmptyDir("silent");
  EXPECT_EXIT(
      {
        fs::current_path(dir);
        init_logging("logtest", 3);
        try {
          LOG(FATAL) << "not logged";
        } catch (const FatalError& e) {
          std::exit(std::string(e.what()) == "not logged" ? 7 : 8);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_TRUE(logFiles(dir).empty());
  fs::remove_all(dir);
}
