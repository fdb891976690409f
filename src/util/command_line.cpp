/*
 * Provides the steps a program's main() puts around its own work. Parsing yields a status or -1 to
 * go on, and the checks yield a message, empty when they pass, which reject() prints and turns
 * into status 1. The work itself runs inside runReportingErrors(), where exceptions become a
 * status too. Meanwhile a LineTracker stands in for the buffer of std::cerr, so that the final
 * message knows whether it must first end an unfinished line.
 */
#include "util/command_line.h"

#include <sys/stat.h>

#include <exception>
#include <iostream>
#include <new>
#include <sstream>

#include <boost/filesystem.hpp>
#include <boost/program_options.hpp>

#include "util/errors.h"
#include "util/logging.h"
#include "util/progress.h"
#include "util/version.h"

namespace vorlax {

namespace po = boost::program_options;

namespace command_line {

int parse(int argc, char** argv, const std::string& name, const std::string& usage,
          const po::options_description& visible, const po::options_description& advanced, int max_inputs,
          po::variables_map& vm) {
  po::options_description all;
  all.add(visible).add(advanced);
  po::positional_options_description positional;
  positional.add("input", max_inputs);
  try {
    po::store(po::command_line_parser(argc, argv).options(all).positional(positional).run(), vm);
    // Tested between store() and notify(): notify() throws when a required option is missing, and
    // that would hide the help text.
    if (vm.count("help") || vm.count("helpa") || argc < 2) {
      progress::out() << "Usage: " << usage << "\n" << visible << "\n";
      if (vm.count("helpa")) progress::out() << advanced << "\n";
      return 0;
    }
    po::notify(vm);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  if (vm.count("version")) {
    progress::out() << name << " " << vorlax_version << "\n";
    return 0;
  }
  return -1;
}

std::string checkInputs(const std::vector<std::string>& inputs) {
  if (inputs.empty()) return "No input files given\n";
  for (const std::string& input : inputs) {
    boost::system::error_code ec;
    // A path whose status cannot be read counts as missing. Directories and pipes pass, so opening
    // an accepted input can still fail later.
    const auto type = boost::filesystem::status(input, ec).type();
    if (type == boost::filesystem::status_error || type == boost::filesystem::file_not_found)
      return "File '" + input + "' does not exist!\n";
  }
  return std::string();
}

namespace {

namespace fs = boost::filesystem;

// The file name with symbolic links and "." / ".." resolved as far as the
// path exists, so that two spellings of one file compare equal.
std::string resolvedPath(const std::string& path) {
  boost::system::error_code ec;
  // Works for outputs not yet created: the existing leading part is resolved on disk, the rest by
  // text alone. If resolving fails, the whole path is normalized as text and links stay
  // unresolved.
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path), ec);
  return ec ? fs::absolute(path).lexically_normal().string() : resolved.string();
}

// Passes everything on to another stream buffer and remembers whether the
// last character was a line end, so that an error message can start on a
// line of its own after progress dots.
class LineTracker : public std::streambuf {
 public:
  // rdbuf(this) installs the tracker and returns the previous buffer, which receives the forwarded
  // output and is put back by the destructor. The stream must therefore outlive the tracker.
  explicit LineTracker(std::ostream& stream) : stream_(stream), target_(stream.rdbuf(this)) {}
  ~LineTracker() override { stream_.rdbuf(target_); }
  bool atLineStart() const { return at_line_start_; }

 protected:
  int_type overflow(int_type c) override {
    // End-of-file here means there is no character to write, so success is reported and the line
    // state stays.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    at_line_start_ = traits_type::to_char_type(c) == '\n';
    return target_->sputc(traits_type::to_char_type(c));
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // Only the last character decides: "a\nb" leaves the line open. An empty write changes nothing
    // and must not read s[-1].
    if (n > 0) at_line_start_ = s[n - 1] == '\n';
    return target_->sputn(s, n);
  }
  int sync() override { return target_->pubsync(); }

 private:
  std::ostream& stream_;
  std::streambuf* target_;
  bool at_line_start_ = true;
};

bool sameFile(const std::string& a, const std::string& b) {
  if (resolvedPath(a) == resolvedPath(b)) return true;
  struct stat sa, sb;
  // Inode numbers are unique only within a device, so both must match. If either file does not
  // exist, stat() fails and the names count as different.
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

std::string checkDistinctFiles(const std::vector<std::string>& inputs,
                               const std::vector<std::pair<std::string, std::string>>& outputs) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const std::string& out = outputs[i].second;
    for (const std::string& input : inputs)
      if (sameFile(input, out))
        return "The " + outputs[i].first + " '" + out + "' would overwrite the input file '" + input + "'\n";
    // Looking only at earlier outputs compares each pair once: with three outputs, 1 with 0, then
    // 2 with 0 and 1.
    for (std::size_t j = 0; j < i; ++j)
      if (sameFile(outputs[j].second, out))
        return "The " + outputs[i].first + " and the " + outputs[j].first + " are the same file '" + out + "'\n";
  }
  return std::string();
}

int reject(const std::string& name, const std::string& message) {
  std::string line = message;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  std::cerr << name << ": " << line << "\n";
  return 1;
}

void startLogging(const std::string& name, int minloglevel, int argc, char** argv) {
  // Must come before the LOG below, since records made before the log is set up are discarded.
  init_logging(name, minloglevel);
  std::ostringstream command_line;
  for (int i = 0; i < argc; ++i) command_line << argv[i] << " ";
  LOG(INFO) << "\ncommand line:\n\n" << command_line.str() << "\n\n";
}

int runReportingErrors(const std::string& name, const std::string& out_of_memory_hint,
                       const std::function<void()>& work) {
  LineTracker progress(std::cerr);
  std::string cause;
  // Handlers run from the most derived type to the most general. With std::bad_alloc ahead of
  // OutOfMemoryError, the message saying what ran out of memory would be lost.
  try {
    work();
    return 0;
  } catch (const OutOfMemoryError& e) {
    cause = e.what() + out_of_memory_hint;
  } catch (const std::bad_alloc&) {
    cause = "out of memory" + out_of_memory_hint;
  } catch (const std::exception& e) {
    cause = e.what();
  } catch (...) {
    cause = "unknown error";
  }
  // One insertion, so one write: processes of a run share standard error,
  // and a line written in pieces may be cut by another's output.
  std::cerr << std::string(progress.atLineStart() ? "" : "\n") + name + ": " + cause + "\n" << std::flush;
  return 1;
}

}  // namespace command_line

}  // namespace vorlax
