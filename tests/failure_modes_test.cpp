// How the programs fail, run as the user runs them: one line
// "<program>: <cause>" on standard error and status 1; no success without a
// mesh; no output over an input; outputs that are whole or absent after a
// write error, a signal or a concurrent writer; octree files that prove
// their integrity; signals ignored by the parent stay ignored; one log file
// per process. Each table holds one fault per row.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_command.h"
#include "mesh/surface_mesh.h"

using namespace vorlax;

namespace fs = std::filesystem;
using test_support::binary;
using test_support::runCommand;

namespace {

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Files whose names start with a dot: where temporary files would be left.
std::vector<std::string> hiddenFiles(const fs::path& dir) {
  std::vector<std::string> hidden;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string()[0] == '.') hidden.push_back(entry.path().filename().string());
  return hidden;
}

// The last non-empty line of a program's output.
std::string lastLine(const std::string& output) {
  std::istringstream lines(output);
  std::string line, last;
  while (std::getline(lines, line))
    if (!line.empty()) last = line;
  return last;
}

// A flat grid of triangles in the layout of vorlax_surface's mesh; the
// vertices with x > 0 (all with `all_far`) are far from the data and sparse,
// so the default trimming cuts them away.
SurfaceMesh gridMesh(int n, bool all_far = false) {
  SurfaceMesh mesh;
  for (int j = 0; j <= n; ++j)
    for (int i = 0; i <= n; ++i) {
      const float x = float(i) / n - 0.5f, y = float(j) / n - 0.5f;
      mesh.positions.emplace_back(x, y, 0.f);
      mesh.colors.push_back({200, 100, 50, 255});
      const bool far = all_far || x > 0;
      mesh.manhattan_distance.push_back(far ? 50.f : 0.f);
      mesh.density.push_back(far ? 0.f : 10.f);
      mesh.level.push_back(8.f);
      mesh.scale.push_back(0.01f);
    }
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      const std::int32_t a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
      for (std::int32_t v : {a, b, d, a, d, c}) mesh.face_indices.push_back(v);
      mesh.face_sizes.push_back(3);
      mesh.face_sizes.push_back(3);
    }
  return mesh;
}

// Starts a shell command line with `ignored` set to SIG_IGN; returns the
// pid (the program's when the line ends in "exec <program> ...").
pid_t start(const std::string& command_line, int ignored = 0) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (ignored) signal(ignored, SIG_IGN);
    execl("/bin/sh", "sh", "-c", command_line.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Waits for `pid`: the exit status, or 128 + the signal that ended it.
int finish(pid_t pid) {
  int raw = 0;
  waitpid(pid, &raw, 0);
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

// Sends `signal_number` to `pid` as soon as a file whose name starts with
// `prefix` (its temporary output) appears in `dir`; false when the process
// ended first.
bool whenWriting(pid_t pid, const fs::path& dir, const std::string& prefix, int signal_number) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until;) {
    for (const std::string& name : hiddenFiles(dir))
      if (name.rfind(prefix, 0) == 0) {
        kill(pid, signal_number);
        return true;
      }
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      return false;
  }
  return false;
}

// A folder with a sampled sphere, its octree and its mesh, shared by the
// tests of this file (made once).
class FailureModes : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("vorlax_failure_modes_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string in = "cd " + dir_.string() + " && ";
    for (const std::string& args : {std::string("--points 3000 -o points.ply"), std::string("--points 10 -o few.ply"),
                                    std::string("--points 2 -o two.ply"),
                                    std::string("--points 3000 --scale 1000 -o huge_scale.ply")}) {
      const auto r = runCommand(in + binary("vorlax_sample") + " --scene sphere " + args);
      ASSERT_EQ(r.status, 0) << r.output;
    }
    auto r = runCommand(in + binary("vorlax_octree") + " -o points.oct points.ply");
    ASSERT_EQ(r.status, 0) << r.output;
    r = runCommand(in + binary("vorlax_surface") + " -o mesh.ply points.oct");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // Runs a command line in the shared folder.
  static test_support::CommandResult run(const std::string& command_line) {
    return runCommand("cd " + dir_.string() + " && " + command_line);
  }
  static std::string bin(const std::string& program) { return binary(program); }

  static fs::path dir_;
};

fs::path FailureModes::dir_;

struct FailureCase {
  std::string command;  // program and arguments, run in the shared folder
  std::string line;     // the start of the one line on standard error
  std::string output;   // the file that must not appear
};

// Runs each case: status 1, the cause as the last line, no output, no
// temporary file left.
void expectFailures(const std::vector<FailureCase>& cases, const fs::path& dir) {
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.command);
    fs::remove(dir / c.output);
    const auto r = runCommand("cd " + dir.string() + " && " + binary(c.command));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(lastLine(r.output).rfind(c.line, 0), 0u) << r.output;
    EXPECT_FALSE(fs::exists(dir / c.output));
    EXPECT_EQ(hiddenFiles(dir), std::vector<std::string>{});
  }
}

// Family 1: a failure, a FATAL record among them, reaches standard error as
// one line and cleans up; no log level turns it into success.
TEST_F(FailureModes, EveryFailureIsOneLineOnStandardError) {
  writeAll(dir_ / "garbage.oct", "not an octree\n");
  writeAll(dir_ / "garbage.ply", "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nend_header\n1\n");
  expectFailures(
      {
          {"vorlax_reconstruct -o out.ply few.ply", "vorlax_reconstruct: no surface can be found: too few samples (10)",
           "out.ply"},
          {"vorlax_reconstruct --minloglevel 3 -o out.ply few.ply",
           "vorlax_reconstruct: no surface can be found: too few samples (10)", "out.ply"},
          {"vorlax_reconstruct --minloglevel 0 --trim -o out.ply few.ply",
           "vorlax_reconstruct: no surface can be found: too few samples (10)", "out.ply"},
          {"vorlax_octree -o out.oct few.ply", "vorlax_octree: no surface can be found: too few samples (10)",
           "out.oct"},
          {"vorlax_surface -o out.ply garbage.oct", "vorlax_surface: cannot load octree file 'garbage.oct': ",
           "out.ply"},
          {"vorlax_trim -o out.ply garbage.ply", "vorlax_trim: ", "out.ply"},
          {"vorlax_reconstruct -o out.ply garbage.ply", "vorlax_reconstruct: ", "out.ply"},
      },
      dir_);
  std::vector<fs::path> logs;
  for (const auto& entry : fs::directory_iterator(dir_))
    if (entry.path().filename().string().find(".log.") != std::string::npos) logs.push_back(entry.path());
  for (const fs::path& log : logs) fs::remove(log);
}

// Family 2: samples that cannot give a surface, and meshes without a face.
TEST_F(FailureModes, NoSuccessWithoutAMesh) {
  writeSurfaceMesh(gridMesh(10, true), (dir_ / "unsupported.ply").string());
  expectFailures(
      {
          {"vorlax_reconstruct -o out.ply two.ply", "vorlax_reconstruct: no surface can be found: too few samples (2)",
           "out.ply"},
          {"vorlax_reconstruct -o out.ply huge_scale.ply",
           "vorlax_reconstruct: no surface can be found: the samples' scale is too large for the scene", "out.ply"},
          {"vorlax_reconstruct --point-scale-factor 1e30 -o out.ply points.ply",
           "vorlax_reconstruct: no surface can be found: the samples' scale is too large for the scene", "out.ply"},
          {"vorlax_reconstruct --filter-radius 0.0001 -o out.ply points.ply",
           "vorlax_reconstruct: no surface found: no node of the octree holds sample data", "out.ply"},
          {"vorlax_trim -o out.ply unsupported.ply", "vorlax_trim: no surface left: the limits remove all 200 faces",
           "out.ply"},
      },
      dir_);
  fs::remove(dir_ / "unsupported.ply");
}

// Family 3: an output that is one of the inputs, by any name, is refused
// before any work; the input is untouched.
TEST_F(FailureModes, OutputsNeverOverwriteInputs) {
  fs::create_directories(dir_ / "sub");
  for (const char* link : {"hard.ply", "soft.ply", "hard.oct"}) fs::remove(dir_ / link);
  fs::create_hard_link(dir_ / "points.ply", dir_ / "hard.ply");
  fs::create_symlink("points.ply", dir_ / "soft.ply");
  fs::create_hard_link(dir_ / "points.oct", dir_ / "hard.oct");
  const std::string points = readAll(dir_ / "points.ply"), octree = readAll(dir_ / "points.oct"),
                    mesh = readAll(dir_ / "mesh.ply");
  struct Case {
    std::string command;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"vorlax_octree -o points.ply points.ply", "The output 'points.ply' would overwrite the input file 'points.ply'"},
      {"vorlax_octree -o sub/../points.ply points.ply", "The output 'sub/../points.ply' would overwrite"},
      {"vorlax_octree -o hard.ply points.ply", "The output 'hard.ply' would overwrite the input file 'points.ply'"},
      {"vorlax_octree -o soft.ply points.ply", "The output 'soft.ply' would overwrite the input file 'points.ply'"},
      {"vorlax_surface -o points.oct points.oct", "The output 'points.oct' would overwrite the input file"},
      {"vorlax_surface -o hard.oct points.oct", "The output 'hard.oct' would overwrite the input file 'points.oct'"},
      {"vorlax_trim -o ./mesh.ply mesh.ply", "The output './mesh.ply' would overwrite the input file 'mesh.ply'"},
      {"vorlax_reconstruct -o hard.ply points.ply", "The output 'hard.ply' would overwrite the input file"},
      {"vorlax_reconstruct --octree soft.ply -o out.ply points.ply",
       "The octree file 'soft.ply' would overwrite the input file 'points.ply'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const auto r = run(bin(c.command));
    EXPECT_EQ(r.status, 1) << r.output;
    const std::string program = c.command.substr(0, c.command.find(' '));
    EXPECT_EQ(r.output.rfind(program + ": " + c.message, 0), 0u) << r.output;
    EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << "one line: " << r.output;
  }
  EXPECT_TRUE(readAll(dir_ / "points.ply") == points);
  EXPECT_TRUE(readAll(dir_ / "points.oct") == octree);
  EXPECT_TRUE(readAll(dir_ / "mesh.ply") == mesh);
  for (const char* link : {"hard.ply", "soft.ply", "hard.oct"}) fs::remove(dir_ / link);
}

// An output that cannot be written (here: its folder is missing; a
// read-only folder is the same check, but root may write anywhere) ends the
// run before any work, with one line and nothing created.
TEST_F(FailureModes, UnwritableOutputsAreFoundBeforeTheWork) {
  const std::string missing = "cannot write 'no/such/";
  const std::string why = "No such file or directory (folder 'no/such')";
  struct Case {
    std::string command;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"vorlax_octree -o no/such/x.oct points.ply", "x.oct"},
      {"vorlax_surface -o no/such/m.ply points.oct", "m.ply"},
      {"vorlax_trim -o no/such/t.ply mesh.ply", "t.ply"},
      {"vorlax_reconstruct --octree no/such/x.oct -o out.ply points.ply", "x.oct"},
      {"vorlax_reconstruct --preview no/such/p.png -o out.ply points.ply", "p.png"},
      {"vorlax_reconstruct --trim --untrimmed no/such/u.ply -o out.ply points.ply", "u.ply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const auto r = run(bin(c.command));
    EXPECT_EQ(r.status, 1) << r.output;
    const std::string program = c.command.substr(0, c.command.find(' '));
    EXPECT_EQ(r.output, program + ": " + missing + c.output + "': " + why + "\n");
    EXPECT_FALSE(fs::exists(dir_ / "out.ply"));
  }
}

// Family 4: a write error (here the file size limit, as a full disk or an
// exhausted quota would give) leaves the earlier output in place and no
// temporary behind.
TEST_F(FailureModes, WriteErrorLeavesTheOutputAsItWas) {
  const std::vector<std::string> commands = {
      "vorlax_octree -o out.bin points.ply",
      "vorlax_surface -o out.bin points.oct",
      "vorlax_trim -o out.bin mesh.ply",
      "vorlax_reconstruct -o out.bin points.ply",
      "vorlax_reconstruct --trim -o out.bin points.ply",
  };
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    writeAll(dir_ / "out.bin", "the previous output\n");
    // Limits are in blocks of 1 KB: room for 16 KB per file.
    const auto r = run("ulimit -f 16 && " + bin(command));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(lastLine(r.output).find("File too large"), std::string::npos) << r.output;
    EXPECT_EQ(readAll(dir_ / "out.bin"), "the previous output\n");
    EXPECT_EQ(hiddenFiles(dir_), std::vector<std::string>{});
  }
  fs::remove(dir_ / "out.bin");
}

// Family 4: a signal while the output is written ends the run by that
// signal and leaves the earlier output in place and no temporary behind. The
// mesh is large enough (about 60 MB) that the signal, sent as soon as the
// temporary has data, lands while it is written; should the run finish
// first, the output must then be whole.
TEST_F(FailureModes, SignalDuringAWriteLeavesTheOutputAsItWas) {
  const fs::path big = dir_ / "big_mesh.ply";
  writeSurfaceMesh(gridMesh(700), big.string());
  const std::string trimmed_whole = (dir_ / "trimmed_whole.ply").string();
  ASSERT_EQ(run(bin("vorlax_trim") + " -o trimmed_whole.ply big_mesh.ply").status, 0);
  int interrupted = 0;
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    writeAll(dir_ / "out.ply", "the previous output\n");
    const pid_t pid = start("exec " + bin("vorlax_trim") + " -o " + (dir_ / "out.ply").string() + " " +
                            big.string() + " > /dev/null 2>&1");
    // As soon as the temporary appears, the writer is stopped where it is;
    // the signal is delivered when it goes on.
    const bool stopped = whenWriting(pid, dir_, ".out.ply.", SIGSTOP);
    if (stopped) {
      EXPECT_EQ(readAll(dir_ / "out.ply"), "the previous output\n");  // mid-write: the output is untouched
      kill(pid, signal_number);
      kill(pid, SIGCONT);
    }
    const int status = finish(pid);
    if (status == 128 + signal_number) {
      ++interrupted;
      EXPECT_EQ(readAll(dir_ / "out.ply"), "the previous output\n");
    } else {
      EXPECT_EQ(status, 0);
      EXPECT_TRUE(readAll(dir_ / "out.ply") == readAll(trimmed_whole)) << "output not whole";
    }
    EXPECT_EQ(hiddenFiles(dir_), std::vector<std::string>{});
  }
  std::cerr << interrupted << " of 3 runs ended by their signal while writing\n";
  EXPECT_GT(interrupted, 0);

  // A hangup that the parent chose to ignore (nohup) stays ignored: the run
  // finishes and writes its output.
  fs::remove(dir_ / "out.ply");
  const pid_t pid = start("exec " + bin("vorlax_trim") + " -o " + (dir_ / "out.ply").string() + " " +
                              big.string() + " > /dev/null 2>&1",
                          SIGHUP);
  EXPECT_TRUE(whenWriting(pid, dir_, ".out.ply.", SIGHUP));  // its handlers are in place by then
  EXPECT_EQ(finish(pid), 0);
  EXPECT_TRUE(readAll(dir_ / "out.ply") == readAll(trimmed_whole));
  for (const char* name : {"out.ply", "big_mesh.ply", "trimmed_whole.ply"}) fs::remove(dir_ / name);
}

// Family 4: two runs writing the same output at the same time each write
// their own temporary; the last rename wins and the file is always whole.
TEST_F(FailureModes, ConcurrentWritersLeaveOneWholeOutput) {
  writeSurfaceMesh(gridMesh(200), (dir_ / "grid.ply").string());
  ASSERT_EQ(run(bin("vorlax_trim") + " -o a.ply grid.ply").status, 0);
  ASSERT_EQ(run(bin("vorlax_trim") + " --max-manhattan-distance 100 -o b.ply grid.ply").status, 0);
  const std::string a = readAll(dir_ / "a.ply"), b = readAll(dir_ / "b.ply");
  ASSERT_NE(a, b);
  for (int round = 0; round < 5; ++round) {
    const std::string out = (dir_ / "shared.ply").string(), grid = (dir_ / "grid.ply").string();
    const pid_t first = start("exec " + bin("vorlax_trim") + " -o " + out + " " + grid + " > /dev/null 2>&1");
    const pid_t second = start("exec " + bin("vorlax_trim") + " --max-manhattan-distance 100 -o " + out + " " + grid +
                               " > /dev/null 2>&1");
    EXPECT_EQ(finish(first), 0);
    EXPECT_EQ(finish(second), 0);
    const std::string shared = readAll(out);
    EXPECT_TRUE(shared == a || shared == b) << "round " << round << ": mixed output of " << shared.size() << " bytes";
    EXPECT_EQ(hiddenFiles(dir_), std::vector<std::string>{});
  }
  for (const char* name : {"grid.ply", "a.ply", "b.ply", "shared.ply"}) fs::remove(dir_ / name);
}

// Family 5: damage anywhere in an octree file (segmented: header, segment
// frames, index frame, footer) is caught by the frames' checksums and the
// index's checks and ends the surface program with a message naming the
// file.
TEST_F(FailureModes, DamagedOctreeFilesAreRefused) {
  const std::string good = readAll(dir_ / "points.oct");
  struct Case {
    const char* what;
    std::size_t offset;
    const char* message;
  };
  const Case cases[] = {
      {"header", 9, "the header of the segmented octree file is damaged"},
      {"format version", 17, "unknown octree file format version"},
      {"first frame's header checksum", 24 + 14, "the archive's head is damaged (ERROR_headerChecksum_invalid)"},
      {"middle", good.size() / 2, ": segment "},
      {"index checksum", good.size() - 32 - 1, "the segment index is damaged (ERROR_contentChecksum_invalid)"},
      {"footer", good.size() - 1, "not that of a segmented octree file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string damaged = good;
    damaged[c.offset] = static_cast<char>(damaged[c.offset] ^ 0x10);
    writeAll(dir_ / "damaged.oct", damaged);
    const auto r = run(bin("vorlax_surface") + " -o out.ply damaged.oct");
    EXPECT_EQ(r.status, 1) << r.output;
    const std::string line = lastLine(r.output);
    EXPECT_EQ(line.rfind("vorlax_surface: cannot load octree file 'damaged.oct': ", 0), 0u) << line;
    EXPECT_NE(line.find(c.message), std::string::npos) << line;
    EXPECT_FALSE(fs::exists(dir_ / "out.ply"));
  }
  fs::remove(dir_ / "damaged.oct");
}

// Family 6: runs started in the same second with logging on keep their logs
// apart.
TEST_F(FailureModes, RunsStartedTogetherHaveTheirOwnLogs) {
  const fs::path logs = dir_ / "logs";
  fs::create_directories(logs);
  std::vector<pid_t> runs;
  for (int k = 0; k < 3; ++k)
    runs.push_back(start("cd " + logs.string() + " && exec " + bin("vorlax_octree") + " --minloglevel 0 -o out" +
                         std::to_string(k) + ".oct ../points.ply > /dev/null 2>&1"));
  for (pid_t pid : runs) EXPECT_EQ(finish(pid), 0);
  int log_files = 0;
  for (const auto& entry : fs::directory_iterator(logs))
    if (entry.path().filename().string().rfind("vorlax_octree.", 0) == 0) ++log_files;
  EXPECT_EQ(log_files, 3);
  fs::remove_all(logs);
}

}  // namespace
