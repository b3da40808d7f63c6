// A small deterministic synthetic scene for the demo and the end-to-end tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace varnak::datasets {

struct DemoSceneOptions {
  int64_t height = 64;
  int64_t width = 64;
  int64_t bands = 48;
  int64_t classes = 4;
  uint32_t seed = 7;
};

struct DemoScene {
  int64_t height = 0, width = 0, bands = 0;
  std::vector<float> cube;       // row-major (H, W, C), reflectance scaled by 10000
  std::vector<uint8_t> labels;   // row-major (H, W), 0 = unlabelled, classes 1..K
};

// Regions of K classes (a Voronoi layout of a few seeds per class) with unlabelled seams between
// them; every class has its own absorption features on a common continuum, and every pixel a
// smooth brightness change and a little noise. The same options always give the same scene.
DemoScene make_demo_scene(const DemoSceneOptions& opts = {});

// Writes the scene as two MATLAB files: the cube under `demo` and the label map under `demo_gt`.
void write_demo_scene(const std::filesystem::path& data_path, const std::filesystem::path& gt_path,
                      const DemoSceneOptions& opts = {});

}  // namespace varnak::datasets
