/*
 * Flattens a module tree into a list of dotted keys and tensors, and loads such a list back.
 * Loading relies on the flattened tensors sharing storage with the module: it lists the module's
 * own tensors, checks the given state against them, and then copies into them, which updates the
 * network itself. The checks all finish before the first copy, so a rejected state leaves the
 * module as it was.
 */
#include "varnak/io/statedict.h"

#include <torch/types.h>

#include <sstream>
#include <stdexcept>
#include <unordered_map>

namespace varnak::io {
namespace {

void collect(const torch::nn::Module& module, const std::string& prefix, StateDict& out) {
  for (const auto& item : module.named_parameters(/*recurse=*/false)) {
    if (item.value().defined()) out.emplace_back(prefix + item.key(), item.value().detach());
  }
  for (const auto& item : module.named_buffers(/*recurse=*/false)) {
    if (item.value().defined()) out.emplace_back(prefix + item.key(), item.value().detach());
  }
  // The prefix grows by one name per level: a parameter "weight" of child "enc" at the root gets
  // the key "enc.weight".
  for (const auto& child : module.named_children()) {
    collect(*child.value(), prefix + child.key() + ".", out);
  }
}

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

void load_state_dict(torch::nn::Module& module, const StateDict& state, const std::string& owner) {
  StateDict own = state_dict(module);
  std::unordered_map<std::string, const torch::Tensor*> given;
  // When a key occurs twice in `state`, the last tensor wins. The pointers refer into `state`,
  // which must stay unchanged until the copy.
  for (const auto& [key, value] : state) given[key] = &value;

  std::vector<std::string> missing, unexpected, mismatched;
  std::unordered_map<std::string, bool> known;
  for (const auto& [key, target] : own) {
    known[key] = true;
    auto it = given.find(key);
    if (it == given.end()) {
      missing.push_back(key);
    } else if (!it->second->defined() || it->second->sizes() != target.sizes()) {
      std::string copy_shape = it->second->defined() ? shape_text(*it->second) : "None";
      mismatched.push_back("size mismatch for " + key + ": copying a param with shape " +
                           copy_shape + " from checkpoint, the shape in current model is " +
                           shape_text(target) + ".");
    }
  }
  for (const auto& [key, value] : state) {
    (void)value;
    if (!known.count(key)) unexpected.push_back(key);
  }
  if (!missing.empty() || !unexpected.empty() || !mismatched.empty()) {
    std::string msg = "Error(s) in loading state_dict" + (owner.empty() ? "" : " for " + owner) + ":";
    if (!missing.empty()) msg += "\n\tMissing key(s) in state_dict: " + quoted_list(missing) + ".";
    if (!unexpected.empty())
      msg += "\n\tUnexpected key(s) in state_dict: " + quoted_list(unexpected) + ".";
    for (const auto& m : mismatched) msg += "\n\t" + m;
    throw std::runtime_error(msg);
  }
  // Without the guard, autograd would record the copies when a source tensor requires grad.
  torch::NoGradGuard no_grad;
  // at() finds each key, since a missing one has already thrown above.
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
  // The first match wins, and the result shares storage with the entry in `state`.
  for (const auto& [k, v] : state)
    if (k == key) return v;
  return {};
}

}  // namespace varnak::io
