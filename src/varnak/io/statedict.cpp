/*
 * Flattens a module tree into an ordered list of named tensors, and compares, loads, clones and
 * searches such lists. The listed tensors share the module's storage, and load_state_dict relies
 * on that: it copies into its own list of the module and thereby changes the module. Before the
 * first copy it checks the given state against the module's layout, so a mismatch throws with the
 * module unchanged.
 */
#include "varnak/io/statedict.h"

#include <torch/types.h>

#include <sstream>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace varnak::io {
namespace {

// `prefix` is empty or ends in a dot: under child "a", a parameter "weight" becomes "a.weight".
// The look-ups use recurse=false because this function descends by itself, which puts a module's
// own tensors before those of its children.
void collect(const torch::nn::Module& module, const std::string& prefix, StateDict& out) {
  for (const auto& item : module.named_parameters(/*recurse=*/false)) {
    // An undefined tensor gets no entry, so loading does not ask for its key and reports it as
    // unexpected if given.
    if (item.value().defined()) out.emplace_back(prefix + item.key(), item.value().detach());
  }
  for (const auto& item : module.named_buffers(/*recurse=*/false)) {
    if (item.value().defined()) out.emplace_back(prefix + item.key(), item.value().detach());
  }
  for (const auto& child : module.named_children()) {
    collect(*child.value(), prefix + child.key() + ".", out);
  }
}

// Sizes 2 and 3 give "torch.Size([2, 3])"; a zero-dimensional tensor gives "torch.Size([])".
std::string shape_text(const torch::Tensor& t) {
  std::ostringstream os;
  os << "torch.Size([";
  for (int64_t i = 0; i < t.dim(); ++i) os << (i ? ", " : "") << t.size(i);
  os << "])";
  return os.str();
}

std::string quoted_list(const std::vector<std::string>& keys) {
  std::string out;
  for (size_t i = 0; i < keys.size(); ++i) out += (i ? ", \"" : "\"") + keys[i] + "\"";
  return out;
}

}  // namespace

StateDict state_dict(const torch::nn::Module& module) {
  StateDict out;
  collect(module, "", out);
  return out;
}

StateLayout state_layout(const torch::nn::Module& module) {
  StateLayout out;
  for (const auto& [key, tensor] : state_dict(module)) out.emplace_back(key, tensor.sizes().vec());
  return out;
}

StateDictMismatch compare_state_dict(const StateLayout& layout, const StateDict& state) {
  // The map and the set below hold views and pointers into `state` and `layout`, which stay
  // unchanged during the call.
  std::unordered_map<std::string_view, const torch::Tensor*> given;
  given.reserve(state.size());
  for (const auto& [key, value] : state) given[key] = &value;  // a repeated key: the last counts
  StateDictMismatch out;
  std::unordered_set<std::string_view> known;
  known.reserve(layout.size());
  for (const auto& [key, shape] : layout) {
    known.insert(key);
    const auto it = given.find(key);
    if (it == given.end())
      out.missing.push_back(key);
    else if (!it->second->defined() || it->second->sizes() != c10::IntArrayRef(shape))
      out.reshaped.push_back(key);
  }
  // Walks `state` rather than the map, whose order is unspecified, to report keys in their given
  // order.
  for (const auto& [key, value] : state)
    if (!known.count(key)) out.unexpected.push_back(key);
  return out;
}

void load_state_dict(torch::nn::Module& module, const StateDict& state, const std::string& owner) {
  StateDict own = state_dict(module);
  const StateDictMismatch mismatch = compare_state_dict(state_layout(module), state);
  if (!mismatch.empty()) {
    std::string msg = "Error(s) in loading state_dict" + (owner.empty() ? "" : " for " + owner) + ":";
    if (!mismatch.missing.empty())
      msg += "\n\tMissing key(s) in state_dict: " + quoted_list(mismatch.missing) + ".";
    if (!mismatch.unexpected.empty())
      msg += "\n\tUnexpected key(s) in state_dict: " + quoted_list(mismatch.unexpected) + ".";
    for (const std::string& key : mismatch.reshaped) {
      const torch::Tensor given = find_tensor(state, key);
      msg += "\n\tsize mismatch for " + key + ": copying a param with shape " +
             (given.defined() ? shape_text(given) : "None") +
             " from checkpoint, the shape in current model is " +
             shape_text(find_tensor(own, key)) + ".";
    }
    throw std::runtime_error(msg);
  }
  std::unordered_map<std::string_view, const torch::Tensor*> given;
  for (const auto& [key, value] : state) given[key] = &value;
  // Keeps autograd from recording the copies when a given tensor requires grad.
  torch::NoGradGuard no_grad;
  // at() finds every key, since a missing one has thrown above.
  for (auto& [key, target] : own) target.copy_(*given.at(key));
}

StateDict clone_state_dict(const StateDict& state, const torch::Device& device) {
  StateDict out;
  out.reserve(state.size());
  // to() returns the same tensor when device and dtype already match, so clone() is what
  // guarantees separate storage.
  for (const auto& [key, value] : state) out.emplace_back(key, value.detach().to(device).clone());
  return out;
}

int64_t count_parameters(const torch::nn::Module& module) {
  int64_t n = 0;
  for (const auto& p : module.parameters(/*recurse=*/true)) n += p.numel();
  return n;
}

torch::Tensor find_tensor(const StateDict& state, const std::string& key) {
  for (const auto& [k, v] : state)
    if (k == key) return v;
  return {};
}

}  // namespace varnak::io
