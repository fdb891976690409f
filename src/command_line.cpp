/*
 * Start-up steps for a command-line program: parse the options, check the input paths, start the
 * log, then run the work. Problems with the arguments come back as a status or a message, and
 * runReportingErrors() turns exceptions from the work into an exit status.
 */
#include "command_line.h"

#include <exception>
#include <iostream>
#include <new>
#include <sstream>

#include <boost/filesystem.hpp>
#include <boost/program_options.hpp>

#include "logging.h"
#include "version.h"

namespace po = boost::program_options;

namespace command_line {

// Returns the exit status to stop with (0 after help or version, 1 for a bad command line), or -1
// when the program should go on.
int parse(int argc, char** argv, const std::string& name, const std::string& usage,
          const po::options_description& visible, const po::options_description& advanced, int max_inputs,
          po::variables_map& vm) {
  po::options_description all;
  all.add(visible).add(advanced);
  po::positional_options_description positional;
  // Boost reads a max_inputs of -1 as no limit.
  positional.add("input", max_inputs);
  try {
    po::store(po::command_line_parser(argc, argv).options(all).positional(positional).run(), vm);
    // Tested before notify(), which throws when a required option is missing, so help can be had
    // without one.
    if (vm.count("help") || vm.count("helpa") || argc < 2) {
      std::cerr << "Usage: " << usage << "\n" << visible << "\n";
      if (vm.count("helpa")) std::cerr << advanced << "\n";
      return 0;
    }
    po::notify(vm);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  if (vm.count("version")) {
    std::cerr << name << " " << vorlax_version << "\n";
    return 0;
  }
  return -1;
}

std::string checkInputs(const std::vector<std::string>& inputs) {
  if (inputs.empty()) return "No input files given\n";
  for (const std::string& input : inputs) {
    boost::system::error_code ec;
    // The error_code overload does not throw on failure. A directory passes this check.
    const auto type = boost::filesystem::status(input, ec).type();
    if (type == boost::filesystem::status_error || type == boost::filesystem::file_not_found)
      return "File '" + input + "' does not exist!\n";
  }
  return std::string();
}

void startLogging(const std::string& name, int minloglevel, int argc, char** argv) {
  init_logging(name, minloglevel);
  std::ostringstream command_line;
  for (int i = 0; i < argc; ++i) command_line << argv[i] << " ";
  LOG(INFO) << "\ncommand line:\n\n" << command_line.str() << "\n\n";
}

int runReportingErrors(const std::string& name, const std::string& out_of_memory_hint,
                       const std::function<void()>& work) {
  // bad_alloc derives from std::exception, so its handler must come first for the hint to be
  // printed.
  try {
    work();
  } catch (const std::bad_alloc&) {
    std::cerr << name << ": out of memory" << out_of_memory_hint << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << name << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace command_line
