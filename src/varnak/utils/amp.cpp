/*
 * Keeps CUDA autocast scoped: each guard saves the flag, sets its own and restores it, while a
 * nesting count shows when the outermost one ends.
 */
#include "varnak/utils/amp.h"

#include <ATen/autocast_mode.h>

namespace varnak::utils {

AutocastGuard::AutocastGuard(bool enabled) : previous_(at::autocast::is_enabled()) {
  at::autocast::set_enabled(enabled);
  at::autocast::increment_nesting();
}

AutocastGuard::~AutocastGuard() {
  if (at::autocast::decrement_nesting() == 0) at::autocast::clear_cache();
  at::autocast::set_enabled(previous_);
}

bool autocast_enabled() { return at::autocast::is_enabled(); }

}  // namespace varnak::utils
