/*
 * Pins down the numbers, shapes and element types that ContinuumRemoval produces for cubes laid
 * out as (batch, bands, height, width). Small spectra with hand-computed results go through a
 * one-pixel cube, and a random batch then shows that a pixel's result does not depend on its
 * neighbours. The last tests cover type promotion, the absence of parameters and buffers, and the
 * refusal of inputs that are not four-dimensional.
 */
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <string>
#include <vector>

#include "varnak/preprocessing/hullnorm.h"

namespace {

using varnak::preprocessing::ContinuumRemoval;

// One spectrum as a (1, C, 1, 1) cube.
torch::Tensor pixel(const std::vector<float>& s) {
  // The cast is needed because a braced list does not allow narrowing from size_t to int64_t.
  return torch::tensor(s).view({1, static_cast<int64_t>(s.size()), 1, 1});
}

struct Case {
  std::string name;
  std::vector<float> spectrum;
  bool use_fp16;
  std::vector<double> expected;
};

// The expected divisor is a straight line from the spectrum's smallest value at the first band to
// its largest at the last, plus 1e-8. For (2, 1, 4) the line is 1, 2.5, 4, giving about 2, 0.4 and
// 1; for (4, 1) it is 1, 4, so the first band exceeds 1. With use_fp16, values below 1e-6 are
// raised to it before the line is formed.
TEST(ContinuumRemoval, WorkedExamples) {
  const double e = 1e-8;
  const std::vector<Case> cases = {
      {"worked example", {2, 1, 4}, false, {2.0 / (1 + e), 1.0 / (2.5 + e), 4.0 / (4 + e)}},
      {"one band", {3}, false, {3.0 / (3 + e)}},
      {"flat", {0.5, 0.5, 0.5, 0.5}, false, {1, 1, 1, 1}},
      {"rising line", {1, 2, 3, 4, 5}, false, {1, 1, 1, 1, 1}},
      {"falling", {4, 1}, false, {4.0, 0.25}},
      {"clamped", {0, 2}, true, {1e-6 / (1e-6 + e), 1.0}},
      {"unclamped zero", {0, 2}, false, {0.0, 1.0}},
      {"clamped negative", {-3, 2}, true, {1e-6 / (1e-6 + e), 1.0}},
  };
  for (const auto& c : cases) {
    ContinuumRemoval layer(c.use_fp16);
    torch::Tensor out = layer(pixel(c.spectrum));
    ASSERT_EQ(out.sizes(), pixel(c.spectrum).sizes()) << c.name;
    ASSERT_EQ(out.scalar_type(), torch::kFloat) << c.name;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_NEAR(out.flatten()[i].item<double>(), c.expected[i], 1e-5) << c.name << " band " << i;
    }
  }
  // The clamped (0, 2) case: 1e-6 / (1e-6 + 1e-8) is about 0.9901.
  EXPECT_NEAR(ContinuumRemoval(true)(pixel({0, 2})).flatten()[0].item<double>(), 0.9901, 1e-4);
}

TEST(ContinuumRemoval, PixelsAreIndependentAndShapeIsKept) {
  torch::manual_seed(0);
  ContinuumRemoval layer;
  torch::Tensor x = torch::rand({2, 7, 3, 5}) + 0.1;
  torch::Tensor out = layer(x);
  ASSERT_EQ(out.sizes(), x.sizes());

  // Every pixel alone gives the same result as inside the batch.
  for (int64_t b = 0; b < 2; ++b)
    for (int64_t h = 0; h < 3; ++h)
      for (int64_t w = 0; w < 5; ++w) {
        torch::Tensor alone = layer(x.index({b, torch::indexing::Slice(), h, w}).view({1, 7, 1, 1}));
        // Exact equality, not a tolerance: batching may not change even the last bit.
        EXPECT_TRUE(torch::equal(alone.flatten(), out.index({b, torch::indexing::Slice(), h, w})));
      }

  // Permuting the pixels permutes the output the same way.
  torch::Tensor perm = torch::randperm(5);
  EXPECT_TRUE(torch::equal(layer(x.index_select(3, perm)), out.index_select(3, perm)));
}

// Half input comes out as float, so callers cannot count on getting their own type back.
TEST(ContinuumRemoval, ElementTypeFollowsPromotionWithTheRamp) {
  ContinuumRemoval layer;
  torch::Tensor x = torch::rand({1, 4, 2, 2}) + 0.5;
  EXPECT_EQ(layer(x.to(torch::kDouble)).scalar_type(), torch::kDouble);
  EXPECT_EQ(layer(x.to(torch::kHalf)).scalar_type(), torch::kFloat);
  EXPECT_EQ(layer(x).scalar_type(), torch::kFloat);
}

TEST(ContinuumRemoval, HasNoStateAndRejectsOtherRanks) {
  ContinuumRemoval layer(true);
  EXPECT_TRUE(layer->use_fp16);
  EXPECT_TRUE(layer->named_parameters().is_empty());
  EXPECT_TRUE(layer->named_buffers().is_empty());
  // The ranks tried are 1, 3 and 5; a single cube without its batch axis is refused, not expanded.
  for (auto shape : {std::vector<int64_t>{4}, {4, 3, 3}, {1, 4, 3, 3, 1}}) {
    EXPECT_THROW(layer(torch::ones(shape)), std::invalid_argument) << shape.size();
  }
}

}  // namespace
