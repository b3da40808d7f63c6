// Forward behaviour of both networks, bad input, and the autocast guard.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/testsupport.h"
#include "varnak/io/statedict.h"
#include "varnak/models/bandencoder.h"
#include "varnak/models/cubemodel.h"
#include "varnak/utils/amp.h"

namespace {

using namespace varnak::models;
using varnak::utils::AutocastGuard;
using torch::indexing::Slice;
using Shape = std::vector<int64_t>;

HyperspectralNet small_net(bool use_fp16 = false) {
  return HyperspectralNet(
      HyperspectralNetOptions(6, 4).num_filters(3).num_blocks(2).base_filters(2).use_fp16(use_fp16));
}

TEST(HyperspectralNet, ScoresEveryPixelForAnyInputType) {
  torch::manual_seed(5);
  HyperspectralNet net = small_net();
  net->eval();
  torch::NoGradGuard no_grad;
  torch::Tensor x = torch::rand({1, 6, 35, 21}) + 0.05;
  torch::Tensor out = net(x);
  EXPECT_EQ(out.sizes().vec(), (Shape{1, 4, 35, 21}));
  EXPECT_EQ(out.scalar_type(), torch::kFloat);
  // Other element types are converted to 32-bit float first.
  EXPECT_TRUE(torch::allclose(net(x.to(torch::kDouble)), out));
  EXPECT_EQ(net(x.to(torch::kHalf)).scalar_type(), torch::kFloat);
  EXPECT_EQ(net((x * 100).to(torch::kInt)).sizes(), out.sizes());

  // The clamp switch changes nothing for inputs of at least 1e-6, and nothing that is stored.
  HyperspectralNet clamped = small_net(true);
  varnak::io::load_state_dict(*clamped, varnak::io::state_dict(*net));
  clamped->eval();
  EXPECT_TRUE(torch::equal(clamped(x), out));

  // Training mode works on a single scene once the bottleneck has more than one pixel.
  net->train();
  EXPECT_EQ(net(x).sizes(), out.sizes());
}

TEST(HyperspectralNet, BadInputThrows) {
  HyperspectralNet net = small_net();
  net->eval();
  torch::NoGradGuard no_grad;
  EXPECT_THROW(net(torch::rand({6, 16, 16})), std::invalid_argument);      // no batch axis
  EXPECT_THROW(net(torch::rand({1, 6, 16, 16, 1})), std::invalid_argument);
  EXPECT_THROW(net(torch::rand({1, 7, 16, 16})), c10::Error);               // band count
  EXPECT_THROW(net(torch::rand({1, 6, 15, 40})), c10::Error);               // too few rows
  EXPECT_THROW(net(torch::rand({1, 6, 40, 8})), c10::Error);                // too few columns
  // Too few spectral channels for the squeeze-and-excitation block: refused when built.
  EXPECT_THROW(HyperspectralNet(HyperspectralNetOptions(15, 3).num_filters(1)), std::invalid_argument);
}

TEST(SpectralSSMEncoder, FingerprintsDependOnlyOnThePixel) {
  torch::manual_seed(11);
  SpectralSSMEncoder enc(SpectralSSMEncoderOptions().d_model(8).d_state(3));
  // Leave the initial running statistics behind, so evaluation mode is not trivial.
  enc->train();
  {
    torch::NoGradGuard no_grad;
    enc(torch::rand({2, 12, 4, 4}) + 0.1);
  }
  enc->eval();
  torch::NoGradGuard no_grad;
  const int64_t B = 2, C = 12, H = 5, W = 3;
  torch::Tensor cube = torch::rand({B, C, H, W}) + 0.1;
  torch::Tensor whole = enc(cube);
  ASSERT_EQ(whole.sizes().vec(), (Shape{B, 8, H, W}));

  // Pixel (b, h, w) is row (b*H + h)*W + w of the SpectralSSM output on the pixel matrix.
  torch::Tensor pixels = enc->continuum(cube).permute({0, 2, 3, 1}).reshape({B * H * W, C});
  torch::Tensor rows = enc->ssm(pixels);
  torch::Tensor slice = enc(cube.index({Slice(1, 2), Slice(), Slice(1, 4), Slice()}));
  for (int64_t b = 0; b < B; ++b)
    for (int64_t h = 0; h < H; ++h)
      for (int64_t w = 0; w < W; ++w) {
        torch::Tensor expected = whole.index({b, Slice(), h, w});
        EXPECT_TRUE(torch::allclose(rows[(b * H + h) * W + w], expected, 1e-5, 1e-6));
        torch::Tensor alone = enc(cube.index({Slice(b, b + 1), Slice(), Slice(h, h + 1), Slice(w, w + 1)}));
        EXPECT_TRUE(torch::allclose(alone.flatten(), expected, 1e-5, 1e-6)) << b << h << w;
        if (b == 1 && h >= 1 && h < 4)
          EXPECT_TRUE(torch::allclose(slice.index({0, Slice(), h - 1, w}), expected, 1e-5, 1e-6));
      }
}

// Without gradient tracking the encoder and its continuum removal take a leaner path (fewer
// buffers, in-place steps); it gives bit for bit the values of the tracked pass.
TEST(SpectralSSMEncoder, PassWithoutGradientsIsBitwiseTheTrackedOne) {
  torch::manual_seed(12);
  SpectralSSMEncoder enc(SpectralSSMEncoderOptions().d_model(8).d_state(5));
  enc->eval();
  const torch::Tensor cube = torch::rand({2, 23, 3, 4}) + 0.1;
  const torch::Tensor tracked = enc(cube.clone().requires_grad_(true));
  ASSERT_TRUE(tracked.requires_grad());
  torch::NoGradGuard no_grad;
  EXPECT_TRUE(torch::equal(enc(cube), tracked.detach()));
  for (const auto type : {torch::kFloat, torch::kDouble, torch::kHalf}) {
    const torch::Tensor x = cube.to(type);
    torch::Tensor with_grad;
    {
      torch::AutoGradMode enable(true);
      with_grad = enc->continuum(x.clone().requires_grad_(true));
    }
    const torch::Tensor lean = enc->continuum(x);
    EXPECT_EQ(lean.scalar_type(), with_grad.scalar_type()) << type;
    EXPECT_TRUE(torch::equal(lean, with_grad.detach())) << type;
  }
}

// Without gradients the gate's mean over the bands is taken branch by branch. A gate that does
// not begin with that mean cannot be split so: the pass refuses it where it would otherwise give
// other values than the tracked pass (a softmax over the channels sees a third of them).
TEST(SpectralSSMEncoder, PassWithoutGradientsRefusesAGateItCannotSplit) {
  namespace nn = torch::nn;
  const int64_t t = 3 * 5;  // d_state 5
  const std::vector<std::pair<std::string, nn::Sequential>> gates = {
      {"a softmax over the channels before the mean",
       nn::Sequential(nn::Softmax(1), nn::AdaptiveAvgPool1d(1), nn::Flatten(),
                      nn::Linear(t, t / 2), nn::GELU(), nn::Linear(t / 2, t), nn::Sigmoid())},
      {"no pieces at all", nn::Sequential()}};
  for (const auto& [what, gate] : gates) {
    SCOPED_TRACE(what);
    torch::manual_seed(12);
    SpectralSSM ssm(SpectralSSMOptions().d_model(8).d_state(5));
    ssm->eval();
    ssm->se_gate = ssm->replace_module("se_gate", gate);
    const torch::Tensor x = torch::rand({6, 23}) + 0.1;
    if (!gate->is_empty()) EXPECT_EQ(ssm(x).sizes().vec(), (Shape{6, 8}));  // tracked
    torch::NoGradGuard no_grad;
    varnak::testing::expect_error<std::logic_error>(
        [&] { ssm(x); }, "SpectralSSM: the gate must begin with the mean over the bands");
  }
}

TEST(SpectralSSMEncoder, EdgeShapesAndErrors) {
  SpectralSSMEncoder enc(SpectralSSMEncoderOptions().d_model(6).d_state(2));
  enc->eval();
  torch::NoGradGuard no_grad;
  EXPECT_EQ(enc(torch::rand({1, 1, 2, 3})).sizes().vec(), (Shape{1, 6, 2, 3}));  // one band
  EXPECT_EQ(enc(torch::randint(1, 9, {1, 5, 2, 2})).sizes().vec(), (Shape{1, 6, 2, 2}));
  EXPECT_THROW(enc(torch::rand({5, 2, 2})), std::invalid_argument);
  EXPECT_THROW(enc->ssm(torch::rand({4, 1, 5})), std::invalid_argument);
  EXPECT_EQ(enc->ssm(torch::rand({4, 5})).sizes().vec(), (Shape{4, 6}));
  enc->train();
  EXPECT_THROW(enc->ssm(torch::rand({1, 1})), c10::Error);  // one value per channel
}

TEST(AutocastGuard, RestoresTheSettingOnEveryExit) {
  const bool initial = varnak::utils::autocast_enabled();
  {
    AutocastGuard on(true);
    EXPECT_TRUE(varnak::utils::autocast_enabled());
    EXPECT_EQ(on.previous(), initial);
    {
      AutocastGuard off(false);
      EXPECT_FALSE(varnak::utils::autocast_enabled());
    }
    EXPECT_TRUE(varnak::utils::autocast_enabled());
    try {
      AutocastGuard off(false);
      throw std::runtime_error("layer failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(varnak::utils::autocast_enabled());
  }
  EXPECT_EQ(varnak::utils::autocast_enabled(), initial);
}

TEST(AutocastGuard, HarmlessForNetworksOnTheCpu) {
  torch::manual_seed(2);
  HyperspectralNet net = small_net();
  net->eval();
  torch::NoGradGuard no_grad;
  torch::Tensor x = torch::rand({1, 6, 16, 16});
  torch::Tensor plain = net(x);
  AutocastGuard on(true);
  EXPECT_TRUE(torch::equal(net(x), plain));
  EXPECT_TRUE(varnak::utils::autocast_enabled());  // the network's own guard restored it
}

}  // namespace
