// Files that must not outlive the run, and outputs that appear whole or not
// at all.
//
// A TemporaryFile creates a new, empty file with a unique name in a given
// directory and removes it when the object is destroyed, when the process
// ends through exit() and when it is ended by SIGINT, SIGTERM or SIGHUP
// (the handler removes the registered files, then re-raises the signal with
// its default action, so the parent still sees the signal). A signal whose
// disposition was "ignore" when the first file was created (as under nohup)
// stays ignored. SIGXFSZ is ignored from then on, so that exceeding the file
// size limit is a write error with a message rather than a silent death.
//
// An AtomicFile is the way every program writes its outputs: the data goes
// to a TemporaryFile next to the output, and commit() puts it in place by
// rename() after it has reached the disk (fsync of the file, then of the
// folder). Until then the output path is untouched; without commit the
// temporary is removed. Two runs writing the same output each have their own
// temporary: the last rename wins and the file is always whole.
//
// Any thread may create and destroy them, several at once (the calls of
// the Python module run in threads of their own); at most
// kMaxTemporaryFiles exist at once.
#pragma once

#include <memory>
#include <string>

namespace vorlax {

constexpr int kMaxTemporaryFiles = 32;

// For a host process that runs the stages in itself (the Python module):
// no signal handler is installed from then on, so the host keeps its own
// handling of SIGINT, SIGTERM, SIGHUP and SIGXFSZ; temporary files are then
// removed by their destructors as the host's error unwinds the run, and at
// exit(). Call before the first TemporaryFile is created.
void leaveSignalsToHost();

// For such a host, while it lives: SIGTERM and SIGHUP, where the host leaves
// them to their default action (the process ends without unwinding),
// remove the temporary files first, then end the process as before.
// Signals the host handles or ignores are left alone.
class TemporariesRemovedOnTermination {
 public:
  TemporariesRemovedOnTermination();
  ~TemporariesRemovedOnTermination();
  TemporariesRemovedOnTermination(const TemporariesRemovedOnTermination&) = delete;
  TemporariesRemovedOnTermination& operator=(const TemporariesRemovedOnTermination&) = delete;

 private:
  bool installed_[2] = {false, false};  // SIGTERM, SIGHUP
};

class TemporaryFile {
 public:
  // Creates "<directory>/.<stem>.XXXXXX<suffix>" with the permissions a new
  // file gets (0666 less the umask); an empty directory means the current
  // one. Throws IoError naming the directory when the file cannot be
  // created.
  TemporaryFile(const std::string& directory, const std::string& stem, const std::string& suffix);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string& path() const { return path_; }

  // Stops tracking the file: it is neither removed by the destructor nor by
  // the exit and signal handlers (called once it has been renamed away).
  void release();

 private:
  std::string path_;
  int slot_ = -1;  // entry in the table the exit and signal handlers read
};

class AtomicFile {
 public:
  // Throws what the constructor would throw for `target` (IoError naming it
  // when its folder is missing or not writable, or when it is a
  // directory), without creating anything: a program checks its outputs
  // so before its work.
  static void checkWritable(const std::string& target);

  // Prepares writing `target`. A target that exists and is not a regular
  // file (a device such as /dev/null, a pipe) is written in place; a
  // symbolic link is followed, and the file it names is replaced. Throws
  // IoError naming the target when its folder is missing or not writable.
  explicit AtomicFile(const std::string& target);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Where to write the data: the temporary file (or the target itself when
  // it is written in place).
  const std::string& path() const;
  const std::string& target() const { return target_; }

  // Puts the written file in place of the target. Call after the data has
  // been written and the file closed without error. Throws IoError naming
  // the target when the data cannot be synced or the rename fails (the
  // temporary is removed then).
  void commit();

 private:
  std::string target_;
  std::string replaced_;  // the file the rename replaces (the target, links followed)
  std::unique_ptr<TemporaryFile> temporary_;  // none when written in place
  bool committed_ = false;
};

}  // namespace vorlax
