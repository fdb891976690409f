// The C++ side of the Python module vorlax (the package's _vorlax): runs
// vorlax_reconstruct's work in process. The Python side (vorlax/__init__.py)
// turns keyword options into command-line arguments and checks the arrays'
// shapes; this side parses the arguments exactly as the program does,
// releases the GIL for the work and turns failures into Python exceptions
// carrying the program's message ("vorlax_reconstruct: <cause>").
//
// Ctrl-C: while runs are going on SIGINT only requests an interrupt
// (progress.h); the stages poll it between batches and sweeps and unwind,
// which removes their temporary files, and every running call raises
// KeyboardInterrupt.
//
// Calls from several Python threads run side by side, each with its own
// options (the stages take them as arguments) and its own stopwatches
// (timer.h). What remains shared is handled here: the signal handling is
// installed by the first running call and restored by the last, progress
// lines are not redrawn in place while more than one call runs, and calls
// whose filter radii differ wait for each other, since the histograms'
// distance bins are process-wide tables (voxel.h).

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "build/point_source.h"
#include "util/errors.h"
#include "mesh/preview.h"
#include "util/progress.h"
#include "reconstruct/reconstruct_run.h"
#include "util/temporary_file.h"
#include "mesh/surface_mesh.h"

using namespace vorlax;

namespace py = pybind11;
namespace po = boost::program_options;

namespace {

const char* const kProgram = "vorlax_reconstruct";

// Raised for failures of the work that are neither I/O nor bad arguments
// (kept for the life of the process).
PyObject* reconstruction_error = nullptr;

[[noreturn]] void raisePython(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

std::string withoutNewline(std::string message) {
  while (!message.empty() && message.back() == '\n') message.pop_back();
  return message;
}

extern "C" void requestInterruptOnSignal(int) { progress::requestInterrupt(); }

// SIGINT requests an interrupt while it lives; the previous handling comes
// back afterwards. A SIGINT that was ignored stays ignored.
class InterruptOnSigint {
 public:
  InterruptOnSigint() {
    if (sigaction(SIGINT, nullptr, &previous_) != 0 || previous_.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = requestInterruptOnSignal;
    sigemptyset(&action.sa_mask);
    installed_ = sigaction(SIGINT, &action, nullptr) == 0;
  }
  ~InterruptOnSigint() {
    if (installed_) sigaction(SIGINT, &previous_, nullptr);
  }
  InterruptOnSigint(const InterruptOnSigint&) = delete;
  InterruptOnSigint& operator=(const InterruptOnSigint&) = delete;

 private:
  struct sigaction previous_ {};
  bool installed_ = false;
};

// The work of one call, counted among the calls running in the process.
// The first to start clears any stale interrupt request and installs the
// handling of Ctrl-C and of the termination signals that would end the
// interpreter without unwinding (the calls' temporary files are removed
// first); the last to end restores what was there. An interrupt is one
// request for every running call: a call that ends interrupted passes it
// on to those still running.
class RunningCall {
 public:
  RunningCall() {
    std::lock_guard<std::mutex> lock(mutex());
    Shared& shared = state();
    if (shared.running++ == 0) {
      progress::clearInterrupt();
      shared.termination = std::make_unique<TemporariesRemovedOnTermination>();
      shared.sigint = std::make_unique<InterruptOnSigint>();
    } else {
      // Lines redrawn in place by two calls would take each other's place.
      progress::setInteractive(false);
    }
  }
  // Ends the call; `interrupted`: it ended on an interrupt.
  void end(bool interrupted) {
    std::lock_guard<std::mutex> lock(mutex());
    Shared& shared = state();
    if (--shared.running == 0) {
      shared.sigint.reset();
      shared.termination.reset();
      progress::clearInterrupt();
      progress::resetInteractive();
    } else if (interrupted) {
      progress::requestInterrupt();
    }
  }
  RunningCall(const RunningCall&) = delete;
  RunningCall& operator=(const RunningCall&) = delete;

 private:
  struct Shared {
    int running = 0;
    std::unique_ptr<TemporariesRemovedOnTermination> termination;
    std::unique_ptr<InterruptOnSigint> sigint;
  };
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static Shared& state() {
    static Shared shared;
    return shared;
  }
};

// Holds the histograms' distance bins for one filter radius: calls with the
// same radius share them, a call with another radius waits until none of
// them runs. Waiting, it still answers an interrupt.
class BinTablesLease {
 public:
  explicit BinTablesLease(float filter_radius) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (users_ > 0 && radius_ != filter_radius) {
      changed_.wait_for(lock, std::chrono::milliseconds(100));
      progress::checkInterrupt();
    }
    radius_ = filter_radius;
    ++users_;
  }
  ~BinTablesLease() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --users_;
    }
    changed_.notify_all();
  }
  BinTablesLease(const BinTablesLease&) = delete;
  BinTablesLease& operator=(const BinTablesLease&) = delete;

 private:
  static std::mutex mutex_;
  static std::condition_variable changed_;
  static int users_;
  static float radius_;
};

std::mutex BinTablesLease::mutex_;
std::condition_variable BinTablesLease::changed_;
int BinTablesLease::users_ = 0;
float BinTablesLease::radius_ = 0.f;

// Parses `arguments` as vorlax_reconstruct's command line (without the
// program name) and plans the run; bad arguments raise ValueError.
ReconstructPlan planFromArguments(const std::vector<std::string>& arguments, bool samples_in_memory = false) {
  ReconstructOptions options;
  po::options_description all;
  all.add(options.visible).add(options.advanced);
  po::positional_options_description positional;
  positional.add("input", -1);
  po::variables_map vm;
  try {
    // Keywords are option names in full: an abbreviation (inp= for input)
    // is no option.
    const int style = po::command_line_style::default_style & ~po::command_line_style::allow_guessing;
    po::store(po::command_line_parser(arguments).options(all).positional(positional).style(style).run(), vm);
    po::notify(vm);
  } catch (const std::exception& e) {
    raisePython(PyExc_ValueError, std::string(kProgram) + ": " + e.what());
  }
  ReconstructPlan plan;
  const std::string rejected = planReconstruct(vm, options, plan, samples_in_memory);
  if (!rejected.empty()) raisePython(PyExc_ValueError, std::string(kProgram) + ": " + withoutNewline(rejected));
  return plan;
}

// Runs `work` without the GIL as a RunningCall, with Ctrl-C turned into an
// interrupt, and raises the matching Python exception when it fails.
template <class Work>
void runWithoutGil(Work&& work, const char* name = kProgram) {
  std::string cause;
  PyObject* type = nullptr;
  bool interrupted = false;
  {
    py::gil_scoped_release release;
    RunningCall call;
    try {
      work();
    } catch (const Interrupted&) {
      interrupted = true;
    } catch (const OutOfMemoryError& e) {
      type = PyExc_MemoryError;
      cause = std::string(e.what()) + "; try a smaller batch_size";
    } catch (const std::bad_alloc&) {
      type = PyExc_MemoryError;
      cause = "out of memory; try a smaller batch_size";
    } catch (const IoError& e) {
      type = PyExc_OSError;
      cause = e.what();
    } catch (const std::exception& e) {
      type = reconstruction_error;
      cause = e.what();
    } catch (...) {
      type = reconstruction_error;
      cause = "unknown error";
    }
    // A Ctrl-C during a stage that does not poll still ends the call.
    interrupted = interrupted || progress::interruptRequested();
    call.end(interrupted);
  }
  if (interrupted) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
  }
  if (type) raisePython(type, std::string(name) + ": " + cause);
}

void reconstructFiles(const std::vector<std::string>& arguments) {
  ReconstructPlan plan = planFromArguments(arguments);
  runWithoutGil([&] {
    const BinTablesLease bins(plan.build_options.filter_radius);
    runReconstruct(plan);
  });
}

using FloatRows = py::array_t<float, py::array::c_style | py::array::forcecast>;
using ByteRows = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;

// The samples of one call; the arrays live as long as the call.
struct Samples {
  FloatRows points, normals, scales, confidence;
  ByteRows colors;
  bool has_scales = false, has_confidence = false, has_colors = false;

  // The arrays as the builder reads them.
  SampleArrays view() const {
    SampleArrays a;
    a.count = static_cast<std::size_t>(points.shape(0));
    a.positions = points.data();
    a.normals = normals.data();
    a.scales = has_scales ? scales.data() : nullptr;
    a.confidences = has_confidence ? confidence.data() : nullptr;
    a.colors = has_colors ? colors.data() : nullptr;
    return a;
  }
};

// The mesh as numpy arrays: vertices (n, 3) float32, faces (m, 3) int32
// (larger faces as fans), colors (n, 3) uint8 and the per-vertex attributes.
py::dict meshArrays(const SurfaceMesh& mesh) {
  const py::ssize_t n = static_cast<py::ssize_t>(mesh.vertexCount());
  py::array_t<float> vertices({n, py::ssize_t(3)});
  py::array_t<std::uint8_t> colors({n, py::ssize_t(3)});
  auto v = vertices.mutable_unchecked<2>();
  auto c = colors.mutable_unchecked<2>();
  for (py::ssize_t i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) {
      v(i, k) = mesh.positions[i][k];
      c(i, k) = mesh.colors[i][k];
    }
  std::vector<std::int32_t> triangles;
  std::size_t first = 0;
  for (const std::uint8_t size : mesh.face_sizes) {
    for (int k = 1; k + 1 < size; ++k)
      for (int corner : {0, k, k + 1}) triangles.push_back(mesh.face_indices[first + corner]);
    first += size;
  }
  py::array_t<std::int32_t> faces({static_cast<py::ssize_t>(triangles.size() / 3), py::ssize_t(3)});
  std::copy(triangles.begin(), triangles.end(), faces.mutable_data());
  py::dict result;
  result["vertices"] = vertices;
  result["faces"] = faces;
  result["colors"] = colors;
  result["manhattan_distance"] = py::array_t<float>(n, mesh.manhattan_distance.data());
  result["density"] = py::array_t<float>(n, mesh.density.data());
  result["level"] = py::array_t<float>(n, mesh.level.data());
  result["scale"] = py::array_t<float>(n, mesh.scale.data());
  return result;
}

// The samples go from the arrays into the program's pipeline; its octree
// file and the mesh go through temporary files in `workdir`.
py::dict reconstructArrays(const FloatRows& points, const FloatRows& normals, const py::object& scales,
                           const py::object& confidence, const py::object& colors,
                           const std::vector<std::string>& arguments, const std::string& workdir) {
  std::unique_ptr<TemporaryFile> mesh_file;
  SurfaceMesh mesh;
  try {
    mesh_file = std::make_unique<TemporaryFile>(workdir, "vorlax_mesh", ".ply");
  } catch (const std::exception& e) {
    raisePython(PyExc_OSError, std::string(kProgram) + ": " + e.what());
  }
  std::vector<std::string> full = arguments;
  full.insert(full.end(), {"-o", mesh_file->path()});
  ReconstructPlan plan = planFromArguments(full, true);
  Samples samples;
  samples.points = points;
  samples.normals = normals;
  samples.has_scales = !scales.is_none();
  samples.has_confidence = !confidence.is_none();
  samples.has_colors = !colors.is_none();
  if (samples.has_scales) samples.scales = scales.cast<FloatRows>();
  if (samples.has_confidence) samples.confidence = confidence.cast<FloatRows>();
  if (samples.has_colors) samples.colors = colors.cast<ByteRows>();
  const PointArrays source(samples.view(), "points");
  runWithoutGil([&] {
    const BinTablesLease bins(plan.build_options.filter_radius);
    runReconstruct(plan, source);
    mesh = readSurfaceMesh(mesh_file->path());
  });
  return meshArrays(mesh);
}

py::dict readMesh(const std::string& path) {
  SurfaceMesh mesh;
  runWithoutGil([&] { mesh = readSurfaceMesh(path); }, "vorlax.read_mesh");
  return meshArrays(mesh);
}

void writePreviewFile(const std::string& mesh_path, const std::string& png_path, int size) {
  if (size < PreviewOptions::kMinTileSize || size > PreviewOptions::kMaxTileSize)
    raisePython(PyExc_ValueError, "vorlax.write_preview: size " + std::to_string(size) + " is outside " +
                                      std::to_string(PreviewOptions::kMinTileSize) + " to " +
                                      std::to_string(PreviewOptions::kMaxTileSize));
  runWithoutGil(
      [&] {
        PreviewOptions options;
        options.tile_size = size;
        AtomicFile::checkWritable(png_path);
        writePreview(readMeshGeometry(mesh_path), png_path, options);
      },
      "vorlax.write_preview");
}

}  // namespace

PYBIND11_MODULE(_vorlax, m) {
  m.doc() = "vorlax: oriented point samples to a watertight triangle mesh (see the package vorlax)";
  // Temporary files are removed as errors unwind; the interpreter keeps its
  // own signal handling.
  leaveSignalsToHost();
  reconstruction_error = PyErr_NewException("vorlax.ReconstructionError", PyExc_RuntimeError, nullptr);
  m.attr("ReconstructionError") = py::handle(reconstruction_error);
  m.def("reconstruct_files", &reconstructFiles, py::arg("arguments"),
        "Runs vorlax_reconstruct with these command-line arguments (without the program name).");
  m.def("reconstruct_arrays", &reconstructArrays, py::arg("points"), py::arg("normals"), py::arg("scales"),
        py::arg("confidence"), py::arg("colors"), py::arg("arguments"), py::arg("workdir"),
        "Reconstructs a mesh from float32 arrays (n, 3); returns a dict of numpy arrays.");
  m.def("read_mesh", &readMesh, py::arg("path"), "Reads a mesh written by the programs into numpy arrays.");
  m.def("write_preview", &writePreviewFile, py::arg("mesh"), py::arg("png"), py::arg("size") = 400,
        "Writes a picture of a mesh file, as vorlax_preview does.");
}
