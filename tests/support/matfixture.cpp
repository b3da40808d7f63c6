/*
 * Builds double arrays from a shape and row-major values and writes them as pairs of .mat files,
 * one holding a cube and one its label map. The scenes meant to be refused go through the same
 * writer, so only their size sets them apart from usable ones.
 */
#include "support/matfixture.h"

namespace varnak::testing {

datasets::MatArray ramp(const std::string& name, std::vector<int64_t> shape, double start,
                        double step) {
  // Starting from 1 lets an empty shape hold one element, while a zero side gives none.
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  std::vector<double> row_major(static_cast<size_t>(n));
  // Computed from the index instead of summed up, so rounding errors do not build up along the
  // ramp.
  for (int64_t i = 0; i < n; ++i) row_major[static_cast<size_t>(i)] = start + step * i;
  return datasets::MatArray::from_values(name, std::move(shape), row_major);
}

datasets::MatArray values(const std::string& name, std::vector<int64_t> shape,
                          const std::vector<double>& row_major) {
  return datasets::MatArray::from_values(name, std::move(shape), row_major);
}

SceneFiles write_scene(const std::filesystem::path& dir, int64_t height, int64_t width,
                       const std::vector<double>& labels, int64_t bands) {
  SceneFiles files{dir / "data.mat", dir / "gt.mat"};
  datasets::write_mat(files.data, {ramp("cube", {height, width, bands}, 0.0, 0.5)});
  datasets::write_mat(files.gt, {values("gt", {height, width}, labels)});
  return files;
}

std::vector<SmallScene> scenes_too_small_for_training(const std::filesystem::path& dir) {
  std::vector<SmallScene> scenes;
  // Each size breaks a different rule: 20 x 20 passes the minimum of 16 but has no side of 32,
  // while 12 x 40 has the long side but falls below 16.
  for (const auto& [height, width] : {std::pair<int64_t, int64_t>{20, 20}, {12, 40}}) {
    const std::string size = std::to_string(height) + " x " + std::to_string(width);
    const std::filesystem::path folder =
        dir / ("scene_" + std::to_string(height) + "x" + std::to_string(width));
    std::filesystem::create_directories(folder);
    const SceneFiles files = write_scene(
        folder, height, width, std::vector<double>(static_cast<size_t>(height * width), 1.0));
    scenes.push_back({size,
                      {"--data", files.data.string(), "--gt", files.gt.string()},
                      "error: cannot read '" + files.data.string() + "': the scene is " + size +
                          " pixels (height x width), but training needs at least 16 x 16 "
                          "pixels and at least 32 in one direction\n"});
  }
  return scenes;
}

}  // namespace varnak::testing
