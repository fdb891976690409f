/*
 * Reads and writes meshes as PLY files. Both readers follow the same steps: parse the header, look
 * up the properties they need, report everything missing in one error, reserve memory, attach
 * callbacks that append to the mesh, and let readAll drive them. readSurfaceMesh demands the full
 * set of vertex attributes and keeps faces as they are, while readMeshGeometry needs only
 * positions and faces, takes normals and colours where present, and splits faces into triangles.
 * The returned pointers and the callbacks refer to the reader and to locals, so both must live
 * until readAll returns.
 */
#include "mesh/surface_mesh.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "util/errors.h"
#include "ply/ply_reader.h"
#include "ply/printable_text.h"
#include "mesh/surface_mesh_layout.h"

namespace vorlax {

namespace {

// The vertex property named `name` that is a single value, or null.
PlyReader::Property* scalarProperty(PlyReader::Element& element, const char* name) {
  // A list property of the right name is passed over, because the callbacks read exactly one
  // value, values[0].
  for (PlyReader::Property& p : element.properties)
    if (p.name == name && !p.is_list) return &p;
  return nullptr;
}

// The face list of corner indices, or null.
PlyReader::Property* cornerList(PlyReader::Element& face) {
  for (PlyReader::Property& p : face.properties)
    if (p.is_list && (p.name == "vertex_indices" || p.name == "vertex_index")) return &p;
  return nullptr;
}

// One clause for a message: "no vertex property 'a', 'b' or 'c'".
std::string vertexPropertiesClause(const std::vector<std::string>& names) {
  std::string clause = "no vertex property";
  // The separator is chosen by position: the first name gets none, the last gets " or", those
  // between a comma. A single name gives "no vertex property 'x'".
  for (std::size_t k = 0; k < names.size(); ++k)
    clause += std::string(k == 0 ? " '" : k + 1 == names.size() ? " or '" : ", '") + names[k] + "'";
  return clause;
}

// "'<file>' has no ... and no ...: <why>".
[[noreturn]] void throwMissing(const std::string& path, const std::vector<std::string>& clauses,
                               const std::string& why) {
  std::string text;
  for (std::size_t k = 0; k < clauses.size(); ++k) text += (k == 0 ? "" : " and ") + clauses[k];
  throw InputError(quotedFileName(path) + " has " + text + ": " + why);
}

// The face clause when the file has no usable face list.
std::string missingFaces(PlyReader::Element* face) {
  return face ? "no face property 'vertex_indices'" : "no element 'face'";
}

// Room is reserved only for as many records as the file can hold, so that a
// corrupt count cannot exhaust memory before the data runs out.
class Reservable {
 public:
  Reservable(const std::string& path, const PlyReader& reader) {
    std::error_code size_error;
    const std::uint64_t file_bytes = std::filesystem::file_size(path, size_error);
    // An unknown size, or a file shorter than its header claims, gives 0 instead of wrapping
    // around. Nothing is reserved then, and the vectors simply grow as data arrives.
    body_bytes_ = size_error || file_bytes < std::uint64_t(reader.data_start) ? 0 : file_bytes - reader.data_start;
  }
  // Records of at least `min_record_bytes` each (in any format).
  std::size_t operator()(std::uint64_t count, std::uint64_t min_record_bytes) const {
    // With 1100 body bytes and records of at least 11, no more than 100 are reserved, whatever
    // count the header gives. The max keeps a minimum of 0 from dividing by zero.
    return static_cast<std::size_t>(std::min(count, body_bytes_ / std::max<std::uint64_t>(1, min_record_bytes)));
  }

 private:
  std::uint64_t body_bytes_ = 0;
};

// Faces index vertices with int32.
void checkVertexCount(const std::string& path, std::uint64_t vertex_count) {
  if (vertex_count > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    throw InputError(quotedFileName(path) + " has more vertices than a face index can address");
}

// Corner k of a face as a vertex index; throws when there is no such vertex.
std::int32_t cornerIndex(double v, std::size_t k, std::uint64_t vertex_count) {
  // Written as a negated range test so that NaN is refused too. With 4 vertices, 3 passes while 4
  // and -1 throw.
  if (!(v >= 0 && v < static_cast<double>(vertex_count))) {
    std::ostringstream message;
    message << "corner " << k << " refers to vertex " << v << " but the mesh has " << vertex_count << " vertices";
    throw InputError(message.str());
  }
  // Fits because checkVertexCount has bounded vertex_count; a fraction is dropped, so 2.7 becomes
  // 2.
  return static_cast<std::int32_t>(v);
}

// Binds the vertex and face properties to the mesh fields: a vertex
// property's slot is its index in kSurfaceMeshVertexProperties. Returns the
// properties to read; throws naming everything that is missing.
struct Bound {
  // These point into the reader's own elements and properties, so callbacks set through them reach
  // the reader.
  PlyReader::Element* vertex = nullptr;
  PlyReader::Element* face = nullptr;
  PlyReader::Property* vertex_properties[11] = {};
  PlyReader::Property* indices = nullptr;
};

Bound bindProperties(PlyReader& reader, const std::string& path, SurfaceMeshExtras* extras) {
  Bound bound;
  bound.vertex = reader.findElement("vertex");
  bound.face = reader.findElement("face");
  if (extras) {
    // Compares addresses, not names, so a second element that is also called "vertex" would be
    // listed as skipped.
    for (const PlyReader::Element& e : reader.elements)
      if (&e != bound.vertex && &e != bound.face) extras->skipped.push_back("element " + printableText(e.name));
  }
  std::vector<std::string> missing;
  if (!bound.vertex) {
    missing.push_back("no element 'vertex'");
  } else {
    std::vector<std::string> names;
    // All the names are collected before anything is thrown, so one message tells the user
    // everything the file lacks.
    for (int k = 0; k < 11; ++k) {
      bound.vertex_properties[k] = scalarProperty(*bound.vertex, kSurfaceMeshVertexProperties[k]);
      if (!bound.vertex_properties[k]) names.push_back(kSurfaceMeshVertexProperties[k]);
    }
    if (!names.empty()) missing.push_back(vertexPropertiesClause(names));
    if (extras) {
      // Whatever was not bound above is reported as skipped, including a list property that shares
      // a wanted name.
      for (const PlyReader::Property& p : bound.vertex->properties)
        if (std::find(std::begin(bound.vertex_properties), std::end(bound.vertex_properties), &p) ==
            std::end(bound.vertex_properties))
          extras->skipped.push_back("vertex property " + printableText(p.name));
    }
  }
  if (bound.face) bound.indices = cornerList(*bound.face);
  if (!bound.indices) missing.push_back(missingFaces(bound.face));
  // The face pointer is set here as well: without a face element there is no index list, and that
  // puts a clause in `missing`.
  if (missing.empty()) return bound;
  throwMissing(path, missing, "vorlax_trim needs the per-vertex attributes vorlax_surface writes");
}

}  // namespace

SurfaceMesh readSurfaceMesh(const std::string& path, SurfaceMeshExtras* extras) {
  PlyReader reader(path);
  reader.readHeader();
  const Bound bound = bindProperties(reader, path, extras);
  const std::uint64_t vertex_count = bound.vertex->count;
  checkVertexCount(path, vertex_count);
  const Reservable reservable(path, reader);

  SurfaceMesh mesh;
  // 11 is the least a vertex can take: 11 properties of at least one byte each.
  const std::size_t n = reservable(vertex_count, 11);
  mesh.positions.reserve(n);
  mesh.colors.reserve(n);
  for (auto* v : {&mesh.manhattan_distance, &mesh.density, &mesh.level, &mesh.scale}) v->reserve(n);
  // A face needs at least 4 bytes: one for the count and one for each of three corners. Larger
  // faces make face_indices grow beyond this.
  mesh.face_sizes.reserve(reservable(bound.face->count, 4));
  mesh.face_indices.reserve(3 * reservable(bound.face->count, 4));

  // Appends one default entry to every array, which keeps them the same length. The property
  // callbacks then write to back(), so this has to run at the start of each vertex.
  bound.vertex->callback = [&mesh](std::uint64_t, std::uint64_t) {
    mesh.positions.emplace_back(0.f, 0.f, 0.f);
    mesh.colors.push_back({0, 0, 0, 0});
    for (auto* v : {&mesh.manhattan_distance, &mesh.density, &mesh.level, &mesh.scale}) v->push_back(0.f);
  };
  auto set_vertex_value = [&mesh](const std::vector<double>& values, int k) {
    const double v = values[0];
    // The slot picks the field: 0 to 2 are the position, 3 to 6 the colour channels, 7 to 10 the
    // single values. The order must match kSurfaceMeshVertexProperties.
    if (k < 3) mesh.positions.back()[k] = static_cast<float>(v);
    else if (k < 7) mesh.colors.back()[k - 3] = static_cast<std::uint8_t>(std::min(255.0, std::max(0.0, v)));
    else if (k == 7) mesh.manhattan_distance.back() = static_cast<float>(v);
    else if (k == 8) mesh.density.back() = static_cast<float>(v);
    else if (k == 9) mesh.level.back() = static_cast<float>(v);
    else mesh.scale.back() = static_cast<float>(v);
  };
  for (int k = 0; k < 11; ++k) {
    bound.vertex_properties[k]->callback = set_vertex_value;
    bound.vertex_properties[k]->slot = k;
  }
  // One more corner than accepted is enough to tell that a face has too
  // many; the rest of its list is skipped unread.
  bound.indices->max_values = 256;
  bound.indices->callback = [&mesh, vertex_count](const std::vector<double>& corners, int) {
    // face_sizes holds one byte per face, hence the limit of 255. With the list cut at 256 values
    // the true count is unknown, so the message says only "more than 255".
    if (corners.size() < 3 || corners.size() > 255)
      throw InputError((corners.size() > 255 ? "more than 255" : std::to_string(corners.size())) +
                       " corners (3 to 255 are accepted)");
    for (std::size_t k = 0; k < corners.size(); ++k)
      mesh.face_indices.push_back(cornerIndex(corners[k], k, vertex_count));
    mesh.face_sizes.push_back(static_cast<std::uint8_t>(corners.size()));
  };
  reader.readAll();
  return mesh;
}

SurfaceMesh readMeshGeometry(const std::string& path) {
  PlyReader reader(path);
  reader.readHeader();
  PlyReader::Element* vertex = reader.findElement("vertex");
  PlyReader::Element* face = reader.findElement("face");
  PlyReader::Property* position[3] = {};
  PlyReader::Property* normal[3] = {};
  PlyReader::Property* colour[4] = {};
  // `face` may be null here; the absence is reported below together with any missing position.
  PlyReader::Property* indices = face ? cornerList(*face) : nullptr;
  std::vector<std::string> missing;
  if (!vertex) {
    missing.push_back("no element 'vertex'");
  } else {
    static const char* const kPosition[3] = {"x", "y", "z"}, *const kNormal[3] = {"nx", "ny", "nz"},
                             *const kColour[4] = {"red", "green", "blue", "alpha"};
    std::vector<std::string> names;
    for (int k = 0; k < 3; ++k) {
      position[k] = scalarProperty(*vertex, kPosition[k]);
      if (!position[k]) names.push_back(kPosition[k]);
      // Normals and colours are optional, so their absence adds no name to the error.
      normal[k] = scalarProperty(*vertex, kNormal[k]);
    }
    for (int k = 0; k < 4; ++k) colour[k] = scalarProperty(*vertex, kColour[k]);
    if (!names.empty()) missing.push_back(vertexPropertiesClause(names));
  }
  if (!indices) missing.push_back(missingFaces(face));
  if (!missing.empty()) throwMissing(path, missing, "a mesh needs vertex positions x y z and faces");

  const std::uint64_t vertex_count = vertex->count;
  checkVertexCount(path, vertex_count);
  // Taken only when complete: a file with nx and ny but no nz is read as having no normals. Alpha
  // is not required for colours.
  const bool has_normals = normal[0] && normal[1] && normal[2];
  const bool has_colours = colour[0] && colour[1] && colour[2];
  const Reservable reservable(path, reader);
  SurfaceMesh mesh;
  // Each property takes at least one byte, so their number is a lower bound for the size of a
  // record.
  const std::size_t n = reservable(vertex_count, vertex->properties.size());
  mesh.positions.reserve(n);
  if (has_normals) mesh.normals.reserve(n);
  if (has_colours) mesh.colors.reserve(n);
  vertex->callback = [&](std::uint64_t, std::uint64_t) {
    mesh.positions.emplace_back(0.f, 0.f, 0.f);
    if (has_normals) mesh.normals.emplace_back(0.f, 0.f, 0.f);
    // Alpha starts opaque and stays so when the file has no alpha property.
    if (has_colours) mesh.colors.push_back({0, 0, 0, 255});
  };
  for (int k = 0; k < 3; ++k) {
    position[k]->slot = k;
    position[k]->callback = [&mesh](const std::vector<double>& v, int axis) {
      mesh.positions.back()[axis] = static_cast<float>(v[0]);
    };
    if (has_normals) {
      normal[k]->slot = k;
      normal[k]->callback = [&mesh](const std::vector<double>& v, int axis) {
        mesh.normals.back()[axis] = static_cast<float>(v[0]);
      };
    }
  }
  for (int k = 0; k < 4 && has_colours; ++k) {
    if (!colour[k]) continue;
    // Integer channels count to 255, floating ones to 1.
    const double unit = plyTypeIsInteger(colour[k]->value_type) ? 1.0 : 255.0;
    colour[k]->slot = k;
    colour[k]->callback = [&mesh, unit](const std::vector<double>& v, int channel) {
      const double value = std::min(255.0, std::max(0.0, v[0] * unit));
      mesh.colors.back()[channel] = static_cast<std::uint8_t>(unit == 1.0 ? value : std::lround(value));
    };
  }
  const std::size_t triangles = reservable(face->count, face->properties.size());
  mesh.face_sizes.reserve(triangles);
  mesh.face_indices.reserve(3 * triangles);
  // Declared outside the callback so that its memory is reused from face to face.
  std::vector<std::int32_t> index;
  indices->callback = [&mesh, &index, vertex_count](const std::vector<double>& corners, int) {
    index.resize(corners.size());
    // All corners are checked before any triangle is added.
    for (std::size_t k = 0; k < corners.size(); ++k) index[k] = cornerIndex(corners[k], k, vertex_count);
    // A face of corners 0 to 4 becomes (0, 1, 2), (0, 2, 3) and (0, 3, 4); one with fewer than
    // three corners adds nothing. Every stored size is therefore 3, and no upper limit on corners
    // is needed.
    for (std::size_t k = 1; k + 1 < index.size(); ++k) {
      mesh.face_indices.insert(mesh.face_indices.end(), {index[0], index[k], index[k + 1]});
      mesh.face_sizes.push_back(3);
    }
  };
  reader.readAll();
  if (has_normals) {
    // Done after readAll, when all three components are in. A zero or non-finite normal becomes
    // exactly zero, which the rasteriser takes as a sign to compute one from the faces.
    for (Eigen::Vector3f& normal_of_vertex : mesh.normals) {
      const float length = normal_of_vertex.norm();
      normal_of_vertex = length > 0 && std::isfinite(length) ? Eigen::Vector3f(normal_of_vertex / length)
                                                             : Eigen::Vector3f::Zero();
    }
  }
  return mesh;
}

// Every per-vertex array must be as long as `positions`. A mesh from readMeshGeometry does not
// qualify, since that reader leaves density, level, scale and manhattan_distance empty.
void writeSurfaceMesh(const SurfaceMesh& mesh, const std::string& path) {
  PlyWriter ply(path, PlyFormat::binary_little_endian);
  declareSurfaceMeshLayout(ply, mesh.vertexCount(), mesh.faceCount());
  ply.writeHeader();
  for (std::size_t v = 0; v < mesh.vertexCount(); ++v) {
    // Values go out in the same sequence as the slots in readSurfaceMesh; the order must agree
    // with the declared layout, or the columns would be swapped in the file.
    for (int k = 0; k < 3; ++k) ply.write(mesh.positions[v][k]);
    for (int k = 0; k < 4; ++k) ply.write(mesh.colors[v][k]);
    ply.write(mesh.manhattan_distance[v]);
    ply.write(mesh.density[v]);
    ply.write(mesh.level[v]);
    ply.write(mesh.scale[v]);
  }
  std::size_t first = 0;
  for (std::uint8_t size : mesh.face_sizes) {
    ply.writeList(mesh.face_indices.data() + first, size);
    // Sizes and indices are separate arrays, so `first` has to advance by each size to reach the
    // next face's corners.
    first += size;
  }
  ply.close();
}

}  // namespace vorlax
