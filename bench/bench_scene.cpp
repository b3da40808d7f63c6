// Loading and splitting real scenes: reading both .mat files, key detection, normalisation,
// the per-class split and the split mask. Prints the median of several runs per scene, as the
// scenes' files are (v5, compressed) and as v7.3 copies written to a temporary folder.
//   bench_scene [data_dir]
#include <fmt/core.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "varnak/datasets/cubeloader.h"
#include "varnak/datasets/mat/matfile.h"

namespace {

struct Scene {
  const char* name;
  const char* cube;
  const char* gt;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : VARNAK_DATA_DIR;
  const Scene scenes[] = {
      {"houston13", "houston13/Houston13_subset.mat", "houston13/Houston13_subset_gt.mat"},
      {"jasper_ridge", "jasper_ridge/JasperRidge.mat", "jasper_ridge/JasperRidge_gt.mat"},
      {"samson", "samson/Samson.mat", "samson/Samson_gt.mat"},
  };
  constexpr int kRuns = 9;
  namespace fs = std::filesystem;
  const fs::path v73_dir =
      fs::temp_directory_path() / ("varnak-bench-scene-" + std::to_string(::getpid()));
  fs::create_directories(v73_dir);
  fmt::print("{:<20} {:>16} {:>10} {:>12}\n", "scene", "shape (C,H,W)", "labelled", "median ms");
  for (const bool v73 : {false, true}) {
    for (const Scene& scene : scenes) {
      std::string cube = dir + "/" + scene.cube, gt = dir + "/" + scene.gt;
      if (v73) {
        const std::string v73_cube = (v73_dir / "cube.mat").string();
        const std::string v73_gt = (v73_dir / "gt.mat").string();
        varnak::datasets::write_mat(v73_cube, varnak::datasets::read_mat(cube),
                                    varnak::datasets::MatFormat::V73);
        varnak::datasets::write_mat(v73_gt, varnak::datasets::read_mat(gt),
                                    varnak::datasets::MatFormat::V73);
        cube = v73_cube;
        gt = v73_gt;
      }
      std::vector<double> ms;
      std::string shape;
      int64_t labelled = 0;
      for (int run = 0; run < kRuns; ++run) {
        std::ostringstream quiet;  // the dataset's own line is not part of the figures
        std::streambuf* saved = std::cout.rdbuf(quiet.rdbuf());
        const auto start = std::chrono::steady_clock::now();
        varnak::datasets::HyperspectralDataset ds(cube, gt);
        const auto stop = std::chrono::steady_clock::now();
        std::cout.rdbuf(saved);
        ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
        shape = fmt::format("({},{},{})", ds.data.size(0), ds.data.size(1), ds.data.size(2));
        labelled = ds.train_coords.size(0) + ds.val_coords.size(0) + ds.test_coords.size(0);
      }
      const std::string name = std::string(scene.name) + (v73 ? " (v7.3)" : "");
      fmt::print("{:<20} {:>16} {:>10} {:>12.2f}\n", name, shape, labelled, median(ms));
    }
  }
  std::error_code ec;
  fs::remove_all(v73_dir, ec);
  return 0;
}
