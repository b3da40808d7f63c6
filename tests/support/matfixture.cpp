/*
 * Builds double arrays from a shape and row-major values, and pairs two of them on disk as a
 * scene. The label list of write_scene has to hold height x width values, in the order of the
 * cube's first two dimensions.
 */
#include "support/matfixture.h"

namespace varnak::testing {

datasets::MatArray ramp(const std::string& name, std::vector<int64_t> shape, double start,
                        double step) {
  // The product of the dimensions: {2, 3} gives 6 elements, and a zero dimension gives an empty
  // array.
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  std::vector<double> row_major(static_cast<size_t>(n));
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

}  // namespace varnak::testing
