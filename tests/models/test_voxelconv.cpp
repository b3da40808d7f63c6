// The spectral stack's own convolution kernels against LibTorch's Conv3d: outputs, every
// gradient and the batch-normalisation statistics agree to float rounding, in training and in
// evaluation mode, for odd and even kernels, one and several input channels, and rows that
// fill any number of whole and partial 8-float vectors.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <algorithm>
#include <string>
#include <vector>

#include "varnak/io/statedict.h"
#include "varnak/models/voxelconv.h"

namespace {

using namespace varnak::models;
using Shape = std::vector<int64_t>;

// Runs the reference computation for as long as it lives.
struct ReferenceConv {
  ReferenceConv() { force_reference_voxel_conv(true); }
  ~ReferenceConv() { force_reference_voxel_conv(false); }
};

double max_abs(const torch::Tensor& t) { return t.abs().max().item<double>(); }

// |a - b| within tol times the larger of 1, b's largest magnitude and `scale`: float rounding
// of sums over thousands of terms, nothing more.
void expect_close(const torch::Tensor& a, const torch::Tensor& b, const std::string& what,
                  double scale = 0.0, double tol = 1e-5) {
  ASSERT_TRUE(a.defined() && b.defined()) << what;
  ASSERT_EQ(a.sizes(), b.sizes()) << what;
  scale = std::max({1.0, max_abs(b), scale});
  const double diff = (a - b).abs().max().item<double>();
  EXPECT_LE(diff, tol * scale) << what << ": max |diff| " << diff << ", scale " << scale;
}

struct Outcome {
  torch::Tensor out, grad_x;
  std::vector<torch::Tensor> grads, state;  // parameter gradients; the state after the pass
};

// One forward (and, in training mode, backward against a fixed upstream gradient) of `module`
// on x, with the named state it leaves behind.
template <typename Module>
Outcome run(Module& module, const torch::Tensor& x, const torch::Tensor& upstream, bool train) {
  Outcome o;
  module->train(train);
  for (auto& p : module->parameters()) p.mutable_grad() = torch::Tensor();
  torch::Tensor input = x.clone().requires_grad_(train);
  o.out = module(input);
  if (train) {
    (o.out * upstream).sum().backward();
    o.grad_x = input.grad();
    for (const auto& p : module->parameters()) o.grads.push_back(p.grad());
  }
  for (const auto& [key, value] : varnak::io::state_dict(*module)) o.state.push_back(value.clone());
  o.out = o.out.detach();
  return o;
}

void expect_same_outcome(const Outcome& ours, const Outcome& ref, const std::string& label) {
  expect_close(ours.out, ref.out, label + " output");
  ASSERT_EQ(ours.grads.size(), ref.grads.size());
  if (ref.grad_x.defined()) expect_close(ours.grad_x, ref.grad_x, label + " input gradient");
  for (size_t i = 0; i < ref.grads.size(); ++i) {
    // Parameters come per block as conv weight, conv bias, norm weight, norm bias. Batch
    // normalisation in training mode cancels the conv bias, whose gradient is then rounding
    // noise of a sum over the same terms as the conv weight's: measure it on that scale.
    const double scale = i % 4 == 1 ? max_abs(ref.grads[i - 1]) : 0.0;
    expect_close(ours.grads[i], ref.grads[i], label + " gradient " + std::to_string(i), scale);
  }
  ASSERT_EQ(ours.state.size(), ref.state.size());
  for (size_t i = 0; i < ref.state.size(); ++i) {
    if (ref.state[i].scalar_type() == torch::kLong) {
      EXPECT_TRUE(torch::equal(ours.state[i], ref.state[i])) << label << " counter " << i;
    } else {
      expect_close(ours.state[i], ref.state[i], label + " state " + std::to_string(i));
    }
  }
}

struct BlockCase {
  int64_t in_filters, out_filters;
  Kernel3d kernel;
  Shape input;  // (N, in_filters, D, H, W)
};

TEST(VoxelConv, SingleBlockMatchesConv3d) {
  const std::vector<BlockCase> cases = {
      {1, 8, {7, 3, 3}, {1, 1, 13, 9, 11}},
      {8, 8, {7, 3, 3}, {1, 8, 11, 7, 5}},
      {8, 3, {7, 3, 3}, {2, 8, 5, 6, 3}},   // fewer bands than the kernel, two cubes
      {3, 5, {6, 3, 3}, {1, 3, 9, 5, 7}},   // even band extent: one band position more
      {2, 4, {5, 1, 1}, {2, 2, 7, 3, 5}},   // purely spectral
      {4, 2, {4, 2, 5}, {1, 4, 6, 5, 9}},   // even extents on every axis
      {1, 2, {7, 3, 3}, {2, 1, 1, 1, 1}},   // one band, one pixel (two cubes: training needs them)
      {8, 8, {7, 3, 3}, {1, 8, 9, 4, 33}},  // rows of four whole vectors and one lane
      {1, 6, {3, 5, 3}, {1, 1, 5, 6, 27}},  // taller window, a part-filled channel block
  };
  for (const auto& c : cases) {
    const std::string label = "in " + std::to_string(c.in_filters) + " kernel " +
                              std::to_string(c.kernel[0]) + std::to_string(c.kernel[1]) +
                              std::to_string(c.kernel[2]);
    torch::manual_seed(3);
    Single3DBlock ours(c.in_filters, c.out_filters, c.kernel);
    Single3DBlock ref(c.in_filters, c.out_filters, c.kernel);
    varnak::io::load_state_dict(*ref, varnak::io::state_dict(*ours));
    const torch::Tensor x = torch::randn(c.input);
    for (const bool train : {true, false}) {
      torch::Tensor upstream;
      {
        torch::NoGradGuard no_grad;
        ours->eval();
        upstream = torch::randn_like(ours(x));
      }
      const Outcome a = run(ours, x, upstream, train);
      Outcome b;
      {
        ReferenceConv reference;
        b = run(ref, x, upstream, train);
      }
      expect_same_outcome(a, b, label + (train ? " train" : " eval"));
    }
  }
}

// The whole stack keeps the volume band-major from its first block to its last; the result,
// its channel order and every gradient are those of the blocks run through Conv3d.
TEST(VoxelConv, StackMatchesConv3d) {
  struct Case { int64_t filters, blocks; Kernel3d kernel; Shape input; };
  const std::vector<Case> cases = {
      {8, 3, {7, 3, 3}, {1, 17, 13, 11}},
      {4, 2, {7, 3, 3}, {2, 9, 5, 7}},
      {3, 2, {6, 3, 3}, {1, 5, 7, 5}},  // even band extent: 5 -> 7 band positions
  };
  for (const auto& c : cases) {
    const std::string label = std::to_string(c.filters) + " filters, " +
                              std::to_string(c.blocks) + " blocks";
    torch::manual_seed(5);
    Spectral3DStack ours(c.input[1], c.filters, c.blocks, c.kernel);
    Spectral3DStack ref(c.input[1], c.filters, c.blocks, c.kernel);
    varnak::io::load_state_dict(*ref, varnak::io::state_dict(*ours));
    const torch::Tensor x = torch::rand(c.input);
    torch::Tensor upstream;
    {
      torch::NoGradGuard no_grad;
      ours->eval();
      upstream = torch::randn_like(ours(x));
    }
    for (const bool train : {true, false}) {
      const Outcome a = run(ours, x, upstream, train);
      Outcome b;
      {
        ReferenceConv reference;
        b = run(ref, x, upstream, train);
      }
      expect_same_outcome(a, b, label + (train ? " train" : " eval"));
    }
  }
}

// Every value is summed in the same order whatever the thread count: one and three threads give
// the same bits, forward and backward.
TEST(VoxelConv, ThreadCountDoesNotChangeTheResult) {
  torch::manual_seed(4);
  Single3DBlock block(8, 8);
  const torch::Tensor x = torch::randn({1, 8, 15, 6, 21});
  const torch::Tensor upstream = torch::randn({1, 8, 15, 6, 21});
  const int threads = torch::get_num_threads();
  std::vector<Outcome> outcomes;
  for (const int n : {1, 3}) {
    torch::set_num_threads(n);
    outcomes.push_back(run(block, x, upstream, true));
  }
  torch::set_num_threads(threads);
  EXPECT_TRUE(torch::equal(outcomes[0].out, outcomes[1].out));
  EXPECT_TRUE(torch::equal(outcomes[0].grad_x, outcomes[1].grad_x));
  EXPECT_TRUE(torch::equal(outcomes[0].grads[0], outcomes[1].grads[0]));  // conv weight
  EXPECT_TRUE(torch::equal(outcomes[0].grads[1], outcomes[1].grads[1]));  // conv bias
}

// Element types and devices the band-major computation does not take go through Conv3d
// unchanged: a 64-bit cube gives bitwise the reference result.
TEST(VoxelConv, OtherElementTypesUseConv3d) {
  torch::manual_seed(2);
  Spectral3DStack stack(6, 2, 2);
  stack->to(torch::kDouble);
  stack->eval();
  torch::NoGradGuard no_grad;
  const torch::Tensor x = torch::rand({1, 6, 5, 4}, torch::kDouble);
  const torch::Tensor ours = stack(x);
  ReferenceConv reference;
  EXPECT_TRUE(torch::equal(ours, stack(x)));
}

}  // namespace
