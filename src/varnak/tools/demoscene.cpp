// varnak-demoscene: writes the built-in synthetic demo scene as two MATLAB files.
//   varnak-demoscene <out_dir>   ->  <out_dir>/demo.mat (cube `demo`), <out_dir>/demo_gt.mat (`demo_gt`)

#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "varnak/datasets/demoscene.h"
#include "varnak/utils/cliapp.h"

int main(int argc, char** argv) {
  std::string out_dir;
  varnak::datasets::DemoSceneOptions opts;
  CLI::App app{"VARNAK — write the synthetic demo scene", "varnak-demoscene"};
  // Held in 64 bits, wider than the option field, so that an out-of-range value survives parsing
  // and can be rejected below. Starting from `opts.seed` keeps the default when --seed is absent.
  int64_t seed = opts.seed;
  app.add_option("out_dir", out_dir, "Directory for demo.mat and demo_gt.mat")->required();
  varnak::utils::add_int_option(app, "--height", opts.height, "Rows (default: 64)");
  varnak::utils::add_int_option(app, "--width", opts.width, "Columns (default: 64)");
  varnak::utils::add_int_option(app, "--bands", opts.bands, "Bands (default: 48)");
  varnak::utils::add_int_option(app, "--classes", opts.classes, "Classes (default: 4)");
  varnak::utils::add_int_option(app, "--seed", seed, "Seed of the scene (default: 7)");
  varnak::utils::parse_command_line(app, argc, argv);
  return varnak::utils::run_main([&] {
    // Must come before the cast, which wraps modulo 2^32: 4294967296 would silently become seed 0.
    if (seed < 0 || seed > 0xFFFFFFFFLL)
      throw std::invalid_argument("--seed must be between 0 and 4294967295");
    opts.seed = static_cast<uint32_t>(seed);
    namespace fs = std::filesystem;
    // Creates missing parent directories as well, and accepts a directory that already exists;
    // both output paths below lie directly in it.
    fs::create_directories(out_dir);
    const fs::path data = fs::path(out_dir) / "demo.mat", gt = fs::path(out_dir) / "demo_gt.mat";
    varnak::datasets::write_demo_scene(data, gt, opts);
    std::cout << "Wrote " << data.string() << " and " << gt.string() << "\n";
  });
}
