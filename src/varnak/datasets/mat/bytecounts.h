// Saturating byte arithmetic and count text for the .mat readers: sizes declared by a file
// are untrusted and may overflow 64 bits.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "varnak/utils/pytext.h"
#include "varnak/utils/saturate.h"

namespace varnak::datasets::detail {

// zlib's deflate expands data by at most this factor.
constexpr uint64_t kDeflateMaxRatio = 1032;

using utils::add_sat;
using utils::mul_sat;

// "24,667,945,200"; counts past INT64_MAX are shown as INT64_MAX.
inline std::string count_text(uint64_t n) {
  return utils::thousands(static_cast<int64_t>(std::min<uint64_t>(n, INT64_MAX)));
}

}  // namespace varnak::datasets::detail
