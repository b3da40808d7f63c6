// The model archive: round trips between our writer and reader and Python's pickle, the
// checks on load, hostile and broken files, and a seeded mutation fuzz test.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include "io/picklestreams.h"
#include "support/testsupport.h"
#include "varnak/io/picklewrite.h"
#include "varnak/io/statedict.h"
#include "varnak/io/unpickle.h"
#include "varnak/io/weightfile.h"
#include "varnak/models/bandencoder.h"
#include "varnak/models/cubemodel.h"
#include "varnak/utils/inputfile.h"
#include "varnak/utils/pytext.h"
#include "varnak/zuri/archive.h"

#include <cmath>
#include <functional>
#include <iostream>
#include <numeric>
#include <random>

namespace {

namespace fs = std::filesystem;
namespace ps = varnak::testing::pickle;
using varnak::io::PyValue;
using varnak::io::StateDict;
using varnak::testing::read_text;
using varnak::testing::run_python;
using varnak::testing::TempDir;
using varnak::testing::write_text;
using varnak::utils::InputFileError;
using varnak::zuri::archive_from_value;
using varnak::zuri::archive_to_value;
using varnak::zuri::check_encoder_file;
using varnak::zuri::ForestModel;
using varnak::zuri::load_archive;
using varnak::zuri::ModelArchive;
using varnak::zuri::NodeInfo;
using varnak::zuri::save_archive;
using varnak::zuri::TreeNode;
using varnak::zuri::TreeNodePtr;

// Builds a node by hand; leaving out both children makes it a leaf. Nothing is checked here, so a
// test can also build a tree with one child missing, which save_archive must refuse.
TreeNodePtr node(std::vector<int64_t> classes, int64_t depth, TreeNodePtr left = nullptr,
                 TreeNodePtr right = nullptr) {
  auto n = std::make_shared<TreeNode>();
  n->classes = std::move(classes);
  n->depth = depth;
  n->left = std::move(left);
  n->right = std::move(right);
  return n;
}

// The sizes of a node's networks (--num_filters, --num_blocks, --base_filters; the scene's bands).
struct Widths {
  int64_t num_filters = 2, num_blocks = 1, base_filters = 4, bands = 8;
};

// A small trained tree as the tree trainer leaves it: real networks at tiny widths.
ForestModel member(const std::vector<int64_t>& classes, int64_t bands, const Widths& w = {}) {
  ForestModel f;
  std::vector<int64_t> sorted = classes;
  std::sort(sorted.begin(), sorted.end());
  for (size_t k = 0; k < sorted.size(); ++k) {
    f.global_to_local[sorted[k]] = static_cast<int64_t>(k) + 1;
    f.local_to_global[static_cast<int64_t>(k) + 1] = sorted[k];
  }
  f.num_classes = static_cast<int64_t>(classes.size()) + 1;
  f.num_bands = bands;
  f.num_filters = w.num_filters;
  f.num_blocks = w.num_blocks;
  f.base_filters = w.base_filters;
  varnak::models::HyperspectralNet net(varnak::models::HyperspectralNetOptions(bands, f.num_classes)
                                           .num_filters(w.num_filters)
                                           .num_blocks(w.num_blocks)
                                           .base_filters(w.base_filters));
  f.state_dict = varnak::io::clone_state_dict(varnak::io::state_dict(*net), torch::kCPU);
  return f;
}

NodeInfo trained(const std::vector<int64_t>& classes, int members, bool router,
                 const Widths& w = {}) {
  NodeInfo n;
  for (int k = 0; k < members; ++k) n.forests.push_back(member(classes, w.bands, w));
  if (router) {  // the routing head's layers and keys
    torch::nn::Sequential head(torch::nn::Linear(8, 32), torch::nn::ReLU(),
                               torch::nn::Linear(32, 1));
    n.router_state.emplace();
    for (const auto& [key, t] : varnak::io::state_dict(*head))
      n.router_state->emplace_back("head." + key, t.detach().clone());
  }
  n.node_classes = classes;
  n.num_classes = static_cast<int64_t>(classes.size()) + 1;
  n.num_bands = w.bands;
  n.num_filters = w.num_filters;
  n.num_blocks = w.num_blocks;
  n.base_filters = w.base_filters;
  n.d_model = 8;
  return n;
}

ModelArchive small_archive() {
  torch::manual_seed(7);
  ModelArchive a;
  a.tree = node({1, 2, 3, 4}, 0, node({3, 1}, 1, node({3}, 2), node({1}, 2)),
                node({2, 4}, 1, node({4}, 2), node({2}, 2)));
  a.trained_models.set("root", trained({1, 2, 3, 4}, 2, true));
  a.trained_models.set("root_L", trained({3, 1}, 1, false));
  a.trained_models.set("root_R", trained({2, 4}, 1, true));
  varnak::models::SpectralSSMEncoder encoder(
      varnak::models::SpectralSSMEncoderOptions().d_model(8).d_state(4));
  a.ssm_state = varnak::io::clone_state_dict(varnak::io::state_dict(*encoder), torch::kCPU);
  a.d_model = 8;
  a.d_state = 4;
  a.split = varnak::zuri::SplitSettings{1234, 0.3, 0.15};
  return a;
}

// --- comparing records -------------------------------------------------------------------

void expect_same_state(const StateDict& a, const StateDict& b, const std::string& where) {
  // The sizes must agree before b is indexed below. ASSERT leaves only this helper, so the caller
  // goes on with its other comparisons.
  ASSERT_EQ(a.size(), b.size()) << where;
  for (size_t k = 0; k < a.size(); ++k) {
    // Entries are compared by position, so a state dict that comes back with the same keys in
    // another order fails.
    EXPECT_EQ(a[k].first, b[k].first) << where;
    EXPECT_EQ(a[k].second.scalar_type(), b[k].second.scalar_type()) << where << a[k].first;
    // Only b is held to the CPU, because the callers pass the original as a and the loaded copy as
    // b. The comparison of values that follows is exact, with no tolerance.
    EXPECT_TRUE(b[k].second.device().is_cpu());
    EXPECT_TRUE(torch::equal(a[k].second, b[k].second)) << where << a[k].first;
  }
}

void expect_same_tree(const TreeNodePtr& a, const TreeNodePtr& b) {
  // The negations compare only whether each pointer is null. If just one is, ASSERT returns before
  // anything is dereferenced; if both are, the next line ends the recursion below a leaf.
  ASSERT_EQ(!a, !b);
  if (!a) return;
  EXPECT_EQ(a->classes, b->classes);
  EXPECT_EQ(a->depth, b->depth);
  expect_same_tree(a->left, b->left);
  expect_same_tree(a->right, b->right);
}

void expect_same_archive(const ModelArchive& a, const ModelArchive& b) {
  ASSERT_EQ(a.trained_models.size(), b.trained_models.size());
  auto ib = b.trained_models.begin();
  for (const auto& [id, n] : a.trained_models) {
    const auto& [id_b, m] = *ib++;
    EXPECT_EQ(id, id_b);
    ASSERT_EQ(n.forests.size(), m.forests.size()) << id;
    for (size_t k = 0; k < n.forests.size(); ++k) {
      const ForestModel &f = n.forests[k], &g = m.forests[k];
      expect_same_state(f.state_dict, g.state_dict, id);
      EXPECT_EQ(f.global_to_local, g.global_to_local);
      EXPECT_EQ(f.local_to_global, g.local_to_global);
      EXPECT_EQ(std::vector<int64_t>({f.num_classes, f.num_bands, f.num_filters, f.num_blocks,
                                      f.base_filters}),
                std::vector<int64_t>({g.num_classes, g.num_bands, g.num_filters, g.num_blocks,
                                      g.base_filters}));
    }
    ASSERT_EQ(n.router_state.has_value(), m.router_state.has_value()) << id;
    if (n.router_state) expect_same_state(*n.router_state, *m.router_state, id + " router");
    EXPECT_EQ(n.node_classes, m.node_classes);
    EXPECT_EQ(std::vector<int64_t>({n.num_classes, n.num_bands, n.num_filters, n.num_blocks,
                                    n.base_filters, n.d_model}),
              std::vector<int64_t>({m.num_classes, m.num_bands, m.num_filters, m.num_blocks,
                                    m.base_filters, m.d_model}));
  }
  expect_same_tree(a.tree, b.tree);
  ASSERT_EQ(a.ssm_state.has_value(), b.ssm_state.has_value());
  if (a.ssm_state) expect_same_state(*a.ssm_state, *b.ssm_state, "ssm_state");
  EXPECT_EQ(a.d_model, b.d_model);
  EXPECT_EQ(a.d_state, b.d_state);
  ASSERT_EQ(a.split.has_value(), b.split.has_value());
  if (a.split) {
    EXPECT_EQ(a.split->seed, b.split->seed);
    EXPECT_EQ(a.split->train_ratio, b.split->train_ratio);
    EXPECT_EQ(a.split->val_ratio, b.split->val_ratio);
  }
}

// Python's view of a value: kinds, keys in order, tensors by dtype, shape and device. The
// Python oracle below prints the same text for what pickle.load returns.
std::string describe(const PyValue& v, const std::string& indent = "") {
  switch (v.kind()) {
    case PyValue::Kind::None: return "None";
    case PyValue::Kind::Int: return "int " + std::to_string(v.as_int());
    case PyValue::Kind::Float: return "float " + varnak::utils::py_float(v.as_float());
    case PyValue::Kind::Str: return "str " + v.as_str();
    case PyValue::Kind::Tensor: {
      const at::Tensor& t = v.as_tensor();
      std::string shape;
      for (int64_t d = 0; d < t.dim(); ++d) shape += (d ? ", " : "") + std::to_string(t.size(d));
      const std::string dtype = t.scalar_type() == at::kFloat ? "torch.float32"
                                : t.scalar_type() == at::kLong ? "torch.int64"
                                                               : "other";
      return "Tensor " + dtype + " [" + shape + "] cpu";
    }
    case PyValue::Kind::List: {
      std::string s = "list";
      for (const auto& item : v.items()) s += "\n" + indent + "- " + describe(item, indent + "  ");
      return s;
    }
    case PyValue::Kind::Dict: {
      std::string s = "dict";
      for (const auto& [k, item] : v.entries())
        s += "\n" + indent + (k.is_str() ? "'" + k.as_str() + "'" : std::to_string(k.as_int())) +
             ": " + describe(item, indent + "  ");
      return s;
    }
    default: return std::string("unexpected ") + v.type_name();
  }
}

const char* kDescribe = R"PY(
import pickle, sys, torch
def describe(v, indent=''):
    if v is None: return 'None'
    if type(v) is int: return 'int %d' % v
    if type(v) is float: return 'float %r' % v
    if type(v) is str: return 'str ' + v
    if type(v) is torch.Tensor:
        return 'Tensor %s %s %s' % (v.dtype, list(v.shape), v.device)
    if type(v) is list:
        return 'list' + ''.join('\n' + indent + '- ' + describe(x, indent + '  ') for x in v)
    if type(v) is dict:
        return 'dict' + ''.join('\n' + indent + ("'%s'" % k if type(k) is str else str(k)) +
                                ': ' + describe(x, indent + '  ') for k, x in v.items())
    return 'unexpected ' + type(v).__name__
)PY";

// --- round trips ------------------------------------------------------------------------------

TEST(Archive, RoundTripKeepsEveryRecord) {
  TempDir dir;
  const ModelArchive a = small_archive();
  save_archive(dir / "zuri_models.pkl", a);
  expect_same_archive(a, load_archive(dir / "zuri_models.pkl"));
  // Reading builds networks to compare the records with; what is drawn afterwards stays as it
  // would be without the read.
  torch::manual_seed(11);
  const at::Tensor drawn = torch::rand({4});
  torch::manual_seed(11);
  load_archive(dir / "zuri_models.pkl");
  EXPECT_TRUE(torch::equal(torch::rand({4}), drawn));

  // Top-level keys in order; absent encoder sizes are left out, an absent encoder is None.
  const auto keys = [&](const fs::path& p) {
    std::vector<std::string> out;
    const PyValue value = varnak::io::unpickle(read_text(p), p.string());
    for (const auto& [k, v] : value.entries()) out.push_back(k.as_str());
    return out;
  };
  EXPECT_EQ(keys(dir / "zuri_models.pkl"),
            (std::vector<std::string>{"trained_models", "tree", "ssm_state", "d_model", "d_state",
                                      "split"}));
  // An archive of the keys that came before the split settings loads without them.
  ModelArchive bare = a;
  bare.ssm_state.reset();
  bare.d_model.reset();
  bare.d_state.reset();
  bare.split.reset();
  save_archive(dir / "bare.pkl", bare);
  EXPECT_EQ(keys(dir / "bare.pkl"), (std::vector<std::string>{"trained_models", "tree", "ssm_state"}));
  expect_same_archive(bare, load_archive(dir / "bare.pkl"));
}

// Ours -> Python's pickle.load (same structure, real tensors) -> Python's pickle.dump at
// protocols 2 to 5 -> ours. Protocol 2 writes the embedded bytes as _codecs.encode(text,
// 'latin1').
TEST(ArchiveInterop, PythonReadsOursAndWeReadPythons) {
  TempDir dir;
  const ModelArchive a = small_archive();
  save_archive(dir / "ours.pkl", a);
  // The script gets our file as its first argument and the output directory as its second. What it
  // prints is compared with our own description, and the files it dumps are loaded below.
  const auto result = run_python(std::string(kDescribe) + R"PY(
with open(sys.argv[1], 'rb') as f:
    archive = pickle.load(f)
print(describe(archive))
for protocol in range(2, 6):
    with open('%s/python%d.pkl' % (sys.argv[2], protocol), 'wb') as f:
        pickle.dump(archive, f, protocol=protocol)
)PY",
                                 {(dir / "ours.pkl").string(), dir.path().string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The expected text comes from the value tree in memory, not from the file, so a mistake shared
  // by our writer and reader would still show. The newline is the one that print adds.
  EXPECT_EQ(result.out, describe(archive_to_value(a)) + "\n");
  for (int protocol = 2; protocol <= 5; ++protocol) {
    SCOPED_TRACE(protocol);
    expect_same_archive(a, load_archive(dir / ("python" + std::to_string(protocol) + ".pkl")));
  }
}

// An archive that Python builds itself: state_dict() OrderedDicts, views of larger storages,
// int keys, no d_model / d_state and no encoder.
TEST(ArchiveInterop, ReadsAnArchivePythonWrote) {
  TempDir dir;
  // The second member's final weight is a view: big[1:4, ::2] starts at element 8 with strides 8
  // and 2, and two unsqueezes make it (3, 4, 1, 1). Its bias starts at element 13 with stride 8.
  // Reading either one as contiguous from the start gives wrong numbers. ref.pt holds contiguous
  // clones of the same tensors, member 0 first.
  const auto result = run_python(R"PY(
import pickle, sys, torch
from reference_nets import HyperspectralNet
torch.manual_seed(3)
def leaf(c, d): return {'classes': c, 'depth': d, 'left': None, 'right': None}
big = torch.randn(6, 8)
sizes = {'num_classes': 3, 'num_bands': 8, 'num_filters': 2, 'num_blocks': 1, 'base_filters': 4}
member = dict(sizes, state_dict=HyperspectralNet(**sizes).state_dict(),
              global_to_local={5: 1, 9: 2}, local_to_global={1: 5, 2: 9})
views = member['state_dict'].copy()
views['decoder.final.weight'] = big[1:4, ::2].unsqueeze(-1).unsqueeze(-1)
views['decoder.final.bias'] = big[1:4, 5]
member2 = dict(member, state_dict=views)
node = dict(sizes, forests=[member, member2], router_state=None, node_classes=[9, 5], d_model=16)
archive = {'trained_models': {'root': node},
           'tree': {'classes': [9, 5], 'depth': 0, 'left': leaf([5], 1), 'right': leaf([9], 1)},
           'ssm_state': None}
with open(sys.argv[1] + '/py.pkl', 'wb') as f:
    pickle.dump(archive, f, protocol=4)
ref = {}
for i, m in enumerate(node['forests']):
    for k, v in m['state_dict'].items():
        ref['%d.%s' % (i, k)] = v.clone()
torch.save(ref, sys.argv[1] + '/ref.pt')
)PY",
                                 {dir.path().string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const ModelArchive a = load_archive(dir / "py.pkl");
  // The reference goes through the weights reader, so the tensors are checked against a file in
  // another format.
  const StateDict ref = varnak::io::load_weights(dir / "ref.pt", torch::kCPU);
  ASSERT_EQ(a.trained_models.size(), 1u);
  const NodeInfo& n = a.trained_models.at("root");
  ASSERT_EQ(n.forests.size(), 2u);
  // Runs on across both members, because the reference is one flat list with keys such as "0." and
  // "1." before the member's own key.
  size_t next = 0;
  for (size_t i = 0; i < n.forests.size(); ++i)
    for (const auto& [key, tensor] : n.forests[i].state_dict) {
      ASSERT_LT(next, ref.size());
      EXPECT_EQ(ref[next].first, std::to_string(i) + "." + key);
      EXPECT_EQ(tensor.scalar_type(), ref[next].second.scalar_type());
      // The index moves on here, in its last use of the round, so the key and dtype checks above
      // must stay before this line.
      EXPECT_TRUE(torch::equal(tensor, ref[next++].second)) << key;
    }
  // Catches entries missing from the end of the last member, which the loop alone would not
  // notice.
  EXPECT_EQ(next, ref.size());
  // The second member was made from the first with dict(), so both share one map object and pickle
  // writes the second use as a reference to its memo. This checks that the reader follows it.
  EXPECT_EQ(n.forests[1].global_to_local, (std::map<int64_t, int64_t>{{5, 1}, {9, 2}}));
  EXPECT_EQ(n.node_classes, (std::vector<int64_t>{9, 5}));
  EXPECT_FALSE(n.router_state);
  EXPECT_EQ(n.d_model, 16);
  EXPECT_EQ(a.tree->left->classes, std::vector<int64_t>{5});
  EXPECT_TRUE(a.tree->left->is_leaf());
  EXPECT_FALSE(a.ssm_state);
  EXPECT_FALSE(a.d_model);
  EXPECT_FALSE(a.d_state);
}

// What varnak-cascadelearn writes with extreme legal options loads, and so does Python's
// pickle.load + pickle.dump of it at every protocol from 2 on: a three-class tree whose two
// internal nodes hold many members of the narrowest networks (thousands of tiny tensors, each
// embedded as a zip of its own by our writer, as a legacy torch.save stream by Python's), or
// members of many spectral blocks. What each embedded read made is given back when it ends, and
// each tensor read brings the allowance of what the reader itself holds for it, so nothing is
// refused that the writers make. Python's re-dump sets a memo entry for nearly every value it
// makes, a dozen a tensor: the 900 members of width 1 set more than 2**20 (the reader's limit
// when it was fixed) at every protocol, and load, as the limits grow with the input that pays
// for each value and entry.
TEST(Archive, LoadsWhatTheWriterMakesWithExtremeOptions) {
  TempDir dir;
  const struct {
    std::string name;
    int members;
    Widths widths;
  } cases[] = {
      // --forests 40 --leaf_forests 40 --num_filters 1 --base_filters 1
      {"forests 40, widths 1", 40, {1, 3, 1, 16}},
      // --forests 100 --leaf_forests 100 --num_filters 1 --base_filters 1 --num_blocks 1
      {"forests 100, widths 1, blocks 1", 100, {1, 1, 1, 16}},
      // --forests 6 --leaf_forests 6 --num_blocks 120
      {"forests 6, blocks 120", 6, {1, 120, 1, 16}},
      // --forests 450 --leaf_forests 450 --num_filters 1 --base_filters 1 --num_blocks 1
      {"forests 450, widths 1, blocks 1", 450, {1, 1, 1, 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    torch::manual_seed(11);
    ModelArchive a;
    a.tree = node({1, 2, 3}, 0, node({1}, 1), node({2, 3}, 1, node({2}, 2), node({3}, 2)));
    a.trained_models.set("root", trained({1, 2, 3}, c.members, true, c.widths));
    a.trained_models.set("root_R", trained({2, 3}, c.members, true, c.widths));
    const fs::path path = dir / "zuri_models.pkl";
    save_archive(path, a);
    size_t tensors = 0;
    for (const auto& [id, info] : a.trained_models)
      for (const auto& f : info.forests) tensors += f.state_dict.size();
    EXPECT_GT(tensors, 5000u);  // each a few bytes of data in a zip of its own
    expect_same_archive(a, load_archive(path));
    const auto python = run_python(R"PY(
import pickle, sys
with open(sys.argv[1], 'rb') as f:
    archive = pickle.load(f)
for protocol in range(2, 6):
    with open('%s/python%d.pkl' % (sys.argv[2], protocol), 'wb') as f:
        pickler = pickle.Pickler(f, protocol=protocol)
        pickler.dump(archive)
        print(len(pickler.memo.copy()))  # the memo entries the stream sets
)PY",
                                   {path.string(), dir.path().string()});
    ASSERT_EQ(python.exit_code, 0) << python.err;
    const std::vector<std::string> memo_entries = varnak::testing::lines_of(python.out);
    ASSERT_EQ(memo_entries.size(), 4u) << python.out;
    for (int protocol = 2; protocol <= 5; ++protocol) {
      SCOPED_TRACE(protocol);
      if (c.members == 450) EXPECT_GT(std::stoull(memo_entries[protocol - 2]), uint64_t(1) << 20);
      expect_same_archive(a, load_archive(dir / ("python" + std::to_string(protocol) + ".pkl")));
    }
  }
}

// --- checks on writing -------------------------------------------------------------------

// What the writer counts of the reader's limits for its stream is what the reader counts: a
// stream loads with its counts as the limits and is refused naming the limit with one less, as
// the writer says it would be (the values' limit as its floor alone, the writer counting no more
// than a lower bound of its stream's bytes). An archive (its stream makes more values than its
// tree holds: a tensor is a call) and a value of shared None and small ints (its tree holds more)
// show both counts. The counts also take Python's pickle.load + pickle.dump of each stream at
// protocols 2 to 5, which makes more values (paying for each with bytes of its own), nests a
// tensor deeper (the MARKs of its call's arguments and of its sizes) and writes a tensor's bytes
// at protocol 2 as latin-1 text of up to two bytes a byte (a tensor of 64 Ki random floats): the
// largest tensor the writer takes is the largest whose text the reader takes.
TEST(Archive, WriterCountsWhatTheReaderLimits) {
  TempDir dir;
  PyValue::List shared;
  for (int k = 0; k < 300; ++k) shared.push_back(k % 3 ? PyValue(k % 256) : PyValue());
  const PyValue plain = PyValue::list(
      {PyValue::list(std::move(shared)), PyValue::tuple({1, 2, 300, PyValue::tuple()}),
       PyValue::dict({{"text", std::string(100000, 't')}, {7, PyValue::list({2.5})}})});
  torch::manual_seed(3);
  const struct {
    std::string name;
    PyValue value;
  } cases[] = {{"archive", archive_to_value(small_archive())},
               {"plain", plain},
               {"tensor", PyValue::list({torch::randn({1 << 16})})}};
  std::vector<std::string> names;
  for (const auto& c : cases) {
    write_text(dir / (c.name + ".pkl"), varnak::io::pickle_bytes(c.value));
    names.push_back(c.name);
  }
  const auto python = run_python(R"PY(
import pickle, sys
for name in sys.argv[2:]:
    with open('%s/%s.pkl' % (sys.argv[1], name), 'rb') as f:
        value = pickle.load(f)
    for protocol in range(2, 6):
        with open('%s/%s%d.pkl' % (sys.argv[1], name, protocol), 'wb') as f:
            pickle.dump(value, f, protocol=protocol)
)PY",
                                 [&] {
                                   std::vector<std::string> args = {dir.path().string()};
                                   args.insert(args.end(), names.begin(), names.end());
                                   return args;
                                 }());
  ASSERT_EQ(python.exit_code, 0) << python.err;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stream = varnak::io::pickle_bytes(c.value);
    const varnak::io::PickleExtent extent = varnak::io::pickle_extent(c.value);
    EXPECT_EQ(extent.made > extent.values, c.name != "plain");
    EXPECT_LE(extent.bytes, stream.size());
    const struct {
      std::string limit;
      std::function<void(varnak::io::UnpickleLimits&, uint64_t)> set;
      uint64_t count;
    } limits[] = {
        {"the reader's limit for one pickle stream", [](auto& l, uint64_t n) { l.max_values = n; },
         std::max(extent.made, extent.values)},
        {"the reader's limit of nesting", [](auto& l, uint64_t n) { l.max_depth = n; },
         extent.depth},
        {"the reader's limit for one str or bytes value",
         [](auto& l, uint64_t n) { l.max_text = n; }, extent.longest_text},
    };
    for (const auto& l : limits) {
      SCOPED_TRACE(l.limit);
      varnak::io::UnpickleLimits at;
      l.set(at, l.count);
      for (int protocol = 2; protocol <= 5; ++protocol) {
        SCOPED_TRACE(protocol);
        const fs::path redump = dir / (c.name + std::to_string(protocol) + ".pkl");
        EXPECT_NO_THROW(varnak::io::unpickle(read_text(redump), redump.string(), at));
      }
      at.values_per_input_byte = 0;
      EXPECT_EQ(varnak::io::beyond_read_limits(extent, at), "");
      EXPECT_NO_THROW(varnak::io::unpickle(stream, "m", at));
      // Of a tensor, the writer counts what Python's stream takes: more than its own.
      if (c.name != "plain" && l.limit.find("one pickle stream") == std::string::npos) continue;
      varnak::io::UnpickleLimits below = at;
      l.set(below, l.count - 1);
      EXPECT_NE(varnak::io::beyond_read_limits(extent, below).find(l.limit), std::string::npos);
      varnak::testing::expect_error<InputFileError>(
          [&] { varnak::io::unpickle(stream, "m", below); }, l.limit);
    }
  }
  // The largest tensor the writer takes is one whose bytes Python's protocol 2 writes as a text
  // that the reader takes: 2 GiB less 64 KiB of float32 (one element seen as that many).
  const int64_t largest = ((int64_t(1) << 31) - (int64_t(1) << 16)) / 4;
  for (const int64_t numel : {largest, largest + 1}) {
    SCOPED_TRACE(numel);
    const PyValue value = PyValue::list({torch::zeros({1}).expand({numel})});
    const std::string beyond = varnak::io::beyond_read_limits(varnak::io::pickle_extent(value));
    EXPECT_EQ(beyond.find("the reader's limit for one str or bytes value") != std::string::npos,
              numel > largest)
        << beyond;
  }
}

TEST(Archive, RefusesRecordsThatWouldNotLoadAndKeepsTheEarlierFile) {
  TempDir dir;
  const fs::path path = dir / "zuri_models.pkl";
  const ModelArchive good = small_archive();
  save_archive(path, good);
  const std::string before = read_text(path);

  ModelArchive one_child = good;
  one_child.tree = node({1, 2}, 0, node({1}, 1), nullptr);
  varnak::testing::expect_error<std::invalid_argument>([&] { save_archive(path, one_child); },
                                                       "tree: a node has both children or none");
  // A class tree of 128 classes, each node splitting off one: its value nests deeper than the
  // reader takes.
  ModelArchive deep = good;
  std::vector<int64_t> classes(128);
  std::iota(classes.begin(), classes.end(), 1);
  deep.tree = node({classes.back()}, 127);
  deep.trained_models = {};
  for (int64_t level = 126; level >= 0; --level) {
    const std::vector<int64_t> held(classes.begin() + level, classes.end());
    deep.tree = node(held, level, node({held.front()}, level + 1), deep.tree);
  }
  std::string id = "root";
  for (int64_t level = 0; level < 127; ++level, id += "_R") {
    const std::vector<int64_t> held(classes.begin() + level, classes.end());
    deep.trained_models.set(id, trained(held, 1, true, {1, 1, 1, 16}));
  }
  varnak::testing::expect_error<std::invalid_argument>(
      [&] { save_archive(path, deep); },
      "cannot write '" + path.string() + "': its values would nest 130 levels deep, more than "
      "128, the reader's limit of nesting");
  ModelArchive complex = good;  // of the right shape, it fails half-way through the write
  complex.trained_models.find("root_R")->forests[0].state_dict.back().second =
      torch::zeros({3}, torch::kComplexFloat);
  EXPECT_THROW(save_archive(path, complex), std::runtime_error);
  EXPECT_EQ(read_text(path), before);
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "zuri_models.pkl") << "left behind: " << entry.path();
}

// --- hostile and broken files ------------------------------------------------------------

// Edits of a valid archive's value tree, each with the error it must give.
struct Edit {
  // Changes the tree in place. The expected text may be only a part of the message, as with
  // "ssm_state['ssm." below.
  std::function<void(PyValue&)> change;
  std::string expected;
};

// Returns a reference into v, so nested calls walk down a path and the edit lands in the tree
// itself. A wrong path throws logic_error, not the runtime_error of a refused file, so a mistyped
// key can't pass for a rejection.
PyValue& entry(PyValue& v, const std::string& key) {
  for (auto& [k, x] : v.entries())
    if (k.is_str() && k.as_str() == key) return x;
  throw std::logic_error("no key " + key);
}

// Writes each edit of `base`'s value tree to `path`: load_archive must refuse it with the edit's
// message, naming the file first.
void expect_edits_refused(const ModelArchive& base, const std::vector<Edit>& edits,
                          const fs::path& path) {
  for (const auto& e : edits) {
    SCOPED_TRACE(e.expected);
    PyValue v = archive_to_value(base);
    e.change(v);
    write_text(path, varnak::io::pickle_bytes(v));
    const std::string msg =
        varnak::testing::expect_error<InputFileError>([&] { load_archive(path); }, e.expected);
    EXPECT_TRUE(varnak::testing::names_file_first(msg, path.string())) << msg;
  }
}

TEST(Archive, RejectsHostileAndBrokenFiles) {
  TempDir dir;
  const fs::path marker = dir / "marker";
  const std::string touch = "touch " + marker.string();
  const ModelArchive base = small_archive();
  const std::string good = varnak::io::pickle_bytes(archive_to_value(base));

  struct Case {
    std::string bytes, expected;
  };
  std::vector<Case> cases = {
      {ps::kProto4 + "\x8c\x02os\x8c\x06system\x93" + ps::str(touch) + "\x85R.",
       "forbidden global 'os.system'"},
      {ps::kProto2 + "cposix\nsystem\n" + ps::str(touch) + "\x85R.",
       "forbidden global 'posix.system'"},
      {ps::kProto4 +
           "\x8c\x08"
           "builtins"
           "\x8c\x04"
           "eval"
           "\x93" +
           ps::str("open('" + marker.string() + "', 'w')") + "\x85R.",
       "forbidden global 'builtins.eval'"},
      {"\x80\x06}.", "unsupported pickle protocol 6"},
      {"\x80\x01}.", "unsupported pickle protocol 1"},
      {"", "truncated"},
      {ps::kProto4 + "\x8d" + ps::le(uint64_t(1) << 62, 8),
       "more than 4294967296, the reader's limit for one str or bytes value"},
      {ps::kProto4 + "\x8e" + ps::le(~uint64_t(0), 8),
       "more than 4294967296, the reader's limit for one str or bytes value"},
      {ps::kProto4 + "\x95" + ps::le(~uint64_t(0), 8), "truncated"},
      {ps::kProto4 + "B\xff\xff\xff\x7f", "truncated"},
      {ps::kProto4 + std::string(100000, ']') + std::string(99999, 'a') + ".",
       "nested deeper than"},
      {ps::kProto4 + std::string(100000, '('),
       "more than 128 MARKs open at once, the reader's limit of nesting"},
      {ps::kProto4 + "}h\x07.", "memo entry 7 is not set"},
      {ps::kProto4 + "}j" + ps::le(uint64_t(1) << 28, 4) + ".", "memo entry 268435456 is not set"},
      {ps::kProto4 + "}(" + ps::str("tree") +
           ps::python_tensor(
               [] {
                 ps::LegacyStorage s;
                 s.data = ps::float_range(4);
                 s.numel = 4;
                 return s;
               }(),
               1, {2, 2}, {2, 1}) +
           "u.",
       "outside its storage of 4 elements"},
      {ps::kProto4 + "}(]" + ps::str("x") + "u.", "unsupported dict key type 'list'"},
      {ps::kProto4 + "].", "expected dict, got list"},
      {ps::kProto4 + "}.", "missing key 'trained_models'"},
      {good.substr(0, good.size() - 1), "truncated"},
      {good + "N", "data after STOP"},
  };
  // Cut at every offset of the first records (each opcode and length field), then at offsets
  // spread through the rest of the stream.
  for (size_t cut = 0; cut < good.size(); cut += cut < 600 ? 1 : 1 + cut / 7)
    cases.push_back({good.substr(0, cut), ""});

  // Record-level faults, made by editing the valid value tree.
  const std::vector<Edit> edits = {
      {[](PyValue& v) {
         entry(entry(entry(v, "trained_models"), "root_L"), "forests").items()[0].set("num_classes", "3");
       },
       "trained_models['root_L'].forests[0].num_classes: expected int, got str"},
      {[](PyValue& v) { entry(entry(v, "trained_models"), "root").set("forests", PyValue::list()); },
       "trained_models['root'].forests: a trained node needs at least one forest member"},
      {[](PyValue& v) { entry(entry(v, "trained_models"), "root").set("num_bands", 0); },
       "trained_models['root'].num_bands: expected a positive int, got 0"},
      {[](PyValue& v) { entry(entry(entry(v, "trained_models"), "root_R"), "forests").items()[0].entries().pop_back(); },
       "trained_models['root_R'].forests[0]: missing key 'base_filters'"},
      {[](PyValue& v) { entry(v, "trained_models").set(5, entry(entry(v, "trained_models"), "root")); },
       "trained_models: expected str keys, got a key of type int"},
      {[](PyValue& v) { entry(entry(entry(v, "trained_models"), "root"), "router_state").set(1, at::ones({1})); },
       "trained_models['root'].router_state: expected str keys, got a key of type int"},
      {[](PyValue& v) { entry(v, "ssm_state").entries()[0].second = PyValue(1.5); },
       "ssm_state['ssm."},
      {[](PyValue& v) { entry(entry(entry(v, "trained_models"), "root"), "forests").items()[0].set("global_to_local", PyValue::dict({{"1", 1}})); },
       "trained_models['root'].forests[0].global_to_local: expected int keys, got a key of type str"},
      {[](PyValue& v) { entry(entry(v, "tree"), "left").set("right", PyValue()); },
       "tree.left: a node has both children or none, but this one has only its left child"},
      {[](PyValue& v) { entry(entry(entry(v, "tree"), "right"), "left").set("classes", PyValue::list({2})); },
       "tree.right: the children's classes [2] and [2] overlap"},
      {[](PyValue& v) { entry(entry(entry(v, "tree"), "right"), "left").set("classes", PyValue::list({7})); },
       "tree.right: the children's classes [7] and [2] do not make up the node's classes [2, 4]"},
      {[](PyValue& v) { entry(entry(v, "tree"), "left").set("classes", PyValue::list()); },
       "tree.left.classes: expected a non-empty list of class ids"},
      {[](PyValue& v) { entry(v, "tree").set("depth", PyValue()); },
       "tree.depth: expected int, got NoneType"},
      {[](PyValue& v) { v.set("tree", PyValue::list()); }, "tree: expected dict, got list"},
      {[](PyValue& v) { v.set("d_model", PyValue()); }, "d_model: expected int, got NoneType"},
      {[](PyValue& v) { v.set("d_state", -16); }, "d_state: expected a positive int, got -16"},
      {[](PyValue& v) { v.set("split", PyValue::list()); }, "split: expected dict, got list"},
      {[](PyValue& v) { entry(v, "split").set("seed", "42"); },
       "split.seed: expected int, got str"},
      {[](PyValue& v) { entry(v, "split").set("train_ratio", 1.5); },
       "split.train_ratio: expected a share from 0 to 1, got 1.5"},
      {[](PyValue& v) { entry(v, "split").entries().pop_back(); },
       "split: missing key 'val_ratio'"},
  };
  for (const auto& e : edits) {
    PyValue v = archive_to_value(base);
    e.change(v);
    cases.push_back({varnak::io::pickle_bytes(v), e.expected});
  }

  const fs::path path = dir / "zuri_models.pkl";
  for (const auto& c : cases) {
    write_text(path, c.bytes);
    SCOPED_TRACE(c.expected);
    const std::string msg = varnak::testing::expect_error<InputFileError>(
        [&] { load_archive(path); }, c.expected);
    EXPECT_TRUE(varnak::testing::names_file_first(msg, path.string())) << msg;
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(varnak::testing::expect_error<InputFileError>(
                [&] { load_archive(dir / "missing.pkl"); }),
            "cannot read '" + (dir / "missing.pkl").string() + "': no such file");
  EXPECT_EQ(varnak::testing::expect_error<InputFileError>([&] { load_archive(dir.path()); }),
            "cannot read '" + dir.path().string() + "': it is a directory");
}

// Sizes that disagree with the tensors they describe, and records that disagree with the tree or
// with each other: each is refused on loading, before any network is built from the records,
// naming the record and the entry.
TEST(Archive, RefusesSizesAndRecordsThatDisagree) {
  TempDir dir;
  const ModelArchive base = small_archive();  // tree {1,2,3,4} -> {3,1}, {2,4}; members 2, 1, 1
  const auto node_of = [](PyValue& v, const std::string& id) -> PyValue& {
    return entry(entry(v, "trained_models"), id);
  };
  const auto member_of = [&](PyValue& v, const std::string& id, size_t m) -> PyValue& {
    return entry(node_of(v, id), "forests").items()[m];
  };
  const auto weights_of = [&](PyValue& v, const std::string& id, size_t m) -> PyValue& {
    return entry(member_of(v, id, m), "state_dict");
  };
  const std::string root0 = "trained_models['root'].forests[0]";
  const std::vector<Edit> edits = {
      // Sizes against the tensors they describe.
      {[&](PyValue& v) { member_of(v, "root", 0).set("num_classes", 600000); },
       root0 + ".num_classes: 600000 disagrees with " + root0 +
           ".state_dict['decoder.final.weight'] of shape (5, 4, 1, 1)"},
      {[&](PyValue& v) { member_of(v, "root", 0).set("base_filters", 512); },
       root0 + ".base_filters: 512 disagrees with " + root0 +
           ".state_dict['decoder.final.weight']"},
      {[&](PyValue& v) {  // the first layers agree, the bottleneck is still 4 wide
         member_of(v, "root", 0).set("base_filters", 512);
         weights_of(v, "root", 0).set("decoder.final.weight", at::zeros({5, 512, 1, 1}));
         weights_of(v, "root", 0).set("encoder.enc1.block.0.weight", at::zeros({512, 16, 3, 3}));
       },
       root0 + ".base_filters: 512 disagrees with " + root0 +
           ".state_dict['encoder.bottleneck.block.4.weight'] of shape (64, 64, 3, 3)"},
      {[&](PyValue& v) { member_of(v, "root", 1).set("num_filters", 64); },
       "trained_models['root'].forests[1].num_filters: 64 disagrees with "
       "trained_models['root'].forests[1].state_dict['spectral_3d.stack.0.block.0.weight']"},
      {[&](PyValue& v) { member_of(v, "root_R", 0).set("num_bands", 1000000); },
       "trained_models['root_R'].forests[0].num_bands: 1000000 disagrees with "
       "trained_models['root_R'].forests[0].state_dict['encoder.enc1.block.0.weight'] of shape "
       "(4, 16, 3, 3)"},
      {[&](PyValue& v) {  // the encoder's first layer agrees, the channel weighting does not
         member_of(v, "root_R", 0).set("num_bands", 1000);
         weights_of(v, "root_R", 0).set("encoder.enc1.block.0.weight", at::zeros({4, 2000, 3, 3}));
       },
       "trained_models['root_R'].forests[0].num_bands: 1000 disagrees with "
       "trained_models['root_R'].forests[0].state_dict['chanweight.fc.0.weight'] of shape (1, 16)"},
      {[&](PyValue& v) { member_of(v, "root_L", 0).set("num_blocks", 1000); },
       "trained_models['root_L'].forests[0].num_blocks: 1000 disagrees with the 1 blocks"},
      {[&](PyValue& v) {
         auto& weights = weights_of(v, "root_L", 0).entries();
         weights.erase(weights.end() - 2);  // decoder.final.weight; its bias stays
       },
       "trained_models['root_L'].forests[0].state_dict: missing key 'decoder.final.weight'"},
      {[&](PyValue& v) { node_of(v, "root").set("d_model", 100000000); },
       "trained_models['root'].d_model: 100000000 disagrees with "
       "trained_models['root'].router_state['head.0.weight'] of shape (32, 8)"},
      {[](PyValue& v) { v.set("d_model", 100000000); },
       ": d_model: 100000000 disagrees with ssm_state['ssm.out_proj.0.weight'] of shape (8, 12)"},
      {[](PyValue& v) { v.set("d_state", 4096); },
       ": d_state: 4096 disagrees with ssm_state['ssm.narrow_branch.0.weight'] of shape (4, 1, 7)"},
      {[](PyValue& v) {  // no encoder: the routing heads still give d_model
         v.set("ssm_state", PyValue());
         v.set("d_model", 100000000);
       },
       ": d_model: 100000000 disagrees with trained_models['root'].router_state['head.0.weight']"},
      // Records against the tree and each other.
      {[&](PyValue& v) {  // a class map into the sibling subtree
         member_of(v, "root_L", 0).set("global_to_local", PyValue::dict({{2, 1}, {4, 2}}));
       },
       "trained_models['root_L'].forests[0].global_to_local: expected {1: 1, 3: 2}"},
      {[&](PyValue& v) {  // two local classes on one global class
         member_of(v, "root_L", 0).set("local_to_global", PyValue::dict({{1, 1}, {2, 1}}));
       },
       "trained_models['root_L'].forests[0].local_to_global: expected {1: 1, 2: 3}"},
      {[&](PyValue& v) {  // one output for the node's four classes
         member_of(v, "root", 1).set("num_classes", 2);
         weights_of(v, "root", 1).set("decoder.final.weight", at::zeros({2, 4, 1, 1}));
         weights_of(v, "root", 1).set("decoder.final.bias", at::zeros({2}));
       },
       "trained_models['root'].forests[1].num_classes: expected 5 (the node's 4 classes and 0), "
       "got 2"},
      {[&](PyValue& v) {  // members whose maps disagree
         member_of(v, "root", 1)
             .set("global_to_local", PyValue::dict({{1, 2}, {2, 1}, {3, 3}, {4, 4}}));
       },
       "trained_models['root'].forests[1].global_to_local: expected {1: 1, 2: 2, 3: 3, 4: 4}"},
      {[](PyValue& v) {  // two node records swapped
         auto& models = entry(v, "trained_models").entries();
         std::swap(models[1].second, models[2].second);
       },
       "trained_models['root_L'].node_classes: [2, 4] are not the classes [3, 1] of tree.left"},
      {[](PyValue& v) {  // a tree without class 4
         PyValue& tree = entry(v, "tree");
         tree.set("classes", PyValue::list({1, 2, 3}));
         entry(tree, "right").set("classes", PyValue::list({2}));
         entry(tree, "right").set("left", PyValue());
         entry(tree, "right").set("right", PyValue());
       },
       "trained_models['root'].node_classes: [1, 2, 3, 4] are not the classes [1, 2, 3] of tree"},
      {[](PyValue& v) {  // a node of two classes without a record
         auto& models = entry(v, "trained_models").entries();
         models.erase(models.begin() + 2);
       },
       "tree.right: node 'root_R' has the classes [2, 4] but trained_models holds no record"},
      {[&](PyValue& v) { entry(v, "trained_models").set("root_L_L", node_of(v, "root_L")); },
       "trained_models['root_L_L'].node_classes: [3, 1] are not the classes [3] of tree.left.left"},
      {[&](PyValue& v) { entry(v, "trained_models").set("root_X", node_of(v, "root_L")); },
       "trained_models['root_X']: names no node of the tree"},
      {[](PyValue& v) {
         entry(entry(entry(v, "tree"), "left"), "left").set("classes", PyValue::list({0}));
       },
       "tree.left.left.classes[0]: class id 0 is not a class"},
  };
  expect_edits_refused(base, edits, dir / "zuri_models.pkl");
}

// Every state dictionary against the network a reader builds from its record, key by key and
// shape by shape, and its values: a member, routing head or encoder that would fail to load, or
// would score every pixel wrongly, is refused on loading, naming the node, member and tensor.
TEST(Archive, RefusesStateDictionariesThatDoNotFitOrCannotScore) {
  TempDir dir;
  const ModelArchive base = small_archive();  // members 2, 1, 1; heads at root and root_R
  const auto node_of = [](PyValue& v, const std::string& id) -> PyValue& {
    return entry(entry(v, "trained_models"), id);
  };
  const auto weights_of = [&](PyValue& v, const std::string& id, size_t m) -> PyValue& {
    return entry(entry(node_of(v, id), "forests").items()[m], "state_dict");
  };
  const auto head_of = [&](PyValue& v, const std::string& id) -> PyValue& {
    return entry(node_of(v, id), "router_state");
  };
  const auto erase = [](PyValue& state, const std::string& key) {
    auto& entries = state.entries();
    entries.erase(std::find_if(entries.begin(), entries.end(),
                               [&](const auto& e) { return e.first.as_str() == key; }));
  };
  // The tensor `key` of `state` with `value` at `index` (a copy).
  const auto with_value = [](PyValue& state, const std::string& key,
                             const std::vector<int64_t>& index, double value) {
    at::Tensor t = entry(state, key).as_tensor().clone();
    at::Tensor element = t;
    for (int64_t i : index) element = element.select(0, i);
    element.fill_(value);
    state.set(key, t);
  };
  const double nan = std::nan(""), inf = INFINITY;
  const std::string net_k3 =
      "a HyperspectralNet of num_bands 8, num_classes 3, num_filters 2, "
      "num_blocks 1, base_filters 4";
  const std::string root1 = "trained_models['root'].forests[1].state_dict";
  const std::string left0 = "trained_models['root_L'].forests[0].state_dict";
  const std::string right0 = "trained_models['root_R'].forests[0].state_dict";
  const std::vector<Edit> edits = {
      // Keys and shapes.
      {[&](PyValue& v) { erase(weights_of(v, "root_L", 0), "encoder.enc1.block.1.running_mean"); },
       left0 + ": does not fit " + net_k3 + ": missing key 'encoder.enc1.block.1.running_mean'"},
      {[&](PyValue& v) { weights_of(v, "root", 1).set("decoder.final.extra", at::zeros({1})); },
       root1 + ": does not fit a HyperspectralNet of num_bands 8, num_classes 5, num_filters 2, "
               "num_blocks 1, base_filters 4: unexpected key 'decoder.final.extra'"},
      {[&](PyValue& v) {  // a renamed key: missing and unexpected
         PyValue& w = weights_of(v, "root_R", 0);
         w.set("encoder.enc2.block.4.Weight", entry(w, "encoder.enc2.block.4.weight"));
         erase(w, "encoder.enc2.block.4.weight");
       },
       right0 + ": does not fit " + net_k3 +
           ": missing key 'encoder.enc2.block.4.weight'; "
           "unexpected key 'encoder.enc2.block.4.Weight'"},
      {[&](PyValue& v) {
         weights_of(v, "root_R", 0).set("encoder.enc2.block.0.weight", at::zeros({8, 5, 3, 3}));
       },
       right0 + "['encoder.enc2.block.0.weight']: expected a tensor of shape (8, 4, 3, 3) as in " +
           net_k3 + ", got (8, 5, 3, 3)"},
      {[&](PyValue& v) {  // the routing head's second layer with two outputs
         head_of(v, "root").set("head.2.weight", at::zeros({2, 32}));
         head_of(v, "root").set("head.2.bias", at::zeros({2}));
       },
       "trained_models['root'].router_state['head.2.weight']: expected a tensor of shape (1, 32) "
       "as in the routing head of d_model 8, got (2, 32)"},
      {[&](PyValue& v) { erase(head_of(v, "root_R"), "head.2.bias"); },
       "trained_models['root_R'].router_state: does not fit the routing head of d_model 8: "
       "missing key 'head.2.bias'"},
      {[](PyValue& v) {
         entry(v, "ssm_state").set("ssm.narrow_branch.3.weight", at::zeros({4, 4, 5}));
       },
       "ssm_state['ssm.narrow_branch.3.weight']: expected a tensor of shape (4, 4, 7) as in a "
       "SpectralSSMEncoder of d_model 8, d_state 4, got (4, 4, 5)"},
      {[](PyValue& v) {  // six keys gone: four named
         auto& entries = entry(v, "ssm_state").entries();
         entries.erase(std::remove_if(entries.begin(), entries.end(),
                                      [](const auto& e) {
                                        return e.first.as_str().find(".running_") !=
                                               std::string::npos;
                                      }),
                       entries.end());
       },
       "ssm_state: does not fit a SpectralSSMEncoder of d_model 8, d_state 4: missing keys "
       "'ssm.narrow_branch.1.running_mean', 'ssm.narrow_branch.1.running_var', "
       "'ssm.narrow_branch.4.running_mean', 'ssm.narrow_branch.4.running_var' and "},
      {[](PyValue& v) {  // without d_model and d_state, the encoder of the default sizes
         auto& entries = v.entries();
         entries.resize(3);
       },
       "ssm_state['ssm.narrow_branch.0.weight']: expected a tensor of shape (16, 1, 7) as in a "
       "SpectralSSMEncoder of d_model 64 (the default), d_state 16 (the default), got (4, 1, 7)"},
      // Values.
      {[&](PyValue& v) { with_value(weights_of(v, "root", 1), "decoder.final.bias", {2}, nan); },
       root1 + "['decoder.final.bias']: expected finite values, got nan at [2]"},
      {[&](PyValue& v) {
         with_value(weights_of(v, "root_L", 0), "encoder.enc1.block.0.weight", {1, 3, 0, 2}, -inf);
       },
       left0 + "['encoder.enc1.block.0.weight']: expected finite values, got -inf at [1, 3, 0, 2]"},
      {[&](PyValue& v) {
         with_value(weights_of(v, "root_R", 0), "encoder.enc3.block.5.running_var", {9}, -0.5);
       },
       right0 + "['encoder.enc3.block.5.running_var']: expected a running variance >= 0, got "
                "-0.5 at [9]"},
      {[&](PyValue& v) {  // float64, as Python may store it
         PyValue& w = weights_of(v, "root", 1);
         w.set("decoder.final.bias", entry(w, "decoder.final.bias").as_tensor().to(at::kDouble));
         with_value(w, "decoder.final.bias", {4}, inf);
       },
       root1 + "['decoder.final.bias']: expected finite values, got inf at [4]"},
      {[&](PyValue& v) {  // a view that skips every second stored value
         at::Tensor stored = at::zeros({5, 8});
         stored[2][6] = nan;
         weights_of(v, "root", 1)
             .set("decoder.final.weight", stored.slice(1, 0, 8, 2).unsqueeze(-1).unsqueeze(-1));
       },
       root1 + "['decoder.final.weight']: expected finite values, got nan at [2, 3, 0, 0]"},
      {[&](PyValue& v) {
         with_value(head_of(v, "root"), "head.0.weight", {31, 7}, nan);
       },
       "trained_models['root'].router_state['head.0.weight']: expected finite values, got nan at "
       "[31, 7]"},
      {[&](PyValue& v) {
         with_value(entry(v, "ssm_state"), "ssm.narrow_branch.4.running_var", {3}, -1e-3);
       },
       "ssm_state['ssm.narrow_branch.4.running_var']: expected a running variance >= 0, got "
       "-0.001 at [3]"},
      {[&](PyValue& v) {
         with_value(entry(v, "ssm_state"), "ssm.out_proj.0.weight", {0, 11}, inf);
       },
       "ssm_state['ssm.out_proj.0.weight']: expected finite values, got inf at [0, 11]"},
  };
  expect_edits_refused(base, edits, dir / "zuri_models.pkl");

  // Finite values whose sum overflows are not taken for infinities; the writer refuses what the
  // reader would, and leaves no file.
  ModelArchive edited = base;
  StateDict& sd = edited.trained_models.find("root_L")->forests[0].state_dict;
  sd = varnak::io::clone_state_dict(sd, torch::kCPU);
  at::Tensor bias = varnak::io::find_tensor(sd, "decoder.final.bias");
  bias.fill_(3e38f);
  EXPECT_NO_THROW(archive_from_value(archive_to_value(edited), "huge.pkl"));
  at::Tensor widest = varnak::io::find_tensor(sd, "encoder.bottleneck.block.4.weight");
  widest.view(-1)[widest.numel() - 1] = nan;
  varnak::testing::expect_error<std::invalid_argument>(
      [&] { save_archive(dir / "nan.pkl", edited); },
      left0 +
          "['encoder.bottleneck.block.4.weight']: expected finite values, got nan at "
          "[63, 63, 2, 2]");
  EXPECT_FALSE(fs::exists(dir / "nan.pkl"));
}

// A size is believed only as far as the file holds the elements behind it: a sound archive
// edited in Python so that one stored element stands for a whole layer (an expanded tensor, its
// strides 0), or so that one member is listed again and again, is refused while it is read,
// naming the file, before any network is built from it.
TEST(Archive, RefusesSizesTheFileDoesNotHold) {
  TempDir dir;
  save_archive(dir / "ours.pkl", small_archive());
  const auto python = run_python(R"PY(
import pickle, sys, torch
def edited(name, edit):
    with open(sys.argv[1] + '/ours.pkl', 'rb') as f:
        archive = pickle.load(f)
    edit(archive)
    with open(sys.argv[1] + '/' + name, 'wb') as f:
        pickle.dump(archive, f, protocol=4)
def one(*shape):
    return torch.zeros(1).expand(*shape)
def wide_member(a):  # base_filters 64: a bottleneck of 1024 x 1024 x 3 x 3 from one float
    m = a['trained_models']['root']['forests'][0]
    m['base_filters'] = 64
    m['state_dict']['decoder.final.weight'] = one(5, 64, 1, 1)
    m['state_dict']['encoder.enc1.block.0.weight'] = one(64, 16, 3, 3)
    m['state_dict']['encoder.bottleneck.block.4.weight'] = one(1024, 1024, 3, 3)
def wide_encoder(a):  # d_state 512: a branch of 512 x 512 x 31 from one float
    a['d_state'] = 512
    a['ssm_state']['ssm.narrow_branch.0.weight'] = one(512, 1, 7)
    a['ssm_state']['ssm.wide_branch.3.weight'] = one(512, 512, 31)
    a['ssm_state']['ssm.out_proj.0.weight'] = one(8, 1536)
def repeated_member(a):  # one member 200 times, through the memo
    node = a['trained_models']['root']
    node['forests'] = [node['forests'][0]] * 200
edited('wide_member.pkl', wide_member)
edited('wide_encoder.pkl', wide_encoder)
edited('repeated_member.pkl', repeated_member)
)PY",
                                 {dir.path().string()});
  ASSERT_EQ(python.exit_code, 0) << python.err;
  for (const char* name : {"wide_member.pkl", "wide_encoder.pkl", "repeated_member.pkl"}) {
    SCOPED_TRACE(name);
    const fs::path path = dir / name;
    const std::string msg = varnak::testing::expect_error<InputFileError>(
        [&] { load_archive(path); },
        "bytes from an input of " + std::to_string(fs::file_size(path)) + " bytes");
    EXPECT_EQ(msg.rfind("cannot read '" + path.string() + "': reading would create more than ", 0),
              0u)
        << msg;
  }
}

// An encoder weights file (--ssm_load) is held to the encoder of the sizes it is to be loaded
// into (the archive's, or the options'), with the checks of the archive's own encoder, before an
// encoder is built from those sizes: sizes that would build a huge encoder are refused like any
// other, and every message names the file first.
TEST(Archive, EncoderFileMeetsTheSizesItIsLoadedWith) {
  const StateDict encoder = *small_archive().ssm_state;  // d_model 8, d_state 4
  using Sizes = std::optional<int64_t>;
  EXPECT_NO_THROW(check_encoder_file(encoder, "enc.pt", 8, 4));
  StateDict short_of_one(encoder.begin(), encoder.end() - 1);
  StateDict with_nan = varnak::io::clone_state_dict(encoder, torch::kCPU);
  with_nan.back().second.view(-1)[0] = std::nan("");
  StateDict negative_variance = varnak::io::clone_state_dict(encoder, torch::kCPU);
  std::string variance;
  for (auto& [key, tensor] : negative_variance)
    if (key.size() > 11 && key.compare(key.size() - 11, 11, "running_var") == 0 &&
        variance.empty()) {
      variance = key;
      tensor[1] = -0.5;
    }
  ASSERT_FALSE(variance.empty());
  struct Case {
    const StateDict* state;
    Sizes d_model, d_state;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {&encoder, 100000000, 4,
       "cannot read 'enc.pt': state_dict['ssm.out_proj.0.weight']: expected a tensor of shape "
       "(100000000, 12) as in a SpectralSSMEncoder of d_model 100000000, d_state 4, got (8, 12)"},
      {&encoder, 8, 4096,
       "cannot read 'enc.pt': state_dict['ssm.narrow_branch.0.weight']: expected a tensor of "
       "shape (4096, 1, 7) as in a SpectralSSMEncoder of d_model 8, d_state 4096, got (4, 1, 7)"},
      {&encoder, std::nullopt, std::nullopt,
       "cannot read 'enc.pt': state_dict['ssm.narrow_branch.0.weight']: expected a tensor of "
       "shape (16, 1, 7) as in a SpectralSSMEncoder of d_model 64 (the default), d_state 16 (the "
       "default), got (4, 1, 7)"},
      {&short_of_one, 8, 4,
       "cannot read 'enc.pt': state_dict: does not fit a SpectralSSMEncoder of d_model 8, "
       "d_state 4: missing key '" +
           encoder.back().first + "'"},
      {&with_nan, 8, 4,
       "cannot read 'enc.pt': state_dict['" + with_nan.back().first +
           "']: expected finite values, got nan at [0"},
      {&negative_variance, 8, 4,
       "cannot read 'enc.pt': state_dict['" + variance +
           "']: expected a running variance >= 0, got -0.5 at [1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const std::string msg = varnak::testing::expect_error<InputFileError>(
        [&] { check_encoder_file(*c.state, "enc.pt", c.d_model, c.d_state); });
    EXPECT_EQ(msg.rfind(c.expected, 0), 0u) << msg;
  }
}

// A torch.save file (a weights file, or an archive's records saved with torch.save in either of
// its formats), or any other zip archive, given where a model archive belongs.
TEST(Archive, SaysWhatATorchSaveFileOrZipArchiveIs) {
  TempDir dir;
  save_archive(dir / "ours.pkl", small_archive());
  const fs::path weights = dir / "best_model.pth";
  varnak::io::save_weights({{"w", at::ones({2})}}, weights);
  const auto python = run_python(R"PY(
import pickle, sys, torch, zipfile
with open(sys.argv[1] + '/ours.pkl', 'rb') as f:
    archive = pickle.load(f)
torch.save(archive, sys.argv[1] + '/zip.pkl')
torch.save(archive, sys.argv[1] + '/legacy.pkl', _use_new_zipfile_serialization=False)
torch.save(archive, sys.argv[1] + '/legacy4.pkl', _use_new_zipfile_serialization=False,
           pickle_protocol=4)
torch.save(archive, sys.argv[1] + '/legacy0.pkl', _use_new_zipfile_serialization=False,
           pickle_protocol=0)
with zipfile.ZipFile(sys.argv[1] + '/notes.zip', 'w') as z:
    z.writestr('notes/readme.txt', 'hello')
)PY",
                                 {dir.path().string()});
  ASSERT_EQ(python.exit_code, 0) << python.err;
  const std::string not_archive =
      "not a model archive: a model archive is one pickle stream, as varnak-cascadelearn writes "
      "it; in Python, write it with pickle.dump";
  const std::string zip =
      "': it is a torch.save file (a zip archive, as are the weights files of "
      "varnak-train's --save and varnak-cascadelearn's --ssm_save), ";
  const std::string legacy =
      "': it is a torch.save file of the legacy format (_use_new_zipfile_serialization=False), ";
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {weights, zip},
      {dir / "zip.pkl", zip},
      {dir / "legacy.pkl", legacy},
      {dir / "legacy4.pkl", legacy},
      {dir / "legacy0.pkl", legacy},
      {dir / "notes.zip", "': it is a zip archive, "},
  };
  for (const auto& [path, kind] : cases) {
    SCOPED_TRACE(path.string());
    const std::string msg =
        varnak::testing::expect_error<InputFileError>([&] { load_archive(path); });
    EXPECT_EQ(msg, "cannot read '" + path.string() + kind + not_archive);
  }
}

// Random bit flips, byte changes, cuts and splices of real archives (ours and Python's) must
// end in a valid archive or a refusal naming the file (utils::InputFileError), never in a crash
// or another exception. Run
// under AddressSanitizer and UndefinedBehaviorSanitizer in the sanitizer configuration.
TEST(ArchiveFuzz, MutatedArchivesFailCleanly) {
  TempDir dir;
  ModelArchive a = small_archive();
  for (auto& [id, info] : a.trained_models) info.forests.resize(1);  // keeps each run short
  save_archive(dir / "ours.pkl", a);
  const auto result = run_python(R"PY(
import pickle, sys
import torch
with open(sys.argv[1], 'rb') as f:
    archive = pickle.load(f)
with open(sys.argv[2], 'wb') as f:
    pickle.dump(archive, f, protocol=4)
)PY",
                                 {(dir / "ours.pkl").string(), (dir / "python.pkl").string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;

  std::mt19937_64 rng(20240611);
  constexpr int kRounds = 300;  // per seed file
  int loaded = 0, failed = 0;
  for (const fs::path seed : {dir / "ours.pkl", dir / "python.pkl"}) {
    const std::string original = read_text(seed);
    for (int round = 0; round < kRounds; ++round) {
      std::string data = original;
      const int mutations = 1 + static_cast<int>(rng() % 4);
      for (int m = 0; m < mutations && !data.empty(); ++m) {
        const size_t at = rng() % data.size();
        switch (rng() % 6) {
          case 0: data[at] = static_cast<char>(data[at] ^ (1 << (rng() % 8))); break;
          case 1: data[at] = static_cast<char>(rng()); break;
          case 2: {
            static const char kEdges[] = {'\x00', '\x01', '\x7f', '\x80', '\xff'};
            data[at] = kEdges[rng() % sizeof kEdges];
            break;
          }
          case 3: data.resize(at); break;
          case 4: data.erase(at, 1 + rng() % 16); break;
          case 5: data.insert(at, data.substr(rng() % data.size(), 1 + rng() % 16)); break;
        }
      }
      try {
        archive_from_value(varnak::io::unpickle(data, "fuzz.pkl"), "fuzz.pkl");
        ++loaded;
      } catch (const InputFileError& e) {
        ASSERT_TRUE(varnak::testing::names_file_first(e.what(), "fuzz.pkl")) << e.what();
        ++failed;
      }
    }
  }
  // Both outcomes occur: flips in tensor data leave a valid archive, the rest fail.
  std::cout << "fuzz: " << loaded << " loaded, " << failed << " failed\n";
  EXPECT_GT(loaded, 0);
  EXPECT_GT(failed, 0);
}

}  // namespace
