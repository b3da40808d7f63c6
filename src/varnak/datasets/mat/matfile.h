// MATLAB .mat files: reading every variable of a file (v4, v5 compressed or not, v7.3) and
// writing numeric variables (v5, v5 compressed, v7.3), with arrays in row-major order.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace varnak::datasets {

// MATLAB's class of a variable. Logical arrays hold one byte (0 or 1) per element.
enum class MatClass {
  Double,
  Single,
  Int8,
  UInt8,
  Int16,
  UInt16,
  Int32,
  UInt32,
  Int64,
  UInt64,
  Logical,
  Char,
  Cell,
  Struct,
  Sparse,
  Object,
};

// MATLAB's name of the class ("double", "uint16", "logical", "cell", "struct", ...).
const char* mat_class_name(MatClass cls);

// Bytes per element of a numeric class (logical: 1); 0 for the others.
size_t element_size(MatClass cls);

// "(128, 128, 48)", "(5,)", "()".
std::string format_shape(const std::vector<int64_t>& shape);

// One variable of a .mat file.
struct MatArray {
  std::string name;
  // The variable's dimensions as MATLAB lists them (rows, columns, pages, ...): a cube is
  // (H, W, C). `data` holds the elements in row-major order over these dimensions.
  std::vector<int64_t> shape;
  MatClass cls = MatClass::Double;
  bool is_complex = false;
  // Real numeric (and logical) variables only: the elements, row-major, in the class's own
  // type (element [i, j, k] of an (H, W, C) array at (i * W + j) * C + k). Empty otherwise.
  std::vector<unsigned char> data;

  int64_t numel() const;
  // True for real arrays of a numeric or logical class, whose elements `data` holds.
  bool is_numeric() const;
  // The number of axes that NumPy sees in the value SciPy's loadmat gives for this variable:
  // the dimension count, except for character arrays (one text per row: one axis fewer) and
  // sparse matrices (not an array to NumPy: 0).
  int64_t rank() const;
  // "uint16 array of shape (128, 128, 48)", "cell array of shape (1, 2)", ...
  std::string describe() const;

  // Calls f(const T* values, int64_t count) with the elements in their own type (uint8_t for
  // logical). Throws std::invalid_argument for a variable that is not a real numeric array.
  template <typename F>
  decltype(auto) visit(F&& f) const;

  // A numeric variable from row-major values; the class follows T (bool -> logical).
  template <typename T>
  static MatArray from_values(std::string name, std::vector<int64_t> shape,
                              const std::vector<T>& values);
};

// All variables of a .mat file in file order (for v7.3 files: alphabetical order, the order
// in which the HDF5 layer lists them). Non-numeric variables (cell, struct, char, sparse) are
// listed with their shape and no data. A missing, empty, unreadable, foreign or damaged file
// (truncated, corrupt data) throws utils::InputFileError "cannot read '<path>': <what>"; what
// fails on this machine rather than in the file (a pipe, memory file or reader process that
// cannot be made, a reader process that fails) throws std::runtime_error of the same form.
//
// A file is read as the version SciPy's loadmat takes it for: a file with a zero among its first
// four bytes is a v4 file, whose numeric matrices load in the types they are stored in (uint8,
// int16, uint16, int32, single, double) and whose names keep every byte but the NUL bytes around
// them; the others are v5 or v7.3 files as their bytes 124 to 127 say.
//
// Files are untrusted input. They are parsed in a short-lived child process with a limited
// address space: a variable that declares more data than the file can hold ("cannot read
// 'x.mat': variable 'cube' declares 24,667,945,200 bytes of data in a file of 520 bytes") is
// refused before anything is allocated for it. A v4 or v5 file is read in one pass that checks
// every matrix or element it takes values from: a numeric variable whose data hold fewer or more
// bytes than its dimensions need ("cannot read 'x.mat': variable 'cube' holds 2,048 bytes of
// data where its dimensions need 4,096"), or whose compressed stream fails its checksum, is
// refused. Objects and function handles are listed (as class "object") without data. A v7.3
// variable whose data are kept outside the file (external raw storage, a virtual dataset) is
// refused, and so is one marked empty that does not hold an empty array's dimensions; its values
// are converted to its class as a v5 variable's are (one that the class cannot hold is refused),
// and objects without a MATLAB class are listed as class "object". A fault inside HDF5 becomes
// "cannot read 'x.mat': the file is damaged"; a reader process that has not answered within two
// minutes and a second per MiB of the file is stopped ("cannot read 'x.mat': reading took longer
// than 122 s (the reader process was stopped)"). Safe to call from any thread.
std::vector<MatArray> read_mat(const std::string& path);

enum class MatFormat { V5, V5Compressed, V73 };

// Writes the numeric variables `vars` to `path` (atomically: a temporary file beside it is
// renamed over it once complete). Throws std::invalid_argument for a variable without
// numeric data or whose data does not match its shape, std::runtime_error when writing fails.
void write_mat(const std::string& path, const std::vector<MatArray>& vars,
               MatFormat format = MatFormat::V5Compressed);

// ----- templates -----

namespace detail {
template <typename T>
constexpr MatClass mat_class_of() {
  if constexpr (std::is_same_v<T, bool>)
    return MatClass::Logical;
  else if constexpr (std::is_same_v<T, double>)
    return MatClass::Double;
  else if constexpr (std::is_same_v<T, float>)
    return MatClass::Single;
  else if constexpr (std::is_same_v<T, int8_t>)
    return MatClass::Int8;
  else if constexpr (std::is_same_v<T, uint8_t>)
    return MatClass::UInt8;
  else if constexpr (std::is_same_v<T, int16_t>)
    return MatClass::Int16;
  else if constexpr (std::is_same_v<T, uint16_t>)
    return MatClass::UInt16;
  else if constexpr (std::is_same_v<T, int32_t>)
    return MatClass::Int32;
  else if constexpr (std::is_same_v<T, uint32_t>)
    return MatClass::UInt32;
  else if constexpr (std::is_same_v<T, int64_t>)
    return MatClass::Int64;
  else if constexpr (std::is_same_v<T, uint64_t>)
    return MatClass::UInt64;
  else
    static_assert(sizeof(T) == 0, "not a MATLAB numeric element type");
}
[[noreturn]] void throw_not_numeric(const MatArray& array);
// Copies an array of `shape` whose elements take `elem_size` bytes between MATLAB's column-major
// layout and row-major order (to row-major order when `to_row_major`).
void reorder(const unsigned char* src, unsigned char* dst, const std::vector<int64_t>& shape,
             size_t elem_size, bool to_row_major);
// For tests: read_mat starts `program` (with the reader program's arguments and descriptors)
// instead of varnak-matreader, and stops it after `time_limit_seconds` instead of the limit
// that follows the file's size. An empty program and a limit of 0 restore both.
void set_mat_reader_for_testing(const std::string& program, int64_t time_limit_seconds);
// The main function of varnak-matreader, the program in which read_mat parses a file: reads
// argv[1] and writes the answer that read_mat expects to standard output.
int run_mat_reader(int argc, char** argv);
}  // namespace detail

template <typename F>
decltype(auto) MatArray::visit(F&& f) const {
  if (!is_numeric()) detail::throw_not_numeric(*this);
  const int64_t n = numel();
  const unsigned char* p = data.data();
  switch (cls) {
    case MatClass::Double:
      return f(reinterpret_cast<const double*>(p), n);
    case MatClass::Single:
      return f(reinterpret_cast<const float*>(p), n);
    case MatClass::Int8:
      return f(reinterpret_cast<const int8_t*>(p), n);
    case MatClass::Int16:
      return f(reinterpret_cast<const int16_t*>(p), n);
    case MatClass::UInt16:
      return f(reinterpret_cast<const uint16_t*>(p), n);
    case MatClass::Int32:
      return f(reinterpret_cast<const int32_t*>(p), n);
    case MatClass::UInt32:
      return f(reinterpret_cast<const uint32_t*>(p), n);
    case MatClass::Int64:
      return f(reinterpret_cast<const int64_t*>(p), n);
    case MatClass::UInt64:
      return f(reinterpret_cast<const uint64_t*>(p), n);
    default:
      return f(reinterpret_cast<const uint8_t*>(p), n);  // uint8, logical
  }
}

template <typename T>
MatArray MatArray::from_values(std::string name, std::vector<int64_t> shape,
                               const std::vector<T>& values) {
  MatArray array;
  array.name = std::move(name);
  array.shape = std::move(shape);
  array.cls = detail::mat_class_of<T>();
  if (static_cast<int64_t>(values.size()) != array.numel()) {
    throw std::invalid_argument("variable '" + array.name + "': " + std::to_string(values.size()) +
                                " values for shape " + format_shape(array.shape));
  }
  array.data.resize(values.size() * sizeof(T));
  if constexpr (std::is_same_v<T, bool>) {
    for (size_t i = 0; i < values.size(); ++i) array.data[i] = values[i] ? 1 : 0;
  } else if (!values.empty()) {
    std::memcpy(array.data.data(), values.data(), array.data.size());
  }
  return array;
}

}  // namespace varnak::datasets
