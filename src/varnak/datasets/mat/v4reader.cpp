#include "varnak/datasets/mat/v4reader.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "varnak/datasets/mat/bytecounts.h"

namespace varnak::datasets::detail {

namespace {

constexpr uint64_t kHeaderBytes = 20;
// The longest name that is read (the reader passes no longer one on).
constexpr uint64_t kMaxNameBytes = 1 << 16;
constexpr int32_t kMaxTypeCode = 5000;
constexpr int32_t kFull = 0, kText = 1, kSparse = 2;

// The stored types by their code P, and their sizes.
constexpr MatClass kStoredClass[] = {MatClass::Double, MatClass::Single, MatClass::Int32,
                                     MatClass::Int16,  MatClass::UInt16, MatClass::UInt8};
constexpr uint64_t kStoredSize[] = {8, 4, 4, 2, 2, 1};

bool read_at(int fd, uint64_t offset, void* out, uint64_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    const ssize_t got =
        ::pread(fd, p, std::min<uint64_t>(n, uint64_t{1} << 30), static_cast<off_t>(offset));
    if (got <= 0) return false;
    p += got;
    offset += static_cast<uint64_t>(got);
    n -= static_cast<uint64_t>(got);
  }
  return true;
}

int32_t load_int32(const unsigned char* p, bool swapped) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if (swapped) v = __builtin_bswap32(v);
  return static_cast<int32_t>(v);
}

// Puts `count` elements of `size` bytes at `p` into the other byte order.
void swap_elements(unsigned char* p, uint64_t count, uint64_t size) {
  for (uint64_t i = 0; i < count; ++i, p += size) std::reverse(p, p + size);
}

template <typename T>
double as_double(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return static_cast<double>(v);
}

// Element i of column-major data of stored type `type` (converted to double).
double element(const unsigned char* data, int32_t type, uint64_t i) {
  const unsigned char* p = data + i * kStoredSize[type];
  switch (type) {
    case 0:
      return as_double<double>(p);
    case 1:
      return as_double<float>(p);
    case 2:
      return as_double<int32_t>(p);
    case 3:
      return as_double<int16_t>(p);
    case 4:
      return as_double<uint16_t>(p);
    default:
      return p[0];
  }
}

// A sparse matrix's size from the last row of its stored (rows x columns) data: rows - 1
// entries of (row, column, real part[, imaginary part]), 1-based, and then the size. Returns
// what is wrong, or "".
std::string sparse_size(const unsigned char* data, int32_t type, int64_t rows,
                        int64_t cols, std::vector<int64_t>& size) {
  if (rows < 1 || cols < 3) {
    return " is a sparse matrix of " + std::to_string(rows) + " x " + std::to_string(cols) +
           " numbers, which holds no size";
  }
  const auto at = [&](int64_t i, int64_t j) {
    return element(data, type, static_cast<uint64_t>(j * rows + i));
  };
  size.clear();
  for (int64_t j = 0; j < 2; ++j) {
    const double d = std::trunc(at(rows - 1, j));
    if (!(d >= 0 && d <= INT32_MAX)) return " is a sparse matrix whose last row gives no size";
    size.push_back(static_cast<int64_t>(d));
  }
  for (int64_t i = 0; i + 1 < rows; ++i) {
    for (int64_t j = 0; j < 2; ++j) {
      const double index = std::trunc(at(i, j));
      if (!(index >= 1 && index <= static_cast<double>(size[j]))) {
        return " is a sparse matrix with an entry outside its size (" + std::to_string(size[0]) +
               ", " + std::to_string(size[1]) + ")";
      }
    }
  }
  return "";
}

// Reads the first type code of the file and tells its byte order; false when the file cannot be
// read.
bool first_code(int fd, uint64_t file_size, int32_t& code, bool& swapped) {
  unsigned char first[4] = {};
  if (!read_at(fd, 0, first, std::min<uint64_t>(4, file_size))) return false;
  code = load_int32(first, false);
  swapped = code < 0 || code > kMaxTypeCode;
  if (swapped) code = load_int32(first, true);
  return true;
}

// Whether `code` is a type code out of range (or with a digit O other than 0).
bool code_out_of_range(int32_t code) {
  return code < 0 || code > kMaxTypeCode || code / 100 % 10 != 0;
}

// Reads the file's matrices in order, each into `sink` (without their data when
// `header_only`); returns what is wrong with the file.
std::optional<std::string> read_matrices(int fd, uint64_t file_size, bool header_only,
                                         const std::function<void(V4Variable&)>& sink) {
  int32_t code_at_start = 0;
  bool swapped = false;
  if (!first_code(fd, file_size, code_at_start, swapped)) return "the file cannot be read";
  uint64_t offset = 0;
  while (offset < file_size) {
    std::string subject = "the variable at byte " + count_text(offset);
    unsigned char raw[kHeaderBytes];
    if (file_size - offset < kHeaderBytes || !read_at(fd, offset, raw, kHeaderBytes)) {
      return "the file ends inside the header of " + subject;
    }
    const int32_t code = load_int32(raw, swapped), rows = load_int32(raw + 4, swapped),
                  cols = load_int32(raw + 8, swapped), imagf = load_int32(raw + 12, swapped),
                  name_length = load_int32(raw + 16, swapped);
    if (code_out_of_range(code)) {
      return subject + " has the type code " + std::to_string(code) +
             ", which is not a MATLAB 4 one";
    }
    const int32_t format = code / 1000, type = code / 10 % 10, mclass = code % 10;
    if (format > 1) {
      static const char* const kFormats[] = {"VAX D-float", "VAX G-float", "Cray"};
      return subject + " stores its numbers in " +
             (format <= 4 ? kFormats[format - 2] : "an unknown format") +
             " format, which is not read";
    }
    if (type > 5) {
      return subject + " stores its data as type " + std::to_string(type) +
             ", which is not a MATLAB 4 numeric type";
    }
    if (mclass > kSparse) {
      return subject + " has the matrix class " + std::to_string(mclass) +
             ", which is not a MATLAB 4 one";
    }
    const uint64_t name_at = offset + kHeaderBytes;
    if (name_length < 0 || static_cast<uint64_t>(name_length) > file_size - name_at) {
      return subject + " has a name of " + std::to_string(name_length) +
             " bytes, which the file does not hold";
    }
    if (static_cast<uint64_t>(name_length) > kMaxNameBytes) {
      return subject + " has a name of " + count_text(name_length) + " bytes (at most " +
             count_text(kMaxNameBytes) + " are read)";
    }
    std::string name(static_cast<size_t>(name_length), '\0');
    if (!read_at(fd, name_at, name.data(), name.size())) return "the file cannot be read";
    // SciPy strips the NUL bytes at both ends, and keeps the rest.
    const size_t begin = name.find_first_not_of('\0');
    name = begin == std::string::npos ? ""
                                      : name.substr(begin, name.find_last_not_of('\0') + 1 - begin);
    subject = "variable '" + name + "'";
    if (imagf != 0 && imagf != 1) {
      return subject + " has the imaginary flag " + std::to_string(imagf) + ", not 0 or 1";
    }
    for (int32_t d : {rows, cols}) {
      if (d < 0) {
        return subject + " has a dimension of " + std::to_string(d) + ", which no array can have";
      }
    }
    V4Variable var;
    var.name = name;
    var.cls = mclass == kFull   ? kStoredClass[type]
              : mclass == kText ? MatClass::Char
                                : MatClass::Sparse;
    // A sparse matrix keeps its imaginary parts in a fourth column, not a second part.
    var.complex = mclass != kSparse && imagf == 1;
    var.dims = {rows, cols};
    const uint64_t count = mul_sat(static_cast<uint64_t>(rows), static_cast<uint64_t>(cols));
    const uint64_t part = mul_sat(count, kStoredSize[type]);
    const uint64_t bytes = mul_sat(part, var.complex ? 2 : 1);
    const uint64_t data_at = name_at + static_cast<uint64_t>(name_length);
    const uint64_t left = file_size - data_at;
    if (bytes > file_size) {
      return subject + " declares " + count_text(bytes) + " bytes of data in a file of " +
             count_text(file_size) + " bytes";
    }
    if (bytes > left) {
      return subject + " holds " + count_text(left) + " bytes of data where its dimensions need " +
             count_text(bytes) + " (the file is truncated there)";
    }
    const bool kept = mclass == kFull && !var.complex;
    if (!header_only && (kept || mclass == kSparse)) {
      std::unique_ptr<unsigned char[]> data(new unsigned char[part]);
      if (!read_at(fd, data_at, data.get(), part)) return "the file cannot be read";
      if (swapped) swap_elements(data.get(), count, kStoredSize[type]);
      if (mclass == kSparse) {
        const std::string wrong = sparse_size(data.get(), type, rows, cols, var.dims);
        if (!wrong.empty()) return subject + wrong;
        var.complex = cols >= 4;
      } else {
        var.data = std::move(data);
      }
    }
    sink(var);
    offset = data_at + bytes;
  }
  return std::nullopt;
}

}  // namespace

bool v4_type_code_first(int fd, uint64_t file_size) {
  int32_t code = 0;
  bool swapped = false;
  if (!first_code(fd, file_size, code, swapped)) return false;
  return !code_out_of_range(code) && code / 10 % 10 <= 5 && code % 10 <= kSparse;
}

std::vector<V4Variable> read_v4_headers(int fd, uint64_t file_size) {
  std::vector<V4Variable> out;
  read_matrices(fd, file_size, /*header_only=*/true,
                [&](V4Variable& var) { out.push_back(std::move(var)); });
  return out;
}

std::optional<std::string> read_v4(int fd, uint64_t file_size,
                                   const std::function<void(V4Variable&)>& sink) {
  return read_matrices(fd, file_size, /*header_only=*/false, sink);
}

}  // namespace varnak::datasets::detail
