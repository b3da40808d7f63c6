/*
 * Checks that NumpyRandom repeats NumPy's seeded stream exactly. A Python script prints draws for
 * several seeds, and the main test reads them line by line, repeats each draw with a fresh
 * generator and compares without tolerance. Further tests cover a fixed permutation that needs no
 * Python, the allowed seed range and which calls consume random numbers.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/testsupport.h"
#include "varnak/utils/nprandom.h"

using varnak::utils::NumpyRandom;

namespace {

// NumPy's own draws for several seeds, one line per item:
//   <seed> perm <n> <values...> | <seed> sample <doubles, shortest round-trip text...> | <seed>
//   interval <max> <values...>
constexpr const char* kNumpyDraws = R"(
import numpy as np
for seed in (0, 42, 2**32 - 1):
    for n in (1, 2, 10, 1000, 5000):
        np.random.seed(seed)
        print(seed, 'perm', n, *np.random.permutation(n))
    np.random.seed(seed)
    rows = np.arange(14).reshape(7, 2)
    np.random.shuffle(rows)
    print(seed, 'rows', 7, *rows.ravel())
    np.random.seed(seed)
    print(seed, 'sample', *[repr(float(x)) for x in np.random.random_sample(7)])
    for top in (999, 2**32 - 1, 2**40 + 4):
        np.random.seed(seed)
        print(seed, 'interval', top, *np.random.randint(0, top + 1, size=6, dtype=np.int64))
)";

}  // namespace

TEST(NumpyRandom, SeedFortyTwoPermutationOfTen) {
  NumpyRandom rng(42);
  EXPECT_EQ(rng.permutation(10), (std::vector<int64_t>{8, 1, 5, 0, 7, 2, 9, 4, 3, 6}));
  // The process-wide generator, reseeded, gives the same.
  varnak::utils::np_seed(42);
  // Shuffling 0 to 9 in place must give what permutation(10) returns, so both take the same draws
  // in the same order.
  std::vector<int64_t> v{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  varnak::utils::np_global().shuffle(v);
  EXPECT_EQ(v, (std::vector<int64_t>{8, 1, 5, 0, 7, 2, 9, 4, 3, 6}));
}

TEST(NumpyRandom, MatchesNumpyDrawForDraw) {
  const auto result = varnak::testing::run_python(kNumpyDraws);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::istringstream lines(result.out);
  std::string line;
  int checked = 0;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    int64_t seed = 0;
    std::string kind;
    in >> seed >> kind;
    // The script reseeds before each printed draw, so each line needs a new generator to start
    // from the same state.
    NumpyRandom rng(seed);
    // A line can hold 5000 values; the first 60 characters are enough to name the seed and kind.
    SCOPED_TRACE(line.substr(0, 60));
    if (kind == "perm") {
      int64_t n = 0;
      in >> n;
      std::vector<int64_t> expected(static_cast<size_t>(n));
      for (auto& x : expected) in >> x;
      EXPECT_EQ(rng.permutation(n), expected);
    } else if (kind == "rows") {
      int64_t n = 0;
      in >> n;
      std::vector<int64_t> rows(static_cast<size_t>(2 * n)), expected(rows.size());
      for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<int64_t>(i);
      for (auto& x : expected) in >> x;
      // The data is flat, and the 2 makes the shuffle move whole rows: the pairs (0, 1), (2, 3)
      // and so on stay together.
      rng.shuffle(rows.data(), n, 2);
      EXPECT_EQ(rows, expected);
    } else if (kind == "sample") {
      std::string expected;  // parsed back to the very same double
      while (in >> expected) EXPECT_EQ(rng.random_sample(), std::stod(expected));
    } else if (kind == "interval") {
      // random_interval includes its upper end, while randint excludes it, hence top + 1 in the
      // script. The largest top needs more than 32 bits.
      uint64_t top = 0;
      in >> top;
      int64_t expected = 0;
      while (in >> expected) EXPECT_EQ(rng.random_interval(top), static_cast<uint64_t>(expected));
    } else {
      FAIL() << "unexpected line";
    }
    ++checked;
  }
  // Guards against a loop that read too little: per seed there are 5 permutations, 1 row shuffle,
  // 1 sample line and 3 intervals.
  EXPECT_EQ(checked, 3 * 10);
}

TEST(NumpyRandom, SeedRangeAndReseeding) {
  NumpyRandom rng;
  EXPECT_NO_THROW(rng.seed(0xffffffffLL));
  // The nearest values outside the range: -1, and 2^32, one above the seed just accepted.
  for (int64_t bad : {-1LL, 0x100000000LL}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(varnak::testing::expect_error<std::invalid_argument>([&] { rng.seed(bad); }),
              "Seed must be between 0 and 2**32 - 1");
  }
  // Reseeding restarts the stream whatever was drawn before.
  rng.seed(7);
  const uint32_t first = rng.random_uint32();
  rng.random_sample();
  rng.seed(7);
  EXPECT_EQ(rng.random_uint32(), first);
  // Shuffling fewer than two rows draws nothing.
  NumpyRandom a(3), b(3);
  int64_t one = 5;
  a.shuffle(&one, 1);
  a.shuffle(&one, 0);
  EXPECT_EQ(a.random_uint32(), b.random_uint32());
}
