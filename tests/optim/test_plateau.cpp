/*
 * Checks that ReduceLROnPlateau gives the same learning rates as PyTorch's scheduler and that a
 * GradScaler without CUDA leaves training unchanged. One Python process replays a shared metric
 * sequence for the listed configurations and prints both groups' rates after each step. The C++
 * side then runs the configurations in the same order and reads those lines back from a single
 * stream, so the order of cases and steps must match on both sides. The remaining tests cover
 * rejected options and one SGD step through the scaler.
 */
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <sstream>

#include "support/testsupport.h"
#include "varnak/optim/gradscaler.h"
#include "varnak/optim/plateau.h"

namespace {

using namespace varnak::optim;

// A metric sequence with improvements, plateaus, tiny changes below the threshold and jumps.
std::vector<double> metric_sequence() {
  // The 15 cuts by 0.9 bring v to about 0.206, and the five drops of 0.02 take off 0.1 more. From
  // step 45 the changes +0.001, -0.0005, -0.0005 cancel over three steps, and after the jump v
  // cycles between 5.0 and 4.994.
  std::vector<double> seq;
  double v = 1.0;
  for (int i = 0; i < 120; ++i) {
    if (i < 15) v *= 0.9;
    else if (i < 40) v *= 0.99999;  // below the relative threshold: no improvement
    else if (i < 45) v -= 0.02;
    else if (i < 80) v += (i % 3 == 0 ? 0.001 : -0.0005);
    else if (i == 80) v = 5.0;
    else v = 5.0 - 0.001 * (i % 7);
    seq.push_back(v);
  }
  return seq;
}

// The two fields must describe the same settings. A setting named in neither falls back to each
// side's own default, so the defaults are compared as well.
struct Case {
  PlateauOptions options;
  std::string python_kwargs;
};

TEST(Plateau, FollowsPyTorchStepByStep) {
  // Options in member order: mode, factor, patience, threshold, threshold_mode, cooldown,
  // min_lr, eps; the same settings as PyTorch keywords.
  const std::vector<Case> cases = {
      {{"min", 0.5, 10}, "mode='min', patience=10, factor=0.5"},
      {{"max", 0.5, 10}, "mode='max', patience=10, factor=0.5"},
      {{"min", 0.5, 3, 1e-4, "rel", 4, 0.01}, "mode='min', patience=3, factor=0.5, cooldown=4, min_lr=0.01"},
      {{"max", 0.3, 2, 0.01, "abs", 1, 1e-4},
       "mode='max', patience=2, factor=0.3, threshold=0.01, threshold_mode='abs', cooldown=1, min_lr=1e-4"},
      // eps: group 0 (0.1 -> 0.09) is never lowered, group 1 only while above 0.3.
      {{"min", 0.9, 0, 1e-4, "rel", 0, 0.0, 0.03}, "mode='min', patience=0, factor=0.9, eps=0.03"},
  };

  const auto seq = metric_sequence();
  std::ostringstream values;
  // Seventeen significant digits carry a double through text without loss. Python's repr does the
  // same on the way back, which is why the rates can be compared with exact equality.
  values.precision(17);
  for (const double v : seq) values << v << ' ';

  // One interpreter run traces every case, one line of both groups' lr per step.
  std::string script =
      "import sys, torch\n"
      "def trace(**kw):\n"
      "    a = torch.zeros(1, requires_grad=True); b = torch.zeros(2, requires_grad=True)\n"
      "    opt = torch.optim.AdamW([{'params': [a], 'lr': 0.1}, {'params': [b], 'lr': 0.5}])\n"
      "    s = torch.optim.lr_scheduler.ReduceLROnPlateau(opt, **kw)\n"
      "    for m in sys.argv[1].split():\n"
      "        s.step(float(m))\n"
      "        print(repr(opt.param_groups[0]['lr']), repr(opt.param_groups[1]['lr']))\n";
  for (const auto& c : cases) script += "trace(" + c.python_kwargs + ")\n";
  const auto res = varnak::testing::run_python(script, {values.str()});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  std::istringstream lines(res.out);

  // Both groups repeat the script's rates, 0.1 and 0.5. A failed ASSERT leaves the whole test, so
  // a later case never reads lines that belong to an earlier one.
  for (const auto& c : cases) {
    auto a = torch::zeros({1}, torch::requires_grad());
    auto b = torch::zeros({2}, torch::requires_grad());
    std::vector<torch::optim::OptimizerParamGroup> groups;
    groups.emplace_back(std::vector<torch::Tensor>{a}, std::make_unique<torch::optim::AdamWOptions>(0.1));
    groups.emplace_back(std::vector<torch::Tensor>{b}, std::make_unique<torch::optim::AdamWOptions>(0.5));
    torch::optim::AdamW optimizer(std::move(groups));
    ReduceLROnPlateau scheduler(optimizer, c.options);

    int reductions = 0;
    std::vector<double> previous = {0.1, 0.5};
    for (size_t i = 0; i < seq.size(); ++i) {
      scheduler.step(seq[i]);
      double lr0 = 0, lr1 = 0;
      ASSERT_TRUE(lines >> lr0 >> lr1);
      ASSERT_EQ(scheduler.lr(0), lr0) << c.python_kwargs << " step " << i;
      ASSERT_EQ(scheduler.lrs()[1], lr1) << c.python_kwargs << " step " << i;
      // A step that lowers both groups counts once. Without this count, a trace in which no rate
      // ever moved would still pass.
      if (lr0 != previous[0] || lr1 != previous[1]) ++reductions;
      previous = {lr0, lr1};
    }
    EXPECT_GT(reductions, 0) << c.python_kwargs;  // the trace exercises reductions
  }
}

TEST(Plateau, RejectsBadOptions) {
  auto p = torch::zeros({1}, torch::requires_grad());
  torch::optim::AdamW optimizer({p}, torch::optim::AdamWOptions(0.1));
  PlateauOptions bad_mode;
  bad_mode.mode = "lowest";
  EXPECT_THROW(ReduceLROnPlateau(optimizer, bad_mode), std::invalid_argument);
  PlateauOptions bad_threshold;
  bad_threshold.threshold_mode = "percent";
  EXPECT_THROW(ReduceLROnPlateau(optimizer, bad_threshold), std::invalid_argument);
  PlateauOptions bad_factor;
  // 1.0 is the boundary value: multiplying by it would never lower a rate.
  bad_factor.factor = 1.0;
  EXPECT_THROW(ReduceLROnPlateau(optimizer, bad_factor), std::invalid_argument);
  ReduceLROnPlateau ok(optimizer);
  EXPECT_THROW(ok.lr(1), std::out_of_range);
}

// Asking for scaling must make no difference here. The loss comes back as the same tensor, its
// gradient is (1, 2), and SGD at rate 0.5 moves w from (1, 1) to (0.5, 0).
TEST(GradScaler, DisabledWithoutCudaIsPlainTraining) {
  if (torch::cuda::is_available()) GTEST_SKIP() << "CUDA present";
  for (const bool ask : {false, true}) {
    GradScaler scaler(ask);
    EXPECT_FALSE(scaler.is_enabled());
    EXPECT_EQ(scaler.get_scale(), 1.0);
    auto w = torch::ones({2}, torch::requires_grad());
    torch::optim::SGD optimizer({w}, torch::optim::SGDOptions(0.5));
    const auto loss = (w * torch::tensor({1.0f, 2.0f})).sum();
    const auto scaled = scaler.scale(loss);
    EXPECT_TRUE(scaled.is_same(loss));
    scaled.backward();
    scaler.step(optimizer);
    scaler.update();
    EXPECT_TRUE(torch::allclose(w.detach(), torch::tensor({0.5f, 0.0f})));
  }
}

}  // namespace
