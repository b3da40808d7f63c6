#include "varnak/datasets/demoscene.h"

#include "varnak/datasets/mat/matfile.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

namespace varnak::datasets {
namespace {

// Uniform and normal draws built on mt19937 alone, so the scene does not depend on how the
// standard library implements its distributions.
class Draw {
 public:
  explicit Draw(uint32_t seed) : gen_(seed) {}
  double uniform() {  // [0, 1) with 53 random bits
    const uint32_t a = gen_() >> 5, b = gen_() >> 6;
    return (a * 67108864.0 + b) / 9007199254740992.0;
  }
  double normal() {
    const double u1 = std::max(uniform(), 1e-12), u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
  }

 private:
  std::mt19937 gen_;
};

struct Feature {
  double centre, width, depth;
};

}  // namespace

DemoScene make_demo_scene(const DemoSceneOptions& opts) {
  if (opts.height < 1 || opts.width < 1 || opts.bands < 2 || opts.classes < 1 || opts.classes > 255)
    throw std::invalid_argument("demo scene: height and width must be at least 1, bands at least 2, "
                                "classes between 1 and 255");
  Draw draw(opts.seed);
  const int64_t H = opts.height, W = opts.width, C = opts.bands, K = opts.classes;

  // Region layout: three seed points per class; a pixel belongs to the nearest seed's class and is
  // left unlabelled when a seed of another class is almost as near (the seams between regions).
  struct Seed {
    double r, c;
    int64_t cls;
  };
  std::vector<Seed> seeds;
  for (int64_t k = 1; k <= K; ++k)
    for (int i = 0; i < 3; ++i) seeds.push_back({draw.uniform() * H, draw.uniform() * W, k});

  // Class signatures: two absorption features each on a shared sloping continuum.
  std::vector<std::vector<Feature>> features(K + 1);
  for (int64_t k = 1; k <= K; ++k)
    for (int i = 0; i < 2; ++i)
      features[k].push_back({0.1 + 0.8 * draw.uniform(), 0.03 + 0.05 * draw.uniform(),
                             0.15 + 0.25 * draw.uniform()});

  DemoScene scene;
  scene.height = H;
  scene.width = W;
  scene.bands = C;
  scene.cube.resize(static_cast<size_t>(H * W * C));
  scene.labels.assign(static_cast<size_t>(H * W), 0);

  const double seam = 1.5;  // pixels
  for (int64_t r = 0; r < H; ++r) {
    for (int64_t c = 0; c < W; ++c) {
      double best = std::numeric_limits<double>::max(), best_other = best;
      int64_t cls = 1;
      for (const auto& s : seeds) {
        const double d = std::hypot(r + 0.5 - s.r, c + 0.5 - s.c);
        if (d < best) {
          if (s.cls != cls) best_other = best;
          best = d;
          cls = s.cls;
        } else if (s.cls != cls && d < best_other) {
          best_other = d;
        }
      }
      const bool labelled = best_other - best > seam;
      scene.labels[static_cast<size_t>(r * W + c)] = labelled ? static_cast<uint8_t>(cls) : 0;

      // Smooth illumination change across the scene, then per-band noise.
      const double brightness = 0.85 + 0.3 * (0.5 + 0.5 * std::sin(3.0 * r / H + 2.0 * c / W));
      float* px = &scene.cube[static_cast<size_t>((r * W + c) * C)];
      for (int64_t b = 0; b < C; ++b) {
        const double lam = static_cast<double>(b) / (C - 1);
        double value = 0.3 + 0.4 * lam;
        for (const auto& f : features[cls]) {
          const double z = (lam - f.centre) / f.width;
          value *= 1.0 - f.depth * std::exp(-0.5 * z * z);
        }
        value = value * brightness + 0.01 * draw.normal();
        px[b] = static_cast<float>(std::max(value, 0.0) * 10000.0);
      }
    }
  }
  return scene;
}

void write_demo_scene(const std::filesystem::path& data_path, const std::filesystem::path& gt_path,
                      const DemoSceneOptions& opts) {
  const DemoScene scene = make_demo_scene(opts);
  write_mat(data_path.string(),
            {MatArray::from_values("demo", {scene.height, scene.width, scene.bands}, scene.cube)});
  write_mat(gt_path.string(),
            {MatArray::from_values("demo_gt", {scene.height, scene.width}, scene.labels)});
}

}  // namespace varnak::datasets
