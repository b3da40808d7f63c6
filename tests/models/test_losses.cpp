/*
 * Checks the criteria returned by build_criterion, with label 0 as the ignored class throughout.
 * Seeded random scenes feed a helper that runs one forward and backward pass on its own copy of
 * the scores, so that losses and gradients can be compared between variants of one scene. Other
 * tests rebuild the expected values independently, with LibTorch's cross entropy or pixel by pixel
 * in double precision. The rest covers scores in half precision and options that must be refused
 * at construction.
 */
#include <gtest/gtest.h>
#include <torch/torch.h>

#include "support/testsupport.h"
#include "varnak/models/losses.h"

namespace {

using varnak::models::build_criterion;
using varnak::models::CriterionOptions;

const std::vector<std::string> kTypes = {"ce", "squared_ce", "focal", "dice"};

CriterionOptions options(const std::string& type, double gamma = 2.0) {
  CriterionOptions o;
  o.loss_type = type;
  o.focal_gamma = gamma;
  return o;
}

struct Scene {
  torch::Tensor scores;  // (1, 4, 5, 6)
  torch::Tensor target;  // (1, 5, 6), about a third of the pixels 0
};

// Reseeds the global generator, so a given seed yields the same scene whatever test ran before.
Scene scene(uint64_t seed = 1) {
  torch::manual_seed(seed);
  Scene s;
  s.scores = torch::randn({1, 4, 5, 6});
  // The upper bound of randint is exclusive, so labels are 1 to 3. Multiplying by the 0/1 mask
  // then turns about a third of them into 0.
  s.target = torch::randint(1, 4, {1, 5, 6}, torch::kLong) * (torch::rand({1, 5, 6}) > 0.33).to(torch::kLong);
  return s;
}

// Works on a cloned leaf, so the caller's scores neither start requiring gradients nor collect
// them across loss types.
std::pair<torch::Tensor, torch::Tensor> loss_and_grad(const std::string& type, const torch::Tensor& scores,
                                                      const torch::Tensor& target) {
  auto x = scores.clone().requires_grad_(true);
  auto loss = build_criterion(options(type))(x, target);
  loss.backward();
  return {loss.detach(), x.grad()};
}

TEST(Losses, IgnoredPixelsCountForNothing) {
  const Scene s = scene();
  const auto ignored = (s.target == 0).unsqueeze(1).expand_as(s.scores);
  // Only scores at ignored pixels move, by noise of standard deviation 10. Any leak of those
  // pixels into the sum or the divisor would shift the loss.
  const auto changed = torch::where(ignored, s.scores + 10.0 * torch::randn_like(s.scores), s.scores);
  for (const auto& type : kTypes) {
    const auto [loss_a, grad_a] = loss_and_grad(type, s.scores, s.target);
    const auto [loss_b, grad_b] = loss_and_grad(type, changed, s.target);
    EXPECT_EQ(loss_a.dim(), 0) << type;
    EXPECT_EQ(loss_a.scalar_type(), torch::kFloat) << type;
    EXPECT_GT(loss_a.item<double>(), 0.0) << type;
    EXPECT_NEAR(loss_a.item<double>(), loss_b.item<double>(), 1e-6) << type;
    EXPECT_TRUE(torch::allclose(grad_a, grad_b, 1e-5, 1e-7)) << type;
    // Exactly zero, not merely small: ignored pixels must not push the scores at all.
    EXPECT_EQ(grad_a.masked_select(ignored).abs().max().item<double>(), 0.0) << type;
  }
}

TEST(Losses, EmptyMaskGivesZeroWithZeroGradients) {
  const Scene s = scene();
  // With every pixel ignored a plain mean would be 0 / 0, which is NaN. The loss must be 0 and
  // still be connected to the scores, or backward would fail or leave no gradient.
  const auto empty = torch::zeros_like(s.target);
  for (const auto& type : kTypes) {
    const auto [loss, grad] = loss_and_grad(type, s.scores * 50.0, empty);
    EXPECT_EQ(loss.item<double>(), 0.0) << type;
    ASSERT_TRUE(grad.defined()) << type;
    EXPECT_EQ(grad.abs().max().item<double>(), 0.0) << type;
  }
}

TEST(Losses, CrossEntropyFamily) {
  const Scene s = scene(2);
  namespace F = torch::nn::functional;
  const auto reference = F::cross_entropy(s.scores, s.target, F::CrossEntropyFuncOptions().ignore_index(0));
  const double ce = build_criterion(options("ce"))(s.scores, s.target).item<double>();
  EXPECT_NEAR(ce, reference.item<double>(), 1e-6);
  // The mean is squared, not each pixel's loss: pixel losses 1 and 3 give 2 * 2 = 4, where
  // averaging squares would give 5.
  EXPECT_NEAR(build_criterion(options("squared_ce"))(s.scores, s.target).item<double>(), ce * ce, 1e-6);
  // Gamma 0 makes every focal weight 1, which leaves plain cross entropy.
  EXPECT_NEAR(build_criterion(options("focal", 0.0))(s.scores, s.target).item<double>(), ce, 1e-6);

  // Focal with gamma 2, written out pixel by pixel.
  const auto logp = torch::log_softmax(s.scores.to(torch::kDouble), 1);
  double sum = 0.0;
  int64_t n = 0;
  for (int64_t i = 0; i < 5; ++i) {
    for (int64_t j = 0; j < 6; ++j) {
      const int64_t t = s.target[0][i][j].item<int64_t>();
      if (t == 0) continue;
      const double lp = logp[0][t][i][j].item<double>();
      // With a true-class probability of 0.5 the weight is 0.25, so the pixel adds 0.25 * 0.693,
      // about 0.173.
      sum += std::pow(1.0 - std::exp(lp), 2.0) * -lp;
      ++n;
    }
  }
  EXPECT_NEAR(build_criterion(options("focal", 2.0))(s.scores, s.target).item<double>(), sum / n, 1e-6);
  // Each weight lies below 1 and both losses divide by the same pixel count, so focal comes out
  // smaller.
  EXPECT_LT(sum / n, ce);

  // Focal with gamma below 1 on a confidently right pixel keeps finite gradients.
  auto sure2 = torch::tensor({0.0f, 100.0f, -100.0f}).reshape({1, 3, 1, 1}).requires_grad_(true);
  // The probability of class 1 rounds to exactly 1 in float. The derivative of (1 - p)^0.5
  // contains (1 - p)^-0.5, which is infinite there unless the criterion guards against it.
  auto loss = build_criterion(options("focal", 0.5))(sure2, torch::ones({1, 1, 1}, torch::kLong));
  loss.backward();
  EXPECT_TRUE(torch::isfinite(sure2.grad()).all().item<bool>());
}

TEST(Losses, DiceAddsSoftDiceOfTheRealClasses) {
  // Two pixels, three classes (0 ignored): targets 1 and 2.
  const auto scores = torch::tensor({2.0f, 0.0f, 1.0f, -1.0f, 0.5f, 1.5f}).reshape({1, 3, 1, 2});
  // The scores are laid out class by class, so pixel 0 has (2, 1, 0.5) with target 1 and pixel 1
  // has (0, -1, 1.5) with target 2.
  const auto target = torch::tensor({1, 2}, torch::kLong).reshape({1, 1, 2});
  const auto p = torch::softmax(scores.to(torch::kDouble), 1);
  double dice_sum = 0.0;
  // Class 0 gets no dice term, but the softmax above still includes it, so it takes probability
  // from the other two.
  for (int64_t c = 1; c <= 2; ++c) {
    double inter = 0.0, total = 0.0;
    for (int64_t j = 0; j < 2; ++j) {
      const double pc = p[0][c][0][j].item<double>();
      const double yc = target[0][0][j].item<int64_t>() == c ? 1.0 : 0.0;
      inter += pc * yc;
      total += pc + yc;
    }
    // The added 1 smooths the ratio. A perfect match on one pixel has inter 1 and total 2, giving
    // 3 / 3 = 1.
    dice_sum += (2.0 * inter + 1.0) / (total + 1.0);
  }
  const double ce = build_criterion(options("ce"))(scores, target).item<double>();
  EXPECT_NEAR(build_criterion(options("dice"))(scores, target).item<double>(), ce + 1.0 - dice_sum / 2.0, 1e-6);
}

TEST(Losses, HalfPrecisionScores) {
  const Scene s = scene(3);
  for (const auto& type : kTypes) {
    auto half = s.scores.to(torch::kHalf).requires_grad_(true);
    auto loss = build_criterion(options(type))(half, s.target);
    EXPECT_EQ(loss.scalar_type(), torch::kFloat) << type;
    loss.backward();
    EXPECT_EQ(half.grad().scalar_type(), torch::kHalf) << type;
    // The comparison scores are rounded to half first, so both runs start from identical values
    // and only the criterion's own precision is tested.
    const double full = build_criterion(options(type))(s.scores.to(torch::kHalf).to(torch::kFloat), s.target).item<double>();
    EXPECT_NEAR(loss.item<double>(), full, 1e-6) << type;
  }
}

TEST(Losses, BadOptions) {
  EXPECT_EQ(
      varnak::testing::expect_error<std::invalid_argument>([] { build_criterion(options("mse")); }),
      "Unknown loss type: 'mse'. Use 'ce', 'squared_ce', 'focal', or 'dice'.");
  EXPECT_THROW(build_criterion(options("focal", -1.0)), std::invalid_argument);
  // NaN compares false with everything, so a bare gamma < 0 check would let it through.
  EXPECT_THROW(build_criterion(options("focal", std::nan(""))), std::invalid_argument);
  EXPECT_NO_THROW(build_criterion(options("ce", -1.0)));  // gamma matters to focal only
}

}  // namespace
