// The processes write into one shared file with pwrite at disjoint offsets
// rather than through MPI-IO: the communicator has no file operations (and
// builds without MPI have no MPI at all), and the processes of a run either
// share one machine or read their input from, and write their output to, a
// shared file system. Each process syncs and closes its descriptor before the
// processes agree that all is written, so the data has reached the file
// (also on a file system with close-to-open consistency, such as NFS) before
// rank 0 renames it into place.
//
// An output that is a device or a pipe (written in place, no temporary)
// cannot be written at offsets, and each process's handle of such a name
// may lead elsewhere (under mpirun /dev/stdout is each process's own
// forwarded output): there process 0 writes everything, in file order, the
// others sending it their records block by block.
#include "triangulate/mesh_parts_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "util/errors.h"
#include "ply/ply_types.h"  // little-endian host
#include "ply/ply_writer.h"
#include "mesh/surface_mesh_layout.h"
#include "util/temporary_file.h"

namespace vorlax {

namespace triangulate_internal {

unsigned char* encodeVertexRecords(const Mesh& mesh, std::size_t first, std::size_t count, unsigned char* out) {
  for (std::size_t v = first; v < first + count; ++v) {
    const Eigen::Vector3f& p = mesh.positions[v];
    const float position[3] = {p.x(), p.y(), p.z()};
    const float values[4] = {mesh.manhattan_distance[v], mesh.density[v], mesh.level[v], mesh.scale[v]};
    std::memcpy(out, position, sizeof(position));
    for (int i = 0; i < 4; ++i) out[12 + i] = static_cast<std::uint8_t>(mesh.colors[v][i]);
    std::memcpy(out + 16, values, sizeof(values));
    out += kSurfaceMeshVertexRecordBytes;
  }
  return out;
}

unsigned char* encodeFaceRecords(const Mesh& mesh, std::size_t first, std::size_t count, unsigned char* out) {
  for (std::size_t f = first; f < first + count; ++f) {
    out[0] = 3;
    std::memcpy(out + 1, &mesh.face_indices[3 * f], 3 * sizeof(std::int32_t));
    out += kSurfaceMeshFaceRecordBytes;
  }
  return out;
}

namespace {

static_assert(kSurfaceMeshVertexRecordBytes == 32 && kSurfaceMeshFaceRecordBytes == 13, "record layout");

// Records are encoded and written this many bytes at a time at most.
constexpr std::size_t kBlockBytes = std::size_t(4) << 20;

// How rank 0 left the output, as it tells the other processes.
enum class Output : unsigned char {
  failed = 0,
  shared_file = 1,  // a regular file, written at offsets
  stream = 2,       // a device or pipe, written in turns
};

std::string errnoText(int err) { return std::strerror(err); }

// Every process learns whether any failed and the lowest rank that did.
// `cause` is this process's fault (empty: none). All throw `Error`: the
// processes that failed with their cause, the others naming the file and
// the failed process.
template <class Error>
void throwOnAnyFault(distributed::Communicator& processes, const std::string& file_name, const std::string& cause) {
  std::uint64_t failed = cause.empty() ? 0 : static_cast<std::uint64_t>(processes.size() - processes.rank());
  processes.maxInPlace(&failed, 1);
  if (failed == 0) return;
  if (!cause.empty()) throw Error(cause);
  const int process = processes.size() - static_cast<int>(failed);
  throw Error("cannot write '" + file_name + "': it failed on process " + std::to_string(process) +
              " (whose message names the cause)");
}

// The fault of a part, given the file's vertex count and the part's first
// face number; empty when there is none.
std::string partFault(const Mesh& part, std::uint64_t file_vertices, std::uint64_t face_base,
                      const std::string& file_name) {
  const std::size_t n = part.vertexCount();
  if (part.colors.size() != n || part.manhattan_distance.size() != n || part.density.size() != n ||
      part.level.size() != n || part.scale.size() != n || part.face_indices.size() % 3 != 0)
    return "mesh file '" + file_name + "': the vertex attributes or face indices of a part do not match in number";
  for (std::size_t k = 0; k < part.face_indices.size(); ++k) {
    const std::int32_t index = part.face_indices[k];
    if (index < 0 || static_cast<std::uint64_t>(index) >= file_vertices)
      return "mesh file '" + file_name + "': face " + std::to_string(face_base + k / 3) + " has vertex index " +
             std::to_string(index) + ", outside the " + std::to_string(file_vertices) + " vertices";
  }
  return {};
}

class Descriptor {
 public:
  Descriptor() = default;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  bool open(const std::string& path, int flags) {
    fd_ = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    return fd_ >= 0;
  }
  int get() const { return fd_; }
  // False with errno set when the close reports an error (such as a write
  // that failed late).
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_ = -1;
};

// Writes all n bytes, at `offset` or, for a stream, where the stream is;
// false with errno set on failure.
bool writeAll(int fd, const unsigned char* data, std::size_t n, std::uint64_t offset, bool at_offset) {
  while (n > 0) {
    const ssize_t written =
        at_offset ? ::pwrite(fd, data, n, static_cast<off_t>(offset)) : ::write(fd, data, n);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      errno = EIO;
      return false;
    }
    data += written;
    n -= static_cast<std::size_t>(written);
    offset += static_cast<std::uint64_t>(written);
  }
  return true;
}

// Encodes `count` records of `record_bytes` block by block and writes them
// from `offset` on.
template <class Encode>
bool writeRecords(int fd, std::uint64_t offset, bool at_offset, std::size_t count, std::size_t record_bytes,
                  std::vector<unsigned char>& block, Encode encode) {
  const std::size_t per_block = std::max<std::size_t>(1, kBlockBytes / record_bytes);
  for (std::size_t first = 0; first < count; first += per_block) {
    const std::size_t n = std::min(per_block, count - first);
    block.resize(n * record_bytes);
    encode(first, n, block.data());
    if (!writeAll(fd, block.data(), block.size(), offset + first * record_bytes, at_offset)) return false;
  }
  return true;
}

// A stream (a pipe, a terminal, a device) has no offsets, and the
// processes' own handles of one name need not lead to one place (mpirun
// forwards each process's standard output on its own, in pieces): process
// 0 writes it all. The records of process `turn` are encoded block by block
// and sent to process 0, which writes them to `fd` in order. Collective; a
// write error becomes process 0's `cause` and the remaining blocks are
// passed over.
template <class Encode>
void funnelRecords(distributed::Communicator& processes, int turn, int fd, std::size_t count,
                   std::size_t record_bytes, std::vector<unsigned char>& block, Encode encode, std::string& cause,
                   const std::string& file_name) {
  const int rank = processes.rank();
  const std::size_t per_block = std::max<std::size_t>(1, kBlockBytes / record_bytes);
  const std::uint64_t blocks = processes.max(std::uint64_t(rank == turn ? (count + per_block - 1) / per_block : 0));
  for (std::uint64_t b = 0; b < blocks; ++b) {
    block.clear();
    if (rank == turn) {
      const std::size_t first = std::size_t(b) * per_block, n = std::min(per_block, count - first);
      block.resize(n * record_bytes);
      encode(first, n, block.data());
    }
    const unsigned char* data = block.data();
    std::size_t size = block.size();
    distributed::ProcessBuffers incoming;
    if (turn != 0) {
      distributed::ProcessBuffers outgoing;
      outgoing.offsets.assign(std::size_t(processes.size()) + 1, 0);
      if (rank == turn) {  // all of it to process 0
        outgoing.bytes = block;
        std::fill(outgoing.offsets.begin() + 1, outgoing.offsets.end(), block.size());
      }
      incoming = processes.exchange(outgoing);
      data = incoming.part(turn);
      size = incoming.partSize(turn);
    }
    if (rank == 0 && cause.empty() && !writeAll(fd, data, size, 0, false))
      cause = "cannot write '" + file_name + "': " + errnoText(errno);
  }
}

}  // namespace

void writeMeshParts(distributed::Communicator& processes, const Mesh& part, const std::string& file_name) {
  const int rank = processes.rank();

  // Where this process's records go.
  const std::uint64_t vertex_count = part.vertexCount(), face_count = part.faceCount();
  const std::uint64_t vertex_base = processes.exclusivePrefixSum(vertex_count);
  const std::uint64_t face_base = processes.exclusivePrefixSum(face_count);
  std::uint64_t totals[2] = {vertex_count, face_count};
  processes.sumInPlace(totals, 2);
  const std::uint64_t file_vertices = totals[0], file_faces = totals[1];
  if (file_vertices > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    throw InputError("mesh file '" + file_name + "': " + std::to_string(file_vertices) +
                     " vertices, more than a vertex index (int) can number");
  throwOnAnyFault<FatalError>(processes, file_name, partFault(part, file_vertices, face_base, file_name));

  PlyHeader layout;
  declareSurfaceMeshLayout(layout, file_vertices, file_faces);
  const std::string header = layout.text(PlyFormat::binary_little_endian);
  const std::uint64_t vertices_start = header.size();
  const std::uint64_t faces_start = vertices_start + file_vertices * kSurfaceMeshVertexRecordBytes;
  const std::uint64_t file_size = faces_start + file_faces * kSurfaceMeshFaceRecordBytes;

  // Rank 0 creates the file and tells the others its path and kind (or that
  // it failed).
  std::unique_ptr<AtomicFile> output;
  Descriptor file;
  std::string cause;
  std::string message(1, static_cast<char>(Output::failed));
  if (rank == 0) {
    try {
      output = std::make_unique<AtomicFile>(file_name);
      if (!file.open(output->path(), O_WRONLY | O_CREAT | O_TRUNC)) {
        cause = "cannot create '" + file_name + "': " + errnoText(errno);
      } else {
        struct stat st;
        Output kind = Output::shared_file;
        if (::fstat(file.get(), &st) != 0)
          cause = "cannot write '" + file_name + "': " + errnoText(errno);
        else if (!S_ISREG(st.st_mode))
          kind = Output::stream;
        else if (::ftruncate(file.get(), static_cast<off_t>(file_size)) != 0)
          cause = "cannot write '" + file_name + "' (" + std::to_string(file_size) + " bytes): " + errnoText(errno);
        if (cause.empty()) message = static_cast<char>(kind) + output->path();
      }
    } catch (const std::exception& e) {
      cause = e.what();
    }
  }
  distributed::ProcessBuffers outgoing;
  outgoing.offsets.assign(processes.size() + 1, 0);
  if (rank == 0) {
    for (int p = 0; p < processes.size(); ++p) {
      outgoing.bytes.insert(outgoing.bytes.end(), message.begin(), message.end());
      outgoing.offsets[p + 1] = outgoing.bytes.size();
    }
  }
  const distributed::ProcessBuffers incoming = processes.exchange(outgoing);
  const char* const received = reinterpret_cast<const char*>(incoming.part(0));
  const Output kind = incoming.partSize(0) > 0 ? static_cast<Output>(received[0]) : Output::failed;
  if (kind == Output::failed) {
    if (rank == 0) throw IoError(cause);
    throw IoError("cannot write '" + file_name + "': process 0 could not create it");
  }
  const std::string path(received + 1, incoming.partSize(0) - 1);
  const bool at_offset = kind == Output::shared_file;

  // Every process writes its records. Nothing may throw past the collectives
  // below: a failure becomes this process's cause.
  try {
    if (rank != 0 && at_offset && !file.open(path, O_WRONLY))
      cause = "cannot write '" + file_name + "': cannot open the file '" + path + "' process 0 created: " +
              errnoText(errno) + " (the processes must share the output's folder)";
    std::vector<unsigned char> block;
    const auto write_failed = [&] { cause = "cannot write '" + file_name + "': " + errnoText(errno); };
    const auto write_vertices = [&] {
      if (rank == 0 &&
          !writeAll(file.get(), reinterpret_cast<const unsigned char*>(header.data()), header.size(), 0, at_offset))
        return write_failed();
      if (!writeRecords(file.get(), vertices_start + vertex_base * kSurfaceMeshVertexRecordBytes, at_offset,
                        part.vertexCount(), kSurfaceMeshVertexRecordBytes, block,
                        [&](std::size_t first, std::size_t n, unsigned char* out) {
                          encodeVertexRecords(part, first, n, out);
                        }))
        write_failed();
    };
    const auto write_faces = [&] {
      if (!writeRecords(file.get(), faces_start + face_base * kSurfaceMeshFaceRecordBytes, at_offset,
                        part.faceCount(), kSurfaceMeshFaceRecordBytes, block,
                        [&](std::size_t first, std::size_t n, unsigned char* out) {
                          encodeFaceRecords(part, first, n, out);
                        }))
        write_failed();
    };
    if (at_offset) {
      if (cause.empty()) write_vertices();
      if (cause.empty()) write_faces();
      if (cause.empty() && ::fsync(file.get()) != 0) write_failed();
    } else {
      // In file order through process 0: the header, the vertices of each
      // rank in turn, then the faces.
      if (rank == 0 &&
          !writeAll(file.get(), reinterpret_cast<const unsigned char*>(header.data()), header.size(), 0, false))
        write_failed();
      for (int turn = 0; turn < processes.size(); ++turn)
        funnelRecords(processes, turn, file.get(), part.vertexCount(), kSurfaceMeshVertexRecordBytes, block,
                      [&](std::size_t first, std::size_t n, unsigned char* out) {
                        encodeVertexRecords(part, first, n, out);
                      },
                      cause, file_name);
      for (int turn = 0; turn < processes.size(); ++turn)
        funnelRecords(processes, turn, file.get(), part.faceCount(), kSurfaceMeshFaceRecordBytes, block,
                      [&](std::size_t first, std::size_t n, unsigned char* out) {
                        encodeFaceRecords(part, first, n, out);
                      },
                      cause, file_name);
    }
    if (file.get() >= 0 && !file.close() && cause.empty()) write_failed();
  } catch (const std::exception& e) {
    if (cause.empty()) cause = "cannot write '" + file_name + "': " + e.what();
  }
  throwOnAnyFault<IoError>(processes, file_name, cause);

  // All data is in the file: rank 0 puts it in place.
  if (rank == 0) {
    try {
      output->commit();
    } catch (const IoError& e) {
      cause = e.what();
    }
  }
  throwOnAnyFault<IoError>(processes, file_name, cause);
}

}  // namespace triangulate_internal

}  // namespace vorlax
