#include <gtest/gtest.h>
#include <torch/torch.h>

#include "support/testsupport.h"
#include "varnak/io/statedict.h"

namespace {

using varnak::io::load_state_dict;
using varnak::io::state_dict;

// A module with its own parameter and buffer, registered after a child, to check that own
// tensors still come before children's (PyTorch order), while LibTorch's named_parameters()
// would list all parameters before all buffers.
struct MixedImpl : torch::nn::Module {
  MixedImpl() {
    conv = register_module("conv", torch::nn::Conv2d(torch::nn::Conv2dOptions(2, 3, 1)));
    norm = register_module("norm", torch::nn::BatchNorm2d(3));
    scale = register_parameter("scale", torch::ones({3}));
    count = register_buffer("count", torch::zeros({1}));
  }
  torch::nn::Conv2d conv{nullptr};
  torch::nn::BatchNorm2d norm{nullptr};
  torch::Tensor scale, count;
};
TORCH_MODULE(Mixed);

TEST(StateDict, OwnTensorsFirstThenChildrenInRegistrationOrder) {
  Mixed m;
  std::vector<std::string> keys;
  for (const auto& kv : state_dict(*m)) keys.push_back(kv.first);
  const std::vector<std::string> expected = {
      "scale", "count", "conv.weight", "conv.bias", "norm.weight", "norm.bias",
      "norm.running_mean", "norm.running_var", "norm.num_batches_tracked"};
  EXPECT_EQ(keys, expected);
}

TEST(StateDict, StrictLoadCopiesAndRejectsBadKeys) {
  Mixed a, b;
  auto sd = varnak::io::clone_state_dict(state_dict(*a), torch::kCPU);
  load_state_dict(*b, sd);
  EXPECT_TRUE(torch::equal(b->conv->weight, a->conv->weight));

  auto missing = sd;
  missing.erase(missing.begin() + 2);
  missing.emplace_back("extra.weight", torch::zeros({1}));
  missing[0].second = torch::zeros({4});
  const std::string msg = varnak::testing::expect_error<std::runtime_error>(
      [&] { load_state_dict(*b, missing, "Mixed"); },
      "Missing key(s) in state_dict: \"conv.weight\"");
  EXPECT_NE(msg.find("Unexpected key(s) in state_dict: \"extra.weight\""), std::string::npos)
      << msg;
  EXPECT_NE(msg.find("size mismatch for scale"), std::string::npos) << msg;
  EXPECT_NE(msg.find("for Mixed"), std::string::npos) << msg;
  // Nothing was copied by the failed load.
  EXPECT_TRUE(torch::equal(b->scale, a->scale));
}

}  // namespace
