#include "util/temporary_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/errors.h"

namespace vorlax {

namespace {

// Paths the exit and signal handlers remove. A slot is published by setting
// its flag after the path is written and cleared before the path changes,
// so a handler never reads a half-written path.
constexpr std::size_t kMaxPath = 4096;
char registered_paths[kMaxTemporaryFiles][kMaxPath];
volatile std::sig_atomic_t registered[kMaxTemporaryFiles];
// Slots held by a TemporaryFile, published or not: taken by one exchange,
// so that files created in several threads at once never share a slot.
std::atomic<bool> claimed[kMaxTemporaryFiles];

void removeRegistered() {
  for (int k = 0; k < kMaxTemporaryFiles; ++k)
    if (registered[k]) ::unlink(registered_paths[k]);  // async-signal-safe
}

extern "C" void removeOnSignal(int signal_number) {
  removeRegistered();
  // The signal is blocked while its handler runs: with the default action
  // restored it ends the process as soon as the handler returns.
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

extern "C" void removeAtExit() { removeRegistered(); }

bool signals_left_to_host = false;

void installHandlersOnce() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  std::atexit(removeAtExit);
  if (signals_left_to_host) return;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current;
    if (sigaction(signal_number, nullptr, &current) != 0) continue;
    // A signal the parent chose to ignore (nohup, a shell's background job)
    // stays ignored.
    if (current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = removeOnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
  }
  std::signal(SIGXFSZ, SIG_IGN);
}

std::string errnoText(int err) { return std::strerror(err); }

// The permissions of a newly created file: 0666 less the umask.
mode_t newFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string fileNameOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Syncs the file or folder at `path`; false with errno set on failure.
bool syncPath(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

}  // namespace

void leaveSignalsToHost() { signals_left_to_host = true; }

namespace {
constexpr int kTerminationSignals[2] = {SIGTERM, SIGHUP};
}  // namespace

TemporariesRemovedOnTermination::TemporariesRemovedOnTermination() {
  for (int k = 0; k < 2; ++k) {
    struct sigaction current;
    if (sigaction(kTerminationSignals[k], nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = removeOnSignal;
    sigemptyset(&action.sa_mask);
    installed_[k] = sigaction(kTerminationSignals[k], &action, nullptr) == 0;
  }
}

TemporariesRemovedOnTermination::~TemporariesRemovedOnTermination() {
  for (int k = 0; k < 2; ++k)
    if (installed_[k]) std::signal(kTerminationSignals[k], SIG_DFL);
}

TemporaryFile::TemporaryFile(const std::string& directory, const std::string& stem, const std::string& suffix) {
  const std::string dir = directory.empty() ? "." : directory;
  std::string pattern = dir + "/." + stem + ".XXXXXX" + suffix;
  if (pattern.size() >= kMaxPath) throw IoError("temporary file name too long in '" + dir + "'");
  for (int k = 0; k < kMaxTemporaryFiles; ++k) {
    if (!claimed[k].exchange(true)) {
      slot_ = k;
      break;
    }
  }
  if (slot_ < 0) throw IoError("too many temporary files");
  installHandlersOnce();

  // The name is made in the registered slot itself, published before the
  // file exists: a signal that comes after mkstemps created the file but
  // before it returned still has the file removed. (Until then the slot
  // holds the pattern or a name being filled in, which names no file of
  // ours; unlinking it fails harmlessly.)
  char* name = registered_paths[slot_];
  std::memcpy(name, pattern.c_str(), pattern.size() + 1);
  registered[slot_] = 1;
  const int fd = ::mkstemps(name, static_cast<int>(suffix.size()));
  if (fd < 0) {
    const int err = errno;
    registered[slot_] = 0;
    claimed[slot_] = false;
    slot_ = -1;
    throw IoError("cannot create a temporary file in '" + dir + "': " + errnoText(err));
  }
  path_.assign(name);
  ::fchmod(fd, newFileMode());
  ::close(fd);
}

TemporaryFile::~TemporaryFile() {
  if (slot_ < 0) return;
  registered[slot_] = 0;
  std::remove(path_.c_str());
  claimed[slot_] = false;
}

void TemporaryFile::release() {
  if (slot_ >= 0) {
    registered[slot_] = 0;
    claimed[slot_] = false;
  }
  slot_ = -1;
}

namespace {

// The file a write of `target` replaces: the target, or the file a symbolic
// link names (the link itself stays).
std::string replacedBy(const std::string& target) {
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* resolved = ::realpath(target.c_str(), nullptr)) {
      std::string path = resolved;
      std::free(resolved);
      return path;
    }
  }
  return target;
}

// False for a target that exists and is no regular file (a device or a
// pipe: written in place); throws IoError for a directory or a folder that
// cannot take the file.
bool needsTemporary(const std::string& target, const std::string& replaced) {
  struct stat st;
  if (::stat(replaced.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) throw IoError("cannot write '" + target + "': it is a directory");
    return false;
  }
  const std::string dir = parentOf(replaced);
  if (::access(dir.c_str(), W_OK) != 0)
    throw IoError("cannot write '" + target + "': " + errnoText(errno) + " (folder '" + dir + "')");
  return true;
}

}  // namespace

void AtomicFile::checkWritable(const std::string& target) { needsTemporary(target, replacedBy(target)); }

AtomicFile::AtomicFile(const std::string& target) : target_(target), replaced_(replacedBy(target)) {
  if (needsTemporary(target, replaced_))
    temporary_ = std::make_unique<TemporaryFile>(parentOf(replaced_), fileNameOf(replaced_), ".part");
}

AtomicFile::~AtomicFile() = default;

const std::string& AtomicFile::path() const { return temporary_ ? temporary_->path() : target_; }

void AtomicFile::commit() {
  if (committed_) return;
  committed_ = true;
  if (!temporary_) return;
  const std::string& written = temporary_->path();
  if (!syncPath(written, O_RDONLY)) {
    const int err = errno;
    temporary_.reset();
    throw IoError("cannot write '" + target_ + "': " + errnoText(err));
  }
  if (std::rename(written.c_str(), replaced_.c_str()) != 0) {
    const int err = errno;
    temporary_.reset();
    throw IoError("cannot put '" + target_ + "' in place: " + errnoText(err));
  }
  temporary_->release();
  temporary_.reset();
  // The rename itself reaches the disk with the folder; a failure here
  // leaves a complete file in place, so it is not an error.
  syncPath(parentOf(replaced_), O_RDONLY | O_DIRECTORY);
}

}  // namespace vorlax
