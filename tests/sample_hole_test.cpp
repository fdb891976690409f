// vorlax_sample --hole: no surface sample in the unscanned cone, the same
// count of points, and a scale that follows the area still sampled.
#include <gtest/gtest.h>

#include <cmath>

#include "../tools/sample_scenes.h"

using sample_scenes::Scene;
using sample_scenes::SceneOptions;
using sample_scenes::SceneSampler;

TEST(SampleHole, NoSampleInTheConeAndScaleFromTheSampledArea) {
  for (Scene scene : {Scene::sphere, Scene::torus, Scene::multiscale}) {
    SCOPED_TRACE(sample_scenes::sceneName(scene));
    SceneOptions options;
    options.scene = scene;
    options.points = 20000;
    options.outliers = 0.05;
    SceneOptions holed = options;
    holed.hole = 40;
    SceneSampler full(options), sampler(holed);
    EXPECT_EQ(sampler.size(), full.size());
    std::uint64_t inside = 0, outliers = 0;
    sample_scenes::Sample s;
    for (std::uint64_t i = 0; i < sampler.size(); ++i) {
      sampler.sample(i, s);
      const bool in_hole = sample_scenes::angleFromHoleAxis(s.position[0], s.position[1], s.position[2]) < 40;
      const double distance = sample_scenes::signedDistance(scene, 1.0, s.position[0], s.position[1], s.position[2]);
      if (std::fabs(distance) > 1e-5) ++outliers;
      else if (in_hole) ++inside;
    }
    EXPECT_EQ(inside, 0u);
    EXPECT_NEAR(static_cast<double>(outliers), 1000.0, 60.0);  // outliers may fall anywhere
    if (scene == Scene::sphere) {
      // The cap of 40 degrees holds (1 - cos 40°) / 2 of the area.
      const double kept = (1 + std::cos(40 * sample_scenes::kPi / 180)) / 2;
      EXPECT_NEAR(sampler.coarseScale() / full.coarseScale(), std::sqrt(kept), 0.005);
    } else {
      EXPECT_LT(sampler.coarseScale(), full.coarseScale());
    }
  }
  SceneOptions everything;
  everything.scene = Scene::multiscale;
  everything.hole = 179.9;  // leaves the detail cap almost nothing
  EXPECT_THROW(SceneSampler{everything}, std::invalid_argument);
  everything.hole = 180;
  EXPECT_THROW(SceneSampler{everything}, std::invalid_argument);
}
