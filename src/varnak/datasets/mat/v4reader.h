// The reader of MATLAB 4 .mat files: one pass over the file's matrices that checks each one and
// takes the values from the bytes it has checked.
//
// A v4 file is a sequence of matrices, each a 20-byte header of five int32 numbers (the type
// code MOPT, the row count, the column count, the imaginary flag and the length of the name),
// the name, then the real part and, when the imaginary flag is 1, the imaginary part: rows x
// columns numbers each, column-major, of the type the code names. The type code is 1000 M +
// 100 O + 10 P + T: M the number format (0 little-endian IEEE, 1 big-endian IEEE), O zero, P the
// stored type (0 double, 1 single, 2 int32, 3 int16, 4 uint16, 5 uint8), T the matrix class
// (0 numeric, 1 text, 2 sparse). The file's byte order follows from its first type code, read
// as little-endian: a code from 0 to 5000 means little-endian, any other big-endian.
//
// The layout is read as SciPy's loadmat reads it: a numeric matrix loads in its stored type (a
// uint8 matrix as uint8, a double one as double), a name keeps every byte but the NUL bytes
// around it, a complex matrix is one whose imaginary flag is 1. Text matrices are listed with
// their dimensions and sparse ones with the size their last row gives, both without data.
// A matrix that SciPy refuses or would take apart differently is refused: a type code out of
// range, a number format other than IEEE's, an imaginary flag other than 0 and 1, a negative
// dimension, a name or data running past the end of the file, a sparse matrix whose last row
// gives no size or whose entries lie outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "varnak/datasets/mat/matfile.h"

namespace varnak::datasets::detail {

// One matrix of a v4 file.
struct V4Variable {
  std::string name;
  // The stored type's class (double, single, int32, int16, uint16, uint8), Char or Sparse.
  MatClass cls = MatClass::Double;
  bool complex = false;
  // (rows, columns); for a sparse matrix, once read, the size its last row gives.
  std::vector<int64_t> dims;
  // Real numeric matrices only, once read: the elements in column-major order, in the stored
  // type and this machine's byte order (null otherwise; not cleared before they are read).
  std::unique_ptr<unsigned char[]> data;
};

// Whether the first four bytes of the file open as `fd` are a type code that a v4 file may
// begin with (in the byte order they tell); false for a file that is no v4 file at all.
bool v4_type_code_first(int fd, uint64_t file_size);

// The matrices of the v4 file open as `fd`, without their data, for the size checks before
// anything is read: in file order, up to the first whose header cannot be read or whose data
// the file does not hold (read_v4 says why).
std::vector<V4Variable> read_v4_headers(int fd, uint64_t file_size);

// Reads every matrix of the v4 file open as `fd` in file order, handing each to `sink` as soon
// as it is read (its data may be moved out). Returns why the file cannot be read, in words that
// name the variable where its name is known ("variable 'gt' holds 12 bytes of data where its
// dimensions need 30 (the file is truncated there)"), or nothing when every matrix was read.
std::optional<std::string> read_v4(int fd, uint64_t file_size,
                                   const std::function<void(V4Variable&)>& sink);

}  // namespace varnak::datasets::detail
