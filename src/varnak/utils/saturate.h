// Saturating unsigned arithmetic for sizes that come from outside (a file's declared counts):
// a result past 64 bits is UINT64_MAX, which every bound then refuses.
#pragma once

#include <cstdint>

namespace varnak::utils {

inline uint64_t mul_sat(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

inline uint64_t add_sat(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace varnak::utils
