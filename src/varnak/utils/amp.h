// Mixed precision on CUDA: a scope that switches CUDA autocast on or off and restores it.
#pragma once

namespace varnak::utils {

// RAII scope for CUDA automatic mixed precision (the `at::autocast` flag for CUDA tensors).
// The constructor remembers the current setting and sets it to `enabled`; the destructor puts
// the remembered setting back, also when the scope is left by an exception. Leaving the
// outermost autocast scope clears autocast's cache of cast weights, as PyTorch's context
// manager does. CPU tensors never go through CUDA autocast, so on a CPU-only build the guard
// has no effect on any computation.
//
//   { AutocastGuard off(false); x = layer(x.to(torch::kFloat)); }   // full precision here
//   { AutocastGuard on(true); loss = criterion(net(x), y); }        // mixed precision region
class AutocastGuard {
 public:
  explicit AutocastGuard(bool enabled);
  ~AutocastGuard();
  AutocastGuard(const AutocastGuard&) = delete;
  AutocastGuard& operator=(const AutocastGuard&) = delete;

  // The setting that was in force when the guard was created.
  bool previous() const { return previous_; }

 private:
  bool previous_;
};

// Whether CUDA autocast is currently switched on.
bool autocast_enabled();

}  // namespace varnak::utils
