/*
 * Generates random numbers from a block of 624 state words that is consumed one word at a time
 * through pos_ and regenerated in place when used up. Every draw goes through random_uint32, so
 * all of them advance the same position and the order of calls decides the results. np_global
 * hands out one shared instance, which np_seed restarts.
 */
#include "varnak/utils/nprandom.h"

#include <numeric>
#include <stdexcept>

namespace varnak::utils {

namespace {
constexpr int kShift = 397;
constexpr uint32_t kMatrixA = 0x9908b0dfU;
constexpr uint32_t kUpperMask = 0x80000000U;
constexpr uint32_t kLowerMask = 0x7fffffffU;
}  // namespace

NumpyRandom::NumpyRandom() { seed(0); }

NumpyRandom::NumpyRandom(int64_t seed_value) { seed(seed_value); }

void NumpyRandom::seed(int64_t seed_value) {
  if (seed_value < 0 || seed_value > int64_t{0xffffffff}) {
    throw std::invalid_argument("Seed must be between 0 and 2**32 - 1");
  }
  uint32_t s = static_cast<uint32_t>(seed_value);
  for (int i = 0; i < kStateLen; ++i) {
    key_[i] = s;
    s = 1812433253U * (s ^ (s >> 30)) + static_cast<uint32_t>(i + 1);
  }
  // Marks the block as used up, so the first draw after seeding runs refill and the seed words are
  // not handed out themselves.
  pos_ = kStateLen;
}

void NumpyRandom::refill() {
  int k = 0;
  for (; k < kStateLen - kShift; ++k) {
    const uint32_t y = (key_[k] & kUpperMask) | (key_[k + 1] & kLowerMask);
    key_[k] = key_[k + kShift] ^ (y >> 1) ^ ((y & 1U) ? kMatrixA : 0U);
  }
  // From k = 227 on, k + 397 would run past the end, so the partner wraps to k - 227, a word
  // already renewed in this pass.
  for (; k < kStateLen - 1; ++k) {
    const uint32_t y = (key_[k] & kUpperMask) | (key_[k + 1] & kLowerMask);
    key_[k] = key_[k + (kShift - kStateLen)] ^ (y >> 1) ^ ((y & 1U) ? kMatrixA : 0U);
  }
  const uint32_t y = (key_[kStateLen - 1] & kUpperMask) | (key_[0] & kLowerMask);
  key_[kStateLen - 1] = key_[kShift - 1] ^ (y >> 1) ^ ((y & 1U) ? kMatrixA : 0U);
  pos_ = 0;
}

uint32_t NumpyRandom::random_uint32() {
  if (pos_ == kStateLen) refill();
  uint32_t y = key_[pos_++];
  y ^= (y >> 11);
  y ^= (y << 7) & 0x9d2c5680U;
  y ^= (y << 15) & 0xefc60000U;
  y ^= (y >> 18);
  return y;
}

uint64_t NumpyRandom::random_uint64() {
  // Drawn in its own statement because the operands of | have no fixed evaluation order.
  const uint64_t high = random_uint32();
  return (high << 32) | random_uint32();
}

double NumpyRandom::random_sample() {
  const uint32_t a = random_uint32() >> 5;
  const uint32_t b = random_uint32() >> 6;
  return (a * 67108864.0 + b) / 9007199254740992.0;
}

uint64_t NumpyRandom::random_interval(uint64_t max) {
  if (max == 0) return 0;
  uint64_t mask = max;
  mask |= mask >> 1;
  mask |= mask >> 2;
  mask |= mask >> 4;
  mask |= mask >> 8;
  mask |= mask >> 16;
  mask |= mask >> 32;
  uint64_t value;
  if (max <= 0xffffffffULL) {
    // For max = 5 the mask is 7, so 6 and 7 are drawn again, which keeps 0 to 5 equally likely.
    while ((value = (random_uint32() & mask)) > max) {
    }
  } else {
    while ((value = (random_uint64() & mask)) > max) {
    }
  }
  return value;
}

std::vector<int64_t> NumpyRandom::permutation(int64_t n) {
  std::vector<int64_t> values(static_cast<size_t>(n < 0 ? 0 : n));
  std::iota(values.begin(), values.end(), int64_t{0});
  shuffle(values);
  return values;
}

NumpyRandom& np_global() {
  static NumpyRandom generator;
  return generator;
}

void np_seed(int64_t seed_value) { np_global().seed(seed_value); }

}  // namespace varnak::utils
