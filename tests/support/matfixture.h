// Small .mat scenes for tests, written with the project's own .mat writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "varnak/datasets/mat/matfile.h"

namespace varnak::testing {

// A double array whose row-major elements are start, start + step, start + 2 * step, ...
datasets::MatArray ramp(const std::string& name, std::vector<int64_t> shape, double start = 0.0,
                        double step = 1.0);

// A double array with the given row-major values.
datasets::MatArray values(const std::string& name, std::vector<int64_t> shape,
                          const std::vector<double>& row_major);

struct SceneFiles {
  std::filesystem::path data;  // holds "cube" (H, W, bands)
  std::filesystem::path gt;    // holds "gt" (H, W)
};

// Writes data.mat and gt.mat into `dir`: the label map `labels` (H x W, row-major) and a
// cube of `bands` bands whose values are a ramp 0, 0.5, 1, ... in row-major order.
SceneFiles write_scene(const std::filesystem::path& dir, int64_t height, int64_t width,
                       const std::vector<double>& labels, int64_t bands = 3);

// A scene too small for training on it, with the arguments that name it and the whole standard
// error a training program ends with on it.
struct SmallScene {
  std::string name;               // "20 x 20"
  std::vector<std::string> args;  // --data ... --gt ...
  std::string error;
};

// Scenes of one class below the least size for training, written into folders of `dir`: 20 x 20
// (both sides below 32) and 12 x 40 (a side below 16).
std::vector<SmallScene> scenes_too_small_for_training(const std::filesystem::path& dir);

}  // namespace varnak::testing
