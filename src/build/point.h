// One input sample as read from a PLY file.
#pragma once

#include <Eigen/Core>

namespace vorlax {

struct Point {
  Eigen::Vector3f position = Eigen::Vector3f::Zero();  // world units
  Eigen::Vector3f normal = Eigen::Vector3f::Zero();    // unit length after reading
  float confidence = 1.f;
  float scale = 1.f;  // world size of the surface patch the sample represents
  Eigen::Matrix<unsigned char, 3, 1> color = Eigen::Matrix<unsigned char, 3, 1>(0, 0, 255);
};

}  // namespace vorlax
