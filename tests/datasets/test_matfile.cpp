/*
 * Exercises write_mat and read_mat on variables built in memory, then on files exchanged with
 * SciPy, and finally on inputs that must be refused. The round-trip and SciPy tests share
 * every_class() as their reference set, so its order and values matter to both. Arrays are mostly
 * compared through their stored data, class and shape, which catches a wrong element type or a
 * wrong element order as well as a wrong value. Each test writes into a TempDir of its own, and
 * the SciPy tests run a Python script first because the C++ checks after it read the files it
 * saved.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/matfixture.h"
#include "support/testsupport.h"
#include "varnak/datasets/mat/matfile.h"
#include "varnak/utils/inputfile.h"

using varnak::datasets::MatArray;
using varnak::datasets::MatClass;
using varnak::datasets::MatFormat;
using varnak::datasets::read_mat;
using varnak::datasets::write_mat;
using varnak::testing::run_python;
using varnak::testing::TempDir;

namespace {

// One variable of every numeric class, shape (2, 3, 4), element i (row-major) = i + 1
// (logical: i % 3 == 0), named after its class.
std::vector<MatArray> every_class() {
  const std::vector<int64_t> shape{2, 3, 4};
  // The tag argument only supplies the element type T; its value is never used.
  auto make = [&](auto tag, const char* name) {
    using T = decltype(tag);
    std::vector<T> v(24);
    // The 24 values are the product 2 * 3 * 4, and the largest, 24, fits even int8, so no class
    // wraps or rounds.
    for (int i = 0; i < 24; ++i) v[static_cast<size_t>(i)] = static_cast<T>(i + 1);
    return MatArray::from_values(name, shape, v);
  };
  std::vector<bool> flags(24);
  for (size_t i = 0; i < 24; ++i) flags[i] = i % 3 == 0;
  // Keep this order: InteroperatesWithScipy compares by index with files whose variables follow
  // the Python script's own list, from double to uint64 and then logical.
  return {make(double{}, "double"),
          make(float{}, "single"),
          make(int8_t{}, "int8"),
          make(uint8_t{}, "uint8"),
          make(int16_t{}, "int16"),
          make(uint16_t{}, "uint16"),
          make(int32_t{}, "int32"),
          make(uint32_t{}, "uint32"),
          make(int64_t{}, "int64"),
          make(uint64_t{}, "uint64"),
          MatArray::from_values("logical", shape, flags)};
}

std::vector<double> as_doubles(const MatArray& a) {
  // The iterator-pair constructor converts each typed element to double. On a non-numeric variable
  // visit throws std::invalid_argument, which NonNumericVariablesAreListed relies on.
  return a.visit([](const auto* p, int64_t n) { return std::vector<double>(p, p + n); });
}

// Keeps file order and duplicates, so comparing two results checks the order and the count too.
std::vector<std::string> names(const std::vector<MatArray>& vars) {
  std::vector<std::string> out;
  for (const auto& v : vars) out.push_back(v.name);
  return out;
}

std::string bytes_of(const std::string& path) { return varnak::testing::read_text(path); }

}  // namespace

TEST(MatFile, EveryNumericClassRoundTripsInEveryFormat) {
  TempDir dir;
  const auto vars = every_class();
  for (MatFormat format : {MatFormat::V5, MatFormat::V5Compressed, MatFormat::V73}) {
    // All three formats use the same path, so the second and third writes also replace an existing
    // file.
    const std::string path = dir / "all.mat";
    write_mat(path, vars, format);
    auto back = read_mat(path);
    ASSERT_EQ(back.size(), vars.size());
    for (const MatArray& expected : vars) {
      SCOPED_TRACE(expected.name + " format " + std::to_string(static_cast<int>(format)));
      // Looked up by name because v7.3 returns variables alphabetically: there "int16" comes
      // before "int8", unlike in every_class().
      auto it = std::find_if(back.begin(), back.end(),
                             [&](const MatArray& a) { return a.name == expected.name; });
      // Must be an ASSERT, since the lines below dereference the iterator.
      ASSERT_NE(it, back.end());
      EXPECT_EQ(it->cls, expected.cls);
      EXPECT_EQ(it->shape, expected.shape);
      EXPECT_EQ(it->data, expected.data);
      EXPECT_TRUE(it->is_numeric());
      EXPECT_EQ(it->rank(), 3);
    }
  }
}

TEST(MatFile, FileOrderForV5AlphabeticalForV73) {
  TempDir dir;
  // The names are deliberately out of alphabetical order; with sorted names the two expected
  // orders would be the same.
  const std::vector<MatArray> vars{varnak::testing::ramp("zeta", {2, 2}),
                                   varnak::testing::ramp("alpha", {2, 2}),
                                   varnak::testing::ramp("mid", {1, 3})};
  write_mat(dir / "v5.mat", vars, MatFormat::V5Compressed);
  write_mat(dir / "v73.mat", vars, MatFormat::V73);
  EXPECT_EQ(names(read_mat(dir / "v5.mat")), (std::vector<std::string>{"zeta", "alpha", "mid"}));
  EXPECT_EQ(names(read_mat(dir / "v73.mat")), (std::vector<std::string>{"alpha", "mid", "zeta"}));
}

// SciPy writes column-major files; every class must come back row-major, value for value,
// and SciPy must read ours back the same way.
TEST(MatFile, InteroperatesWithScipy) {
  TempDir dir;
  write_mat(dir / "ours_v5.mat", every_class(), MatFormat::V5);
  write_mat(dir / "ours_v5c.mat", every_class(), MatFormat::V5Compressed);
  // The script saves three files for the C++ half below and checks the two written above. A failed
  // assert ends Python with a nonzero exit code and its traceback in py.err. Logical arrays are
  // compared as uint8, the type the script expects loadmat to return for them.
  const auto py = run_python(R"(
import sys, numpy as np, scipy.io as sio
d = sys.argv[1]
types = ['float64', 'float32', 'int8', 'uint8', 'int16', 'uint16', 'int32', 'uint32', 'int64', 'uint64']
names = ['double', 'single', 'int8', 'uint8', 'int16', 'uint16', 'int32', 'uint32', 'int64', 'uint64']
arrays = {n: (np.arange(24) + 1).reshape(2, 3, 4).astype(t) for n, t in zip(names, types)}
arrays['logical'] = (np.arange(24) % 3 == 0).reshape(2, 3, 4)
sio.savemat(d + '/scipy_c.mat', arrays, do_compression=True)
sio.savemat(d + '/scipy_u.mat', arrays, do_compression=False)
sio.savemat(d + '/scipy_v4.mat', {'m': (np.arange(15) + 1.0).reshape(3, 5)}, format='4')
for f in ('ours_v5.mat', 'ours_v5c.mat'):
    m = sio.loadmat(d + '/' + f)
    for n in names + ['logical']:
        a = m[n]
        want = arrays[n].astype(np.uint8) if n == 'logical' else arrays[n]
        assert a.dtype == want.dtype, (f, n, a.dtype)
        assert np.array_equal(a, want), (f, n)
print('ok')
)",
                             {dir.path().string()});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  EXPECT_EQ(py.out, "ok\n");

  const auto expected = every_class();
  for (const char* file : {"scipy_c.mat", "scipy_u.mat"}) {
    SCOPED_TRACE(file);
    const auto vars = read_mat(dir / file);
    // Equal name lists also mean equal lengths, which makes the index into expected below valid.
    ASSERT_EQ(names(vars), names(expected));
    for (size_t i = 0; i < vars.size(); ++i) {
      EXPECT_EQ(vars[i].cls, expected[i].cls) << vars[i].name;
      EXPECT_EQ(vars[i].shape, expected[i].shape);
      EXPECT_EQ(vars[i].data, expected[i].data) << vars[i].name;
    }
  }
  const auto v4 = read_mat(dir / "scipy_v4.mat");
  ASSERT_EQ(v4.size(), 1u);
  EXPECT_EQ(v4[0].shape, (std::vector<int64_t>{3, 5}));
  // The matrix counts 1 to 15 along its rows, but lies in the file by columns as 1, 6, 11, 2 and
  // so on. Reading it without reordering would give that sequence instead of 1, 2, 3.
  std::vector<double> want(15);
  for (int i = 0; i < 15; ++i) want[static_cast<size_t>(i)] = i + 1.0;
  EXPECT_EQ(as_doubles(v4[0]), want);
}

// Cells, structs, text, sparse and complex variables are listed (for key detection) with
// the rank NumPy would see, but give no numeric data.
TEST(MatFile, NonNumericVariablesAreListed) {
  TempDir dir;
  const auto py = run_python(R"(
import sys, numpy as np, scipy.io as sio, scipy.sparse as sp
sio.savemat(sys.argv[1], {'text': 'abc', 'lines': np.array(['abc', 'def']),
    'cells': np.array([[1, 'a']], dtype=object), 'rec': {'a': 1}, 'sparse': sp.csc_matrix(np.eye(3)),
    'cplx': np.array([[1 + 2j, 3]]), 'empty': np.zeros((0, 0)), 'flat': np.zeros((2, 3, 1))})
)",
                             {(dir / "mixed.mat").string()});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  const auto vars = read_mat(dir / "mixed.mat");
  struct Row {
    const char* name;
    MatClass cls;
    int64_t rank;
    bool numeric;
  };
  // Rows follow the order of the savemat dictionary. Text loses its last dimension in the rank:
  // "lines" is 2 x 3 characters but counts as a list of two strings, rank 1. "cplx" has class
  // Double and is still not numeric, so the class alone does not decide is_numeric(). "flat" keeps
  // its trailing dimension of 1.
  const Row rows[] = {
      {"text", MatClass::Char, 1, false},     {"lines", MatClass::Char, 1, false},
      {"cells", MatClass::Cell, 2, false},    {"rec", MatClass::Struct, 2, false},
      {"sparse", MatClass::Sparse, 0, false}, {"cplx", MatClass::Double, 2, false},
      {"empty", MatClass::Double, 2, true},   {"flat", MatClass::Double, 3, true},
  };
  ASSERT_EQ(vars.size(), std::size(rows));
  for (size_t i = 0; i < vars.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(vars[i].name, rows[i].name);
    EXPECT_EQ(vars[i].cls, rows[i].cls);
    EXPECT_EQ(vars[i].rank(), rows[i].rank);
    EXPECT_EQ(vars[i].is_numeric(), rows[i].numeric);
    if (!rows[i].numeric) {
      EXPECT_TRUE(vars[i].data.empty());
      try {
        // The result is dropped; only the exception matters, and the next line runs only if none
        // came.
        as_doubles(vars[i]);
        ADD_FAILURE() << "visit accepted a non-numeric variable";
      } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("'" + std::string(rows[i].name) +
                                             "' is not a numeric array"),
                  std::string::npos)
            << e.what();
      }
    }
  }
  EXPECT_EQ(vars[2].describe(), "cell array of shape (1, 2)");
  EXPECT_EQ(vars[5].describe(), "complex double array of shape (1, 2)");
}

// Every unreadable input is refused in one form: "cannot read '<file>': <what>".
TEST(MatFile, BadFilesNameTheFile) {
  TempDir dir;
  write_mat(dir / "good_v5.mat",
            {varnak::testing::ramp("x", {6, 7, 5}), varnak::testing::ramp("y", {6, 7})},
            MatFormat::V5);
  write_mat(dir / "good_v5c.mat",
            {varnak::testing::ramp("x", {6, 7, 5}), varnak::testing::ramp("y", {6, 7})},
            MatFormat::V5Compressed);
  write_mat(dir / "good_v73.mat", {varnak::testing::ramp("x", {6, 7, 5})}, MatFormat::V73);
  varnak::testing::write_text(dir / "notes.mat", "plain text, not a MATLAB file at all\n");
  varnak::testing::write_text(dir / "empty.mat", "");
  std::vector<std::pair<std::string, std::string>> cases{
      // file, expected words
      {(dir / "missing.mat").string(), "no such file"},
      {dir.path().string(), "directory"},
      {(dir / "notes.mat").string(), "not a MATLAB .mat file"},
      {(dir / "empty.mat").string(), "empty"},
  };
  for (const char* good : {"good_v5.mat", "good_v5c.mat", "good_v73.mat"}) {
    const std::string whole = bytes_of(dir / good);
    for (double fraction : {0.1, 0.5, 0.9, 0.999}) {
      // The conversion rounds down, so even 0.999 removes at least one byte: 500 bytes become 499.
      const auto cut = static_cast<size_t>(static_cast<double>(whole.size()) * fraction);
      // The cut length in the name keeps the truncated copies apart and shows up in the failure
      // trace.
      const std::string path = (dir / (std::to_string(cut) + "_" + good)).string();
      varnak::testing::write_text(path, whole.substr(0, cut));
      cases.emplace_back(path, "");
    }
  }
  for (const auto& [path, words] : cases) {
    SCOPED_TRACE(path);
    try {
      read_mat(path);
      ADD_FAILURE() << "no error";
    } catch (const varnak::utils::InputFileError& e) {
      const std::string message = e.what();
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix.
      EXPECT_EQ(message.rfind("cannot read '" + path + "': ", 0), 0u) << message;
      EXPECT_EQ(e.file(), path);
      EXPECT_NE(message.find(words), std::string::npos) << message;
    }
  }
}

// The three bad variables each break one rule: an unsupported class, a byte count that does not
// fit the shape, and a rank of 1.
TEST(MatFile, WriterRejectsBadVariablesAndLeavesNoFile) {
  TempDir dir;
  MatArray text;
  text.name = "notes";
  text.cls = MatClass::Char;
  text.shape = {1, 3};
  MatArray short_data = varnak::testing::ramp("short", {2, 3});
  // Six elements take 6, 12, 24 or 48 bytes at widths of 1, 2, 4 or 8, so 8 bytes fit no numeric
  // class.
  short_data.data.resize(8);
  MatArray vector = varnak::testing::ramp("vector", {2, 3});
  // Still six elements, so the data agree with the shape and only the rank is wrong.
  vector.shape = {6};
  for (const MatArray& bad : {text, short_data, vector}) {
    SCOPED_TRACE(bad.name);
    // A sound variable comes first, so a writer that checked variables one at a time while writing
    // would leave a partial file for the next check to find.
    EXPECT_THROW(write_mat(dir / "out.mat", {varnak::testing::ramp("ok", {2, 2}), bad}),
                 std::invalid_argument);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
  // An existing file survives a failed write untouched; a directory that does not exist is
  // a runtime error.
  write_mat(dir / "keep.mat", {varnak::testing::ramp("a", {2, 2})});
  const std::string before = bytes_of(dir / "keep.mat");
  EXPECT_THROW(write_mat(dir / "keep.mat", {text}), std::invalid_argument);
  EXPECT_EQ(bytes_of(dir / "keep.mat"), before);
  EXPECT_THROW(write_mat(dir / "no" / "such" / "dir.mat", {varnak::testing::ramp("a", {2, 2})}),
               std::runtime_error);
  // Only keep.mat may remain; a leftover temporary file from either failed write would raise the
  // count.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}
