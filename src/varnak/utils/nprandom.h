// NumPy's legacy global random generator (numpy.random.seed / shuffle / random_sample),
// reproduced draw for draw so that seeded shuffles give the same permutations as NumPy.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace varnak::utils {

// A Mersenne Twister (MT19937) with NumPy RandomState's seeding and its derived draws.
class NumpyRandom {
 public:
  // Starts as after seed(0).
  NumpyRandom();
  explicit NumpyRandom(int64_t seed_value);

  // As numpy.random.seed(int): the 32-bit seed initialises the state with MT19937's
  // linear recurrence. Values outside [0, 2**32 - 1] throw std::invalid_argument with
  // NumPy's message "Seed must be between 0 and 2**32 - 1".
  void seed(int64_t seed_value);

  // The next raw 32-bit output.
  uint32_t random_uint32();
  // Two 32-bit outputs, the first one in the high half (NumPy's 64-bit draw for MT19937).
  uint64_t random_uint64();
  // A double in [0, 1) with 53 random bits, as random_sample() / random().
  double random_sample();
  // A uniform integer in [0, max] by masked rejection: the smallest all-ones mask covering
  // `max` is applied to 32-bit outputs (64-bit ones when max does not fit in 32 bits)
  // until the value is <= max. No draw at all when max is 0.
  uint64_t random_interval(uint64_t max);

  // Shuffles `rows` rows of `row_len` elements each (a row-major (rows, row_len) array) in
  // place, as numpy.random.shuffle on an array: rows are swapped as wholes, Fisher-Yates from
  // the last row down to the second, the partner of row i drawn by random_interval(i).
  template <typename T>
  void shuffle(T* data, int64_t rows, int64_t row_len = 1) {
    std::vector<T> tmp(static_cast<size_t>(row_len));
    const size_t bytes = sizeof(T) * static_cast<size_t>(row_len);
    for (int64_t i = rows - 1; i >= 1; --i) {
      const auto j = static_cast<int64_t>(random_interval(static_cast<uint64_t>(i)));
      if (j == i) continue;
      T* a = data + i * row_len;
      T* b = data + j * row_len;
      std::memcpy(tmp.data(), a, bytes);
      std::memcpy(a, b, bytes);
      std::memcpy(b, tmp.data(), bytes);
    }
  }
  template <typename T>
  void shuffle(std::vector<T>& values) {
    shuffle(values.data(), static_cast<int64_t>(values.size()));
  }

  // numpy.random.permutation(n): 0 .. n-1 shuffled.
  std::vector<int64_t> permutation(int64_t n);

 private:
  void refill();

  static constexpr int kStateLen = 624;
  uint32_t key_[kStateLen];
  int pos_ = kStateLen;
};

// The process-wide generator (NumPy's global one) and a shorthand for reseeding it.
NumpyRandom& np_global();
void np_seed(int64_t seed_value);

}  // namespace varnak::utils
