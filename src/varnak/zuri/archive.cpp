#include "varnak/zuri/archive.h"

#include "varnak/io/atomicfile.h"
#include "varnak/io/picklewrite.h"
#include "varnak/io/torchlegacy.h"
#include "varnak/io/unpickle.h"
#include "varnak/io/weightfile.h"
#include "varnak/io/zipreader.h"
#include "varnak/models/bandencoder.h"
#include "varnak/models/cubemodel.h"
#include "varnak/utils/device.h"
#include "varnak/utils/inputfile.h"
#include "varnak/utils/pytext.h"
#include "varnak/zuri/branchgate.h"

#include <c10/util/Exception.h>
#include <torch/utils.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>

namespace varnak::zuri {
namespace {

using io::ByteSink;
using io::PyValue;
using io::StateDict;

// --- records -> values -----------------------------------------------------------------------

PyValue ints_value(const std::vector<int64_t>& ints) {
  PyValue::List items(ints.begin(), ints.end());
  return PyValue::list(std::move(items));
}

// std::map iterates by key, so the entries come out in ascending key order whatever order the map
// was filled in.
PyValue map_value(const std::map<int64_t, int64_t>& map) {
  PyValue::Dict entries;
  for (const auto& [key, value] : map) entries.emplace_back(key, value);
  return PyValue::dict(std::move(entries));
}

// Entries keep the order of the state dict. Each tensor goes in as a handle that shares its
// storage, so a large model is not duplicated here.
PyValue state_value(const StateDict& state) {
  PyValue::Dict entries;
  entries.reserve(state.size());
  for (const auto& [key, tensor] : state) entries.emplace_back(key, tensor);
  return PyValue::dict(std::move(entries));
}

// A null node becomes None, so a leaf is written with None for both children, which is the form
// the reader takes as a leaf. A null root also becomes None, and the reader refuses that because
// it expects a dict there.
PyValue tree_value(const TreeNodePtr& node) {
  if (!node) return PyValue();
  return PyValue::dict({{"classes", ints_value(node->classes)},
                        {"depth", node->depth},
                        {"left", tree_value(node->left)},
                        {"right", tree_value(node->right)}});
}

// The keys are the ones RecordReader::forest looks up by name, and it requires all eight. A key
// renamed or added here has to change there as well.
PyValue forest_value(const ForestModel& f) {
  return PyValue::dict({{"state_dict", state_value(f.state_dict)},
                        {"global_to_local", map_value(f.global_to_local)},
                        {"local_to_global", map_value(f.local_to_global)},
                        {"num_classes", f.num_classes},
                        {"num_bands", f.num_bands},
                        {"num_filters", f.num_filters},
                        {"num_blocks", f.num_blocks},
                        {"base_filters", f.base_filters}});
}

// A node without a router still gets the key router_state, with None as its value, because the
// reader demands the key and takes None to mean no router.
PyValue node_value(const NodeInfo& n) {
  PyValue::List forests;
  for (const auto& f : n.forests) forests.push_back(forest_value(f));
  return PyValue::dict({{"forests", PyValue::list(std::move(forests))},
                        {"router_state", n.router_state ? state_value(*n.router_state) : PyValue()},
                        {"node_classes", ints_value(n.node_classes)},
                        {"num_classes", n.num_classes},
                        {"num_bands", n.num_bands},
                        {"num_filters", n.num_filters},
                        {"num_blocks", n.num_blocks},
                        {"base_filters", n.base_filters},
                        {"d_model", n.d_model}});
}

// --- values -> records, with the checks ---------------------------------------------------

// The state layout of the network that `make` builds. Building initialises weights from the
// global random generator; its state is put back, so that reading an archive leaves what a run
// draws afterwards as it was.
template <typename Make>
io::StateLayout built_layout(Make&& make) {
  const utils::CpuGeneratorGuard generator;
  torch::NoGradGuard no_grad;
  return io::state_layout(*make());
}

// Whether every value of `t` is finite. A finite sum says so at once (a NaN or an infinity
// makes the sum NaN or infinite); only a sum that is not finite, which finite values of a huge
// magnitude can also give, is followed by a check of each value.
bool all_finite(const at::Tensor& t) {
  if (t.numel() == 0) return true;
  if (std::isfinite(t.sum().item<double>())) return true;
  return at::isfinite(t).all().item<bool>();
}

std::string index_text(const at::Tensor& index) {
  std::string text = "[";
  for (int64_t d = 0; d < index.numel(); ++d)
    text += (d ? ", " : "") + std::to_string(index[d].item<int64_t>());
  return text + "]";
}

bool is_running_variance(const std::string& key) {
  static const std::string kSuffix = "running_var";
  return key.size() >= kSuffix.size() &&
         key.compare(key.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0 &&
         (key.size() == kSuffix.size() || key[key.size() - kSuffix.size() - 1] == '.');
}

// Reads the records out of a value tree read from the file `source`; every error is a
// utils::InputFileError naming the file and the entry.
class RecordReader {
 public:
  explicit RecordReader(const std::string& source) : source_(source) {}

  ModelArchive archive(const PyValue& v) const {
    if (!v.is_dict()) fail_top(std::string("expected dict, got ") + v.type_name());
    ModelArchive out;
    const PyValue* models = v.find(std::string_view("trained_models"));
    if (!models) fail_top("missing key 'trained_models'");
    const PyValue* tree_entry = v.find(std::string_view("tree"));
    if (!tree_entry) fail_top("missing key 'tree'");

    const std::string where = "trained_models";
    for (const auto& [key, info] : dict(*models, where)) {
      if (!key.is_str()) fail(where, std::string("expected str keys, got a key of type ") +
                                         key.type_name());
      out.trained_models.set(key.as_str(), node(info, where + "[" + quoted(key.as_str()) + "]"));
    }
    out.tree = tree(*tree_entry, "tree");
    if (const PyValue* ssm = v.find(std::string_view("ssm_state")); ssm && !ssm->is_none())
      out.ssm_state = state_dict(*ssm, "ssm_state");
    if (const PyValue* d = v.find(std::string_view("d_model"))) out.d_model = size(*d, "d_model");
    if (const PyValue* d = v.find(std::string_view("d_state"))) out.d_state = size(*d, "d_state");
    if (const PyValue* s = v.find(std::string_view("split"))) out.split = split(*s, "split");
    check_encoder_sizes(out);
    check_records_match_tree(out);
    check_networks(out);
    return out;
  }

 private:
  [[noreturn]] void fail_top(const std::string& what) const {
    throw utils::InputFileError(source_, what);
  }
  [[noreturn]] void fail(const std::string& where, const std::string& what) const {
    throw utils::InputFileError(source_, where, what);
  }
  [[noreturn]] void wrong_kind(const std::string& where, const char* expected,
                               const PyValue& v) const {
    fail(where, std::string("expected ") + expected + ", got " + v.type_name());
  }
  static std::string quoted(const std::string& key) { return utils::py_str_repr(key); }

  // The returned reference points into v and is valid as long as v is, so callers iterate over the
  // entries without copying them.
  const PyValue::Dict& dict(const PyValue& v, const std::string& where) const {
    if (!v.is_dict()) wrong_kind(where, "dict", v);
    return v.entries();
  }
  const PyValue::List& list(const PyValue& v, const std::string& where) const {
    if (!v.is_list()) wrong_kind(where, "list", v);
    return v.items();
  }
  // The record is checked to be a dict before the lookup, so callers can pass an unchecked value.
  // A key whose value is None counts as present; the caller decides whether None is allowed.
  const PyValue& field(const PyValue& record, const char* key, const std::string& where) const {
    dict(record, where);
    const PyValue* value = record.find(std::string_view(key));
    if (!value) fail(where, std::string("missing key '") + key + "'");
    return *value;
  }
  int64_t integer(const PyValue& v, const std::string& where) const {
    if (!v.is_int()) wrong_kind(where, "int", v);
    return v.as_int();
  }
  // Zero is refused along with negative numbers, which lets the later shape checks multiply sizes
  // and loop over num_blocks knowing that each is at least 1.
  int64_t size(const PyValue& v, const std::string& where) const {
    const int64_t n = integer(v, where);
    if (n <= 0) fail(where, "expected a positive int, got " + std::to_string(n));
    return n;
  }
  int64_t size_field(const PyValue& record, const char* key, const std::string& where) const {
    return size(field(record, key, where), where + "." + key);
  }
  // A non-empty list of distinct class ids >= 1.
  std::vector<int64_t> classes(const PyValue& v, const std::string& where) const {
    // The result keeps the order of the stored list; the set serves to find repeats. Code that
    // compares class lists sorts its own copies.
    std::vector<int64_t> out;
    const auto& items = list(v, where);
    if (items.empty()) fail(where, "expected a non-empty list of class ids");
    std::set<int64_t> seen;
    for (size_t k = 0; k < items.size(); ++k) {
      const int64_t id = integer(items[k], where + "[" + std::to_string(k) + "]");
      if (id < 1)
        fail(where + "[" + std::to_string(k) + "]",
             "class id " + std::to_string(id) + " is not a class (class ids start at 1)");
      // insert reports false in second when the id was already there, so [1, 3, 1] fails at its
      // third item.
      if (!seen.insert(id).second) fail(where, "class id " + std::to_string(id) + " is repeated");
      out.push_back(id);
    }
    return out;
  }
  StateDict state_dict(const PyValue& v, const std::string& where) const {
    StateDict out;
    const auto& entries = dict(v, where);
    out.reserve(entries.size());
    for (const auto& [key, tensor] : entries) {
      if (!key.is_str())
        fail(where, std::string("expected str keys, got a key of type ") + key.type_name());
      const std::string at = where + "[" + quoted(key.as_str()) + "]";
      if (!tensor.is_tensor()) wrong_kind(at, "Tensor", tensor);
      // An undefined tensor has no shape, so it is stopped here and expect_shape can ask any entry
      // for its sizes.
      if (!tensor.as_tensor().defined()) fail(at, "expected Tensor, got an undefined tensor");
      out.emplace_back(key.as_str(), tensor.as_tensor());
    }
    return out;
  }
  // Keys and values may be any ints at this point. Their range and meaning are settled in
  // check_records_match_tree, which compares the whole map with the one derived from the tree.
  std::map<int64_t, int64_t> int_map(const PyValue& v, const std::string& where) const {
    std::map<int64_t, int64_t> out;
    for (const auto& [key, value] : dict(v, where)) {
      if (!key.is_int())
        fail(where, std::string("expected int keys, got a key of type ") + key.type_name());
      out[key.as_int()] = integer(value, where + "[" + std::to_string(key.as_int()) + "]");
    }
    return out;
  }

  // A share of the labelled pixels: a float (or an int) from 0 to 1.
  double share(const PyValue& v, const std::string& where) const {
    if (!v.is_float() && !v.is_int()) wrong_kind(where, "float", v);
    const double value = v.as_float();
    if (!(value >= 0.0 && value <= 1.0))
      fail(where, "expected a share from 0 to 1, got " + utils::py_float(value));
    return value;
  }
  SplitSettings split(const PyValue& v, const std::string& where) const {
    SplitSettings out;
    out.seed = integer(field(v, "seed", where), where + ".seed");
    out.train_ratio = share(field(v, "train_ratio", where), where + ".train_ratio");
    out.val_ratio = share(field(v, "val_ratio", where), where + ".val_ratio");
    return out;
  }

  ForestModel forest(const PyValue& v, const std::string& where) const {
    ForestModel f;
    f.state_dict = state_dict(field(v, "state_dict", where), where + ".state_dict");
    f.global_to_local = int_map(field(v, "global_to_local", where), where + ".global_to_local");
    f.local_to_global = int_map(field(v, "local_to_global", where), where + ".local_to_global");
    f.num_classes = size_field(v, "num_classes", where);
    f.num_bands = size_field(v, "num_bands", where);
    f.num_filters = size_field(v, "num_filters", where);
    f.num_blocks = size_field(v, "num_blocks", where);
    f.base_filters = size_field(v, "base_filters", where);
    // Runs after all five sizes are read, since the expected shapes combine several of them.
    check_member_sizes(f, where);
    return f;
  }

  NodeInfo node(const PyValue& v, const std::string& where) const {
    NodeInfo n;
    const std::string forests_at = where + ".forests";
    const auto& forests = list(field(v, "forests", where), forests_at);
    if (forests.empty()) fail(forests_at, "a trained node needs at least one forest member");
    for (size_t k = 0; k < forests.size(); ++k)
      n.forests.push_back(forest(forests[k], forests_at + "[" + std::to_string(k) + "]"));
    const PyValue& router = field(v, "router_state", where);
    // None leaves router_state empty. That is valid for a node, and the shape check further down
    // is then skipped.
    if (!router.is_none()) n.router_state = state_dict(router, where + ".router_state");
    n.node_classes = classes(field(v, "node_classes", where), where + ".node_classes");
    n.num_classes = size_field(v, "num_classes", where);
    n.num_bands = size_field(v, "num_bands", where);
    n.num_filters = size_field(v, "num_filters", where);
    n.num_blocks = size_field(v, "num_blocks", where);
    n.base_filters = size_field(v, "base_filters", where);
    n.d_model = size_field(v, "d_model", where);
    // The router's first weight must be 32 by the node's own d_model. A wrong d_model is reported
    // as an entry of this node, while check_encoder_sizes compares the same weight with the
    // archive's d_model.
    if (n.router_state)
      expect_shape(*n.router_state, "head.0.weight", {{kRouterHidden}, {n.d_model, "d_model"}},
                   where, where + ".router_state");
    return n;
  }

  // The unpickler bounds the nesting, so this recursion is bounded too.
  TreeNodePtr tree(const PyValue& v, const std::string& where) const {
    // Children are read before they are compared with their parent, so each subtree is already
    // consistent when its classes are joined below.
    auto node = std::make_shared<TreeNode>();
    node->classes = classes(field(v, "classes", where), where + ".classes");
    node->depth = integer(field(v, "depth", where), where + ".depth");
    if (node->depth < 0) fail(where + ".depth", "expected an int >= 0, got " + std::to_string(node->depth));
    const PyValue& left = field(v, "left", where);
    const PyValue& right = field(v, "right", where);
    // A node with a single child is refused here, so code that walks the finished tree can test
    // the left child alone.
    if (left.is_none() != right.is_none())
      fail(where, std::string("a node has both children or none, but this one has only its ") +
                      (left.is_none() ? "right" : "left") + " child");
    if (left.is_none()) return node;
    node->left = tree(left, where + ".left");
    node->right = tree(right, where + ".right");
    // The comparison uses sorted copies, so the order of classes within a node does not matter. A
    // node [1, 2, 3] with children [1, 3] and [2] gives 1, 2, 3 on both sides and passes.
    std::vector<int64_t> children = node->left->classes;
    children.insert(children.end(), node->right->classes.begin(), node->right->classes.end());
    std::vector<int64_t> parent = node->classes;
    std::sort(children.begin(), children.end());
    std::sort(parent.begin(), parent.end());
    // Each child's list is already free of repeats, so equal neighbours in the joined, sorted list
    // mean that a class is in both children. Children [1, 3] and [3] give 1, 3, 3. This test comes
    // before the next one so that an overlap gets its own message.
    if (std::adjacent_find(children.begin(), children.end()) != children.end())
      fail(where, "the children's classes " + utils::py_repr(node->left->classes) + " and " +
                      utils::py_repr(node->right->classes) + " overlap");
    if (children != parent)
      fail(where, "the children's classes " + utils::py_repr(node->left->classes) + " and " +
                      utils::py_repr(node->right->classes) + " do not make up the node's classes " +
                      utils::py_repr(node->classes));
    return node;
  }

  // --- sizes against the tensors they describe
  //
  // Every network is built from its stored sizes before its weights are loaded, so a size is
  // compared with the tensors it describes first: the layers whose shapes grow with each size
  // (the largest of them included) must be stored at that size, so what is built never
  // outgrows what the file holds.

  // One axis of an expected shape: its length, and the entry of the record it comes from
  // (none for a fixed length). kAny matches every length.
  struct Axis {
    int64_t length;
    const char* entry = nullptr;
    int64_t entry_value = 0;
    // The constructors are implicit so that a shape can be written as a braced list. A plain
    // number is a fixed length, a number with a name is an entry's own value, and the
    // three-argument form separates the length to compare from the value to report: for
    // base_filters 64, an axis of 1024 is still reported as 64.
    Axis(int64_t fixed) : length(fixed) {}
    Axis(int64_t value, const char* name) : length(value), entry(name), entry_value(value) {}
    Axis(int64_t derived, const char* name, int64_t value)
        : length(derived), entry(name), entry_value(value) {}
  };
  static constexpr int64_t kAny = -1;
  static constexpr int64_t kRouterHidden = 32;  // the routing head's hidden width

  // A product that overflows becomes -2 rather than a wrapped number. Tensor lengths are never
  // negative, so such an axis fails the comparison, and it is not taken for kAny, which is -1 and
  // would be skipped.
  static int64_t times(int64_t a, int64_t b) {
    int64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? kAny - 1 : out;  // kAny - 1 matches nothing
  }
  // Writes a shape the way Python prints a tuple, with a star for an axis that may have any
  // length: (32, *) for two axes and (7,) for one.
  static std::string shape_text(const std::vector<int64_t>& lengths) {
    std::string text = "(";
    for (size_t d = 0; d < lengths.size(); ++d)
      text +=
          (d ? ", " : "") + (lengths[d] == kAny ? std::string("*") : std::to_string(lengths[d]));
    return text + (lengths.size() == 1 ? ",)" : ")");
  }

  // The tensor `key` of `state` (read from `state_at`) must have the shape `axes`; a length that
  // disagrees names the entry it comes from, of the record at `where` (or of the archive itself
  // when `where` is empty), and a fixed one the tensor, as in `network` when that is given.
  void expect_shape(const StateDict& state, const std::string& key, const std::vector<Axis>& axes,
                    const std::string& where, const std::string& state_at,
                    const std::string& network = "") const {
    const at::Tensor* tensor = nullptr;
    for (const auto& [name, t] : state)
      if (name == key) tensor = &t;
    if (!tensor) fail(state_at, "missing key '" + key + "'");
    const std::string at = state_at + "[" + quoted(key) + "]";
    std::vector<int64_t> expected;
    for (const Axis& axis : axes) expected.push_back(axis.length < 0 ? kAny : axis.length);
    const std::string got = shape_text(tensor->sizes().vec());
    const std::string refused = "expected a tensor of shape " + shape_text(expected) +
                                (network.empty() ? "" : " as in " + network) + ", got " + got;
    if (tensor->dim() != static_cast<int64_t>(axes.size())) fail(at, refused);
    for (size_t d = 0; d < axes.size(); ++d) {
      const Axis& axis = axes[d];
      if (axis.length == kAny || tensor->size(static_cast<int64_t>(d)) == axis.length) continue;
      if (!axis.entry) fail(at, refused);
      fail(where.empty() ? axis.entry : where + "." + axis.entry,
           std::to_string(axis.entry_value) + " disagrees with " + at + " of shape " + got);
    }
  }

  // A forest member's HyperspectralNet: the decoder's last layer gives num_classes and
  // base_filters, the spectral stack's keys num_blocks and its layers num_filters, the
  // encoder's first convolution num_filters x num_bands (the channel-weighting layer the same),
  // and the bottleneck the widest layer of base_filters.
  void check_member_sizes(const ForestModel& f, const std::string& where) const {
    const StateDict& sd = f.state_dict;
    const std::string at = where + ".state_dict";
    const int64_t n = f.base_filters, nf = f.num_filters;
    expect_shape(sd, "decoder.final.weight",
                 {{f.num_classes, "num_classes"}, {n, "base_filters"}, 1, 1}, where, at);
    const std::string stack = "spectral_3d.stack.";
    std::set<std::string> blocks;
    // Collects the part of each key between the stack prefix and the next dot, so
    // spectral_3d.stack.0.block.0.weight gives 0. The set counts a block once however many tensors
    // it has. If no dot follows, substr stops at the end of the key.
    for (const auto& [key, tensor] : sd)
      if (key.compare(0, stack.size(), stack) == 0)
        blocks.insert(key.substr(stack.size(), key.find('.', stack.size()) - stack.size()));
    // Comparing the count first keeps the loop below within the number of blocks stored. The count
    // alone does not prove the numbering: blocks 0 and 2 pass for num_blocks 2, and the loop then
    // fails on the missing block 1.
    if (static_cast<int64_t>(blocks.size()) != f.num_blocks)
      fail(where + ".num_blocks", std::to_string(f.num_blocks) + " disagrees with the " +
                                      std::to_string(blocks.size()) + " blocks of " + at + "['" +
                                      stack + "*']");
    // The first block takes one input channel and the later ones take num_filters, hence the
    // special case for b == 0. The loop runs at least once because num_blocks is positive.
    for (int64_t b = 0; b < f.num_blocks; ++b)
      expect_shape(sd, stack + std::to_string(b) + ".block.0.weight",
                   {{nf, "num_filters"}, b == 0 ? Axis(1) : Axis(nf, "num_filters"), 7, 3, 3},
                   where, at);
    // The encoder sees num_filters times num_bands channels, 8 * 200 = 1600 for example.
    // num_filters has already been matched against the stack, so a mismatch here is put down to
    // num_bands.
    const int64_t channels = times(nf, f.num_bands);
    const Axis spectral(channels, "num_bands", f.num_bands);
    expect_shape(sd, "encoder.enc1.block.0.weight", {{n, "base_filters"}, spectral, 3, 3}, where,
                 at);
    // With 1600 channels the first axis is 1600 / 16 = 100. A negative marker is passed on
    // undivided, because -2 / 16 is 0 in integer division and the overflow mark would be lost.
    expect_shape(
        sd, "chanweight.fc.0.weight",
        {Axis(channels < 0 ? channels : channels / 16, "num_bands", f.num_bands), spectral}, where,
        at);
    const Axis widest(times(n, 16), "base_filters", n);
    expect_shape(sd, "encoder.bottleneck.block.4.weight", {widest, widest, 3, 3}, where, at);
  }

  // The encoder: its first branch gives d_state, its widest branch grows with d_state squared,
  // its output projection gives d_model; the routing heads take d_model values too. Absent
  // sizes are not compared (readers use their defaults).
  void check_encoder_sizes(const ModelArchive& a) const {
    const Axis d_model = a.d_model ? Axis(*a.d_model, "d_model") : Axis(kAny);
    if (a.ssm_state) check_encoder_state(*a.ssm_state, a.d_model, a.d_state, "ssm_state", true);
    if (!a.d_model) return;
    for (const auto& [id, info] : a.trained_models)
      if (info.router_state)
        expect_shape(*info.router_state, "head.0.weight", {kRouterHidden, d_model}, "",
                     "trained_models[" + quoted(id) + "].router_state");
  }

  // Encoder weights `sd` (read from `state_at`) against the encoder of `model_size` and
  // `state_size` (absent ones: the defaults that readers build with). With `sizes_are_entries`
  // the sizes are entries of the same source (the archive's d_model and d_state) and a layer
  // that disagrees with one names that entry; otherwise it is the layer that is refused, as in
  // the encoder of those sizes.
 public:
  void check_encoder_state(const StateDict& sd, std::optional<int64_t> model_size,
                           std::optional<int64_t> state_size, const std::string& state_at,
                           bool sizes_are_entries) const {
    const int64_t model_width = model_size.value_or(kDefaultDModel);
    const int64_t state_width = state_size.value_or(kDefaultDState);
    const std::string network = "a SpectralSSMEncoder of d_model " + std::to_string(model_width) +
                                (model_size ? "" : " (the default)") + ", d_state " +
                                std::to_string(state_width) + (state_size ? "" : " (the default)");

    // First the layers that grow with the sizes, before an encoder of those sizes is built.
    const auto axis = [&](std::optional<int64_t> size, const char* entry) {
      if (!size) return Axis(kAny);
      return sizes_are_entries ? Axis(*size, entry) : Axis(*size);
    };
    const Axis d_state = axis(state_size, "d_state");
    const Axis d_model = axis(model_size, "d_model");
    const Axis branches = !state_size          ? Axis(kAny)
                          : sizes_are_entries ? Axis(times(*state_size, 3), "d_state", *state_size)
                                              : Axis(times(*state_size, 3));
    const std::string named_in = sizes_are_entries ? "" : network;
    expect_shape(sd, "ssm.narrow_branch.0.weight", {d_state, 1, 7}, "", state_at, named_in);
    expect_shape(sd, "ssm.wide_branch.3.weight", {d_state, d_state, 31}, "", state_at, named_in);
    expect_shape(sd, "ssm.out_proj.0.weight", {d_model, branches}, "", state_at, named_in);

    // Then every key and shape, against the encoder that a reader builds from these sizes.
    const io::StateLayout layout = layout_of(state_at, network, [&] {
      return built_layout([&] {
        return models::SpectralSSMEncoder(
            models::SpectralSSMEncoderOptions().d_model(model_width).d_state(state_width));
      });
    });
    check_network(sd, layout, state_at, network);
  }

 private:
  // --- every state dictionary against the network built from its record
  //
  // The sizes above bound what a network of the stored sizes holds; here each state dictionary
  // is compared with such a network key by key and shape by shape, and its values are checked:
  // a record that would fail to load, or whose network would score every pixel wrongly (a NaN
  // or infinite weight, a negative running variance), is refused before anything is built or
  // written from the archive.

  void check_networks(const ModelArchive& a) const {
    for (const auto& [id, info] : a.trained_models) {
      const std::string where = "trained_models[" + quoted(id) + "]";
      for (size_t m = 0; m < info.forests.size(); ++m) {
        const ForestModel& f = info.forests[m];
        const std::string at = where + ".forests[" + std::to_string(m) + "]";
        const std::string network =
            "a HyperspectralNet of num_bands " + std::to_string(f.num_bands) + ", num_classes " +
            std::to_string(f.num_classes) + ", num_filters " + std::to_string(f.num_filters) +
            ", num_blocks " + std::to_string(f.num_blocks) + ", base_filters " +
            std::to_string(f.base_filters);
        check_network(f.state_dict, member_layout(f, at, network), at + ".state_dict", network);
      }
      if (!info.router_state) continue;
      const std::string network = "the routing head of d_model " + std::to_string(info.d_model);
      auto it = router_layouts_.find(info.d_model);
      if (it == router_layouts_.end()) {
        io::StateLayout layout = layout_of(
            where, network, [&] { return built_layout([&] { return SSSRRouter(info.d_model); }); });
        it = router_layouts_.emplace(info.d_model, std::move(layout)).first;
      }
      check_network(*info.router_state, it->second, where + ".router_state", network);
    }
  }

  // The layout of a member's HyperspectralNet. The class count sizes the decoder's last layer
  // alone, so one network is built for each set of the other four sizes, and its class axis is
  // set to the member's.
  io::StateLayout member_layout(const ForestModel& f, const std::string& where,
                                const std::string& network) const {
    const std::array<int64_t, 4> sizes = {f.num_bands, f.num_filters, f.num_blocks, f.base_filters};
    auto it = member_layouts_.find(sizes);
    if (it == member_layouts_.end()) {
      io::StateLayout layout = layout_of(where, network, [&] {
        return built_layout([&] {
          return models::HyperspectralNet(
              models::HyperspectralNetOptions(f.num_bands, f.num_classes)
                  .num_filters(f.num_filters)
                  .num_blocks(f.num_blocks)
                  .base_filters(f.base_filters));
        });
      });
      it = member_layouts_.emplace(sizes, std::move(layout)).first;
    }
    io::StateLayout layout = it->second;
    for (auto& [key, shape] : layout)
      if (key == "decoder.final.weight" || key == "decoder.final.bias")
        shape.front() = f.num_classes;
    return layout;
  }

  // `build`'s layout; sizes that no network can be built from are refused, naming `where`.
  template <typename Build>
  io::StateLayout layout_of(const std::string& where, const std::string& network,
                            Build&& build) const {
    try {
      return build();
    } catch (const c10::Error& e) {
      const std::string what = e.what_without_backtrace();
      fail(where, network + " cannot be built: " + what.substr(0, what.find('\n')));
    } catch (const std::invalid_argument& e) {
      fail(where, network + " cannot be built: " + e.what());
    }
  }

  // `sd` (read from `state_at`) against `layout`, the keys and shapes of `network`, then its
  // values.
  void check_network(const StateDict& sd, const io::StateLayout& layout,
                     const std::string& state_at, const std::string& network) const {
    const io::StateDictMismatch mismatch = io::compare_state_dict(layout, sd);
    if (!mismatch.missing.empty() || !mismatch.unexpected.empty()) {
      std::string what = "does not fit " + network + ":";
      if (!mismatch.missing.empty()) what += " missing " + keys_text(mismatch.missing);
      if (!mismatch.unexpected.empty())
        what += std::string(mismatch.missing.empty() ? "" : ";") + " unexpected " +
                keys_text(mismatch.unexpected);
      fail(state_at, what);
    }
    if (!mismatch.reshaped.empty()) {
      const std::string& key = mismatch.reshaped.front();
      const auto expected = std::find_if(layout.begin(), layout.end(),
                                         [&](const auto& entry) { return entry.first == key; });
      const at::Tensor given = io::find_tensor(sd, key);
      fail(state_at + "[" + quoted(key) + "]",
           "expected a tensor of shape " + shape_text(expected->second) + " as in " + network +
               ", got " + (given.defined() ? shape_text(given.sizes().vec()) : "None"));
    }
    check_values(sd, state_at);
  }

  // A few keys by name, then how many more.
  static std::string keys_text(const std::vector<std::string>& keys) {
    constexpr size_t kNamed = 4;
    std::string text = keys.size() == 1 ? "key " : "keys ";
    for (size_t k = 0; k < keys.size() && k < kNamed; ++k)
      text += (k ? ", " : "") + quoted(keys[k]);
    if (keys.size() > kNamed) text += " and " + std::to_string(keys.size() - kNamed) + " more";
    return text;
  }

  // Weights and statistics that a network can score with: finite, and running variances >= 0.
  void check_values(const StateDict& sd, const std::string& state_at) const {
    for (const auto& [key, tensor] : sd) {
      if (!tensor.is_floating_point()) continue;
      const std::string at = state_at + "[" + quoted(key) + "]";
      if (!all_finite(tensor))
        fail(at,
             "expected finite values, got " + first_of(tensor, at::isfinite(tensor).logical_not()));
      if (is_running_variance(key) && tensor.numel() > 0 && tensor.min().item<double>() < 0)
        fail(at, "expected a running variance >= 0, got " + first_of(tensor, tensor.lt(0)));
    }
  }

  // The first value of `t` where `mask` holds, and its index.
  static std::string first_of(const at::Tensor& t, const at::Tensor& mask) {
    const at::Tensor index = mask.nonzero()[0].cpu();
    at::Tensor value = t;
    for (int64_t d = 0; d < index.numel(); ++d) value = value.select(0, index[d].item<int64_t>());
    const double number = value.item<double>();
    if (value.scalar_type() == at::kDouble || !std::isfinite(number))
      return utils::py_float(number) + " at " + index_text(index);
    char digits[32];  // the shortest text that reads back as the stored float
    const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<float>(number)).ptr;
    return std::string(digits, end) + " at " + index_text(index);
  }

  mutable std::map<std::array<int64_t, 4>, io::StateLayout> member_layouts_;
  mutable std::map<int64_t, io::StateLayout> router_layouts_;

  // --- the records against the tree
  //
  // A node's record is found by its id ("root", then "_L" / "_R" per step down), and its
  // networks' outputs are placed on global classes by its class maps: a record under the wrong
  // id, or maps that disagree with the node's classes, would score the scene wrongly without a
  // word. So: every record names a tree node with the same classes; every member numbers the
  // node's k classes in ascending order as 1..k (global_to_local, local_to_global its inverse)
  // and has k + 1 outputs; every node of two or more classes has a record.
  void check_records_match_tree(const ModelArchive& a) const {
    struct Place {
      const TreeNode* node;
      std::string where;  // its path in the tree entry
    };
    std::map<std::string, Place> places;
    // Walks the tree with an explicit stack, building the record id and the path for messages side
    // by side: root_L_R belongs to tree.left.right. The root is not null, since tree() returns a
    // node or throws.
    std::vector<std::pair<std::string, Place>> pending = {{"root", {a.tree.get(), "tree"}}};
    while (!pending.empty()) {
      // The pair is copied out before pop_back, which destroys the stack's element; a reference
      // here would dangle.
      auto [id, place] = pending.back();
      pending.pop_back();
      if (place.node->left) {
        pending.push_back({id + "_L", {place.node->left.get(), place.where + ".left"}});
        pending.push_back({id + "_R", {place.node->right.get(), place.where + ".right"}});
      }
      // A node with a single class has nothing to tell apart and needs no record. It still enters
      // the table of places, so a record for it is accepted if it agrees with the node.
      if (place.node->classes.size() >= 2 && !a.trained_models.contains(id))
        fail(place.where, "node '" + id + "' has the classes " +
                              utils::py_repr(place.node->classes) +
                              " but trained_models holds no record for it");
      // Moved from last, because the id and the path are still needed for the children and the
      // message above.
      places.emplace(std::move(id), std::move(place));
    }
    for (const auto& [id, info] : a.trained_models) {
      const std::string where = "trained_models[" + quoted(id) + "]";
      const auto it = places.find(id);
      if (it == places.end()) fail(where, "names no node of the tree");
      // Sorted copies are compared, so a record may list its classes in another order than the
      // tree does. The sorted list also fixes the local numbering below.
      std::vector<int64_t> classes = it->second.node->classes;
      std::sort(classes.begin(), classes.end());
      std::vector<int64_t> own = info.node_classes;
      std::sort(own.begin(), own.end());
      if (own != classes)
        fail(where + ".node_classes", utils::py_repr(info.node_classes) + " are not the classes " +
                                          utils::py_repr(it->second.node->classes) + " of " +
                                          it->second.where);
      // Builds the maps that each member must have. Classes [5, 2, 9] sort to 2, 5, 9, giving
      // to_local {2: 1, 5: 2, 9: 3} and to_global {1: 2, 2: 5, 3: 9}, with num_classes 4 because
      // label 0 has an output of its own.
      std::map<int64_t, int64_t> to_local, to_global;
      for (size_t k = 0; k < classes.size(); ++k) {
        to_local[classes[k]] = static_cast<int64_t>(k) + 1;
        to_global[static_cast<int64_t>(k) + 1] = classes[k];
      }
      const auto k = static_cast<int64_t>(classes.size());
      for (size_t m = 0; m < info.forests.size(); ++m) {
        const ForestModel& f = info.forests[m];
        const std::string at = where + ".forests[" + std::to_string(m) + "]";
        if (f.num_classes != k + 1)
          fail(at + ".num_classes", "expected " + std::to_string(k + 1) + " (the node's " +
                                        std::to_string(k) + " classes and 0), got " +
                                        std::to_string(f.num_classes));
        // The maps must be equal as a whole, so a missing class, an extra one or a different
        // numbering all fail.
        if (f.global_to_local != to_local)
          fail(at + ".global_to_local",
               "expected " + utils::py_repr(to_local) +
                   " (the node's classes in ascending order numbered from 1), got " +
                   utils::py_repr(f.global_to_local));
        if (f.local_to_global != to_global)
          fail(at + ".local_to_global", "expected " + utils::py_repr(to_global) +
                                            " (the inverse of global_to_local), got " +
                                            utils::py_repr(f.local_to_global));
      }
    }
  }

  // A reference, not a copy: the string given to the constructor must outlive the reader. The
  // callers in this file use the reader within a single expression.
  const std::string& source_;
};

std::string read_file(const std::filesystem::path& path) {
  const std::string source = path.string();
  utils::check_input_file(path);
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) throw utils::InputFileError(source, std::strerror(errno));
  std::error_code ec;
  std::string data;
  char chunk[1 << 16];
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec) data.reserve(size);
  for (;;) {
    const size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    data.append(chunk, n);
    if (n < sizeof chunk) break;
  }
  if (std::ferror(file.get())) throw utils::InputFileError(source, "read error");
  return data;
}

}  // namespace

PyValue archive_to_value(const ModelArchive& archive) {
  PyValue::Dict models;
  models.reserve(archive.trained_models.size());
  for (const auto& [id, info] : archive.trained_models) models.emplace_back(id, node_value(info));
  PyValue out = PyValue::dict({{"trained_models", PyValue::dict(std::move(models))},
                               {"tree", tree_value(archive.tree)},
                               {"ssm_state", archive.ssm_state ? state_value(*archive.ssm_state)
                                                               : PyValue()}});
  if (archive.d_model) out.set("d_model", *archive.d_model);
  if (archive.d_state) out.set("d_state", *archive.d_state);
  if (archive.split)
    out.set("split", PyValue::dict({{"seed", archive.split->seed},
                                    {"train_ratio", archive.split->train_ratio},
                                    {"val_ratio", archive.split->val_ratio}}));
  return out;
}

ModelArchive archive_from_value(const PyValue& value, const std::string& source) {
  return RecordReader(source).archive(value);
}

void check_encoder_file(const io::StateDict& state, const std::filesystem::path& file,
                        std::optional<int64_t> d_model, std::optional<int64_t> d_state) {
  const std::string source = file.string();
  RecordReader(source).check_encoder_state(state, d_model, d_state, "state_dict", false);
}

io::StateDict read_encoder_file(const std::filesystem::path& file, std::optional<int64_t> d_model,
                                std::optional<int64_t> d_state, const torch::Device& device) {
  io::StateDict state = io::load_weights(file, device);
  check_encoder_file(state, file, d_model, d_state);
  return state;
}

namespace {

// What load_archive would refuse of `value` for a limit of the reader, as save_archive writes it
// or as Python re-writes it (check_archive_limits).
void check_read_limits(const PyValue& value, const std::string& source) {
  const std::string beyond = io::beyond_read_limits(io::pickle_extent(value));
  if (!beyond.empty()) throw std::invalid_argument(source + ": " + beyond);
}

}  // namespace

void check_archive_limits(const ModelArchive& archive, const std::string& source) {
  check_read_limits(archive_to_value(archive), source);
}

void save_archive(const std::filesystem::path& path, const ModelArchive& archive) {
  const PyValue value = archive_to_value(archive);
  const std::string source = "cannot write '" + path.string() + "'";
  try {
    // The checks of reading; tensors are shared, not copied.
    archive_from_value(value, path.string());
  } catch (const utils::InputFileError& e) {
    throw std::invalid_argument(source + ": " + e.detail());
  }
  check_read_limits(value, source);
  io::write_file_atomically(path, [&](const ByteSink& sink) { io::write_pickle(value, sink); });
}

uint64_t archive_bytes(const ModelArchive& archive) {
  uint64_t bytes = 0;
  io::write_pickle(archive_to_value(archive), [&](const char*, size_t size) { bytes += size; });
  return bytes;
}

ModelArchive load_archive(const std::filesystem::path& path) {
  const std::string source = path.string();
  const std::string data = read_file(path);
  // A model archive is one pickle stream. torch.save writes a zip archive, or in its legacy
  // format (_use_new_zipfile_serialization=False) several pickles, the first of them a magic
  // number; neither is a model archive, whatever it holds.
  static const std::string kWrittenBy =
      "not a model archive: a model archive is one pickle stream, as varnak-cascadelearn writes "
      "it; in Python, write it with pickle.dump";
  if (data.compare(0, 4, "PK\x03\x04") == 0) {
    if (io::is_torch_zip(data))
      throw utils::InputFileError(source,
                                  "it is a torch.save file (a zip archive, as are the weights "
                                  "files of varnak-train's --save and varnak-cascadelearn's "
                                  "--ssm_save), " + kWrittenBy);
    throw utils::InputFileError(source, "it is a zip archive, " + kWrittenBy);
  }
  if (io::is_legacy_torch_save(data))
    throw utils::InputFileError(source,
                                "it is a torch.save file of the legacy format "
                                "(_use_new_zipfile_serialization=False), " + kWrittenBy);
  return archive_from_value(io::unpickle(data, source), source);
}

}  // namespace varnak::zuri
