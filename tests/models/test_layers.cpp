// The building blocks: spectral 3-D stack, squeeze-and-excitation, ConvBlock, encoder, decoder.
#include <ATen/CPUGeneratorImpl.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <string>
#include <vector>

#include "varnak/io/statedict.h"
#include "varnak/models/chanweight.h"
#include "varnak/models/convblock.h"
#include "varnak/models/downstack.h"
#include "varnak/models/upstack.h"
#include "varnak/models/voxelconv.h"

namespace {

using namespace varnak::models;
using Shape = std::vector<int64_t>;

// sizes() is a view into the tensor, so the copy stays usable when the argument was a temporary,
// as in shape(stack(...)).
Shape shape(const torch::Tensor& t) { return t.sizes().vec(); }

// Output channel f * 5 + c must hold filter f at band c, so channel 7 is filter 1, band 2.
// Swapping the two axes would keep the shape and still fail here.
TEST(Spectral3DStack, FilterMajorChannelOrder) {
  torch::manual_seed(1);
  Spectral3DStack stack(5, /*num_filters=*/3, /*num_blocks=*/2);
  stack->eval();
  EXPECT_EQ(stack->out_channels, 15);
  torch::Tensor x = torch::randn({2, 5, 4, 6});
  const torch::Tensor copy = x.clone();
  torch::Tensor out = stack(x);
  ASSERT_EQ(shape(out), (Shape{2, 15, 4, 6}));
  // Runs the inner module directly on the same data. Evaluation mode matters: both passes use
  // stored statistics, so the comparison can be bitwise.
  torch::Tensor volume = stack->stack->forward(x.unsqueeze(1));  // (2, 3, 5, 4, 6)
  for (int64_t f = 0; f < 3; ++f)
    for (int64_t c = 0; c < 5; ++c)
      EXPECT_TRUE(torch::equal(out.select(1, f * 5 + c), volume.select(1, f).select(1, c)))
          << f << "," << c;
  EXPECT_TRUE(torch::equal(x, copy));  // the in-place ReLUs leave the caller's input alone
}

TEST(Spectral3DStack, KernelExtentsDecideTheLengths) {
  // The expected shapes follow n + 2 * (k / 2) - k + 1 per block. An odd extent keeps the length
  // and an even one adds 1, so three blocks of extent 6 take 5 bands to 6, 7 and 8, and two
  // filters then give 16 channels.
  struct Case { Kernel3d kernel; int64_t blocks; Shape in; Shape out; };
  const std::vector<Case> cases = {
      {{7, 3, 3}, 3, {1, 1, 1, 1}, {1, 2, 1, 1}},   // one band, one pixel
      {{5, 1, 1}, 2, {1, 6, 3, 4}, {1, 12, 3, 4}},  // purely spectral: padding (2, 0, 0)
      {{6, 3, 3}, 3, {1, 5, 3, 4}, {1, 16, 3, 4}},  // even extent: 5 -> 8 band positions
      {{7, 4, 3}, 1, {2, 5, 3, 4}, {2, 10, 4, 4}},  // even height extent: 3 -> 4 rows
  };
  for (const auto& c : cases) {
    Spectral3DStack stack(c.in[1], 2, c.blocks, c.kernel);
    stack->eval();
    torch::NoGradGuard no_grad;
    EXPECT_EQ(shape(stack(torch::rand(c.in))), c.out) << c.kernel[0] << c.kernel[1] << c.kernel[2];
    // out_channels is filters times input bands and does not follow the growth of even extents:
    // the third case reports 10 while its output has 16 channels.
    EXPECT_EQ(stack->out_channels, 2 * c.in[1]);
  }
}

TEST(Spectral3DStack, NoBlocksIsIdentityAndRankIsChecked) {
  Spectral3DStack stack(4, 8, 0);
  EXPECT_TRUE(varnak::io::state_dict(*stack).empty());
  // Computed from the constructor arguments, 4 * 8, although without blocks the input comes back
  // with its own 4 channels.
  EXPECT_EQ(stack->out_channels, 32);
  torch::Tensor x = torch::randn({2, 4, 3, 5});
  EXPECT_TRUE(torch::equal(stack(x), x));

  // Both a missing batch axis and an explicit filter axis are refused. The second is the layout
  // the inner stack takes, but the wrapper adds that axis itself.
  Spectral3DStack three(4, 2, 1);
  for (const Shape& s : {Shape{4, 3, 5}, Shape{1, 1, 4, 3, 5}})
    EXPECT_THROW(three(torch::randn(s)), std::invalid_argument) << s.size();
}

TEST(SEBlock, HiddenWidthScalingAndErrors) {
  SEBlock se(250);
  // 15 is 250 / 16 rounded down.
  EXPECT_EQ(shape(se->fc[0]->as<torch::nn::Linear>()->weight), (Shape{15, 250}));
  std::vector<std::string> keys;
  for (const auto& kv : varnak::io::state_dict(*se)) keys.push_back(kv.first);
  // Only entries 0 and 2 of fc hold weights. These names are what saved state dictionaries are
  // matched by, so inserting a layer would shift them.
  EXPECT_EQ(keys, (std::vector<std::string>{"fc.0.weight", "fc.0.bias", "fc.2.weight", "fc.2.bias"}));

  // Every channel of every batch element is scaled by one factor in (0, 1).
  SEBlock small(20, 4);
  torch::Tensor x = torch::randn({2, 20, 3, 4});
  // A silent channel must stay silent: scaling maps 0 to 0, while anything added to the channel
  // would show.
  x.select(1, 7).zero_();
  torch::Tensor out = small(x);
  ASSERT_EQ(shape(out), shape(x));
  EXPECT_TRUE(torch::all(out.select(1, 7) == 0).item<bool>());
  // Division recovers the factor. Channel 7 would not do here, since 0 / 0 is NaN.
  torch::Tensor factor = out.select(1, 3) / x.select(1, 3);  // (2, 3, 4)
  for (int64_t b = 0; b < 2; ++b) {
    const float f = factor[b][0][0].item<float>();
    EXPECT_GT(f, 0.0f);
    EXPECT_LT(f, 1.0f);
    EXPECT_TRUE(torch::allclose(factor[b], torch::full({3, 4}, f)));
  }
  EXPECT_TRUE(torch::all(out.abs() <= x.abs()).item<bool>());
  // A batch of one 1 x 1 image.
  EXPECT_EQ(shape(small(torch::randn({1, 20, 1, 1}))), (Shape{1, 20, 1, 1}));

  for (const Shape& s : {Shape{20, 3, 4}, Shape{1, 20, 3, 4, 1}})
    EXPECT_THROW(small(torch::randn(s)), std::invalid_argument) << s.size();
  // The rank is right, so this passes the rank check and fails later inside LibTorch, hence the
  // other exception type.
  EXPECT_THROW(small(torch::randn({1, 21, 3, 4})), c10::Error);
  EXPECT_THROW(SEBlock(10, 0), std::invalid_argument);   // reduction 0
  EXPECT_THROW(SEBlock(15, 16), std::invalid_argument);  // hidden width 0
  EXPECT_NO_THROW(SEBlock(16, 16));
}

TEST(ConvBlock, KeepsSizeAndFollowsTheMode) {
  torch::manual_seed(3);
  ConvBlock block(3, 5);
  std::vector<std::string> keys;
  for (const auto& kv : varnak::io::state_dict(*block)) keys.push_back(kv.first);
  // Two convolutions with weight and bias, and two batch normalisations with weight, bias, two
  // running statistics and a counter: 2 * (2 + 5) = 14. The second convolution therefore starts at
  // index 7.
  ASSERT_EQ(keys.size(), 14u);
  EXPECT_EQ(keys.front(), "block.0.weight");
  EXPECT_EQ(keys[7], "block.4.weight");
  // The 3 x 3 kernels hold 9 * 3 * 5 + 9 * 5 * 5 = 360 values. Two convolution biases and two
  // weight and bias pairs of the normalisations add 6 * 5 = 30.
  EXPECT_EQ(varnak::io::count_parameters(*block), 9 * 5 * (3 + 5) + 6 * 5);

  block->eval();
  // One value per channel works only in evaluation mode; batch normalisation refuses it when
  // training.
  torch::Tensor one = torch::randn({1, 3, 1, 1});
  EXPECT_EQ(shape(block(one)), (Shape{1, 5, 1, 1}));
  torch::Tensor x = torch::randn({2, 3, 6, 7});
  EXPECT_TRUE(torch::equal(block(x), block(x)));

  block->train();
  // The tensor shares storage with the module's buffer, so reading it again after the passes shows
  // the new count without another lookup.
  torch::Tensor counter = varnak::io::find_tensor(varnak::io::state_dict(*block), "block.5.num_batches_tracked");
  const int64_t before = counter.item<int64_t>();
  torch::Tensor a = block(x), b = block(x);
  EXPECT_FALSE(torch::equal(a, b));  // channel dropout draws new masks
  EXPECT_EQ(counter.item<int64_t>(), before + 2);
}

// Channel dropout with a generator of its own draws exactly what the stock path draws from the
// default generator in the same state (values and gradients), in every batch form and mode.
TEST(ChannelDropout, OwnGeneratorDrawsAsTheDefaultOne) {
  struct Case {
    const char* name;
    std::vector<int64_t> size;
    double p;
    bool inplace;
  };
  const std::vector<Case> cases = {{"batch", {2, 5, 7, 3}, 0.3, false},
                                   {"unbatched", {5, 4, 6}, 0.3, false},
                                   {"in place", {3, 6, 5, 5}, 0.5, true},
                                   {"p = 1", {2, 3, 4, 4}, 1.0, false},
                                   {"p = 0", {2, 3, 4, 4}, 0.0, false},
                                   {"empty", {0, 3, 4, 4}, 0.3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelDropout dropout(torch::nn::Dropout2dOptions(c.p).inplace(c.inplace));
    torch::manual_seed(11);
    const torch::Tensor x = torch::randn(c.size);
    // Does one forward and backward pass from a generator state fixed by seed 5, and returns the
    // output with the gradient. A fresh leaf per run keeps gradients from accumulating and shields
    // x from the in-place case.
    auto run = [&](bool own) {
      torch::Tensor leaf = x.clone().requires_grad_(true);
      torch::Tensor input = leaf * 1.0;  // not a leaf, so in-place works
      torch::manual_seed(5);
      torch::Tensor out;
      if (own) {
        // The clone must be taken before the reseeding below, as it carries the seed 5 state that
        // the stock run starts from.
        at::Generator generator = at::detail::getDefaultCPUGenerator().clone();
        torch::manual_seed(99);  // the default generator must not matter now
        // Declared after the generator, so it is destroyed first. It only needs to span the
        // forward pass, because backward reuses the mask already drawn.
        DropoutGeneratorGuard guard(generator);
        out = dropout(input);
      } else {
        out = dropout(input);
      }
      out.sum().backward();
      return std::make_pair(out.detach(), leaf.grad());
    };
    const auto stock = run(false);
    const auto own = run(true);
    EXPECT_TRUE(torch::equal(stock.first, own.first));
    // The gradient of the sum exposes the mask itself: for p = 0.3 a kept channel has 1 / 0.7,
    // about 1.43, everywhere and a dropped one 0.
    EXPECT_TRUE(torch::equal(stock.second, own.second));
    if (c.name == std::string("batch")) {  // whole channels: one value per (sample, channel)
      // Shape (sample, channel, pixels). all equals any only if a channel is entirely kept or
      // entirely dropped.
      const torch::Tensor kept = stock.first.ne(0).flatten(2);
      EXPECT_TRUE(torch::equal(kept.all(2), kept.any(2)));
    }
  }
  // The guard restores the stock path: eval mode passes the input through.
  ChannelDropout dropout(torch::nn::Dropout2dOptions(0.3));
  dropout->eval();
  const torch::Tensor x = torch::randn({1, 2, 3, 3});
  EXPECT_TRUE(torch::equal(dropout(x), x));
}

// Encoder and decoder over scene sizes that do and do not divide by 16.
TEST(EncoderDecoder, ShapesAcrossSceneSizes) {
  // Each level halves the size and rounds down: 145, 72, 36, 18, then 9 at the bottleneck. The
  // skips run from the finest level to the coarsest.
  struct Case { int64_t H, W; std::vector<Shape> skips; Shape bottleneck; };
  const std::vector<Case> cases = {
      {16, 16, {{16, 16}, {8, 8}, {4, 4}, {2, 2}}, {1, 1}},
      {145, 145, {{145, 145}, {72, 72}, {36, 36}, {18, 18}}, {9, 9}},
      {610, 340, {{610, 340}, {305, 170}, {152, 85}, {76, 42}}, {38, 21}},
  };
  const int64_t bf = 2, classes = 3;
  torch::manual_seed(0);
  Encoder2D encoder(/*in_channels=*/1, bf);
  Decoder2D decoder(classes, bf);
  encoder->eval();
  decoder->eval();
  torch::NoGradGuard no_grad;
  for (const auto& c : cases) {
    auto [b, skips] = encoder(torch::randn({1, 1, c.H, c.W}));
    ASSERT_EQ(skips.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      // Channels double per level: with bf = 2 the skips have 2, 4, 8 and 16, and the bottleneck
      // 32.
      const Shape expected = {1, bf << i, c.skips[i][0], c.skips[i][1]};
      EXPECT_EQ(shape(skips[i]), expected) << c.H << "x" << c.W << " level " << i + 1;
    }
    EXPECT_EQ(shape(b), (Shape{1, 16 * bf, c.bottleneck[0], c.bottleneck[1]}));
    // Doubling 72 gives 144, not 145, so odd scenes return to full size only if the decoder
    // resizes to match its skips.
    EXPECT_EQ(shape(decoder(b, skips)), (Shape{1, classes, c.H, c.W})) << c.H << "x" << c.W;
  }
  // 15 rows shrink to 7, 3 and 1, and the fourth halving leaves none.
  EXPECT_THROW(encoder(torch::randn({1, 1, 15, 100})), c10::Error);
}

TEST(Decoder2D, MatchSizeAndSkipCount) {
  Decoder2D decoder(2, 1);
  torch::Tensor x = torch::randn({1, 3, 8, 6});
  // Only height and width are compared. Batch and channel counts differ here, yet the very same
  // tensor comes back without a copy.
  EXPECT_TRUE(decoder->_match_size(x, torch::zeros({2, 5, 8, 6})).is_same(x));
  for (const Shape& target : {Shape{1, 1, 9, 7}, Shape{1, 1, 4, 3}}) {
    torch::Tensor y = decoder->_match_size(x, torch::zeros(target));
    EXPECT_FALSE(y.is_same(x));
    EXPECT_EQ(shape(y), (Shape{1, 3, target[2], target[3]}));
  }
  // Bilinear with pixel-centre sampling: a halving averages 2 x 2 windows.
  torch::Tensor half = decoder->_match_size(x, torch::zeros({1, 1, 4, 3}));
  // Output pixel 0 samples input position (0 + 0.5) * 2 - 0.5 = 0.5, midway between pixels 0 and
  // 1, so each result weighs four neighbours equally.
  EXPECT_TRUE(torch::allclose(half, torch::avg_pool2d(x, 2)));

  // With base width 1 the bottleneck has 16 channels and the skips 1, 2, 4 and 8. Exactly four
  // skips are accepted; three and five both throw.
  torch::Tensor b = torch::randn({1, 16, 1, 1});
  std::vector<torch::Tensor> skips = {torch::randn({1, 1, 16, 16}), torch::randn({1, 2, 8, 8}),
                                      torch::randn({1, 4, 4, 4})};
  EXPECT_THROW(decoder(b, skips), std::invalid_argument);
  skips.push_back(torch::randn({1, 8, 2, 2}));
  decoder->eval();
  EXPECT_EQ(shape(decoder(b, skips)), (Shape{1, 2, 16, 16}));
  skips.push_back(torch::randn({1, 8, 2, 2}));
  EXPECT_THROW(decoder(b, skips), std::invalid_argument);
}

}  // namespace
