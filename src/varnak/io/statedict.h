// State dictionaries: a network's tensors keyed by dotted attribute path, in PyTorch's order.
#pragma once

#include <torch/nn/module.h>

#include <string>
#include <utility>
#include <vector>

namespace varnak::io {

// Ordered (dotted key, tensor) pairs. The order is significant: it is the order in which
// PyTorch's `state_dict()` lists the same network, and the order weight files keep.
using StateDict = std::vector<std::pair<std::string, torch::Tensor>>;

// The state dictionary of `module`: for each module its own parameters (registration order),
// then its own buffers, then its children recursively. The tensors are detached views that share
// storage with the module, as in PyTorch.
StateDict state_dict(const torch::nn::Module& module);

// The keys of a network's state dictionary with the shape of each tensor, in the same order: what
// a state dictionary must hold to load into that network.
using StateLayout = std::vector<std::pair<std::string, std::vector<int64_t>>>;

StateLayout state_layout(const torch::nn::Module& module);

// Where `state` departs from `layout`: the layout's keys it lacks (in layout order), its keys
// the layout lacks (in its own order), and the keys of both whose tensor is undefined or of
// another shape (in layout order). All empty when `state` would load.
struct StateDictMismatch {
  std::vector<std::string> missing;
  std::vector<std::string> unexpected;
  std::vector<std::string> reshaped;

  bool empty() const { return missing.empty() && unexpected.empty() && reshaped.empty(); }
};

StateDictMismatch compare_state_dict(const StateLayout& layout, const StateDict& state);

// Copies `state` into `module`. Strict: the keys must be exactly the module's keys and every
// shape must match; otherwise std::runtime_error naming the missing, unexpected and mismatched
// keys, and nothing is copied. Values are converted to each target tensor's dtype and device.
// `owner` names the network in the message.
void load_state_dict(torch::nn::Module& module, const StateDict& state,
                     const std::string& owner = "");

// A deep copy of `state` with every tensor cloned onto `device` (for keeping best weights or
// handing weights across modules).
StateDict clone_state_dict(const StateDict& state, const torch::Device& device);

// Sum of the element counts of all parameters (buffers excluded).
int64_t count_parameters(const torch::nn::Module& module);

// Looks up `key`; an undefined tensor when absent.
torch::Tensor find_tensor(const StateDict& state, const std::string& key);

}  // namespace varnak::io
