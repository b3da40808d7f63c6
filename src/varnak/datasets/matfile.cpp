#include "varnak/datasets/matfile.h"

#include "varnak/utils/pytext.h"

#include <matio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

namespace varnak::datasets {

namespace fs = std::filesystem;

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
  return "unknown";
}

std::string format_shape(const std::vector<int64_t>& shape) { return utils::py_tuple(shape); }

namespace {

// Bytes per element of a numeric class; 0 for the others.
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

// Copies an array between MATLAB's column-major and row-major layouts. `shape` is the
// array's shape; the destination is written in order, the source read with strides.
template <size_t N>
void reorder_elements(const unsigned char* src, unsigned char* dst,
                      const std::vector<int64_t>& shape, bool to_row_major) {
  const size_t rank = shape.size();
  int64_t total = 1;
  for (int64_t d : shape) total *= d;
  if (total == 0) return;
  if (rank < 2) {
    std::memcpy(dst, src, static_cast<size_t>(total) * N);
    return;
  }
  // Source strides (in elements) of every axis in the source layout.
  std::vector<int64_t> src_stride(rank);
  int64_t s = 1;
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
      std::memcpy(out, in + i * inner_stride * N, N);
    }
    // Advance the odometer over the remaining axes.
    for (size_t a = 1; a < rank; ++a) {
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
    default:
      return reorder_elements<8>(src, dst, shape, to_row_major);
  }
}

// ----- matio's messages -----
//
// matio reports problems (including the warnings that reveal a truncated file) through its
// logger, whose default prints to stderr. While a read or write runs, its messages are
// collected and end up in the error that names the file; outside of one they go to stderr.

thread_local std::vector<std::string>* active_messages = nullptr;

constexpr int kLogError = 1, kLogCritical = 2, kLogWarning = 4;

void matio_log(int level, char* message) {
  if ((level & (kLogError | kLogCritical | kLogWarning)) == 0) return;
  if (active_messages != nullptr) {
    active_messages->emplace_back(message != nullptr ? message : "");
  } else {
    std::fprintf(stderr, "matio: %s\n", message != nullptr ? message : "");
  }
}

class MessageCapture {
 public:
  MessageCapture() {
    static std::once_flag installed;
    std::call_once(installed, [] { Mat_LogInitFunc("varnak", matio_log); });
    previous_ = active_messages;
    active_messages = &messages_;
  }
  ~MessageCapture() { active_messages = previous_; }
  MessageCapture(const MessageCapture&) = delete;
  MessageCapture& operator=(const MessageCapture&) = delete;

  bool empty() const { return messages_.empty(); }
  // " (first message; second message)" or "". Of the HDF5 layer's multi-line error stacks
  // only the last "minor:" line is kept (e.g. "File has been truncated").
  std::string detail() const {
    std::vector<std::string> parts;
    for (const std::string& message : messages_) {
      std::string part = message.substr(0, message.find('\n'));
      const auto minor = message.rfind("minor:");
      if (minor != std::string::npos) {
        part = message.substr(minor + 6);
        part = part.substr(0, part.find('\n'));
        part.erase(0, part.find_first_not_of(' '));
      }
      if (std::find(parts.begin(), parts.end(), part) == parts.end()) parts.push_back(part);
    }
    std::string text;
    for (size_t i = 0; i < parts.size() && i < 3; ++i) text += (i > 0 ? "; " : "") + parts[i];
    return text.empty() ? "" : " (" + text + ")";
  }

 private:
  std::vector<std::string> messages_;
  std::vector<std::string>* previous_ = nullptr;
};

struct MatCloser {
  void operator()(mat_t* mat) const { Mat_Close(mat); }
};
struct VarFreer {
  void operator()(matvar_t* var) const { Mat_VarFree(var); }
};
using MatHandle = std::unique_ptr<mat_t, MatCloser>;
using VarHandle = std::unique_ptr<matvar_t, VarFreer>;

MatClass class_of(const matvar_t& var) {
  switch (var.class_type) {
    case MAT_C_EMPTY:
      return MatClass::Double;  // what MATLAB's [] is
    case MAT_C_DOUBLE:
      return MatClass::Double;
    case MAT_C_SINGLE:
      return MatClass::Single;
    case MAT_C_INT8:
      return MatClass::Int8;
    case MAT_C_UINT8:
      return var.isLogical ? MatClass::Logical : MatClass::UInt8;
    case MAT_C_INT16:
      return MatClass::Int16;
    case MAT_C_UINT16:
      return MatClass::UInt16;
    case MAT_C_INT32:
      return MatClass::Int32;
    case MAT_C_UINT32:
      return MatClass::UInt32;
    case MAT_C_INT64:
      return MatClass::Int64;
    case MAT_C_UINT64:
      return MatClass::UInt64;
    case MAT_C_CHAR:
      return MatClass::Char;
    case MAT_C_CELL:
      return MatClass::Cell;
    case MAT_C_STRUCT:
      return MatClass::Struct;
    case MAT_C_SPARSE:
      return MatClass::Sparse;
    default:
      return MatClass::Object;
  }
}

// The variable as a MatArray; an empty string when it is sound, else what is wrong.
std::string convert_variable(const matvar_t& var, MatArray& out) {
  if (var.name == nullptr) return "a variable without a name";
  out.name = var.name;
  if (var.rank < 0 || (var.rank > 0 && var.dims == nullptr)) {
    return "variable '" + out.name + "' has no dimensions";
  }
  out.shape.assign(var.dims, var.dims + var.rank);
  out.cls = class_of(var);
  out.is_complex = var.isComplex != 0;
  const size_t elem = element_size(out.cls);
  if (elem == 0 || out.is_complex) return "";
  const size_t count = static_cast<size_t>(out.numel());
  if (count == 0) return "";
  if (var.data == nullptr || var.nbytes != count * elem ||
      static_cast<size_t>(var.data_size) != elem) {
    return "variable '" + out.name + "': the data do not match its " +
           std::string(mat_class_name(out.cls)) + " shape " + format_shape(out.shape);
  }
  out.data.resize(count * elem);
  reorder(static_cast<const unsigned char*>(var.data), out.data.data(), out.shape, elem,
          /*to_row_major=*/true);
  return "";
}

void check_readable_file(const std::string& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!fs::exists(status)) {
    throw std::runtime_error("cannot read '" + path + "': no such file");
  }
  if (fs::is_directory(status)) {
    throw std::runtime_error("cannot read '" + path + "': it is a directory");
  }
  std::ifstream probe(path, std::ios::binary);
  if (!probe) {
    throw std::runtime_error("cannot read '" + path + "': " + std::strerror(errno));
  }
  if (probe.peek() == std::ifstream::traits_type::eof()) {
    throw std::runtime_error("'" + path + "' is not a MATLAB .mat file: the file is empty");
  }
}

struct MatioKind {
  matio_classes cls;
  matio_types type;
};

MatioKind matio_kind(MatClass cls) {
  switch (cls) {
    case MatClass::Double:
      return {MAT_C_DOUBLE, MAT_T_DOUBLE};
    case MatClass::Single:
      return {MAT_C_SINGLE, MAT_T_SINGLE};
    case MatClass::Int8:
      return {MAT_C_INT8, MAT_T_INT8};
    case MatClass::UInt8:
      return {MAT_C_UINT8, MAT_T_UINT8};
    case MatClass::Int16:
      return {MAT_C_INT16, MAT_T_INT16};
    case MatClass::UInt16:
      return {MAT_C_UINT16, MAT_T_UINT16};
    case MatClass::Int32:
      return {MAT_C_INT32, MAT_T_INT32};
    case MatClass::UInt32:
      return {MAT_C_UINT32, MAT_T_UINT32};
    case MatClass::Int64:
      return {MAT_C_INT64, MAT_T_INT64};
    case MatClass::UInt64:
      return {MAT_C_UINT64, MAT_T_UINT64};
    case MatClass::Logical:
      return {MAT_C_UINT8, MAT_T_UINT8};
    default:
      return {MAT_C_EMPTY, MAT_T_UNKNOWN};
  }
}

void check_writable(const MatArray& var) {
  const std::string what = "cannot write variable '" + var.name + "': ";
  if (var.name.empty()) throw std::invalid_argument("cannot write a variable without a name");
  if (!var.is_numeric()) throw std::invalid_argument(what + "not a numeric array");
  if (var.shape.size() < 2) {
    throw std::invalid_argument(what + "MATLAB arrays have at least two dimensions, got " +
                                format_shape(var.shape));
  }
  for (int64_t d : var.shape) {
    if (d < 0)
      throw std::invalid_argument(what + "negative dimension in " + format_shape(var.shape));
  }
  if (var.data.size() != static_cast<size_t>(var.numel()) * element_size(var.cls)) {
    throw std::invalid_argument(what + "its data do not match the shape " +
                                format_shape(var.shape));
  }
}

}  // namespace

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
  if (cls == MatClass::Char) return dims > 0 ? dims - 1 : 0;
  return dims;
}

std::string MatArray::describe() const {
  std::string kind = mat_class_name(cls);
  if (is_complex) kind = "complex " + kind;
  return kind + " array of shape " + format_shape(shape);
}

namespace detail {
void throw_not_numeric(const MatArray& array) {
  throw std::invalid_argument("variable '" + array.name + "' is not a numeric array (" +
                              array.describe() + ")");
}
}  // namespace detail

// ----- reading -----

std::vector<MatArray> read_mat(const std::string& path) {
  check_readable_file(path);
  MessageCapture messages;
  MatHandle mat(Mat_Open(path.c_str(), MAT_ACC_RDONLY));
  if (!mat) {
    throw std::runtime_error("'" + path + "' is not a MATLAB .mat file (v4, v5 or v7.3)" +
                             messages.detail());
  }
  std::vector<MatArray> vars;
  std::string problem;
  while (problem.empty()) {
    VarHandle var(Mat_VarReadNext(mat.get()));
    if (!var) break;
    MatArray array;
    problem = convert_variable(*var, array);
    if (problem.empty()) vars.push_back(std::move(array));
  }
  if (!problem.empty() || !messages.empty()) {
    throw std::runtime_error("cannot read '" + path + "': the file is truncated or damaged" +
                             (problem.empty() ? "" : ": " + problem) + messages.detail());
  }
  return vars;
}

// ----- writing -----

void write_mat(const std::string& path, const std::vector<MatArray>& vars, MatFormat format) {
  for (const MatArray& var : vars) check_writable(var);

  const fs::path target(path);
  fs::path temp = target;
  temp += ".partial-" + std::to_string(::getpid());
  const mat_ft version = format == MatFormat::V73 ? MAT_FT_MAT73 : MAT_FT_MAT5;
  const matio_compression compression =
      format == MatFormat::V5Compressed ? MAT_COMPRESSION_ZLIB : MAT_COMPRESSION_NONE;

  MessageCapture messages;
  std::string failure;
  {
    MatHandle mat(Mat_CreateVer(temp.c_str(), nullptr, version));
    if (!mat) {
      failure = "cannot create the file";
    }
    for (size_t i = 0; failure.empty() && i < vars.size(); ++i) {
      const MatArray& var = vars[i];
      const size_t elem = element_size(var.cls);
      std::vector<unsigned char> column_major(var.data.size());
      reorder(var.data.data(), column_major.data(), var.shape, elem, /*to_row_major=*/false);
      std::vector<size_t> dims(var.shape.begin(), var.shape.end());
      const MatioKind kind = matio_kind(var.cls);
      const int flags = MAT_F_DONT_COPY_DATA | (var.cls == MatClass::Logical ? MAT_F_LOGICAL : 0);
      // matio wants a non-null pointer even for an empty array.
      unsigned char empty_byte = 0;
      void* data = column_major.empty() ? static_cast<void*>(&empty_byte) : column_major.data();
      VarHandle matvar(Mat_VarCreate(var.name.c_str(), kind.cls, kind.type,
                                     static_cast<int>(dims.size()), dims.data(), data, flags));
      if (!matvar || Mat_VarWrite(mat.get(), matvar.get(), compression) != 0) {
        failure = "cannot write variable '" + var.name + "'";
      }
    }
  }  // closes the file
  if (failure.empty() && !messages.empty()) failure = "the library reported an error";
  std::error_code ec;
  if (failure.empty()) fs::rename(temp, target, ec);
  if (!failure.empty() || ec) {
    fs::remove(temp, ec);
    throw std::runtime_error(
        "cannot write '" + path +
        "': " + (failure.empty() ? "cannot move the finished file into place" : failure) +
        messages.detail());
  }
}

}  // namespace varnak::datasets
