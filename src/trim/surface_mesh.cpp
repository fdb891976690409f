/*
 * Loads a polygon mesh from a PLY file, ascii or binary of either byte order, and saves one as
 * little-endian binary. Loading parses the header into elements and properties, binds the wanted
 * properties to slots numbered by the shared name table, then walks the body in header order and
 * drops values that have no slot. Every value passes through double on the way in, whatever its
 * type in the file. Input that cannot be used ends in a std::runtime_error naming the path. Saving
 * emits the same vertex properties in table order, so the table, the reader's slots and the
 * writer's records must change together.
 */
#include "trim/surface_mesh.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "ply_writer.h"

// The position in this table is the slot number: 0 to 2 position, 3 to 6 colour, 7 to 10 the float
// attributes. readSurfaceMesh picks values by these numbers and writeSurfaceMesh writes its
// records in this order, so reordering the names means changing both.
const char* const kSurfaceMeshVertexProperties[11] = {
    "x", "y", "z", "red", "green", "blue", "alpha", "manhattan_distance", "density", "level", "scale"};

namespace {

enum class Format { ascii, little_endian, big_endian };

enum class Scalar { int8, uint8, int16, uint16, int32, uint32, float32, float64 };

// Accepts both spellings of a PLY type, so "uchar" and "uint8" give the same result. On an unknown
// name it returns false and leaves `type` as it was.
bool parseScalar(const std::string& name, Scalar& type) {
  static const struct {
    const char* classic;
    const char* sized;
    Scalar type;
  } kNames[] = {{"char", "int8", Scalar::int8},       {"uchar", "uint8", Scalar::uint8},
                {"short", "int16", Scalar::int16},    {"ushort", "uint16", Scalar::uint16},
                {"int", "int32", Scalar::int32},      {"uint", "uint32", Scalar::uint32},
                {"float", "float32", Scalar::float32}, {"double", "float64", Scalar::float64}};
  for (const auto& n : kNames) {
    if (name == n.classic || name == n.sized) {
      type = n.type;
      return true;
    }
  }
  return false;
}

std::size_t scalarSize(Scalar type) {
  switch (type) {
    case Scalar::int8:
    case Scalar::uint8: return 1;
    case Scalar::int16:
    case Scalar::uint16: return 2;
    case Scalar::float64: return 8;
    // Reached by int32, uint32 and float32.
    default: return 4;
  }
}

// One property line of the header. A property whose `target` stays -1 still takes up bytes or
// tokens in each record, so the body loop reads it and throws the value away.
struct Property {
  std::string name;
  bool is_list = false;
  Scalar count_type = Scalar::uint8;
  Scalar type = Scalar::float32;
  int target = -1;  // vertex: index into kSurfaceMeshVertexProperties; face: 0 for the indices
};

// `properties` keeps the order of the header lines, which is also the order of the values within
// each record of the body.
struct Element {
  std::string name;
  std::uint64_t count = 0;
  std::vector<Property> properties;
};

struct Header {
  Format format = Format::ascii;
  std::vector<Element> elements;
};

// Reads values one by one from the body of the file: binary values through
// a refilled buffer, ascii values as whitespace-separated tokens.
class BodyReader {
 public:
  // The stream must already stand at the first byte of the body. Stream and path are held by
  // reference and have to outlive the reader. Ascii input is tokenised straight from the stream
  // and needs no buffer.
  BodyReader(std::ifstream& in, Format format, const std::string& path)
      : in_(in), format_(format), path_(path), buffer_(format == Format::ascii ? 0 : 1 << 20) {}

  // Returns the next value and advances past it. Since nothing can be skipped, the caller must ask
  // for every value of the body in file order and with its declared type; one wrong type would
  // shift all binary values after it.
  double value(Scalar type) {
    if (format_ == Format::ascii) return asciiValue(type);
    const std::size_t n = scalarSize(type);
    if (end_ - pos_ < n) refill(n);
    unsigned char bytes[8];
    std::memcpy(bytes, buffer_.data() + pos_, n);
    pos_ += n;
    // Only big-endian input is reversed: little-endian bytes go to decode as they are, which
    // relies on a little-endian host.
    if (format_ == Format::big_endian) std::reverse(bytes, bytes + n);
    return decode(bytes, type);
  }

 private:
  template <typename T>
  static double load(const unsigned char* bytes) {
    // Copying the bytes avoids a misaligned read through a cast pointer. Double holds every
    // integer of up to 32 bits exactly, so indices and counts lose nothing.
    T v;
    std::memcpy(&v, bytes, sizeof(T));
    return static_cast<double>(v);
  }

  static double decode(const unsigned char* bytes, Scalar type) {
    switch (type) {
      case Scalar::int8: return load<std::int8_t>(bytes);
      case Scalar::uint8: return load<std::uint8_t>(bytes);
      case Scalar::int16: return load<std::int16_t>(bytes);
      case Scalar::uint16: return load<std::uint16_t>(bytes);
      case Scalar::int32: return load<std::int32_t>(bytes);
      case Scalar::uint32: return load<std::uint32_t>(bytes);
      case Scalar::float32: return load<float>(bytes);
      default: return load<double>(bytes);
    }
  }

  // Makes at least `need` unread bytes available. A value may straddle two reads: with 3 bytes
  // left of an 8-byte value, those 3 move to the front and the file continues at offset 3.
  void refill(std::size_t need) {
    std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
    while (end_ < need && in_) {
      in_.read(buffer_.data() + end_, static_cast<std::streamsize>(buffer_.size() - end_));
      // gcount is added even when the read hits the end of the file, so the last, short chunk
      // counts. The stream then tests false and ends the loop.
      end_ += static_cast<std::size_t>(in_.gcount());
    }
    if (end_ < need) throw std::runtime_error("'" + path_ + "' is truncated");
  }

  double asciiValue(Scalar type) {
    if (!(in_ >> token_)) throw std::runtime_error("'" + path_ + "' is truncated");
    double v = 0;
    const char* b = token_.data();
    const char* e = b + token_.size();
    // std::from_chars does not accept a leading plus sign, so it is stepped over first.
    if (b < e && *b == '+') ++b;
    const auto r = std::from_chars(b, e, v);
    const bool integral_type = type != Scalar::float32 && type != Scalar::float64;
    // The whole token must be consumed, which rejects "12abc". For an integer type "3.0" passes
    // and "3.5" does not.
    if (r.ec != std::errc() || r.ptr != e || (integral_type && v != std::trunc(v)))
      throw std::runtime_error("'" + path_ + "': '" + token_ + "' is not a valid number");
    return v;
  }

  std::ifstream& in_;
  Format format_;
  const std::string& path_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0, end_ = 0;
  std::string token_;
};

// Returns with the stream just behind the end_header line, where the body begins. Lines may end in
// CR LF.
Header readHeader(std::ifstream& in, const std::string& path) {
  auto notPly = [&](const std::string& why) { return std::runtime_error("'" + path + "' is not a PLY mesh: " + why); };
  std::string line;
  if (!std::getline(in, line) || (line != "ply" && line != "ply\r")) throw notPly("it does not start with \"ply\"");
  Header header;
  bool have_format = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string keyword;
    words >> keyword;
    if (keyword == "end_header") {
      if (!have_format) throw notPly("the header has no format line");
      return header;
    }
    if (keyword.empty() || keyword == "comment" || keyword == "obj_info") continue;
    if (keyword == "format") {
      std::string name;
      words >> name;
      if (name == "ascii") header.format = Format::ascii;
      else if (name == "binary_little_endian") header.format = Format::little_endian;
      else if (name == "binary_big_endian") header.format = Format::big_endian;
      else throw notPly("unknown format '" + name + "'");
      have_format = true;
    } else if (keyword == "element") {
      Element element;
      if (!(words >> element.name >> element.count)) throw notPly("bad element line '" + line + "'");
      header.elements.push_back(element);
    } else if (keyword == "property") {
      // A property belongs to the element line most recently read, so one without an element
      // before it has no owner.
      if (header.elements.empty()) throw notPly("a property comes before any element");
      Property p;
      std::string type;
      words >> type;
      // A list line carries two types, the length's and then the items'; `type` is overwritten
      // with the second, so the check below serves scalars and lists alike.
      if (type == "list") {
        std::string count_type;
        words >> count_type >> type;
        p.is_list = true;
        if (!parseScalar(count_type, p.count_type)) throw notPly("unknown type '" + count_type + "'");
      }
      if (!parseScalar(type, p.type) || !(words >> p.name)) throw notPly("bad property line '" + line + "'");
      header.elements.back().properties.push_back(p);
    } else {
      throw notPly("unknown header line '" + line + "'");
    }
  }
  throw notPly("the header has no end_header line");
}

// Binds the vertex and face properties to the mesh fields; throws naming
// everything that is missing.
void bindProperties(Header& header, const std::string& path, SurfaceMeshExtras* extras) {
  // Names are gathered here rather than thrown at the first gap, so that one error lists them all.
  std::vector<std::string> missing;
  Element* vertex = nullptr;
  Element* face = nullptr;
  for (Element& e : header.elements) {
    // Only the first element of each name is bound. A repeated one counts as skipped, and its
    // properties keep target -1.
    if (e.name == "vertex" && !vertex) vertex = &e;
    else if (e.name == "face" && !face) face = &e;
    else if (extras) extras->skipped.push_back("element " + e.name);
  }
  if (!vertex) {
    missing.push_back("element vertex");
  } else {
    for (int k = 0; k < 11; ++k) {
      const char* name = kSurfaceMeshVertexProperties[k];
      // A list of the right name does not match, since each slot takes one value per record. Of
      // two scalars with the same name the first is bound and the second is reported as skipped.
      auto it = std::find_if(vertex->properties.begin(), vertex->properties.end(),
                             [&](const Property& p) { return p.name == name && !p.is_list && p.target < 0; });
      if (it == vertex->properties.end()) missing.push_back(std::string("vertex property ") + name);
      else it->target = k;
    }
    for (const Property& p : vertex->properties)
      if (p.target < 0 && extras) extras->skipped.push_back("vertex property " + p.name);
  }
  if (!face) {
    missing.push_back("element face");
  } else {
    auto it = std::find_if(face->properties.begin(), face->properties.end(), [](const Property& p) {
      return p.is_list && (p.name == "vertex_indices" || p.name == "vertex_index");
    });
    if (it == face->properties.end()) missing.push_back("face property vertex_indices");
    else it->target = 0;
  }
  if (missing.empty()) return;
  std::string list;
  for (const std::string& m : missing) list += (list.empty() ? "" : ", ") + m;
  throw std::runtime_error("'" + path + "' is not a vorlax_surface mesh: missing " + list);
}

}  // namespace

SurfaceMesh readSurfaceMesh(const std::string& path, SurfaceMeshExtras* extras) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open '" + path + "'");
  Header header = readHeader(in, path);
  bindProperties(header, path, extras);

  // Room is reserved only for as many records as the file can hold, so that
  // a corrupt count cannot exhaust memory before the data runs out.
  const auto body_start = in.tellg();
  in.seekg(0, std::ios::end);
  const std::uint64_t body_bytes = static_cast<std::uint64_t>(in.tellg() - body_start);
  in.seekg(body_start);
  // The divisor is the least a record can occupy. With 1100 bytes of body and 11 per vertex, at
  // most 100 vertices are reserved, even if the header claims billions.
  auto reservable = [&](std::uint64_t count, std::uint64_t min_record_bytes) {
    return static_cast<std::size_t>(std::min(count, body_bytes / std::max<std::uint64_t>(1, min_record_bytes)));
  };

  SurfaceMesh mesh;
  // Needed before the body is read, because the face element may precede the vertices and its
  // indices are checked as they arrive.
  std::uint64_t vertex_count = 0;
  for (const Element& e : header.elements)
    if (e.name == "vertex") {
      vertex_count = e.count;
      break;
    }
  if (vertex_count > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    throw std::runtime_error("'" + path + "' has more vertices than a face index can address");

  BodyReader body(in, header.format, path);
  bool vertex_done = false, face_done = false;
  for (const Element& e : header.elements) {
    const bool is_vertex = e.name == "vertex" && !vertex_done;
    const bool is_face = e.name == "face" && !face_done;
    if (is_vertex) {
      vertex_done = true;
      // Eleven bound properties of at least one byte each.
      const std::size_t n = reservable(e.count, 11);
      mesh.positions.reserve(n);
      mesh.colors.reserve(n);
      for (auto* v : {&mesh.manhattan_distance, &mesh.density, &mesh.level, &mesh.scale}) v->reserve(n);
    }
    if (is_face) {
      face_done = true;
      // The smallest face is a one-byte length and three one-byte indices; the index reserve
      // assumes triangles and grows for larger faces.
      mesh.face_sizes.reserve(reservable(e.count, 4));
      mesh.face_indices.reserve(3 * reservable(e.count, 4));
    }
    // Indexed by slot, not by place in the file: if z is declared before x, its value still lands
    // in values[2].
    double values[11] = {};
    for (std::uint64_t r = 0; r < e.count; ++r) {
      for (const Property& p : e.properties) {
        if (!p.is_list) {
          const double v = body.value(p.type);
          if (is_vertex && p.target >= 0) values[p.target] = v;
          continue;
        }
        const double count = body.value(p.count_type);
        // Written as a negation so that a NaN length is refused as well.
        if (!(count >= 0)) throw std::runtime_error("'" + path + "' has a list with a negative length");
        const bool indices = is_face && p.target == 0;
        // The upper limit comes from face_sizes, which stores each corner count in one byte.
        if (indices && (count < 3 || count > 255)) {
          std::ostringstream message;
          message << "'" << path << "': face " << r << " has " << count << " corners (3 to 255 are accepted)";
          throw std::runtime_error(message.str());
        }
        for (std::uint64_t k = 0; k < static_cast<std::uint64_t>(count); ++k) {
          const double v = body.value(p.type);
          // Items of other lists have been read by now, which is all that is needed to reach the
          // next value.
          if (!indices) continue;
          if (!(v >= 0 && v < static_cast<double>(vertex_count))) {
            std::ostringstream message;
            message << "'" << path << "': face " << r << " refers to vertex " << v << " but the mesh has "
                    << vertex_count << " vertices";
            throw std::runtime_error(message.str());
          }
          mesh.face_indices.push_back(static_cast<std::int32_t>(v));
        }
        if (indices) mesh.face_sizes.push_back(static_cast<std::uint8_t>(count));
      }
      if (is_vertex) {
        mesh.positions.emplace_back(static_cast<float>(values[0]), static_cast<float>(values[1]),
                                    static_cast<float>(values[2]));
        std::array<std::uint8_t, 4> color;
        // Colours may be declared with a wider type, so they are clamped before the cast: 300
        // becomes 255, -4 becomes 0, and a fraction is cut off.
        for (int k = 0; k < 4; ++k)
          color[k] = static_cast<std::uint8_t>(std::min(255.0, std::max(0.0, values[3 + k])));
        mesh.colors.push_back(color);
        mesh.manhattan_distance.push_back(static_cast<float>(values[7]));
        mesh.density.push_back(static_cast<float>(values[8]));
        mesh.level.push_back(static_cast<float>(values[9]));
        mesh.scale.push_back(static_cast<float>(values[10]));
      }
    }
  }
  return mesh;
}

// The values of each record must follow the order and types declared before writeHeader. The
// per-vertex arrays need one entry per position, and face_sizes must add up to the length of
// face_indices; neither is checked here.
void writeSurfaceMesh(const SurfaceMesh& mesh, const std::string& path) {
  PlyWriter ply(path, PlyFormat::binary_little_endian);
  ply.addElement("vertex", mesh.vertexCount());
  for (int k = 0; k < 11; ++k)
    ply.addProperty(kSurfaceMeshVertexProperties[k], k >= 3 && k < 7 ? PlyType::UChar : PlyType::Float);
  ply.addElement("face", mesh.faceCount());
  ply.addListProperty("vertex_indices", PlyType::UChar, PlyType::Int);
  ply.writeHeader();
  for (std::size_t v = 0; v < mesh.vertexCount(); ++v) {
    for (int k = 0; k < 3; ++k) ply.write(mesh.positions[v][k]);
    for (int k = 0; k < 4; ++k) ply.write(mesh.colors[v][k]);
    ply.write(mesh.manhattan_distance[v]);
    ply.write(mesh.density[v]);
    ply.write(mesh.level[v]);
    ply.write(mesh.scale[v]);
  }
  // Faces differ in size, so the start of each is the running sum of the sizes before it: sizes 3,
  // 4, 3 start at 0, 3 and 7.
  std::size_t first = 0;
  for (std::uint8_t size : mesh.face_sizes) {
    ply.writeList(mesh.face_indices.data() + first, size);
    first += size;
  }
  ply.close();
}
