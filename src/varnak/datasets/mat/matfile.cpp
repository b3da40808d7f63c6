/*
 * Names MATLAB classes, gives their element sizes and converts array data between column-major and
 * row-major order. A size of 0 from element_size marks a class without plain elements; is_numeric
 * builds on that, and both ends of the reader's pipe use is_numeric to decide how many data bytes
 * a variable has. reorder picks a copy loop for the element size, and copy_data calls it to fill
 * each variable's row-major data.
 */
#include "varnak/datasets/mat/matfile.h"

#include "varnak/utils/pytext.h"

#include <cstring>

namespace varnak::datasets {

// ----- names and shapes -----

const char* mat_class_name(MatClass cls) {
  switch (cls) {
    case MatClass::Double:
      return "double";
    case MatClass::Single:
      return "single";
    case MatClass::Int8:
      return "int8";
    case MatClass::UInt8:
      return "uint8";
    case MatClass::Int16:
      return "int16";
    case MatClass::UInt16:
      return "uint16";
    case MatClass::Int32:
      return "int32";
    case MatClass::UInt32:
      return "uint32";
    case MatClass::Int64:
      return "int64";
    case MatClass::UInt64:
      return "uint64";
    case MatClass::Logical:
      return "logical";
    case MatClass::Char:
      return "char";
    case MatClass::Cell:
      return "cell";
    case MatClass::Struct:
      return "struct";
    case MatClass::Sparse:
      return "sparse";
    case MatClass::Object:
      return "object";
  }
  // Reached only by a value outside the enumerators, such as a cast integer; with no default
  // label, compilers can warn about an unhandled class.
  return "unknown";
}

std::string format_shape(const std::vector<int64_t>& shape) { return utils::py_tuple(shape); }

size_t element_size(MatClass cls) {
  switch (cls) {
    case MatClass::Double:
    case MatClass::Int64:
    case MatClass::UInt64:
      return 8;
    case MatClass::Single:
    case MatClass::Int32:
    case MatClass::UInt32:
      return 4;
    case MatClass::Int16:
    case MatClass::UInt16:
      return 2;
    case MatClass::Int8:
    case MatClass::UInt8:
    case MatClass::Logical:
      return 1;
    default:
      return 0;
  }
}

namespace detail {

// Copies an array between MATLAB's column-major and row-major layouts. `shape` is the
// array's shape; the destination is written in order, the source read with strides.
template <size_t N>
void reorder_elements(const unsigned char* src, unsigned char* dst,
                      const std::vector<int64_t>& shape, bool to_row_major) {
  const size_t rank = shape.size();
  int64_t total = 1;
  for (int64_t d : shape) total *= d;
  if (total == 0) return;
  // Rank 0 has the empty product 1, so a scalar copies one element; with a single axis both
  // layouts are the same.
  if (rank < 2) {
    std::memcpy(dst, src, static_cast<size_t>(total) * N);
    return;
  }
  // Source strides (in elements) of every axis in the source layout.
  std::vector<int64_t> src_stride(rank);
  int64_t s = 1;
  // For shape (2, 3, 4) the strides are 1, 2, 6 in a column-major source and 12, 4, 1 in a
  // row-major one.
  if (to_row_major) {  // source is column-major
    for (size_t k = 0; k < rank; ++k) {
      src_stride[k] = s;
      s *= shape[k];
    }
  } else {
    for (size_t k = rank; k-- > 0;) {
      src_stride[k] = s;
      s *= shape[k];
    }
  }
  // Axes from the fastest-varying to the slowest in the destination layout.
  std::vector<size_t> axes(rank);
  for (size_t k = 0; k < rank; ++k) axes[k] = to_row_major ? rank - 1 - k : k;
  const size_t inner = axes[0];
  const int64_t inner_len = shape[inner];
  const int64_t inner_stride = src_stride[inner];
  std::vector<int64_t> counter(rank, 0);
  int64_t base = 0;
  unsigned char* out = dst;
  for (int64_t done = 0; done < total; done += inner_len) {
    const unsigned char* in = src + base * N;
    for (int64_t i = 0; i < inner_len; ++i, out += N) {
      // The constant N lets the compiler turn this into a plain load and store, with no alignment
      // needed.
      std::memcpy(out, in + i * inner_stride * N, N);
    }
    // Advance the odometer over the remaining axes.
    for (size_t a = 1; a < rank; ++a) {
      // To row-major with shape (2, 3, 4), the first run reads source elements 0, 6, 12, 18. Axis
      // 1 then moves base to 2 and 4; its third step reaches 6, is taken back to 0, and the carry
      // to axis 0 makes base 1.
      const size_t axis = axes[a];
      base += src_stride[axis];
      if (++counter[axis] < shape[axis]) break;
      base -= src_stride[axis] * shape[axis];
      counter[axis] = 0;
    }
  }
}

void reorder(const unsigned char* src, unsigned char* dst, const std::vector<int64_t>& shape,
             size_t elem_size, bool to_row_major) {
  switch (elem_size) {
    case 1:
      return reorder_elements<1>(src, dst, shape, to_row_major);
    case 2:
      return reorder_elements<2>(src, dst, shape, to_row_major);
    case 4:
      return reorder_elements<4>(src, dst, shape, to_row_major);
    // Takes 8 and every other size, so callers must keep out classes of size 0; copy_data skips
    // variables without data.
    default:
      return reorder_elements<8>(src, dst, shape, to_row_major);
  }
}

}  // namespace detail

// ----- MatArray -----

int64_t MatArray::numel() const {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

bool MatArray::is_numeric() const { return element_size(cls) != 0 && !is_complex; }

int64_t MatArray::rank() const {
  const auto dims = static_cast<int64_t>(shape.size());
  if (cls == MatClass::Sparse) return 0;
  // The check on dims keeps an empty shape from giving -1.
  if (cls == MatClass::Char) return dims > 0 ? dims - 1 : 0;
  return dims;
}

std::string MatArray::describe() const {
  std::string kind = mat_class_name(cls);
  if (is_complex) kind = "complex " + kind;
  return kind + " array of shape " + format_shape(shape);
}

namespace detail {
// Defined out of line so that the visit template needs only its declaration.
void throw_not_numeric(const MatArray& array) {
  throw std::invalid_argument("variable '" + array.name + "' is not a numeric array (" +
                              array.describe() + ")");
}
}  // namespace detail

}  // namespace varnak::datasets
