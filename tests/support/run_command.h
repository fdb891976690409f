// Running the real programs from tests.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace test_support {

struct CommandResult {
  int status = -1;     // exit status, -1 when the program did not exit normally
  std::string output;  // standard output and standard error, interleaved
};

// Runs a shell command line, capturing both output streams.
inline CommandResult runCommand(const std::string& command_line) {
  CommandResult result;
  FILE* pipe = popen((command_line + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.output.append(buffer, n);
  const int raw = pclose(pipe);
  if (raw != -1 && WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
  return result;
}

inline std::string binary(const std::string& name) { return std::string(VORLAX_BIN_DIR) + "/" + name; }

}  // namespace test_support
