// The records that cross the ZURI modules: the class tree, the trained state of a tree node and
// of one forest member, the insertion-ordered map of trained nodes and the model archive.
//
// Plain structs whose members carry the records' key names in key order; the archive writer and
// reader convert them to and from pickle values in one place (zuri/archive).
#pragma once

#include "varnak/io/statedict.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace varnak::zuri {

// One node of the class tree. `classes` holds global class ids (the root's in ascending order, a
// child's in the order the split produced); `depth` is 0 at the root. `left` and `right` are both
// null at a leaf and both set at an internal node; the children's class lists are disjoint and
// together hold exactly the parent's classes. Trees are built once and then only read, so
// subtrees are shared, not copied.
struct TreeNode {
  std::vector<int64_t> classes;
  int64_t depth = 0;
  std::shared_ptr<const TreeNode> left;
  std::shared_ptr<const TreeNode> right;

  bool is_leaf() const { return !left && !right; }
};
using TreeNodePtr = std::shared_ptr<const TreeNode>;

// One trained network of a node's forest: the state dictionary of a HyperspectralNet (CPU
// tensors) and what rebuilds it (num_classes with the four sizes), with the node's class maps.
struct ForestModel {
  io::StateDict state_dict;
  std::map<int64_t, int64_t> global_to_local;  // the node's classes in ascending order -> 1..k
  std::map<int64_t, int64_t> local_to_global;  // 1..k -> global id
  int64_t num_classes = 0;                     // k + 1: local 0 stands for "not this node"
  int64_t num_bands = 0;
  int64_t num_filters = 0;
  int64_t num_blocks = 0;
  int64_t base_filters = 0;
};

// The trained state of one tree node.
struct NodeInfo {
  std::vector<ForestModel> forests;        // members in training order
  std::optional<io::StateDict> router_state;  // the routing head's weights (CPU), or none
  std::vector<int64_t> node_classes;
  int64_t num_classes = 0;  // number of the node's classes + 1
  int64_t num_bands = 0;
  int64_t num_filters = 0;
  int64_t num_blocks = 0;
  int64_t base_filters = 0;
  int64_t d_model = 0;
};

// A map that keeps its keys in insertion order (the trained nodes in pre-order).
template <typename V>
class OrderedMap {
 public:
  using value_type = std::pair<std::string, V>;
  using const_iterator = typename std::vector<value_type>::const_iterator;
  using iterator = typename std::vector<value_type>::iterator;

  // Inserts at the end, or replaces the value of an existing key in its place.
  void set(const std::string& key, V value) {
    if (V* existing = find(key)) {
      *existing = std::move(value);
      return;
    }
    index_.emplace(key, items_.size());
    items_.emplace_back(key, std::move(value));
  }
  const V* find(const std::string& key) const {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  V* find(const std::string& key) {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  bool contains(const std::string& key) const { return find(key) != nullptr; }
  const V& at(const std::string& key) const {
    const V* value = find(key);
    if (!value) throw std::out_of_range("no entry '" + key + "'");
    return *value;
  }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }

 private:
  std::vector<value_type> items_;
  std::unordered_map<std::string, size_t> index_;  // key -> position in items_
};

// Node id -> trained state, in pre-order (root, left subtree, right subtree). A node without an
// entry is untrained.
using TrainedModels = OrderedMap<NodeInfo>;

// The settings of the pixel split a run trained on (--seed, --train_ratio, --val_ratio): the
// split is never stored, so a reader recomputes it from these.
struct SplitSettings {
  int64_t seed = 42;
  double train_ratio = 0.2;
  double val_ratio = 0.1;
};

// What `cascadelearn` stores and `predict` reads: the keys trained_models, tree, ssm_state,
// d_model, d_state and split, in this order. An archive may lack the encoder (ssm_state none);
// d_model and d_state may then be absent too, and readers fall back to kDefaultDModel and
// kDefaultDState. Archives written before the split was recorded have no split.
constexpr int64_t kDefaultDModel = 64;
constexpr int64_t kDefaultDState = 16;

struct ModelArchive {
  TrainedModels trained_models;
  TreeNodePtr tree;
  std::optional<io::StateDict> ssm_state;
  std::optional<int64_t> d_model;
  std::optional<int64_t> d_state;
  std::optional<SplitSettings> split;
};

}  // namespace varnak::zuri
