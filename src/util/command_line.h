// What every program's main() does around its own work: parsing with the
// usual --help / --helpa / --version handling, checking the input files,
// starting the log, and turning errors of the work into one line on
// standard error and status 1.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

namespace vorlax {

namespace command_line {

// Parses argv against `visible` and `advanced`; the positional arguments go
// to the option "input" (at most `max_inputs` of them, -1 for any number).
// Returns -1 when the program should go on, else the status to end with:
// 0 after printing the usage ("Usage: " + usage, then `visible`, with
// --helpa also `advanced`) for --help, --helpa or an empty command line, or
// after printing "<name> <version>" for --version (both on progress::out(),
// progress.h); 1 after printing the parser's message for a rejected command
// line (on standard error).
int parse(int argc, char** argv, const std::string& name, const std::string& usage,
          const boost::program_options::options_description& visible,
          const boost::program_options::options_description& advanced, int max_inputs,
          boost::program_options::variables_map& vm);

// The fixed message for a missing input ("No input files given\n", "File
// '<name>' does not exist!\n"), empty when every file is there.
std::string checkInputs(const std::vector<std::string>& inputs);

// The fixed message when a file the program writes would overwrite one of
// its inputs or another output, empty otherwise. `outputs` pairs what the
// file is ("output", "octree file", ...) with its name. Two names are the
// same file when they resolve to one path (links, "." and "..") or, for
// files that exist, when they share device and inode (hard links).
std::string checkDistinctFiles(const std::vector<std::string>& inputs,
                               const std::vector<std::pair<std::string, std::string>>& outputs);

// Prints the message of a rejected command line (one of the checks above,
// an invalid option) as one line "<name>: <message>" on standard error and
// returns the status to end with, 1.
int reject(const std::string& name, const std::string& message);

// Starts the log of program `name` and records its command line at INFO.
void startLogging(const std::string& name, int minloglevel, int argc, char** argv);

// Runs `work`: the one place where a program's failures end. An exception
// (errors.h; a FATAL log record throws too) ends it with "<name>: <message>"
// on standard error, running out of memory with "<name>: out of memory"
// (or the message of an OutOfMemoryError, "out of memory while ...")
// followed by `out_of_memory_hint`; both return 1, after the work's objects
// have been destroyed (temporary files removed, partial outputs discarded).
// Returns 0 when the work succeeds. `name` is the message's prefix: the
// program's name, or more (distributed/process_failure.h adds the process).
int runReportingErrors(const std::string& name, const std::string& out_of_memory_hint,
                       const std::function<void()>& work);

}  // namespace command_line

}  // namespace vorlax
