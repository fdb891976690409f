/*
 * Creates uniquely named empty files and removes them on destruction, at exit or on a handled
 * signal. Each object claims a slot in a fixed table that the handlers scan, and gives it up in
 * its destructor.
 */
#include "reconstruct/temporary_file.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

// Paths the exit and signal handlers remove. A slot is published by setting
// its flag after the path is written and cleared before the path changes,
// so a handler never reads a half-written path.
constexpr std::size_t kMaxPath = 4096;
// Plain static arrays, since a signal handler cannot safely use std::string or the heap.
char registered_paths[kMaxTemporaryFiles][kMaxPath];
volatile std::sig_atomic_t registered[kMaxTemporaryFiles];

void removeRegistered() {
  for (int k = 0; k < kMaxTemporaryFiles; ++k)
    if (registered[k]) ::unlink(registered_paths[k]);  // async-signal-safe
}

extern "C" void removeOnSignal(int signal_number) {
  removeRegistered();
  // Restoring the default action before raising again lets the process end by that signal, so its
  // parent sees the real cause.
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

extern "C" void removeAtExit() { removeRegistered(); }

void installHandlersOnce() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  std::atexit(removeAtExit);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal_number, removeOnSignal);
}

}  // namespace

TemporaryFile::TemporaryFile(const std::string& directory, const std::string& stem, const std::string& suffix) {
  const std::string dir = directory.empty() ? "." : directory;
  std::string pattern = dir + "/." + stem + ".XXXXXX" + suffix;
  // The longest accepted name has 4095 characters, leaving one byte for the terminating null.
  if (pattern.size() >= kMaxPath) throw std::runtime_error("temporary file name too long in '" + dir + "'");
  for (int k = 0; k < kMaxTemporaryFiles; ++k) {
    if (!registered[k]) {
      slot_ = k;
      break;
    }
  }
  if (slot_ < 0) throw std::runtime_error("too many temporary files");
  installHandlersOnce();

  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemps replaces the six X's in place, so it needs a writable buffer, and the suffix length
  // to find them.
  const int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
  if (fd < 0)
    throw std::runtime_error("cannot create a temporary file in '" + dir + "': " + std::strerror(errno));
  ::close(fd);
  path_.assign(name.data());
  std::memcpy(registered_paths[slot_], path_.c_str(), path_.size() + 1);
  registered[slot_] = 1;
}

TemporaryFile::~TemporaryFile() {
  registered[slot_] = 0;
  std::remove(path_.c_str());
}
