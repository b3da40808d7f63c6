// Cascade inference: forest probabilities of a node, the descent in the three routing modes,
// the label map, its scores, and the whole cascade against the same cascade in PyTorch on a
// crop of a real scene.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include "support/tensorfiles.h"
#include "support/testsupport.h"
#include "varnak/datasets/cubeloader.h"
#include "varnak/io/statedict.h"
#include "varnak/models/bandencoder.h"
#include "varnak/models/cubemodel.h"
#include "varnak/zuri/archive.h"
#include "varnak/zuri/branchgate.h"
#include "varnak/zuri/specwarm.h"
#include "varnak/zuri/treedescent.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace vt = varnak::testing;
namespace io = varnak::io;
using varnak::models::HyperspectralNet;
using varnak::models::HyperspectralNetOptions;
using varnak::models::SpectralSSMEncoder;
using varnak::models::SpectralSSMEncoderOptions;
using namespace varnak::zuri;

constexpr int64_t kBands = 8;  // num_filters 2 x 8 bands: the channel gate needs 16
constexpr int64_t kSide = 16;  // the smallest scene the networks take
// One width for everything on the routing side: the fingerprints, the first routing head weight
// (32 x 8), the node's d_model and the encoders built in the tests. These have to agree, or the
// head cannot be applied to the fingerprints.
constexpr int64_t kDModel = 8;
const torch::Device kCpu(torch::kCPU);

// A node without children. The class list keeps the caller's order and may be empty; tests use
// both to show that the order has no effect and that an empty list gets no weight.
TreeNodePtr leaf(std::vector<int64_t> classes) {
  auto node = std::make_shared<TreeNode>();
  node->classes = std::move(classes);
  return node;
}

// An inner node. Nothing checks that the children's classes add up to the node's own, so each test
// has to keep them consistent itself.
TreeNodePtr split(std::vector<int64_t> classes, TreeNodePtr left, TreeNodePtr right) {
  auto node = std::make_shared<TreeNode>();
  node->classes = std::move(classes);
  node->left = std::move(left);
  node->right = std::move(right);
  return node;
}

// A tiny forest member of a node with the given classes (numbered 1..k in ascending order),
// with the initial weights that `seed` gives.
ForestModel make_member(const std::vector<int64_t>& classes, uint64_t seed,
                        int64_t bands = kBands) {
  // Local ids follow the sorted copy, not the caller's order: {7, 3} gives 3 -> 1 and 7 -> 2.
  std::vector<int64_t> sorted = classes;
  std::sort(sorted.begin(), sorted.end());
  ForestModel member;
  // One more than the real classes, because local class 0 has no global id. A member of two
  // classes therefore has three output channels.
  member.num_classes = static_cast<int64_t>(sorted.size()) + 1;
  member.num_bands = bands;
  member.num_filters = 2;
  member.num_blocks = 1;
  member.base_filters = 4;
  for (size_t i = 0; i < sorted.size(); ++i) {
    // The two maps are filled together and stay inverse to each other; both leave local 0 out.
    member.global_to_local[sorted[i]] = static_cast<int64_t>(i) + 1;
    member.local_to_global[static_cast<int64_t>(i) + 1] = sorted[i];
  }
  // The seed is set right before the network is built, since the constructor draws the weights
  // from the global generator. Equal arguments thus give equal members, and seeds 21 and 22 give
  // different ones.
  torch::manual_seed(seed);
  HyperspectralNet net(HyperspectralNetOptions(bands, member.num_classes)
                           .num_filters(2)
                           .num_blocks(1)
                           .base_filters(4));
  member.state_dict = io::clone_state_dict(io::state_dict(*net), kCpu);
  return member;
}

// A member whose scores are the same at every pixel: softmax(logits) over the local classes.
ForestModel constant_member(const std::vector<int64_t>& classes, const std::vector<float>& logits) {
  // The seed does not matter here: once the last layer's weight is zero, nothing computed before
  // it reaches the output.
  ForestModel member = make_member(classes, 1);
  for (auto& [key, value] : member.state_dict) {
    // With a zero weight the last layer returns its bias at every pixel. `logits` therefore lists
    // one value per local class, class 0 first, so two classes need three values.
    if (key == "decoder.final.weight") value.zero_();
    if (key == "decoder.final.bias") value.copy_(torch::tensor(logits));
  }
  return member;
}

// Routing head weights. With `bias` the head ignores its input and outputs sigmoid(bias):
// -1e4, 0 and 1e4 give exactly 0, 0.5 and 1. Without it the weights are random.
io::StateDict router_state(std::optional<float> bias, uint64_t seed = 3) {
  // Seeding here fixes all four tensors: a braced list is evaluated from left to right, so the
  // draws fall in the same order on each call.
  torch::manual_seed(seed);
  io::StateDict state = {{"head.0.weight", torch::randn({32, kDModel}) * 0.5},
                         {"head.0.bias", torch::randn({32}) * 0.1},
                         {"head.2.weight", torch::randn({1, 32}) * 0.5},
                         {"head.2.bias", torch::randn({1}) * 0.1}};
  // Entries 2 and 3 are the last layer's weight and bias, by their position in the list above.
  // Reordering that list would break this step.
  if (bias) {
    state[2].second.zero_();
    state[3].second.fill_(*bias);
  }
  return state;
}

// Classes and sizes are taken from the first member, so `forests` must not be empty and its
// members should share one class set. The fixed sizes 2, 1 and 4 repeat those of make_member. An
// omitted `router` gives a node without a routing head.
NodeInfo make_node(std::vector<ForestModel> forests, std::optional<io::StateDict> router = {}) {
  NodeInfo info;
  for (const auto& [local, global] : forests.front().local_to_global)
    info.node_classes.push_back(global);
  info.num_classes = forests.front().num_classes;
  info.num_bands = forests.front().num_bands;
  info.num_filters = 2;
  info.num_blocks = 1;
  info.base_filters = 4;
  info.d_model = kDModel;
  // The vector is moved only now, after the last read of forests.front().
  info.forests = std::move(forests);
  info.router_state = std::move(router);
  return info;
}

// Values lie in about 0.1 to 1.1, so no band is zero. Each call reseeds the global generator,
// which makes repeated scene() calls return the same image but also resets whatever random
// sequence the test was using.
torch::Tensor scene(uint64_t seed = 11) {
  torch::manual_seed(seed);
  return torch::rand({1, kBands, kSide, kSide}) + 0.1;
}

// Laid out as (batch, d_model, H, W), the same layout as the encoder's forward output, so either
// can be passed as CascadeOptions::fingerprints.
torch::Tensor fingerprints(uint64_t seed = 12) {
  torch::manual_seed(seed);
  return torch::randn({1, kDModel, kSide, kSide});
}

// A tensor left out stays undefined, which means "not given": the encoder then has to supply the
// fingerprints, and the descent starts with weight 1 at every pixel.
CascadeOptions with(const std::string& routing, torch::Tensor fp = {}, torch::Tensor weight = {}) {
  CascadeOptions options;
  options.routing = routing;
  options.fingerprints = std::move(fp);
  options.path_weight = std::move(weight);
  return options;
}

// The reference for the forest tests: one member rebuilt from its own sizes and weights and run
// directly, with channels still numbered by local class. It does not touch the code that maps
// local to global ids.
torch::Tensor member_softmax(const ForestModel& member, const torch::Tensor& data) {
  HyperspectralNet net(HyperspectralNetOptions(member.num_bands, member.num_classes)
                           .num_filters(member.num_filters)
                           .num_blocks(member.num_blocks)
                           .base_filters(member.base_filters));
  io::load_state_dict(*net, member.state_dict);
  net->eval();
  torch::NoGradGuard no_grad;
  return torch::softmax(net->forward(data), 1);
}

// ---------------------------------------------------------------------------------------------
// Forest probabilities of a node

TEST(ForestProbs, MembersAveragedOnGlobalChannels) {
  const torch::Tensor data = scene();
  // make_member sorts {7, 3}, so local 1 is class 3 and local 2 is class 7. That is why channel 3
  // is compared with softmax channel 1 and channel 7 with channel 2 below.
  const ForestModel a = make_member({7, 3}, 21), b = make_member({7, 3}, 22);
  const torch::Tensor sa = member_softmax(a, data), sb = member_softmax(b, data);
  // Channels run from 0 to 8, so id 7 fits and 9 is the first id that does not.
  constexpr int64_t G = 9;

  const torch::Tensor one = get_global_soft_probs(make_node({a}), data, kCpu, G);
  ASSERT_EQ(one.sizes(), (std::vector<int64_t>{1, G, kSide, kSide}));
  EXPECT_EQ(one.scalar_type(), torch::kFloat);
  EXPECT_TRUE(one.device().is_cpu());
  // Bit for bit equality: averaging over a single member must not change its values at all.
  EXPECT_TRUE(torch::equal(one.select(1, 3), sa.select(1, 1)));
  EXPECT_TRUE(torch::equal(one.select(1, 7), sa.select(1, 2)));
  // Every channel without a class of this node stays exactly zero, channel 0 included: the share
  // of local class 0 is not written there.
  for (const int64_t c : {0, 1, 2, 4, 5, 6, 8})
    EXPECT_EQ(one.select(1, c).abs().max().item<float>(), 0.0f) << c;
  // The share of local class 0 is lost rather than spread over the others. If a pixel's softmax is
  // (0.2, 0.5, 0.3), its global channels add up to 0.8.
  EXPECT_TRUE(torch::allclose(one.sum(1), 1.0 - sa.select(1, 0), 1e-6, 1e-6));

  // The mean of two members is checked within a small tolerance, because the order of adding and
  // dividing may round differently from (sa + sb) / 2.
  const torch::Tensor two = get_global_soft_probs(make_node({a, b}), data, kCpu, G);
  const torch::Tensor mean = (sa + sb) / 2;
  EXPECT_TRUE(torch::allclose(two.select(1, 3), mean.select(1, 1), 1e-6, 1e-7));
  EXPECT_TRUE(torch::allclose(two.select(1, 7), mean.select(1, 2), 1e-6, 1e-7));

  // A global id at or above G is dropped without an error.
  ForestModel high = a;
  // Only the map changes; the weights are still those of `a`. Local 2 now points at 9, which
  // equals G and so has no channel.
  high.local_to_global = {{1, 3}, {2, 9}};
  const torch::Tensor dropped = get_global_soft_probs(make_node({high}), data, kCpu, G);
  EXPECT_TRUE(torch::equal(dropped.select(1, 3), sa.select(1, 1)));
  // The total over all channels equals that of channel 3 alone, so the share of the dropped id
  // does not turn up in some other channel.
  EXPECT_EQ(dropped.sum().item<float>(), sa.select(1, 1).sum().item<float>());
}

TEST(ForestProbs, RejectsEmptyForestAndUnbatchedData) {
  // A default node has no forest, so there is nothing to average.
  NodeInfo empty;
  EXPECT_THROW(get_global_soft_probs(empty, scene(), kCpu, 4), std::invalid_argument);
  // scene()[0] is (C, H, W); the function wants the batch axis and does not add it.
  EXPECT_THROW(get_global_soft_probs(make_node({make_member({1, 2}, 1)}), scene()[0], kCpu, 4),
               std::invalid_argument);
  // Strict loading: a member whose sizes do not fit its weights.
  ForestModel wrong = make_member({1, 2}, 1);
  // The stored weights were made with 2 filters. make_node still writes 2 into the node, so the
  // mismatch sits in the member alone.
  wrong.num_filters = 3;
  EXPECT_THROW(get_global_soft_probs(make_node({wrong}), scene(), kCpu, 4), std::runtime_error);
}

// The left probability is the sum of the left child's channels, held within [1e-6, 1 - 1e-6] so
// that neither side of a split is ever exactly zero.
TEST(ForestRouting, SumsLeftChannelsClampedAndSkipsIdsAtOrAboveG) {
  torch::Tensor probs = torch::zeros({1, 5, 1, 3});
  // pixel 0: everything on class 1; pixel 1: nothing on 1 or 2; pixel 2: 0.25 + 0.5
  probs.index_put_({0, 1, 0, 0}, 1.0);
  // Class 3 appears in none of the left lists below, so this pixel has mass but none of it goes
  // left, and the lower bound applies.
  probs.index_put_({0, 3, 0, 1}, 1.0);
  probs.index_put_({0, 1, 0, 2}, 0.25);
  probs.index_put_({0, 2, 0, 2}, 0.5);
  struct Case {
    std::vector<int64_t> left;
    std::vector<float> expected;
  };
  // With G = 5 the ids 5, 7 and 9 have no channel. {2, 7} counts class 2 alone, giving 0.5 at
  // pixel 2 where {1, 2} gives 0.25 + 0.5 = 0.75. A list that is empty or holds nothing but such
  // ids sums to 0 and is raised to 1e-6.
  const std::vector<Case> cases = {
      {{1, 2}, {1.0f - 1e-6f, 1e-6f, 0.75f}},
      {{2, 7}, {1e-6f, 1e-6f, 0.5f}},
      {{5, 9}, {1e-6f, 1e-6f, 1e-6f}},
      {{}, {1e-6f, 1e-6f, 1e-6f}},
  };
  for (const auto& c : cases) {
    const torch::Tensor p = forest_routing_prob(probs, c.left, 5);
    // The channel axis is kept with size 1, the same shape as a path weight, so the result
    // broadcasts over class channels.
    ASSERT_EQ(p.sizes(), (std::vector<int64_t>{1, 1, 1, 3}));
    for (int64_t i = 0; i < 3; ++i) {
      EXPECT_EQ(p[0][0][0][i].item<float>(), c.expected[static_cast<size_t>(i)])
          << "left " << c.left.size() << " pixel " << i;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The descent

TEST(Cascade, TrainedLeafIsItsForestWhateverTheRouting) {
  TrainedModels models;
  // Two members, so the leaf's result is a real forest average and not just one network's output.
  models.set("root", make_node({make_member({1, 2, 3}, 5), make_member({1, 2, 3}, 6)}));
  const torch::Tensor data = scene();
  const torch::Tensor expected = get_global_soft_probs(*models.find("root"), data, kCpu, 5);
  // A leaf has nothing to route, so even "bogus" has to pass here. It is run_inference that
  // rejects an unknown mode, not this function.
  for (const std::string routing : {"hybrid", "forest", "soft", "bogus"}) {
    const torch::Tensor got =
        cascade_soft_inference(*leaf({1, 2, 3}), models, data, SpectralSSMEncoder{nullptr}, kCpu, 5,
                               with(routing, fingerprints()));
    EXPECT_TRUE(torch::equal(got, expected)) << routing;
  }
}

TEST(Cascade, UntrainedNodeLaysPathWeightOnItsSingleClass) {
  // A trained entry under root_L with an empty forest fails if the descent ever visits it.
  TrainedModels models;
  // The empty forest works as a trap: get_global_soft_probs throws on it, so descending from the
  // untrained root of the last case would end in an exception.
  models.set("root_L", NodeInfo{});
  torch::Tensor weight = torch::rand({1, 1, kSide, kSide});
  struct Case {
    TreeNodePtr tree;
    int64_t hot;  // the channel that gets the weight, -1 for none
  };
  // G is 5, so classes 5 and 9 have no channel and their weight disappears, as it does for an
  // empty list. The last case is an untrained node with two classes: it gives zeros and does not
  // go on to its children, although each of them has a single valid class.
  const std::vector<Case> cases = {
      {leaf({2}), 2},  {leaf({4}), 4}, {leaf({5}), -1},
      {leaf({9}), -1}, {leaf({}), -1}, {split({1, 3}, leaf({1}), leaf({3})), -1},
  };
  for (const auto& c : cases) {
    const torch::Tensor got = cascade_soft_inference(
        *c.tree, models, scene(), SpectralSSMEncoder{nullptr}, kCpu, 5, with("forest", {}, weight));
    torch::Tensor expected = torch::zeros({1, 5, kSide, kSide});
    // slice keeps the channel axis, so the target has the weight's shape (1, 1, H, W).
    if (c.hot >= 0) expected.slice(1, c.hot, c.hot + 1).copy_(weight);
    EXPECT_TRUE(torch::equal(got, expected)) << "hot " << c.hot;
  }
}

// root {1, 2} -> left {1}, right {2}, both untrained: the result's channels 1 and 2 are p_left
// and p_right. The forest puts softmax(local_logits) on (local 0, class 1, class 2).
TEST(Cascade, RoutingModesHeadOutputsAndClamping) {
  // Biases of the routing head, which then outputs exactly 0, 0.5 or 1 at every pixel.
  const float kZero = -1e4f, kHalf = 0.0f, kOne = 1e4f;
  // 0.2, 0.5 and 0.3 already add up to 1, so the softmax of their logarithms returns them. Class 1
  // gives a left probability of about 0.5; it is not rescaled by the 0.8 that the two real classes
  // hold.
  const std::vector<float> split_forest = {std::log(0.2f), std::log(0.5f), std::log(0.3f)};
  const std::vector<float> all_left = {-1e4f, 0.0f, -1e4f};  // exactly (0, 1, 0)
  struct Case {
    std::string routing;
    std::vector<float> forest_logits;
    std::optional<float> head_bias;  // none: no routing head stored
    float p_left;                    // < 0: the forest's left probability
  };
  // Forest mode ignores the head, even one that says the opposite. Soft mode takes the head's
  // output as it is, so 0 and 1 stay exact. In hybrid mode a head at 0.5 leaves the forest's
  // value, while a head at 0 or 1 overrides an undecided forest, and the result is clamped to
  // [1e-6, 1 - 1e-6].
  const std::vector<Case> cases = {
      {"forest", split_forest, kOne, -1},
      {"forest", all_left, kZero, 1.0f - 1e-6f},
      {"soft", split_forest, kZero, 0.0f},
      {"soft", split_forest, kHalf, 0.5f},
      {"soft", split_forest, kOne, 1.0f},
      {"hybrid", split_forest, kZero, 1e-6f},
      {"hybrid", split_forest, kHalf, -1},
      {"hybrid", split_forest, kOne, 1.0f - 1e-6f},
      {"hybrid", all_left, kHalf, 1.0f - 1e-6f},
      {"hybrid", all_left, kOne, 1.0f - 1e-6f},
      // A node trained without a routing head follows its forest in every mode.
      {"soft", split_forest, std::nullopt, -1},
      {"hybrid", split_forest, std::nullopt, -1},
      {"soft", all_left, std::nullopt, 1.0f - 1e-6f},
  };
  const TreeNodePtr tree = split({1, 2}, leaf({1}), leaf({2}));
  for (const auto& c : cases) {
    TrainedModels models;
    std::optional<io::StateDict> head;
    if (c.head_bias) head = router_state(*c.head_bias);
    models.set("root", make_node({constant_member({1, 2}, c.forest_logits)}, head));
    const torch::Tensor data = scene();
    const torch::Tensor node_probs = get_global_soft_probs(*models.find("root"), data, kCpu, 3);
    // The forest's output is the same at every pixel, so the maximum is simply its value.
    // Computing it with the library's own function gives the exact float to compare with, which
    // 0.5 written by hand might miss by rounding.
    const float forest_left = forest_routing_prob(node_probs, {1}, 3).max().item<float>();
    const float p_left = c.p_left < 0 ? forest_left : c.p_left;

    torch::manual_seed(c.head_bias ? 1 : 99);  // no result may depend on the generator
    const torch::Tensor got = cascade_soft_inference(
        *tree, models, data, SpectralSSMEncoder{nullptr}, kCpu, 3, with(c.routing, fingerprints()));
    const std::string what =
        c.routing + " head " + (c.head_bias ? std::to_string(*c.head_bias) : "none");
    EXPECT_EQ(got.select(1, 0).abs().max().item<float>(), 0.0f) << what;
    // Minimum and maximum both equal p_left, so the value holds at every pixel.
    EXPECT_EQ(got.select(1, 1).min().item<float>(), p_left) << what;
    EXPECT_EQ(got.select(1, 1).max().item<float>(), p_left) << what;
    // The right child gets 1 - p_left computed in float, so the comparison is exact, also at the
    // clamped ends.
    EXPECT_EQ(got.select(1, 2).max().item<float>(), 1.0f - p_left) << what;
  }
}

TEST(Cascade, GivenPathWeightScalesAndGivenFingerprintsSpareTheEncoder) {
  // Two levels of routing, so the path weight has to be carried through root and then root_R. The
  // leaves are untrained and pass on whatever weight reaches them.
  const TreeNodePtr tree = split({1, 2, 3}, leaf({1}), split({2, 3}, leaf({2}), leaf({3})));
  TrainedModels models;
  models.set("root", make_node({make_member({1, 2, 3}, 31)}, router_state(std::nullopt, 4)));
  models.set("root_R", make_node({make_member({2, 3}, 32)}, router_state(std::nullopt, 5)));
  const torch::Tensor data = scene(), fp = fingerprints();

  for (const std::string routing : {"hybrid", "soft", "forest"}) {
    const torch::Tensor unit = cascade_soft_inference(
        *tree, models, data, SpectralSSMEncoder{nullptr}, kCpu, 4, with(routing, fp));
    // A zero weight at the root has to silence every path below it.
    const torch::Tensor zero =
        cascade_soft_inference(*tree, models, data, SpectralSSMEncoder{nullptr}, kCpu, 4,
                               with(routing, fp, torch::zeros({1, 1, kSide, kSide})));
    EXPECT_EQ(zero.abs().max().item<float>(), 0.0f) << routing;
    const torch::Tensor w = torch::rand({1, 1, kSide, kSide});
    const torch::Tensor scaled = cascade_soft_inference(
        *tree, models, data, SpectralSSMEncoder{nullptr}, kCpu, 4, with(routing, fp, w));
    // The result is proportional to the starting weight, because the routing probabilities depend
    // on the scene and not on the weight. A pixel with w = 0.5 gets half of each class probability
    // it has in `unit`.
    EXPECT_TRUE(torch::allclose(scaled, unit * w, 1e-5, 1e-7)) << routing;
  }
  // Without fingerprints the encoder computes them (and is left in evaluation mode).
  torch::manual_seed(8);
  SpectralSSMEncoder encoder(SpectralSSMEncoderOptions().d_model(kDModel).d_state(4));
  ASSERT_TRUE(encoder->is_training());
  // The encoder is still in training mode at this point, so the cascade itself has to switch it
  // before computing fingerprints.
  const torch::Tensor computed =
      cascade_soft_inference(*tree, models, data, encoder, kCpu, 4, with("hybrid"));
  EXPECT_FALSE(encoder->is_training());
  torch::Tensor encoded;
  {
    torch::NoGradGuard no_grad;
    encoded = encoder->forward(data);
  }
  // Exact equality is fair here: the scene's 16 rows fit into one chunk, so the cascade makes the
  // same single pass as the direct call.
  EXPECT_TRUE(torch::equal(computed, cascade_soft_inference(*tree, models, data, encoder, kCpu, 4,
                                                            with("hybrid", encoded))));
  // No encoder and no fingerprints: only the forest mode can run.
  EXPECT_NO_THROW(cascade_soft_inference(*tree, models, data, SpectralSSMEncoder{nullptr}, kCpu, 4,
                                         with("forest")));
  // The nodes have routing heads, and soft mode needs fingerprints to feed them. With neither
  // fingerprints nor an encoder the call must fail instead of quietly falling back to the forest.
  EXPECT_THROW(cascade_soft_inference(*tree, models, data, SpectralSSMEncoder{nullptr}, kCpu, 4,
                                      with("soft")),
               std::invalid_argument);
}

// The cascade passes the encoder a chunk of rows at a time; on scenes taller than a chunk (and
// not a multiple of it) the fingerprints and what the cascade makes of them are those of one
// pass over the whole image.
TEST(Cascade, FingerprintsInRowChunksEqualTheWholeImagePass) {
  // Two full chunks and a rest of 6 rows, which covers both the borders between chunks and a short
  // last one.
  const int64_t height = 2 * kFingerprintRows + 6;
  torch::manual_seed(21);
  // A batch of two scenes: cascade_soft_inference accepts it, whereas run_inference takes one
  // scene at a time.
  const torch::Tensor data = torch::rand({2, kBands, height, kSide}) + 0.1;
  torch::manual_seed(8);
  SpectralSSMEncoder encoder(SpectralSSMEncoderOptions().d_model(kDModel).d_state(4));
  // The direct pass below has to run in evaluation mode, as the cascade's own passes do, or the
  // two could not be compared.
  encoder->eval();
  torch::Tensor whole;
  {
    torch::NoGradGuard no_grad;
    whole = encoder->forward(data);
  }
  for (int64_t b = 0; b < 2; ++b) {
    // fingerprint_map takes one image without a batch axis and returns (H, W, d_model). The
    // encoder's output has the channels first, hence the permute before comparing.
    const torch::Tensor map = fingerprint_map(encoder, data[b], kCpu);
    ASSERT_EQ(map.sizes(), torch::IntArrayRef({height, kSide, kDModel}));
    EXPECT_TRUE(torch::allclose(map, whole[b].permute({1, 2, 0}), 1e-5, 1e-6)) << b;
  }

  const TreeNodePtr tree = split({1, 2, 3}, leaf({1}), split({2, 3}, leaf({2}), leaf({3})));
  TrainedModels models;
  models.set("root", make_node({make_member({1, 2, 3}, 31)}, router_state(std::nullopt, 4)));
  models.set("root_R", make_node({make_member({2, 3}, 32)}, router_state(std::nullopt, 5)));
  for (const std::string routing : {"hybrid", "soft"}) {
    const torch::Tensor chunked =
        cascade_soft_inference(*tree, models, data, encoder, kCpu, 4, with(routing));
    // Passing `whole` bypasses the chunks, so any difference between the two results comes from
    // how the fingerprints were computed.
    const torch::Tensor given =
        cascade_soft_inference(*tree, models, data, encoder, kCpu, 4, with(routing, whole));
    EXPECT_TRUE(torch::allclose(chunked, given, 1e-5, 1e-6)) << routing;
    // The probabilities may differ by rounding, but the labels drawn from them may not.
    EXPECT_TRUE(torch::equal(chunked.argmax(1), given.argmax(1))) << routing;
  }
}

TEST(Cascade, FullyTrainedTreeKeepsAllMass) {
  // Every internal node trained, every leaf one class below G: each pixel sums to 1.
  const TreeNodePtr tree =
      split({1, 2, 3, 4}, split({3, 1}, leaf({3}), leaf({1})), split({2, 4}, leaf({4}), leaf({2})));
  TrainedModels models;
  models.set("root", make_node({make_member({1, 2, 3, 4}, 41), make_member({1, 2, 3, 4}, 42)},
                               router_state(std::nullopt, 6)));
  models.set("root_L", make_node({make_member({1, 3}, 43)}, router_state(std::nullopt, 7)));
  // root_R has no routing head, so it follows its forest even in hybrid and soft mode. The sum
  // must hold for such a mixture too.
  models.set("root_R", make_node({make_member({2, 4}, 44)}));
  for (const std::string routing : {"hybrid", "soft", "forest"}) {
    const torch::Tensor got =
        cascade_soft_inference(*tree, models, scene(), SpectralSSMEncoder{nullptr}, kCpu, 5,
                               with(routing, fingerprints()));
    // Each split hands on p and 1 - p of the weight it receives, and each single-class leaf keeps
    // all of its share, so nothing is lost on the way. The tolerance covers float rounding over
    // two levels.
    EXPECT_TRUE(torch::allclose(got.sum(1), torch::ones({1, kSide, kSide}), 0, 1e-5)) << routing;
    EXPECT_EQ(got.select(1, 0).abs().max().item<float>(), 0.0f) << routing;
  }
  // A trained leaf with several classes loses its local class 0 share.
  models.set("root_L", make_node({make_member({1, 3}, 43)}));
  // root_L is now a leaf of two classes. It has a trained forest, so its output is that forest's
  // class probabilities times the path weight.
  const TreeNodePtr shallow =
      split({1, 2, 3, 4}, leaf({3, 1}), split({2, 4}, leaf({4}), leaf({2})));
  const torch::Tensor lossy = cascade_soft_inference(
      *shallow, models, scene(), SpectralSSMEncoder{nullptr}, kCpu, 5, with("forest"));
  // The maximum is checked, so every pixel must lose something. If 0.6 of a pixel goes left and
  // local class 0 holds 0.2 there, the sum is 0.6 * 0.8 + 0.4 = 0.88.
  EXPECT_LT(lossy.sum(1).max().item<float>(), 1.0f);
}

TEST(Cascade, RejectsNodeWithOneChild) {
  TrainedModels models;
  // The root is trained because an untrained node never turns to its children.
  models.set("root", make_node({make_member({1, 2}, 1)}));
  auto left_only = std::make_shared<TreeNode>(*split({1, 2}, leaf({1}), leaf({2})));
  left_only->right = nullptr;
  auto right_only = std::make_shared<TreeNode>(*split({1, 2}, leaf({1}), leaf({2})));
  right_only->left = nullptr;
  for (const auto& [tree, which] :
       {std::make_pair(left_only, "left"), std::make_pair(right_only, "right")}) {
    // The message has to name the path of the node and the child that is present, not the missing
    // one.
    EXPECT_EQ(vt::expect_error<std::invalid_argument>([&] {
                cascade_soft_inference(*tree, models, scene(), SpectralSSMEncoder{nullptr}, kCpu, 3,
                                       with("forest"));
              }),
              std::string("class tree node 'root' has only a ") + which +
                  " child; a node needs both children or none");
  }
}

// ---------------------------------------------------------------------------------------------
// The label map

TEST(RunInference, UnknownModeMessageAndGradientSettingRestored) {
  // run_inference switches gradients off for its own work. The setting belongs to the caller and
  // has to come back both after an exception and after a normal return, whichever value it had.
  const TreeNodePtr tree = split({1, 2}, leaf({1}), leaf({2}));
  TrainedModels models;
  models.set("root", make_node({make_member({1, 2}, 1)}));
  for (const bool enabled : {true, false}) {
    torch::GradMode::set_enabled(enabled);
    InferenceOptions options;
    // Mode names are matched exactly, so a capital letter is enough for a rejection.
    options.routing = "Hybrid";
    EXPECT_EQ(vt::expect_error<std::invalid_argument>([&] {
                run_inference(*tree, models, scene()[0], SpectralSSMEncoder{nullptr}, kCpu, 3,
                              options);
              }),
              "Unknown routing mode: 'Hybrid'. Use 'hybrid', 'forest', or 'soft'.");
    EXPECT_EQ(torch::GradMode::is_enabled(), enabled);
    options.routing = "forest";
    const torch::Tensor pred =
        run_inference(*tree, models, scene()[0], SpectralSSMEncoder{nullptr}, kCpu, 3, options);
    EXPECT_FALSE(pred.requires_grad());
    EXPECT_EQ(torch::GradMode::is_enabled(), enabled);
  }
  // The loop ends with gradients disabled; without this line that would carry over to the tests
  // that run after this one in the same process.
  torch::GradMode::set_enabled(true);
}

TEST(RunInference, LabelMapOfOneSceneWithOrWithoutBatchAxis) {
  const TreeNodePtr tree = split({1, 2, 3}, leaf({1}), split({2, 3}, leaf({2}), leaf({3})));
  TrainedModels models;
  models.set("root", make_node({make_member({1, 2, 3}, 51)}, router_state(std::nullopt, 9)));
  models.set("root_R", make_node({make_member({2, 3}, 52)}, router_state(std::nullopt, 10)));
  torch::manual_seed(8);
  SpectralSSMEncoder encoder(SpectralSSMEncoderOptions().d_model(kDModel).d_state(4));
  const torch::Tensor data = scene()[0];  // (C, H, W)

  // Called without options; the loop below shows that this equals hybrid mode.
  const torch::Tensor by_default = run_inference(*tree, models, data, encoder, kCpu, 4);
  ASSERT_EQ(by_default.sizes(), (std::vector<int64_t>{kSide, kSide}));
  EXPECT_EQ(by_default.scalar_type(), torch::kLong);
  EXPECT_TRUE(by_default.device().is_cpu());
  for (const std::string routing : {"hybrid", "soft", "forest"}) {
    InferenceOptions options;
    options.routing = routing;
    const torch::Tensor flat = run_inference(*tree, models, data, encoder, kCpu, 4, options);
    const torch::Tensor batched =
        run_inference(*tree, models, data.unsqueeze(0), encoder, kCpu, 4, options);
    EXPECT_TRUE(torch::equal(flat, batched)) << routing;
    if (routing == "hybrid") EXPECT_TRUE(torch::equal(flat, by_default));
    // Label 0 cannot win: the single-class leaves share out the full weight of 1 among channels 1
    // to 3, while channel 0 stays at 0.
    EXPECT_TRUE(flat.ge(1).logical_and(flat.le(3)).all().item<bool>()) << routing;
  }
  // Two scenes in one batch are refused, since the result is a single (H, W) map.
  EXPECT_THROW(run_inference(*tree, models, scene(1).repeat({2, 1, 1, 1}), encoder, kCpu, 4),
               std::invalid_argument);
  // data[0] is one band of shape (H, W), which has too few axes.
  EXPECT_THROW(run_inference(*tree, models, data[0], encoder, kCpu, 4), std::invalid_argument);
}

TEST(RunInference, TiesGoToLowestClassId) {
  // Equal forest probabilities on classes 6 and 2; an untrained two-class node gives 0 everywhere.
  TrainedModels models;
  // softmax(0, 1, 1) is about (0.16, 0.42, 0.42), so classes 2 and 6 tie exactly at every pixel.
  // The leaf lists 6 first, which must not matter.
  ForestModel member = constant_member({2, 6}, {0.0f, 1.0f, 1.0f});
  models.set("root", make_node({member}));
  InferenceOptions forest;
  forest.routing = "forest";
  const torch::Tensor tie = run_inference(*leaf({6, 2}), models, scene()[0],
                                          SpectralSSMEncoder{nullptr}, kCpu, 8, forest);
  EXPECT_TRUE(tie.eq(2).all().item<bool>());
  const torch::Tensor none = run_inference(*leaf({3, 4}), TrainedModels{}, scene()[0],
                                           SpectralSSMEncoder{nullptr}, kCpu, 8, forest);
  // With zeros in all channels the lowest index wins again, so a pixel that no class claims is
  // labelled 0.
  EXPECT_TRUE(none.eq(0).all().item<bool>());
}

// ---------------------------------------------------------------------------------------------
// Scores of the label map

// The estimate behind varnak-predict's memory warning: the largest member's pass over the whole
// scene, and the encoder's over one chunk of rows (the whole height when it is shorter).
TEST(CascadeMemory, LargestMemberAndOneEncoderChunkAgainstTheMemory) {
  ForestModel small = make_member({1, 2}, 1);
  ForestModel wide = small;
  wide.num_filters = 6;  // the estimate reads the sizes alone
  wide.num_classes = 4;
  TrainedModels models;
  models.set("root", make_node({small}));
  // The wide member sits between two small ones under the second node, so an estimate that looked
  // only at the first node, or at a forest's first or last member, would miss it.
  models.set("root_L", make_node({small, wide, small}));
  const auto member_bytes = [](const ForestModel& m, int64_t height, int64_t width) {
    return varnak::models::forward_peak_bytes(HyperspectralNetOptions(kBands, m.num_classes)
                                                  .num_filters(m.num_filters)
                                                  .num_blocks(m.num_blocks)
                                                  .base_filters(m.base_filters),
                                              height, width);
  };
  const SpectralSSMEncoderOptions encoder = SpectralSSMEncoderOptions().d_model(8).d_state(40);
  struct Case {
    int64_t height, width, chunk_rows;
  };
  // The chunk holds kFingerprintRows rows for the tall scene, but only the 20 rows there are for
  // the short one.
  for (const Case c : {Case{300, 50, kFingerprintRows}, Case{20, 50, 20}}) {
    SCOPED_TRACE(c.height);
    const int64_t members = member_bytes(wide, c.height, c.width);
    // Makes sure `wide` really needs more than `small`; otherwise the next check could not tell
    // the largest member from any other.
    ASSERT_GT(members, member_bytes(small, c.height, c.width));
    EXPECT_EQ(cascade_peak_bytes(models, kBands, c.height, c.width, std::nullopt), members);
    // The encoder's share is added to the largest member's, not compared with it.
    EXPECT_EQ(
        cascade_peak_bytes(models, kBands, c.height, c.width, encoder),
        members + varnak::models::encoder_peak_bytes(encoder, kBands, c.chunk_rows * c.width));
  }

  const int64_t estimate = cascade_peak_bytes(models, kBands, 300, 50, encoder);
  const std::string warning =
      cascade_memory_warning(models, kBands, 300, 50, encoder, estimate - 1);
  // rfind with position 0 can match only at the start, so this tests the beginning of the text.
  EXPECT_EQ(warning.rfind("warning: running the archive's largest network and its spectral "
                          "encoder on this scene needs an estimated ",
                          0),
            0u)
      << warning;
  EXPECT_NE(warning.find("of this machine or container; the run may be ended by the system. A "
                         "smaller scene needs less"),
            std::string::npos)
      << warning;
  // The warning has to stay on one line.
  EXPECT_EQ(warning.find('\n'), std::string::npos);
  EXPECT_NE(cascade_memory_warning(models, kBands, 300, 50, std::nullopt, 1)
                .find("largest network on this scene"),
            std::string::npos);
  EXPECT_EQ(cascade_memory_warning(models, kBands, 300, 50, encoder, estimate), "");
  EXPECT_EQ(cascade_memory_warning(models, kBands, 300, 50, encoder, std::nullopt), "");
}

TEST(ZuriMetrics, EdgeCases) {
  // The expected values repeat the small constants in the denominators, because leaving them out
  // would shift the results by more than EXPECT_DOUBLE_EQ allows.
  const auto dice = [](double tp, double fp, double fn) {
    return 2.0 * tp / (2.0 * tp + fp + fn + 1e-8);
  };
  // Precision with the false positives as `other`, recall with the false negatives.
  const auto ratio = [](double tp, double other) { return tp / (tp + other + 1e-8); };
  // When agreement by chance is already 1, as with a single class everywhere, the quotient has no
  // meaning and kappa is set to 0.
  const auto kappa = [](double po, double pe) {
    return 1.0 - pe > 1e-10 ? (po - pe) / ((1.0 - pe) + 1e-10) : 0.0;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::vector<int64_t> pred, truth;
    int64_t num_classes;
    ZuriMetrics expected;
  };
  const auto make = [](double oa, double miou, double d, double p, double r, double aa, double k,
                       std::map<int64_t, double> ious) {
    ZuriMetrics m;
    m.oa = oa, m.miou = miou, m.dice = d, m.precision = p, m.recall = r, m.aa = aa, m.kappa = k;
    m.per_class_ious = std::move(ious);
    return m;
  };
  // Perfect: classes 1 (2 px), 2 (1 px), 3 (3 px); class 4 absent everywhere; unscored pixels
  // (0 and -1) predicted anything.
  const double pe_perfect = (2.0 / 6) * (2.0 / 6) + (1.0 / 6) * (1.0 / 6) + (3.0 / 6) * (3.0 / 6);
  // Truth {1, 1, 2, 2} against prediction {1, 3, 2, 2}: class 1 adds 1/4 * 2/4, class 2 adds 2/4 *
  // 2/4 and class 3 adds nothing, as it is absent from the truth. Chance agreement is 0.375, so
  // kappa is about (0.75 - 0.375) / 0.625 = 0.6.
  const double pe_extra = (1.0 / 4) * (2.0 / 4) + (2.0 / 4) * (2.0 / 4);
  // A class that is only predicted counts as 0 in the means, so mIoU is (0.5 + 1 + 0) / 3 = 0.5,
  // but it has no entry in per_class_ious and does not enter aa, which is (0.5 + 1) / 2 = 0.75. A
  // predicted 0 on a scored pixel is an error. Without scored pixels only oa is NaN. With a class
  // count of 1 there are no classes to average, yet oa and kappa still count the matching pixels.
  const std::vector<Case> cases = {
      {"perfect",
       {1, 1, 2, 3, 3, 3, 4, 2},
       {1, 1, 2, 3, 3, 3, 0, -1},
       5,
       make(1.0, 1.0, (dice(2, 0, 0) + dice(1, 0, 0) + dice(3, 0, 0)) / 3,
            (ratio(2, 0) + ratio(1, 0) + ratio(3, 0)) / 3,
            (ratio(2, 0) + ratio(1, 0) + ratio(3, 0)) / 3, 1.0, kappa(1.0, pe_perfect),
            {{1, 1.0}, {2, 1.0}, {3, 1.0}})},
      {"one class only",
       {2, 2, 2},
       {2, 2, 2},
       4,
       make(1.0, 1.0, dice(3, 0, 0), ratio(3, 0), ratio(3, 0), 1.0, 0.0, {{2, 1.0}})},
      {"predicted-only class",
       {1, 3, 2, 2},
       {1, 1, 2, 2},
       4,
       make(0.75, (0.5 + 1.0 + 0.0) / 3, (dice(1, 0, 1) + dice(2, 0, 0) + 0.0) / 3,
            (ratio(1, 0) + ratio(2, 0) + 0.0) / 3, (ratio(1, 1) + ratio(2, 0) + 0.0) / 3, 0.75,
            kappa(0.75, pe_extra), {{1, 0.5}, {2, 1.0}})},
      {"all zeros",
       {0, 0, 0},
       {1, 2, 2},
       3,
       make(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, {{1, 0.0}, {2, 0.0}})},
      {"nothing scored", {1, 2, 3}, {0, 0, -2}, 4, make(nan, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, {})},
      {"one class count",
       {1, 0},
       {1, 1},
       1,
       make(0.5, 0.0, 0.0, 0.0, 0.0, 0.0, 0.5 / (1.0 + 1e-10), {})},
  };
  for (const auto& c : cases) {
    const torch::Tensor pred = torch::tensor(c.pred).reshape({1, -1});
    const torch::Tensor truth = torch::tensor(c.truth).reshape({1, -1});
    const ZuriMetrics got = compute_zuri_metrics(pred, truth, c.num_classes);
    // NaN never compares equal, not even to itself, so it needs a check of its own.
    if (std::isnan(c.expected.oa)) {
      EXPECT_TRUE(std::isnan(got.oa)) << c.name;
    } else {
      EXPECT_DOUBLE_EQ(got.oa, c.expected.oa) << c.name;
    }
    EXPECT_DOUBLE_EQ(got.miou, c.expected.miou) << c.name;
    EXPECT_DOUBLE_EQ(got.dice, c.expected.dice) << c.name;
    EXPECT_DOUBLE_EQ(got.precision, c.expected.precision) << c.name;
    EXPECT_DOUBLE_EQ(got.recall, c.expected.recall) << c.name;
    EXPECT_DOUBLE_EQ(got.aa, c.expected.aa) << c.name;
    EXPECT_DOUBLE_EQ(got.kappa, c.expected.kappa) << c.name;
    EXPECT_EQ(got.per_class_ious, c.expected.per_class_ious) << c.name;
    EXPECT_EQ(per_class_iou(pred, truth, c.num_classes), got.per_class_ious) << c.name;
  }
  // A perfect prediction of several classes: dice, precision, recall and kappa just below 1.
  const ZuriMetrics perfect =
      compute_zuri_metrics(torch::tensor({1, 2, 3}), torch::tensor({1, 2, 3}), 4);
  // The small constants keep these just under 1. With one pixel per class, precision is 1 / (1 +
  // 1e-8), about 1 - 1e-8, which is well inside the bound.
  for (const double v : {perfect.dice, perfect.precision, perfect.recall, perfect.kappa}) {
    EXPECT_LT(v, 1.0);
    EXPECT_GT(v, 1.0 - 1e-7);
  }
  // Both tensors have six elements, so comparing element counts alone would let this pair through.
  EXPECT_THROW(compute_zuri_metrics(torch::zeros({2, 3}, torch::kLong),
                                    torch::zeros({3, 2}, torch::kLong), 3),
               std::invalid_argument);
}

// ---------------------------------------------------------------------------------------------
// The whole cascade against the same cascade in PyTorch, on a crop of a real scene

// argv: a directory holding zuri_models.pkl (the model archive, read with plain pickle.load) and
// cube.bin (float32), the class count G and the cube's shape "C,H,W". Writes pred_<mode>.bin
// (int64 (H, W)) for each mode.
const char* kOracle = R"PY(
import pickle, sys
import numpy as np
import torch
from reference_nets import SpectralSSMEncoder, cascade

out, G, shape = sys.argv[1], int(sys.argv[2]), tuple(int(v) for v in sys.argv[3].split(","))
with open(f"{out}/zuri_models.pkl", "rb") as fh:
    archive = pickle.load(fh)
enc = SpectralSSMEncoder(d_model=archive["d_model"], d_state=archive["d_state"])
enc.load_state_dict(archive["ssm_state"])
data = torch.from_numpy(np.fromfile(f"{out}/cube.bin", dtype=np.float32).reshape(shape))
for mode in ("hybrid", "forest", "soft"):
    pred = cascade(archive["tree"], archive["trained_models"], data.unsqueeze(0), enc, G, routing=mode)
    pred.squeeze(0).argmax(0).numpy().tofile(f"{out}/pred_{mode}.bin")
)PY";

TEST(CascadeOracle, LabelMapsMatchPyTorchOnRealScene) {
  const auto root_dir = vt::data_dir() / "jasper_ridge";
  VARNAK_REQUIRE_DATA(root_dir / "JasperRidge.mat", root_dir / "JasperRidge_gt.mat");
  varnak::datasets::HyperspectralDatasetOptions opts;
  opts.split = "test";
  const varnak::datasets::HyperspectralDataset ds((root_dir / "JasperRidge.mat").string(),
                                                  (root_dir / "JasperRidge_gt.mat").string(), opts);
  const torch::Tensor cube =
      ds.data.slice(1, 30, 70).slice(2, 40, 72).contiguous();  // (198, 40, 32): two row chunks
  const int64_t bands = cube.size(0);
  const int64_t G = ds.num_classes;  // 5

  // root {1..4}: head; root_L {3, 1, 2}: no head (forest routing in every mode);
  // root_L_R {3, 1}: a trained leaf; root_L_L {2} and root_R {4}: untrained.
  const TreeNodePtr tree =
      split({1, 2, 3, 4}, split({3, 1, 2}, leaf({2}), leaf({3, 1})), leaf({4}));
  // Member i is seeded with seed + i, so the members of a forest differ. The starting seeds 100,
  // 200 and 300 are far enough apart that no two nodes share a member.
  const auto members = [&](const std::vector<int64_t>& classes, int count, uint64_t seed) {
    std::vector<ForestModel> forest;
    for (int i = 0; i < count; ++i) {
      ForestModel m = make_member(classes, seed + static_cast<uint64_t>(i), bands);
      for (auto& [key, value] : m.state_dict) {  // sharper than initial weights, little local 0
        // Larger weights widen the gaps between the logits, so labels depend less on rounding
        // differences between the two programs. Lowering the bias of local class 0 by 4 multiplies
        // its odds by e^-4, about 0.018. Both edits change the stored tensors in place; value[0]
        // is a view.
        if (key == "decoder.final.weight") value.mul_(8.0);
        if (key == "decoder.final.bias") value[0].sub_(4.0);
      }
      forest.push_back(std::move(m));
    }
    return forest;
  };
  torch::manual_seed(70);
  SpectralSSMEncoder encoder(SpectralSSMEncoderOptions().d_model(kDModel).d_state(4));
  // The root's head is sure of itself (outputs near 0 and 1) and sends about half of the pixels
  // either way: its bias is set to minus the median of its raw output on this crop.
  io::StateDict head = router_state(std::nullopt, 61);
  // The weight is scaled before the median is measured, since the median depends on it.
  head[2].second.mul_(4.0);
  {
    SSSRRouter router(kDModel);
    io::load_state_dict(*router, head);
    encoder->eval();
    torch::NoGradGuard no_grad;
    const torch::Tensor out = router->forward(encoder->forward(cube.unsqueeze(0)));
    // logit undoes the head's sigmoid and gives the raw output. Subtracting its median from the
    // bias moves the median to 0, that is to a probability of 0.5, so about half of the pixels
    // fall on either side.
    head[3].second.sub_(torch::logit(out).median());
    encoder->train();
  }
  TrainedModels models;
  // The head goes in only now, with its corrected bias.
  models.set("root", make_node(members({1, 2, 3, 4}, 3, 100), head));
  models.set("root_L", make_node(members({3, 1, 2}, 2, 200)));
  models.set("root_L_R", make_node(members({3, 1}, 2, 300)));

  vt::TempDir dir;
  ModelArchive archive;
  archive.trained_models = models;
  archive.tree = tree;
  // The script rebuilds its encoder from these weights and the two sizes below, so both sizes must
  // be those the encoder was built with.
  archive.ssm_state = io::state_dict(*encoder);
  archive.d_model = kDModel;
  archive.d_state = 4;
  save_archive(dir / "zuri_models.pkl", archive);
  // Raw values without a header; the script gets the shape as an argument. The cube was made
  // contiguous above, so its memory order is the (C, H, W) that the script reshapes to.
  vt::write_raw(dir / "cube.bin", cube);

  const auto result = vt::run_python(
      kOracle, {dir.path().string(), std::to_string(G), std::to_string(bands) + ",40,32"});
  // Stops here if the script failed, and shows its error output, since the pred files could not be
  // relied on after that.
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const ModelArchive reloaded = load_archive(dir / "zuri_models.pkl");
  std::vector<torch::Tensor> maps;
  for (const std::string routing : {"hybrid", "forest", "soft"}) {
    InferenceOptions options;
    options.routing = routing;
    const torch::Tensor ours = run_inference(*tree, models, cube, encoder, kCpu, G, options);
    const std::string bytes = vt::read_text(dir / ("pred_" + routing + ".bin"));
    // Guards the memcpy below: the file must hold exactly 40 * 32 labels of 8 bytes, 10240 bytes
    // in all.
    ASSERT_EQ(bytes.size(), static_cast<size_t>(ours.numel()) * sizeof(int64_t)) << routing;
    torch::Tensor theirs = torch::empty({40, 32}, torch::kLong);
    std::memcpy(theirs.data_ptr(), bytes.data(), bytes.size());
    EXPECT_TRUE(torch::equal(ours, theirs))
        << routing << ": " << ours.ne(theirs).sum().item<int64_t>() << " pixels differ";
    // The records read back from the archive label the scene the same way.
    EXPECT_TRUE(torch::equal(ours, run_inference(*reloaded.tree, reloaded.trained_models, cube,
                                                 encoder, kCpu, G, options)))
        << routing;
    // Kept in loop order: hybrid, forest, soft.
    maps.push_back(ours);
  }
  // The modes do differ here, so the comparison covers each of them.
  EXPECT_FALSE(torch::equal(maps[0], maps[1]));
  EXPECT_FALSE(torch::equal(maps[1], maps[2]));
}

}  // namespace
