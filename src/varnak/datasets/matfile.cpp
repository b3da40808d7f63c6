#include "varnak/datasets/matfile.h"

#include "varnak/datasets/matelements.h"
#include "varnak/datasets/mathdf5.h"
#include "varnak/datasets/matcounts.h"
#include "varnak/utils/pytext.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <spawn.h>
#include <matio.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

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

namespace {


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

// The variable's name, shape and class into `out` (its data stay in matio's column-major
// buffer); an empty string when the variable is sound, else what is wrong.
std::string describe_variable(const matvar_t& var, MatArray& out) {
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
  // Opening a FIFO would wait for a writer.
  if (!fs::is_regular_file(status)) {
    throw std::runtime_error("cannot read '" + path + "': it is not a regular file");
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
//
// A .mat file comes from outside, and matio and HDF5 believe what it declares: a few damaged
// bytes can make them allocate far more memory than the machine has, or fault. The file is
// therefore parsed in a child process whose address space is limited. The child first reads
// the headers and refuses a variable whose declared size the file cannot back, then reads the
// data and sends the arrays back through a pipe. v4 files are read by matio; v5 files,
// compressed or not, by the element reader of matelements.cpp alone, which checks every element
// it takes values from (see read_v5); v7.3 files by the HDF5 reader of mathdf5.cpp alone, which
// reads each variable from the objects it has checked (see read_v73). A child that dies of a
// signal, or ends without finishing its answer, means a damaged file. The child runs nothing but
// matio, HDF5, zlib and the code of this file, matelements.cpp and mathdf5.cpp (nothing of the
// tensor library) and leaves with _exit.

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

using detail::add_sat;
using detail::count_text;
using detail::kDeflateMaxRatio;
using detail::mul_sat;

std::mutex& matio_mutex() {
  // Held while this process uses matio or HDF5 and while it forks, so that no other thread is
  // inside either library when the child's copy of the process is taken.
  static std::mutex mutex;
  return mutex;
}

void install_matio_logger() {
  static std::once_flag installed;
  std::call_once(installed, [] { Mat_LogInitFunc("varnak", matio_log); });
}

// ----- plausibility of the declared sizes -----

// A file descriptor, closed with its owner (-1: none).
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// What the size checks need of one variable of a v4 or v5 file.
struct SizeInfo {
  std::string name;
  MatClass cls = MatClass::Double;
  bool complex = false;
  bool compressed = false;
  uint64_t stored = 0;  // a compressed variable's bytes in the file
  uint64_t count = 1;   // the product of its dimensions
};

MatClass class_of_v5(const detail::V5Variable& var) {
  switch (var.mx_class) {
    case detail::kMxCell:
      return MatClass::Cell;
    case detail::kMxStruct:
      return MatClass::Struct;
    case detail::kMxChar:
      return MatClass::Char;
    case detail::kMxSparse:
      return MatClass::Sparse;
    case detail::kMxDouble:
      return MatClass::Double;
    case detail::kMxSingle:
      return MatClass::Single;
    case detail::kMxInt8:
      return MatClass::Int8;
    case detail::kMxUInt8:
      return var.logical ? MatClass::Logical : MatClass::UInt8;
    case detail::kMxInt16:
      return MatClass::Int16;
    case detail::kMxUInt16:
      return MatClass::UInt16;
    case detail::kMxInt32:
      return MatClass::Int32;
    case detail::kMxUInt32:
      return MatClass::UInt32;
    case detail::kMxInt64:
      return MatClass::Int64;
    case detail::kMxUInt64:
      return MatClass::UInt64;
    default:
      return MatClass::Object;  // objects, function handles
  }
}

// v4 files: every variable as matio's header-only read finds it.
std::vector<SizeInfo> v4_sizes(mat_t* mat) {
  std::vector<SizeInfo> infos;
  while (true) {
    VarHandle var(Mat_VarReadNextInfo(mat));
    if (!var) break;
    SizeInfo info;
    info.name = var->name != nullptr ? var->name : "";
    info.cls = class_of(*var);
    info.complex = var->isComplex != 0;
    if (var->rank > 0 && var->dims != nullptr) {
      for (int k = 0; k < var->rank; ++k) info.count = mul_sat(info.count, var->dims[k]);
    }
    infos.push_back(std::move(info));
  }
  return infos;
}

// v5 files: every variable as far as its header can be read (read_v5 reports the rest).
std::vector<SizeInfo> v5_sizes(int fd, uint64_t file_size) {
  std::vector<SizeInfo> infos;
  for (const detail::V5Variable& var : detail::read_v5_headers(fd, file_size)) {
    SizeInfo info;
    info.name = var.name;
    info.cls = class_of_v5(var);
    info.complex = var.complex;
    info.compressed = var.compressed;
    info.stored = var.stored;
    for (int64_t d : var.dims) info.count = mul_sat(info.count, static_cast<uint64_t>(d));
    infos.push_back(std::move(info));
  }
  return infos;
}

// The declared sizes of a v4 or v5 file's variables against the bytes the file can hold.
// Numeric, logical, text and cell arrays hold at least one byte per element (two when complex)
// in the file, or in the deflated stream of a compressed variable. Returns what is wrong, or ""
// and adds what the data may need in memory to `budget`.
std::string check_sizes(const std::vector<SizeInfo>& infos, uint64_t file_size, uint64_t& budget) {
  bool any_compressed = false;
  uint64_t least_total = 0, declared_total = 0, numeric = 0, other = 0;
  for (const SizeInfo& info : infos) {
    const bool checked =
        element_size(info.cls) != 0 || info.cls == MatClass::Char || info.cls == MatClass::Cell;
    const uint64_t least = mul_sat(info.count, info.complex ? 2 : 1);
    const uint64_t declared = mul_sat(least, std::max<uint64_t>(element_size(info.cls), 1));
    any_compressed = any_compressed || info.compressed;
    uint64_t bound = file_size;
    std::string where = "a file of " + count_text(file_size) + " bytes";
    if (info.compressed) {
      bound = mul_sat(info.stored, kDeflateMaxRatio);
      where = count_text(info.stored) + " compressed bytes";
    }
    if (checked && least > bound) {
      return "variable '" + info.name + "' declares " + count_text(declared) +
             " bytes of data in " + where;
    }
    if (checked) {
      least_total = add_sat(least_total, least);
      declared_total = add_sat(declared_total, declared);
    }
    if (element_size(info.cls) != 0) {
      numeric = add_sat(numeric, declared);
    } else {
      other = add_sat(other, mul_sat(bound, 8));
    }
  }
  const uint64_t file_bound = any_compressed ? mul_sat(file_size, kDeflateMaxRatio) : file_size;
  if (least_total > file_bound) {
    return "the variables declare " + count_text(declared_total) + " bytes of data in a file of " +
           count_text(file_size) + " bytes";
  }
  budget = add_sat(budget, add_sat(numeric, std::min(other, mul_sat(file_bound, 8))));
  return "";
}

// ----- the reader process -----
//
// The child's answer is a sequence of records on a pipe: 'V' and a variable, 'E' and an error
// message, 'D' (done). A variable's elements go to a memory file that the parent maps once the
// answer is complete, so that the child never waits for the parent. Numbers are in this
// machine's byte order.

constexpr char kVariable = 'V', kError = 'E', kDone = 'D';
// The reader program's descriptors for the answer and the data.
constexpr int kReaderAnswerFd = 3, kReaderDataFd = 4;
constexpr uint32_t kMaxName = 1 << 16, kMaxRank = 1024;

class PipeWriter {
 public:
  explicit PipeWriter(int fd) : fd_(fd) {}
  template <typename T>
  void put(const T& value) {
    bytes(&value, sizeof value);
  }
  void bytes(const void* data, size_t n) {
    if (buffer_.size() + n > kBuffer) flush();
    if (n > kBuffer) {
      write_all(data, n);
    } else {
      const auto* p = static_cast<const unsigned char*>(data);
      buffer_.insert(buffer_.end(), p, p + n);
    }
  }
  void text(const std::string& s) {
    put(static_cast<uint32_t>(s.size()));
    bytes(s.data(), s.size());
  }
  void flush() {
    write_all(buffer_.data(), buffer_.size());
    buffer_.clear();
  }

 private:
  static constexpr size_t kBuffer = 64 * 1024;
  void write_all(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (n > 0) {
      const ssize_t done = ::write(fd_, p, n);
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) ::_exit(3);  // the reading side has gone away
      p += done;
      n -= static_cast<size_t>(done);
    }
  }
  int fd_;
  std::vector<unsigned char> buffer_;
};

class PipeReader {
 public:
  // Reads `fd` until `deadline`.
  PipeReader(int fd, std::chrono::steady_clock::time_point deadline)
      : fd_(fd), deadline_(deadline) {}
  template <typename T>
  bool get(T& value) {
    return bytes(&value, sizeof value);
  }
  // True once a read has found the deadline passed.
  bool timed_out() const { return timed_out_; }
  // False when the pipe ends (or fails) before n bytes, or the deadline passes.
  bool bytes(void* data, size_t n) {
    auto* out = static_cast<unsigned char*>(data);
    while (n > 0) {
      if (begin_ == end_) {
        if (n >= kBuffer) return read_all(out, n);
        const ssize_t got = read_some(buffer_, kBuffer);
        if (got <= 0) return false;
        begin_ = 0;
        end_ = static_cast<size_t>(got);
      }
      const size_t take = std::min(n, end_ - begin_);
      std::memcpy(out, buffer_ + begin_, take);
      begin_ += take;
      out += take;
      n -= take;
    }
    return true;
  }

 private:
  static constexpr size_t kBuffer = 64 * 1024;
  ssize_t read_some(unsigned char* p, size_t n) {
    while (true) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline_ - std::chrono::steady_clock::now());
      struct pollfd ready = {fd_, POLLIN, 0};
      const int polled =
          left.count() > 0
              ? ::poll(&ready, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)))
              : 0;
      if (polled < 0 && errno == EINTR) continue;
      if (polled == 0) {
        timed_out_ = true;
        return -1;
      }
      const ssize_t got = ::read(fd_, p, n);
      if (got < 0 && errno == EINTR) continue;
      return got;
    }
  }
  bool read_all(unsigned char* p, size_t n) {
    while (n > 0) {
      const ssize_t got = read_some(p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  int fd_;
  std::chrono::steady_clock::time_point deadline_;
  bool timed_out_ = false;
  unsigned char buffer_[kBuffer];
  size_t begin_ = 0, end_ = 0;
};

// Appends n bytes to the memory file `fd`.
void write_data(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    const ssize_t done = ::write(fd, p, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) throw std::runtime_error("cannot store the data");
    p += done;
    n -= static_cast<size_t>(done);
  }
}

// `array` describes the variable; its elements, at `data` in column-major order, go to the
// memory file at `data_offset`.
void send_variable(PipeWriter& out, int data_fd, uint64_t& data_offset, const MatArray& array,
                   const void* data) {
  const size_t size = array.is_numeric() ? static_cast<size_t>(array.numel()) *
                                               element_size(array.cls)
                                         : 0;
  if (size > 0) write_data(data_fd, data, size);
  out.put(kVariable);
  out.text(array.name);
  out.put(static_cast<uint32_t>(array.cls));
  out.put(static_cast<uint8_t>(array.is_complex));
  out.put(static_cast<uint32_t>(array.shape.size()));
  for (int64_t d : array.shape) out.put(d);
  out.put(static_cast<uint64_t>(size));
  out.put(data_offset);
  data_offset += size;
}

// Bytes of address space this process has mapped; 0 when unknown.
uint64_t mapped_bytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128] = {};
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return 0;
  const uint64_t pages = std::strtoull(text, nullptr, 10);
  return mul_sat(pages, static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
}

// The soft limits the child started with: its own limits never exceed them.
rlim_t inherited_limit(int resource) {
  struct rlimit limit;
  return ::getrlimit(resource, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY;
}

// Sets the soft limit of a resource to `value`, or to `ceiling` if that is lower.
void set_soft_limit(int resource, uint64_t value, rlim_t ceiling) {
  struct rlimit limit;
  if (::getrlimit(resource, &limit) != 0) return;
  rlim_t wanted = static_cast<rlim_t>(std::min<uint64_t>(value, RLIM_INFINITY - 1));
  if (ceiling != RLIM_INFINITY) wanted = std::min(wanted, ceiling);
  if (limit.rlim_max != RLIM_INFINITY) wanted = std::min(wanted, limit.rlim_max);
  limit.rlim_cur = wanted;
  ::setrlimit(resource, &limit);
}

// v5 files, read by the element reader alone: the declared sizes from every variable's header,
// then each variable in turn, sent as soon as it is read.
std::string read_v5_in_child(const std::string& path, uint64_t file_size, uint64_t base,
                             rlim_t as_ceiling, PipeWriter& out, int data_fd) {
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return "cannot read '" + path + "': " + std::strerror(errno);
  uint64_t budget = 0;
  const std::string implausible = check_sizes(v5_sizes(file.get(), file_size), file_size, budget);
  if (!implausible.empty()) return "cannot read '" + path + "': " + implausible;
  // Room for a variable's data as stored and as converted.
  if (base > 0) {
    set_soft_limit(RLIMIT_AS, add_sat(base + kGiB, mul_sat(budget, 2)), as_ceiling);
  }
  uint64_t data_offset = 0;
  const auto unreadable = detail::read_v5(file.get(), file_size, [&](detail::V5Variable& var) {
    MatArray array;
    array.name = var.name;
    array.shape = var.dims;
    array.cls = class_of_v5(var);
    array.is_complex = var.complex;
    send_variable(out, data_fd, data_offset, array, var.data.data());
  });
  // The variables sent so far are dropped with the error.
  return unreadable ? "cannot read '" + path + "': " + *unreadable : "";
}

// v7.3 files, read by the HDF5 reader of mathdf5.cpp alone: every object checked, then each
// variable in turn, sent as soon as it is read.
std::string read_v73_in_child(const std::string& path, uint64_t base, rlim_t as_ceiling,
                              PipeWriter& out, int data_fd) {
  uint64_t data_offset = 0;
  const auto unreadable = detail::read_v73(
      path,
      [&](uint64_t budget) {
        if (base > 0) {
          set_soft_limit(RLIMIT_AS, add_sat(base + kGiB, mul_sat(budget, 2)), as_ceiling);
        }
      },
      [&](const MatArray& array, const unsigned char* data) {
        send_variable(out, data_fd, data_offset, array, data);
      });
  // The variables sent so far are dropped with the error.
  return unreadable ? "cannot read '" + path + "': " + *unreadable : "";
}

// Reads the file, sending each variable as soon as it is converted; returns the error
// message, or "" when every variable was sent.
std::string read_in_child(const std::string& path, uint64_t file_size, uint64_t base,
                          rlim_t as_ceiling, PipeWriter& out, int data_fd) {
  MessageCapture messages;
  MatHandle mat(Mat_Open(path.c_str(), MAT_ACC_RDONLY));
  if (!mat) {
    return "'" + path + "' is not a MATLAB .mat file (v4, v5 or v7.3)" + messages.detail();
  }
  const mat_ft version = Mat_GetVersion(mat.get());
  if (version == MAT_FT_MAT5) {
    mat.reset();
    return read_v5_in_child(path, file_size, base, as_ceiling, out, data_fd);
  }
  if (version == MAT_FT_MAT73) {
    mat.reset();
    return read_v73_in_child(path, base, as_ceiling, out, data_fd);
  }
  uint64_t budget = 0;
  const std::string implausible = check_sizes(v4_sizes(mat.get()), file_size, budget);
  if (!implausible.empty()) return "cannot read '" + path + "': " + implausible;
  if (Mat_Rewind(mat.get()) != 0) return "cannot read '" + path + "': the file is damaged";
  // Room for matio's copy of the data and its work space.
  if (base > 0) {
    set_soft_limit(RLIMIT_AS, add_sat(base + kGiB, mul_sat(budget, 2)), as_ceiling);
  }

  std::string problem;
  uint64_t data_offset = 0;
  while (problem.empty()) {
    VarHandle var(Mat_VarReadNext(mat.get()));
    if (!var) break;
    MatArray array;
    problem = describe_variable(*var, array);
    if (problem.empty()) send_variable(out, data_fd, data_offset, array, var->data);
  }
  // The variables sent so far are dropped with the error.
  if (!problem.empty() || !messages.empty()) {
    return "cannot read '" + path + "': the file is truncated or damaged" +
           (problem.empty() ? "" : ": " + problem) + messages.detail();
  }
  return "";
}

[[noreturn]] void child_main(const std::string& path, uint64_t file_size, int out_fd,
                             int data_fd) {
  // A fault must end this process the plain way, without a core file.
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGPIPE, SIGXCPU}) {
    std::signal(sig, SIG_DFL);
  }
  set_soft_limit(RLIMIT_CORE, 0, RLIM_INFINITY);
  // Large buffers from fresh mappings: reusing the heap would copy the parent's pages first.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // No descriptor but the answer's, the data's and the standard ones stays open.
  unsigned next = 3;
  for (int keep : {std::min(out_fd, data_fd), std::max(out_fd, data_fd)}) {
    if (keep < static_cast<int>(next)) continue;
    if (static_cast<unsigned>(keep) > next) ::close_range(next, static_cast<unsigned>(keep) - 1, 0);
    next = static_cast<unsigned>(keep) + 1;
  }
  ::close_range(next, ~0U, 0);
  // Headers and metadata need little memory; a damaged file may also loop.
  const uint64_t base = mapped_bytes();
  const rlim_t as_ceiling = inherited_limit(RLIMIT_AS);
  if (base > 0) {
    set_soft_limit(RLIMIT_AS, add_sat(base + kGiB, mul_sat(file_size, 16)), as_ceiling);
  }
  set_soft_limit(RLIMIT_CPU, 60 + file_size / (4 * kMiB), inherited_limit(RLIMIT_CPU));

  PipeWriter out(out_fd);
  std::string error;
  try {
    error = read_in_child(path, file_size, base, as_ceiling, out, data_fd);
  } catch (...) {
    error = "cannot read '" + path + "': the file is damaged";
  }
  if (error.empty()) {
    out.put(kDone);
  } else {
    out.put(kError);
    out.text(error);
  }
  out.flush();
  ::_exit(0);
}

// Reads the child's answer: the variables, or the error message in `error`; false when the
// answer breaks off or makes no sense.
// A variable's place in the memory file.
struct DataSpan {
  uint64_t offset = 0, size = 0;
};

bool receive(PipeReader& in, uint64_t max_data, std::vector<MatArray>& vars,
             std::vector<DataSpan>& spans, std::string& error) {
  uint64_t total = 0;
  while (true) {
    char kind = 0;
    if (!in.get(kind)) return false;
    if (kind == kDone) return true;
    uint32_t length = 0;
    if (kind == kError) {
      if (!in.get(length) || length > kMaxName * 4) return false;
      error.resize(length);
      return in.bytes(error.data(), length);
    }
    if (kind != kVariable) return false;
    MatArray array;
    if (!in.get(length) || length > kMaxName) return false;
    array.name.resize(length);
    uint32_t cls = 0, rank = 0;
    uint8_t is_complex = 0;
    if (!in.bytes(array.name.data(), length) || !in.get(cls) || !in.get(is_complex) ||
        !in.get(rank) || cls > static_cast<uint32_t>(MatClass::Object) || rank > kMaxRank) {
      return false;
    }
    array.cls = static_cast<MatClass>(cls);
    array.is_complex = is_complex != 0;
    array.shape.resize(rank);
    uint64_t count = 1;
    for (int64_t& d : array.shape) {
      if (!in.get(d) || d < 0) return false;
      count = mul_sat(count, static_cast<uint64_t>(d));
    }
    uint64_t size = 0;
    if (!in.get(size)) return false;
    const uint64_t expected = array.is_numeric() ? mul_sat(count, element_size(array.cls)) : 0;
    total = add_sat(total, size);
    DataSpan span;
    span.size = size;
    if (size != expected || total > max_data || !in.get(span.offset)) return false;
    vars.push_back(std::move(array));
    spans.push_back(span);
  }
}

void wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Puts each variable's elements, row-major, into its `data` from the memory file; false when a
// span lies outside the file.
bool copy_data(int data_fd, const std::vector<DataSpan>& spans, std::vector<MatArray>& vars) {
  struct stat info;
  if (::fstat(data_fd, &info) != 0) return false;
  const auto file_size = static_cast<uint64_t>(info.st_size);
  for (const DataSpan& span : spans) {
    if (span.offset > file_size || span.size > file_size - span.offset) return false;
  }
  if (file_size == 0) return true;
  void* map = ::mmap(nullptr, file_size, PROT_READ, MAP_SHARED | MAP_POPULATE, data_fd, 0);
  if (map == MAP_FAILED) return false;
  const auto* base = static_cast<const unsigned char*>(map);
  for (size_t i = 0; i < vars.size(); ++i) {
    MatArray& array = vars[i];
    if (spans[i].size == 0) continue;
    array.data.resize(spans[i].size);
    reorder(base + spans[i].offset, array.data.data(), array.shape, element_size(array.cls),
            /*to_row_major=*/true);
  }
  ::munmap(map, file_size);
  return true;
}

// What tests put in place of the reader program and of its time limit (see the declaration).
struct ReaderOverride {
  std::mutex mutex;
  std::string program;
  int64_t time_limit = 0;
};
ReaderOverride& reader_override() {
  static ReaderOverride instance;
  return instance;
}

// The reader program: varnak-matreader, or what a test put in its place; "" when there is none.
std::string reader_program() {
  {
    ReaderOverride& o = reader_override();
    std::lock_guard<std::mutex> lock(o.mutex);
    if (!o.program.empty()) return o.program;
  }
#ifdef VARNAK_MATREADER
  static const bool present = ::access(VARNAK_MATREADER, X_OK) == 0;
  if (present) return VARNAK_MATREADER;
#endif
  return "";
}

// The seconds the reader process may take for a file of `file_size` bytes before it is
// stopped: two minutes, and a second more per MiB. Its CPU time limit is about half of that (a
// busy machine stretches the time a read takes); this one also ends a read that waits, say in
// open() or on a device, without using the CPU.
int64_t reader_time_limit(uint64_t file_size) {
  {
    ReaderOverride& o = reader_override();
    std::lock_guard<std::mutex> lock(o.mutex);
    if (o.time_limit > 0) return o.time_limit;
  }
  return static_cast<int64_t>(120 + file_size / kMiB);
}

// Starts the reader program on `path`, its answer going to `out_fd` and its data to `data_fd`
// (its descriptors 3 and 4); -1 when there is none or it cannot be started.
pid_t spawn_reader(const std::string& path, int out_fd, int data_fd) {
  const std::string program = reader_program();
  if (program.empty()) return -1;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  posix_spawn_file_actions_adddup2(&actions, out_fd, kReaderAnswerFd);
  posix_spawn_file_actions_adddup2(&actions, data_fd, kReaderDataFd);
  const char* argv[] = {program.c_str(), path.c_str(), nullptr};
  const char* envp[] = {nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr,
                             const_cast<char* const*>(argv), const_cast<char* const*>(envp));
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits up to two seconds for the child to end by itself, then kills it; its wait status (0
// when it cannot be had, e.g. with SIGCHLD ignored).
int end_child(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 2000; ++i) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return 0;
    ::usleep(1000);
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

void reap_later(pid_t pid) {
  try {
    std::thread(wait_for, pid).detach();
  } catch (const std::system_error&) {
    wait_for(pid);
  }
}

}  // namespace

namespace detail {
void set_mat_reader_for_testing(const std::string& program, int64_t time_limit_seconds) {
  ReaderOverride& o = reader_override();
  std::lock_guard<std::mutex> lock(o.mutex);
  o.program = program;
  o.time_limit = time_limit_seconds;
}

int run_mat_reader(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE.mat (answer on descriptor 3, data on descriptor 4)\n",
                 argv[0]);
    return 2;
  }
  std::error_code ec;
  const uint64_t file_size = fs::file_size(argv[1], ec);
  install_matio_logger();
  child_main(argv[1], ec ? 0 : file_size, kReaderAnswerFd, kReaderDataFd);
}
}  // namespace detail

std::vector<MatArray> read_mat(const std::string& path) {
  check_readable_file(path);
  std::error_code ec;
  const uint64_t file_size = fs::file_size(path, ec);
  if (ec) throw std::runtime_error("cannot read '" + path + "': " + ec.message());
  install_matio_logger();

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot read '" + path + "': " + std::strerror(errno));
  }
  const int data_fd = ::memfd_create("varnak-mat", MFD_CLOEXEC);
  if (data_fd < 0) {
    const int error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::runtime_error("cannot read '" + path + "': " + std::strerror(error));
  }
  // The reader program; without it, a fork of this process (which costs a few milliseconds in
  // a process the size of one that has the tensor library).
  pid_t pid = spawn_reader(path, fds[1], data_fd);
  int fork_error = 0;
  if (pid < 0) {
    std::lock_guard<std::mutex> lock(matio_mutex());
    pid = ::fork();
    fork_error = errno;
    if (pid == 0) {
      ::close(fds[0]);
      child_main(path, file_size, fds[1], data_fd);
    }
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    ::close(data_fd);
    throw std::runtime_error("cannot read '" + path +
                             "': cannot start the reader process: " + std::strerror(fork_error));
  }

  std::vector<MatArray> vars;
  std::vector<DataSpan> spans;
  std::string error;
  bool answered = false, timed_out = false;
  const int64_t time_limit = reader_time_limit(file_size);
  {
    auto in = std::make_unique<PipeReader>(
        fds[0], std::chrono::steady_clock::now() + std::chrono::seconds(time_limit));
    // No sound file holds more data than deflate can expand its bytes to, in the widest class.
    const uint64_t max_data = add_sat(mul_sat(mul_sat(file_size, kDeflateMaxRatio), 8), kMiB);
    answered = receive(*in, max_data, vars, spans, error);
    timed_out = in->timed_out();
  }
  ::close(fds[0]);  // a child still writing now ends with a broken pipe
  if (timed_out) {
    ::close(data_fd);
    ::kill(pid, SIGKILL);
    wait_for(pid);
    throw std::runtime_error("cannot read '" + path + "': reading took longer than " +
                             utils::thousands(time_limit) + " s (the reader process was stopped)");
  }
  if (answered) {
    // A complete answer is the child's last act; it is reaped off the caller's path.
    reap_later(pid);
    const bool copied = error.empty() && copy_data(data_fd, spans, vars);
    ::close(data_fd);
    if (!error.empty()) throw std::runtime_error(error);
    if (!copied) throw std::runtime_error("cannot read '" + path + "': the file is damaged");
    return vars;
  }
  ::close(data_fd);
  // The answer broke off: the child died, or sent what makes no sense and is stopped now.
  const int status = end_child(pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    // Not a fault of the libraries (they end the child by a signal) but of this reader, e.g.
    // a sanitizer's report in an instrumented build.
    throw std::runtime_error("cannot read '" + path + "': the reader process failed (exit status " +
                             std::to_string(WEXITSTATUS(status)) + ")");
  }
  throw std::runtime_error("cannot read '" + path + "': the file is damaged");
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

  install_matio_logger();
  std::lock_guard<std::mutex> lock(matio_mutex());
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
