// Names for intermediate files that must not outlive the run.
//
// A TemporaryFile creates a new, empty file with a unique name in a given
// directory and removes it when the object is destroyed, when the process
// ends through exit() (a fatal log record ends the run that way) and when it
// is ended by SIGINT, SIGTERM or SIGHUP. Only the main thread creates and
// destroys them; at most kMaxTemporaryFiles exist at once.
#pragma once

#include <string>

constexpr int kMaxTemporaryFiles = 4;

class TemporaryFile {
 public:
  // Creates "<directory>/.<stem>.XXXXXX<suffix>"; an empty directory means the
  // current one. Throws std::runtime_error naming the directory when the file
  // cannot be created.
  TemporaryFile(const std::string& directory, const std::string& stem, const std::string& suffix);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int slot_ = -1;  // entry in the table the exit and signal handlers read
};
