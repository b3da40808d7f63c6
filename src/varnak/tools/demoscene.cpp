// varnak-demoscene: writes the built-in synthetic demo scene as two MATLAB files.
//   varnak-demoscene <out_dir>   ->  <out_dir>/demo.mat (cube `demo`), <out_dir>/demo_gt.mat (`demo_gt`)

#include <filesystem>
#include <iostream>

#include "varnak/datasets/demoscene.h"
#include "varnak/utils/cliapp.h"

int main(int argc, char** argv) {
  std::string out_dir;
  varnak::datasets::DemoSceneOptions opts;
  CLI::App app{"VARNAK — write the synthetic demo scene", "varnak-demoscene"};
  app.add_option("out_dir", out_dir, "Directory for demo.mat and demo_gt.mat")->required();
  app.add_option("--height", opts.height, "Rows (default: 64)");
  app.add_option("--width", opts.width, "Columns (default: 64)");
  app.add_option("--bands", opts.bands, "Bands (default: 48)");
  app.add_option("--classes", opts.classes, "Classes (default: 4)");
  app.add_option("--seed", opts.seed, "Seed of the scene (default: 7)");
  varnak::utils::parse_command_line(app, argc, argv);
  return varnak::utils::run_main([&] {
    namespace fs = std::filesystem;
    fs::create_directories(out_dir);
    const fs::path data = fs::path(out_dir) / "demo.mat", gt = fs::path(out_dir) / "demo_gt.mat";
    varnak::datasets::write_demo_scene(data, gt, opts);
    std::cout << "Wrote " << data.string() << " and " << gt.string() << "\n";
  });
}
