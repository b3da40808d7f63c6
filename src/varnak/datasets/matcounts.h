// Saturating byte arithmetic and count text for the .mat readers: sizes declared by a file
// are untrusted and may overflow 64 bits.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "varnak/utils/pytext.h"

namespace varnak::datasets::detail {

// zlib's deflate expands data by at most this factor.
constexpr uint64_t kDeflateMaxRatio = 1032;

inline uint64_t mul_sat(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

inline uint64_t add_sat(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// "24,667,945,200"; counts past INT64_MAX are shown as INT64_MAX.
inline std::string count_text(uint64_t n) {
  return utils::thousands(static_cast<int64_t>(std::min<uint64_t>(n, INT64_MAX)));
}

}  // namespace varnak::datasets::detail
