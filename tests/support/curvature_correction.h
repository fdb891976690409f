// Sets whether the builder measures distances along the bisector of the
// sample's normal and its side's mean normal (settings::curvature_correction)
// for one scope.
#pragma once

#include "util/settings.h"

namespace test_support {

class CurvatureCorrection {
 public:
  explicit CurvatureCorrection(bool on) : saved_(settings::curvature_correction) {
    settings::curvature_correction = on;
  }
  ~CurvatureCorrection() { settings::curvature_correction = saved_; }
  CurvatureCorrection(const CurvatureCorrection&) = delete;
  CurvatureCorrection& operator=(const CurvatureCorrection&) = delete;

 private:
  bool saved_;
};

}  // namespace test_support
