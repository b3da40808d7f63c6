/*
 * Holds the Python text helpers to Python's own output. Two tests send their inputs to a real
 * interpreter through run_python and compare its lines with ours one by one; the others compare
 * with fixed tables. Replies carry no key, so each test must walk its values in the order it sent
 * them. Doubles travel as hexadecimal text, which lets both sides format the same bits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>

#include "support/testsupport.h"
#include "varnak/utils/pytext.h"

namespace {

using namespace varnak::utils;

// %a writes the exact binary value, such as 0x1.8p+0 for 1.5, and float.fromhex reads it back
// without rounding.
std::string hex_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", v);
  return buf;
}

// Numbers where Python's float text changes form, rounding ties for fixed decimals, and random
// bit patterns over the whole exponent range.
std::vector<double> sample_doubles() {
  // Neighbours around the change of form matter most: 1e-4 prints as 0.0001 but 1e-5 as 1e-05, and
  // 9999999999999998.0 stays decimal while 1e16 becomes 1e+16.
  std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 2.0, 1.5, 0.1, 0.2, 0.3, 1.0 / 3.0, 2.0 / 3.0,
                                1e-4, 1e-5, 9.999e-5, 0.00012345, 1.5e-5, 1e-300, 5e-324, 1e15,
                                1e16, 1e17, 9999999999999998.0, 123456789012345680.0, 1e22, 1e100,
                                std::numeric_limits<double>::max(), 12345.678, 0.8731, -0.0125,
                                0.00005, 0.00015, 2.5, 3.5, 1.23455, 0.99995, -0.00004, 100.0,
                                65536.0, 2e-8};
  std::mt19937_64 gen(7);
  for (int i = 0; i < 300; ++i) {
    uint64_t bits = gen();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // A pattern with every exponent bit set is an infinity or a NaN; those have a table of their
    // own below, so fewer than 300 values may be added here.
    if (std::isfinite(v)) values.push_back(v);
  }
  std::uniform_real_distribution<double> unit(-1000.0, 1000.0);
  for (int i = 0; i < 100; ++i) values.push_back(unit(gen));
  return values;
}

TEST(PyText, FloatTextAndFixedDecimalsMatchPython) {
  const auto values = sample_doubles();
  std::string args;
  for (const double v : values) args += hex_text(v) + "\n";
  const auto res = varnak::testing::run_python(
      "import sys\n"
      "for h in sys.argv[1].split():\n"
      "    v = float.fromhex(h)\n"
      "    print(repr(v), f'{v:.4f}', f'{v:.1f}', f'{v:.6f}')\n",
      {args});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  std::istringstream lines(res.out);
  for (const double v : values) {
    std::string repr, f4, f1, f6;
    // Reading by whitespace works because none of the four texts holds a blank; a short reply ends
    // the test here instead of comparing empty strings.
    ASSERT_TRUE(lines >> repr >> f4 >> f1 >> f6);
    EXPECT_EQ(py_float(v), repr) << hex_text(v);
    EXPECT_EQ(fixed(v, 4), f4) << hex_text(v);
    EXPECT_EQ(fixed(v, 1), f1) << hex_text(v);
    EXPECT_EQ(fixed(v, 6), f6) << hex_text(v);
  }
}

TEST(PyText, SpecialFloatsAndKnownForms) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, std::string>> table = {
      {std::nan(""), "nan"}, {inf, "inf"},  {-inf, "-inf"}, {2.0, "2.0"},       {1.5, "1.5"},
      {1e-05, "1e-05"},      {1e16, "1e+16"}, {0.0001, "0.0001"}, {-0.0, "-0.0"}, {1.5e-7, "1.5e-07"}};
  for (const auto& [v, text] : table) EXPECT_EQ(py_float(v), text);
  EXPECT_EQ(fixed(std::nan(""), 4), "nan");
  // Python drops the sign of a NaN, whereas printf may write -nan.
  EXPECT_EQ(fixed(-std::nan(""), 4), "nan");
  EXPECT_EQ(fixed(inf, 4), "inf");
}

TEST(PyText, Thousands) {
  // The minimum has no positive counterpart in int64_t, so taking its absolute value before
  // grouping the digits would overflow.
  const std::vector<std::pair<int64_t, std::string>> table = {
      {0, "0"},           {7, "7"},           {999, "999"},          {1000, "1,000"},
      {-1000, "-1,000"},  {8556789, "8,556,789"}, {-12, "-12"},      {100000, "100,000"},
      {std::numeric_limits<int64_t>::min(), "-9,223,372,036,854,775,808"},
      {std::numeric_limits<int64_t>::max(), "9,223,372,036,854,775,807"}};
  for (const auto& [v, text] : table) EXPECT_EQ(thousands(v), text);
}

TEST(PyText, ContainerRepr) {
  EXPECT_EQ(py_repr(std::map<int64_t, int64_t>{{2, 512}, {1, 46}}), "{1: 46, 2: 512}");
  EXPECT_EQ(py_repr(std::vector<int>{5, 2, 4}), "[5, 2, 4]");
  EXPECT_EQ(py_repr(std::vector<int>{}), "[]");
  EXPECT_EQ(py_tuple(std::vector<int64_t>{145, 145, 64}), "(145, 145, 64)");
  EXPECT_EQ(py_tuple(std::vector<int64_t>{5}), "(5,)");
  EXPECT_EQ(py_tuple(std::vector<int64_t>{}), "()");
  EXPECT_EQ(py_repr(std::vector<std::string>{"a", "b"}), "['a', 'b']");
  EXPECT_EQ(py_repr(std::make_tuple(1, std::string("x"), 2.0)), "(1, 'x', 2.0)");
  EXPECT_EQ(py_repr(std::make_tuple(3)), "(3,)");
  EXPECT_EQ(py_repr(std::make_pair(1, 0.5)), "(1, 0.5)");
  // Pairs in a vector keep their order, so root comes before a; the std::map above is sorted by
  // key instead.
  EXPECT_EQ(py_dict(std::vector<std::pair<std::string, std::vector<int>>>{{"root", {1, 2}}, {"a", {}}}),
            "{'root': [1, 2], 'a': []}");
  EXPECT_EQ(py_repr(std::vector<std::optional<double>>{std::nullopt, 1.0}), "[None, 1.0]");
  EXPECT_EQ(py_repr(true), "True");
  EXPECT_EQ(py_repr("plain"), "'plain'");
}

TEST(PyText, StringReprMatchesPython) {
  const std::vector<std::string> texts = {"abc", "it's", "say \"hi\"", "both ' and \"", "back\\slash",
                                          "tab\there\nnew\rline", std::string("nul\x01\x7f", 5),
                                          "em — dash", "next\u0085line", "nb\u00a0sp",
                                          "rtl\u202eltr", "bom\ufeff", "é", ""};
  // repr escapes line breaks, so each text yields exactly one output line, and getline below keeps
  // the blanks inside it.
  std::string script = "import sys\nfor t in sys.argv[1:]:\n    print(repr(t))\n";
  std::vector<std::string> args(texts.begin(), texts.end());
  args[6] = "nul\x01\x7f";  // argv cannot carry a NUL; same text without it
  const auto res = varnak::testing::run_python(script, args);
  ASSERT_EQ(res.exit_code, 0) << res.err;
  std::istringstream lines(res.out);
  for (const auto& t : args) {
    std::string expected;
    ASSERT_TRUE(std::getline(lines, expected));
    EXPECT_EQ(py_str_repr(t), expected);
  }
  // Bytes that are not UTF-8 (a Latin-1 name, a cut sequence) are escaped, never passed on.
  EXPECT_EQ(py_str_repr("caf\xe9 \x9b" "2J \xe2\x80"), "'caf\\xe9 \\x9b2J \\xe2\\x80'");
}

}  // namespace
