// State-dictionary keys, shapes and sizes of both networks, built from the layer tables.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <string>
#include <vector>

#include "varnak/io/statedict.h"
#include "varnak/models/bandencoder.h"
#include "varnak/models/cubemodel.h"

namespace {

using namespace varnak::models;
using Shape = std::vector<int64_t>;
using KeyShapes = std::vector<std::pair<std::string, Shape>>;

// Keeps the order of state_dict, so comparing with an expected table also checks the order in
// which modules were registered.
KeyShapes actual(const torch::nn::Module& m) {
  KeyShapes out;
  for (const auto& [key, t] : varnak::io::state_dict(m)) out.emplace_back(key, t.sizes().vec());
  return out;
}

void add(KeyShapes& out, const std::string& prefix, const std::string& name, Shape shape) {
  out.emplace_back(prefix + name, std::move(shape));
}

void add_batchnorm(KeyShapes& out, const std::string& prefix, int64_t n) {
  for (const char* name : {"weight", "bias", "running_mean", "running_var"}) add(out, prefix, name, {n});
  // The empty shape stands for a 0-dim counter, which is not the same as a one-element vector {1}.
  add(out, prefix, "num_batches_tracked", {});
}

// `bias` is the length of the bias vector, which equals the layer's output width.
void add_layer(KeyShapes& out, const std::string& prefix, Shape weight, int64_t bias) {
  add(out, prefix, "weight", std::move(weight));
  add(out, prefix, "bias", {bias});
}

// The seven keys of a 3-D block from i to f filters.
void add_block3d(KeyShapes& out, const std::string& prefix, int64_t i, int64_t f) {
  add_layer(out, prefix + "block.0.", {f, i, 7, 3, 3}, f);
  add_batchnorm(out, prefix + "block.1.", f);
}

// The fourteen keys of a ConvBlock from i to o channels.
void add_convblock(KeyShapes& out, const std::string& prefix, int64_t i, int64_t o) {
  add_layer(out, prefix + "block.0.", {o, i, 3, 3}, o);
  add_batchnorm(out, prefix + "block.1.", o);
  // The index jumps from 1 to 4 because positions 2 and 3 contribute no keys but still count;
  // inserting a layer there would rename the later keys and break saved files.
  add_layer(out, prefix + "block.4.", {o, o, 3, 3}, o);
  add_batchnorm(out, prefix + "block.5.", o);
}

// The segmentation network's key table, row by row.
KeyShapes expected_net(int64_t C, int64_t K, int64_t F, int64_t blocks, int64_t n) {
  // Integer division: the default 8 * 200 gives S = 1600 and R = 100, while 2 * 10 gives S = 20
  // and R = 1. S below 16 would make R zero.
  const int64_t S = F * C, R = S / 16;
  KeyShapes out;
  // The first block takes a single input filter, later ones take F. With zero blocks the table
  // starts at "chanweight".
  for (int64_t b = 0; b < blocks; ++b)
    add_block3d(out, "spectral_3d.stack." + std::to_string(b) + ".", b == 0 ? 1 : F, F);
  add_layer(out, "chanweight.fc.0.", {R, S}, R);
  add_layer(out, "chanweight.fc.2.", {S, R}, S);
  const std::vector<std::pair<std::string, std::pair<int64_t, int64_t>>> encoder = {
      {"enc1", {S, n}}, {"enc2", {n, 2 * n}}, {"enc3", {2 * n, 4 * n}},
      {"enc4", {4 * n, 8 * n}}, {"bottleneck", {8 * n, 16 * n}}};
  for (const auto& [name, io] : encoder) add_convblock(out, "encoder." + name + ".", io.first, io.second);
  for (int level = 4; level >= 1; --level) {
    // Level 4 goes from 16n to 8n and level 1 from 2n to n. The block after `up` again takes `in`
    // channels, twice what `up` puts out.
    const int64_t in = (int64_t{1} << level) * n, o = in / 2;
    const std::string l = std::to_string(level);
    // A transposed convolution stores its weight with input channels first, so {in, o} is the
    // reverse of the convolutions above.
    add_layer(out, "decoder.up" + l + ".", {in, o, 2, 2}, o);
    add_convblock(out, "decoder.dec" + l + ".", in, o);
  }
  add_layer(out, "decoder.final.", {K, n, 1, 1}, K);
  return out;
}

// The spectral encoder's key table (F = d_state, T = 3F, D = d_model).
KeyShapes expected_encoder(int64_t D, int64_t F) {
  const int64_t T = 3 * F;
  KeyShapes out;
  for (const auto& [name, k] : std::vector<std::pair<std::string, int64_t>>{
           {"narrow_branch", 7}, {"mid_branch", 15}, {"wide_branch", 31}}) {
    const std::string p = "ssm." + name + ".";
    add_layer(out, p + "0.", {F, 1, k}, F);
    add_batchnorm(out, p + "1.", F);
    add_layer(out, p + "3.", {F, F, k}, F);
    add_batchnorm(out, p + "4.", F);
  }
  // T / 2 rounds down for odd T, so both gate layers have to use the same rounded width.
  add_layer(out, "ssm.se_gate.2.", {T / 2, T}, T / 2);
  add_layer(out, "ssm.se_gate.4.", {T, T / 2}, T);
  add_layer(out, "ssm.out_proj.0.", {D, T}, D);
  add_layer(out, "ssm.out_proj.1.", {D}, D);
  return out;
}

// Counts single values, including the one in each batch-norm counter.
int64_t buffer_values(const torch::nn::Module& m) {
  int64_t n = 0;
  for (const auto& b : m.buffers()) n += b.numel();
  return n;
}

TEST(NetworkKeys, HyperspectralNetDefaults) {
  HyperspectralNet net(HyperspectralNetOptions(200, 17));
  const KeyShapes keys = actual(*net);
  // Three blocks of 7 keys, 4 for the channel weighting, 5 encoder blocks of 14, 4 decoder levels
  // of 16 and 2 for the final layer: 21 + 4 + 70 + 64 + 2 = 161.
  EXPECT_EQ(keys.size(), 161u);
  EXPECT_EQ(keys, expected_net(200, 17, 8, 3, 32));
  for (const auto& [key, shape] : keys) {
    // "hullnorm" is a registered child, as the list of children below shows, but must add nothing
    // to the saved keys.
    EXPECT_EQ(key.find("hullnorm"), std::string::npos) << key;
    if (key.find("num_batches_tracked") != std::string::npos) {
      // The tables compare shapes alone, so the integer type of the counters needs its own check.
      EXPECT_EQ(varnak::io::find_tensor(varnak::io::state_dict(*net), key).scalar_type(), torch::kLong);
    }
  }
  using varnak::io::count_parameters;
  // The four parts below add up to this total, so a wrong count can be traced to one of them.
  EXPECT_EQ(count_parameters(*net), 8556789);
  EXPECT_EQ(count_parameters(*net->spectral_3d), 8640);
  EXPECT_EQ(count_parameters(*net->chanweight), 321700);
  EXPECT_EQ(count_parameters(*net->encoder), 5176128);
  EXPECT_EQ(count_parameters(*net->decoder), 3050321);
  EXPECT_EQ(net->spectral_3d->out_channels, 1600);

  // The children in creation order.
  std::vector<std::string> children;
  for (const auto& c : net->named_children()) children.push_back(c.key());
  EXPECT_EQ(children, (std::vector<std::string>{"hullnorm", "spectral_3d", "chanweight", "encoder",
                                                 "decoder"}));
}

TEST(NetworkKeys, HyperspectralNetOtherSizes) {
  struct Sizes { int64_t C, K, F, blocks, n; size_t keys; };
  // The key count is 140 + 7 * blocks: 147, 175 and 140. The last row has no 3-D block and F = 1,
  // so S stays at C = 16 and R is 1.
  for (const Sizes s : {Sizes{10, 3, 2, 1, 4, 147}, Sizes{9, 4, 3, 5, 2, 175}, Sizes{16, 2, 1, 0, 2, 140}}) {
    HyperspectralNet net(HyperspectralNetOptions(s.C, s.K)
                             .num_filters(s.F).num_blocks(s.blocks).base_filters(s.n).use_fp16(true));
    const KeyShapes keys = actual(*net);
    EXPECT_EQ(keys.size(), s.keys) << s.blocks;
    EXPECT_EQ(keys, expected_net(s.C, s.K, s.F, s.blocks, s.n)) << s.blocks;
    // Half precision must reach the child module while the key table stays the same.
    EXPECT_TRUE(net->hullnorm->use_fp16);
  }
}

TEST(NetworkKeys, SpectralEncoder) {
  SpectralSSMEncoder enc;
  const KeyShapes keys = actual(*enc);
  // Three branches of 14 keys plus 8 for the gate and the projection.
  EXPECT_EQ(keys.size(), 50u);
  EXPECT_EQ(keys, expected_encoder(64, 16));
  EXPECT_EQ(varnak::io::count_parameters(*enc), 20344);
  // Six batch norms, each with 16 means, 16 variances and one counter: 6 * 33 = 198.
  EXPECT_EQ(buffer_values(*enc), 198);
  EXPECT_EQ(enc->d_model, 64);
  EXPECT_EQ(enc->ssm->d_model, 64);

  SpectralSSMEncoder custom(SpectralSSMEncoderOptions().d_model(24).d_state(5).use_fp16(true));
  EXPECT_EQ(actual(*custom), expected_encoder(24, 5));  // T = 15, gate hidden width 7
  EXPECT_TRUE(custom->continuum->use_fp16);

  SpectralSSM ssm(32, 8);
  EXPECT_EQ(varnak::io::count_parameters(*ssm), 5436);
  const KeyShapes ssm_keys = actual(*ssm);
  ASSERT_EQ(ssm_keys.size(), 50u);
  // The branches fill entries 0 to 41, so 42 is the first gate key. With d_state 8, T is 24 and
  // the hidden width 12; the "ssm." prefix is missing because the module is the root here.
  EXPECT_EQ(ssm_keys[42], (std::pair<std::string, Shape>{"se_gate.2.weight", {12, 24}}));
  // The two-number constructor and the options form have to describe the same network.
  EXPECT_EQ(actual(*SpectralSSM(SpectralSSMOptions().d_model(32).d_state(8))), ssm_keys);
}

}  // namespace
