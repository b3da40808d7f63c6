// Memory and time of one evaluation pass, gradient tracking off, on a synthetic scene of 198
// bands and 100 columns: the spectral encoder (SpectralSSMEncoder) over the whole scene at once
// or in the cascade's row chunks, or one default-sized HyperspectralNet. The memory figure is
// the growth of the peak resident set over the resident set before the pass (the scene and
// the weights are already in place), under the programs' CPU runtime (block cache included).
// bench/bench_encoder.py makes the same pass in PyTorch.
//   bench_encoder [--net encoder|chunks|member] [--rows H] [--d_state F] [--tuned 0|1]
// (defaults: encoder, 100 rows (Jasper Ridge's size), d_state 16, tuned)
#include <fmt/core.h>
#include <torch/torch.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "varnak/models/bandencoder.h"
#include "varnak/models/cubemodel.h"
#include "varnak/utils/cpuruntime.h"
#include "varnak/zuri/specwarm.h"

#include "rss.h"

using varnak::bench::current_rss_mib;
using varnak::bench::peak_rss_mib;

int main(int argc, char** argv) {
  std::string net = "encoder";
  int64_t rows = 100, d_state = 16;
  bool tuned = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--net") net = argv[i + 1];
    if (flag == "--rows") rows = std::atoll(argv[i + 1]);
    if (flag == "--d_state") d_state = std::atoll(argv[i + 1]);
    if (flag == "--tuned") tuned = std::atoi(argv[i + 1]) != 0;
  }
  if (tuned) varnak::utils::configure_cpu_runtime(argv);
  constexpr int64_t bands = 198, cols = 100;
  torch::manual_seed(3);
  const torch::Tensor cube = torch::rand({1, bands, rows, cols}) + 0.1;
  varnak::models::SpectralSSMEncoder encoder(
      varnak::models::SpectralSSMEncoderOptions().d_state(d_state));
  varnak::models::HyperspectralNet member(varnak::models::HyperspectralNetOptions(bands, 5));
  encoder->eval();
  member->eval();
  const torch::Device cpu(torch::kCPU);

  const double before = current_rss_mib();
  const auto start = std::chrono::steady_clock::now();
  torch::Tensor out;
  {
    torch::NoGradGuard no_grad;
    if (net == "encoder")
      out = encoder->forward(cube);
    else if (net == "chunks")
      out = varnak::zuri::fingerprint_map(encoder, cube[0], cpu);
    else
      out = member->forward(cube);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double growth = peak_rss_mib() - before;
  fmt::print(
      "{} pass, {} x {} x {} (d_state {}), threads {}: {:.3f} s, peak RSS {:.1f} MiB "
      "above the {:.1f} MiB before ({:.0f} bytes per pixel)\n",
      net, bands, rows, cols, d_state, at::get_num_threads(), seconds, growth, before,
      growth * 1048576.0 / static_cast<double>(rows * cols));
  return 0;
}
