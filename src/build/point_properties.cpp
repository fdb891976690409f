/*
 * Matches the vertex properties of a PLY file by name to the numbered slots of a point sample. One
 * table of accepted names drives both the matching and the error messages, and its order defines
 * the slot numbers. Position and normal are required and throw InputError when incomplete; the
 * other slots may stay unfilled.
 */
#include "build/point_properties.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "util/errors.h"
#include "ply/printable_text.h"

namespace vorlax {

namespace {

// Indexed by slot: the literals 3 to 5 (normal) and 8 (first colour) below depend on this order.
// Within a slot the earlier name wins.
const std::vector<std::string> kNames[kPointSlots] = {
    {"x"},
    {"y"},
    {"z"},
    {"nx", "normal_x"},
    {"ny", "normal_y"},
    {"nz", "normal_z"},
    {"confidence", "scalar_confidence", "quality", "scalar_quality"},
    {"psz", "value", "scalar_scale"},
    {"red", "diffuse_red", "r"},
    {"green", "diffuse_green", "g"},
    {"blue", "diffuse_blue", "b"},
};

// Names match exactly, except that case is ignored after a "scalar_" prefix: "scalar_Quality" is
// accepted, "Quality" and "Scalar_quality" are not.
bool sameName(const std::string& property, const std::string& accepted) {
  static const std::string kPrefix = "scalar_";
  if (accepted.compare(0, kPrefix.size(), kPrefix) != 0) return property == accepted;
  return property.size() == accepted.size() && property.compare(0, kPrefix.size(), kPrefix) == 0 &&
         std::equal(accepted.begin() + kPrefix.size(), accepted.end(), property.begin() + kPrefix.size(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                std::tolower(static_cast<unsigned char>(b)); });
}

}  // namespace

// `slot` must lie in [0, kPointSlots); it is not checked.
const std::vector<std::string>& pointPropertyNames(int slot) { return kNames[slot]; }

std::vector<int> mapPointProperties(const PlyReader::Element& vertex, const std::string& filename) {
  const auto& properties = vertex.properties;
  auto find = [&](const std::string& name) {
    for (std::size_t i = 0; i < properties.size(); ++i)
      if (sameName(properties[i].name, name)) return static_cast<int>(i);
    return -1;
  };
  // One-letter colours count only as a full set, so a lone "r" is not taken for red.
  const bool single_letter_colour = find("r") >= 0 && find("g") >= 0 && find("b") >= 0;

  // Parallel to the file's properties; -1 marks one that fills no slot.
  std::vector<int> slots(properties.size(), -1);
  bool found[kPointSlots] = {};
  for (int slot = 0; slot < kPointSlots; ++slot) {
    for (const std::string& name : kNames[slot]) {
      // The slot test spares x, y and z, which are one letter long too.
      if (name.size() == 1 && slot >= 8 && !single_letter_colour) continue;
      const int i = find(name);
      if (i < 0) continue;
      slots[i] = slot;
      found[slot] = true;
      // With both "nx" and "normal_x" present, "nx" is used and the other stays at -1.
      break;
    }
  }
  const char* const kAxes[3] = {"x", "y", "z"};
  for (int k = 0; k < 3; ++k)
    if (!found[k]) throw InputError(quotedFileName(filename) + ": vertex element has no property '" + kAxes[k] + "'");
  if (!found[3] && !found[4] && !found[5])
    throw InputError(quotedFileName(filename) + " has no normals (nx ny nz or normal_x normal_y normal_z)");
  for (int k = 3; k < 6; ++k) {
    if (found[k]) continue;
    // Name the missing component the way the others are named.
    const bool long_names = find("normal_x") >= 0 || find("normal_y") >= 0 || find("normal_z") >= 0;
    // With normal_x and normal_y present the message asks for 'normal_z'; with nx and ny, for
    // 'nz'.
    throw InputError(quotedFileName(filename) + ": vertex element has no property '" + kNames[k][long_names ? 1 : 0] +
                     "'");
  }
  return slots;
}

}  // namespace vorlax
