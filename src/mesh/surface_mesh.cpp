#include "mesh/surface_mesh.h"

#include <algorithm>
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

namespace {

// Binds the vertex and face properties to the mesh fields: a vertex
// property's slot is its index in kSurfaceMeshVertexProperties. Returns the
// properties to read; throws naming everything that is missing.
struct Bound {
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
    for (const PlyReader::Element& e : reader.elements)
      if (&e != bound.vertex && &e != bound.face) extras->skipped.push_back("element " + printableText(e.name));
  }
  std::vector<std::string> missing;
  if (!bound.vertex) {
    missing.push_back("element vertex");
  } else {
    for (int k = 0; k < 11; ++k) {
      const char* name = kSurfaceMeshVertexProperties[k];
      for (PlyReader::Property& p : bound.vertex->properties) {
        if (p.name == name && !p.is_list) {
          bound.vertex_properties[k] = &p;
          break;
        }
      }
      if (!bound.vertex_properties[k]) missing.push_back(std::string("vertex property ") + name);
    }
    if (extras) {
      for (const PlyReader::Property& p : bound.vertex->properties)
        if (std::find(std::begin(bound.vertex_properties), std::end(bound.vertex_properties), &p) ==
            std::end(bound.vertex_properties))
          extras->skipped.push_back("vertex property " + printableText(p.name));
    }
  }
  if (!bound.face) {
    missing.push_back("element face");
  } else {
    for (PlyReader::Property& p : bound.face->properties) {
      if (p.is_list && (p.name == "vertex_indices" || p.name == "vertex_index")) {
        bound.indices = &p;
        break;
      }
    }
    if (!bound.indices) missing.push_back("face property vertex_indices");
  }
  if (missing.empty()) return bound;
  std::string list;
  for (const std::string& m : missing) list += (list.empty() ? "" : ", ") + m;
  throw InputError(quotedFileName(path) + " is not a vorlax_surface mesh: missing " + list);
}

}  // namespace

SurfaceMesh readSurfaceMesh(const std::string& path, SurfaceMeshExtras* extras) {
  PlyReader reader(path);
  reader.readHeader();
  const Bound bound = bindProperties(reader, path, extras);
  const std::uint64_t vertex_count = bound.vertex->count;
  if (vertex_count > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    throw InputError(quotedFileName(path) + " has more vertices than a face index can address");

  // Room is reserved only for as many records as the file can hold, so that
  // a corrupt count cannot exhaust memory before the data runs out.
  std::error_code size_error;
  const std::uint64_t file_bytes = std::filesystem::file_size(path, size_error);
  const std::uint64_t body_bytes =
      size_error || file_bytes < std::uint64_t(reader.data_start) ? 0 : file_bytes - reader.data_start;
  auto reservable = [&](std::uint64_t count, std::uint64_t min_record_bytes) {
    return static_cast<std::size_t>(std::min(count, body_bytes / min_record_bytes));
  };

  SurfaceMesh mesh;
  const std::size_t n = reservable(vertex_count, 11);
  mesh.positions.reserve(n);
  mesh.colors.reserve(n);
  for (auto* v : {&mesh.manhattan_distance, &mesh.density, &mesh.level, &mesh.scale}) v->reserve(n);
  mesh.face_sizes.reserve(reservable(bound.face->count, 4));
  mesh.face_indices.reserve(3 * reservable(bound.face->count, 4));

  bound.vertex->callback = [&mesh](std::uint64_t, std::uint64_t) {
    mesh.positions.emplace_back(0.f, 0.f, 0.f);
    mesh.colors.push_back({0, 0, 0, 0});
    for (auto* v : {&mesh.manhattan_distance, &mesh.density, &mesh.level, &mesh.scale}) v->push_back(0.f);
  };
  auto set_vertex_value = [&mesh](const std::vector<double>& values, int k) {
    const double v = values[0];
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
    if (corners.size() < 3 || corners.size() > 255)
      throw std::runtime_error(
          (corners.size() > 255 ? "more than 255" : std::to_string(corners.size())) + " corners (3 to 255 are accepted)");
    for (std::size_t k = 0; k < corners.size(); ++k) {
      const double v = corners[k];
      if (!(v >= 0 && v < static_cast<double>(vertex_count))) {
        std::ostringstream message;
        message << "corner " << k << " refers to vertex " << v << " but the mesh has " << vertex_count << " vertices";
        throw std::runtime_error(message.str());
      }
      mesh.face_indices.push_back(static_cast<std::int32_t>(v));
    }
    mesh.face_sizes.push_back(static_cast<std::uint8_t>(corners.size()));
  };
  reader.readAll();
  return mesh;
}

void writeSurfaceMesh(const SurfaceMesh& mesh, const std::string& path) {
  PlyWriter ply(path, PlyFormat::binary_little_endian);
  declareSurfaceMeshLayout(ply, mesh.vertexCount(), mesh.faceCount());
  ply.writeHeader();
  for (std::size_t v = 0; v < mesh.vertexCount(); ++v) {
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
    first += size;
  }
  ply.close();
}
