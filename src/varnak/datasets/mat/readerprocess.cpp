#include "varnak/datasets/mat/matfile.h"

#include "varnak/datasets/mat/bytecounts.h"
#include "varnak/datasets/mat/librarylock.h"
#include "varnak/datasets/mat/sizechecks.h"
#include "varnak/datasets/mat/v4reader.h"
#include "varnak/datasets/mat/v5reader.h"
#include "varnak/datasets/mat/v73reader.h"
#include "varnak/utils/inputfile.h"
#include "varnak/utils/pytext.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <spawn.h>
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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace varnak::datasets {

namespace fs = std::filesystem;

// ----- reading -----
//
// A .mat file comes from outside, and HDF5 believes what it declares: a few damaged bytes can
// make it allocate far more memory than the machine has, or fault. The file is therefore parsed
// in a child process whose address space is limited. The child first reads the headers and
// refuses a variable whose declared size the file cannot back (sizechecks.cpp), then reads the
// data and sends the arrays back through a pipe. A file is taken for the version SciPy's loadmat
// takes it for (see file_kind). v4 files are read by the reader of v4reader.cpp alone and v5
// files, compressed or not, by the element reader of v5reader.cpp alone, and v7.3 files by the
// HDF5 reader of v73reader.cpp alone, each of which checks everything it takes values from (see
// read_v4, read_v5, read_v73). A child that dies of a signal, or ends without finishing its
// answer, means a damaged file. The child runs nothing but HDF5, zlib and the code of this
// folder's reader sources (this file, matfile.cpp, sizechecks.cpp, v4reader.cpp, v5reader.cpp
// and v73reader.cpp; nothing of matio or the tensor library) and leaves with _exit.

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

using detail::add_sat;
using detail::count_text;
using detail::kDeflateMaxRatio;
using detail::mul_sat;
using detail::check_sizes;
using detail::class_of_v5;
using detail::mat_library_mutex;
using detail::reorder;
using detail::v4_sizes;
using detail::v5_sizes;

void check_readable_file(const std::string& path) {
  utils::check_input_file(path);
  std::ifstream probe(path, std::ios::binary);
  if (!probe) throw utils::InputFileError(path, std::strerror(errno));
  if (probe.peek() == std::ifstream::traits_type::eof()) {
    throw utils::InputFileError(path, "it is not a MATLAB .mat file: the file is empty");
  }
}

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

// What SciPy's loadmat takes a file for: a file with a zero among its first four bytes is a v4
// file (foreign unless they are a type code that a v4 file may begin with: SciPy refuses such a
// file too); the others give their version in bytes 124 to 127 (1: v5, 2: v7.3), with "IM" or
// "MI" for the byte order of a v5 file.
enum class FileKind { V4, V5, V73, Foreign };

FileKind file_kind(int fd, uint64_t file_size) {
  unsigned char head[4] = {};
  const ssize_t got = ::pread(fd, head, 4, 0);
  if (got <= 0) return FileKind::Foreign;
  if (std::find(head, head + got, 0) != head + got) {
    return detail::v4_type_code_first(fd, file_size) ? FileKind::V4 : FileKind::Foreign;
  }
  unsigned char mark[4] = {};
  if (::pread(fd, mark, 4, 124) != 4) return FileKind::Foreign;
  const unsigned major = mark[mark[2] == 'I' ? 1 : 0];
  const bool v5_order = (mark[2] == 'I' && mark[3] == 'M') || (mark[2] == 'M' && mark[3] == 'I');
  if (major == 1 && v5_order) return FileKind::V5;
  if (major == 2) return FileKind::V73;
  return FileKind::Foreign;
}

// v4 and v5 files, read by their readers alone (v4reader.cpp, v5reader.cpp): the declared sizes
// from every variable's header, then each variable in turn, sent as soon as it is read. Returns
// what is wrong with the file (read_mat names the file), or "".
std::string read_own_in_child(int fd, bool v4, uint64_t file_size, uint64_t base,
                              rlim_t as_ceiling, PipeWriter& out, int data_fd) {
  uint64_t budget = 0;
  const std::string implausible =
      check_sizes(v4 ? v4_sizes(fd, file_size) : v5_sizes(fd, file_size), file_size, budget);
  if (!implausible.empty()) return implausible;
  // Room for a variable's data as stored and as converted.
  if (base > 0) {
    set_soft_limit(RLIMIT_AS, add_sat(base + kGiB, mul_sat(budget, 2)), as_ceiling);
  }
  uint64_t data_offset = 0;
  auto send = [&](const std::string& name, const std::vector<int64_t>& dims, MatClass cls,
                  bool complex, const unsigned char* data) {
    MatArray array;
    array.name = name;
    array.shape = dims;
    array.cls = cls;
    array.is_complex = complex;
    send_variable(out, data_fd, data_offset, array, data);
  };
  const auto unreadable =
      v4 ? detail::read_v4(fd, file_size,
                           [&](detail::V4Variable& var) {
                             send(var.name, var.dims, var.cls, var.complex, var.data.get());
                           })
         : detail::read_v5(fd, file_size, [&](detail::V5Variable& var) {
             send(var.name, var.dims, class_of_v5(var), var.complex, var.data.data());
           });
  // The variables sent so far are dropped with the error.
  return unreadable.value_or("");
}

// v7.3 files, read by the HDF5 reader of v73reader.cpp alone: every object checked, then each
// variable in turn, sent as soon as it is read.
std::string read_v73_in_child(const std::string& path, uint64_t base, rlim_t as_ceiling,
                              PipeWriter& out, int data_fd) {
  uint64_t data_offset = 0;
  const auto unreadable = detail::read_v73(
      path,
      [&](uint64_t budget) {
        // Room for a variable's data as stored and as converted.
        if (base > 0) {
          set_soft_limit(RLIMIT_AS, add_sat(base + kGiB, mul_sat(budget, 2)), as_ceiling);
        }
      },
      [&](const MatArray& array, const unsigned char* data) {
        send_variable(out, data_fd, data_offset, array, data);
      });
  // The variables sent so far are dropped with the error.
  return unreadable.value_or("");
}

// Reads the file, sending each variable as soon as it is converted; returns what is wrong with
// the file, or "" when every variable was sent.
std::string read_in_child(const std::string& path, uint64_t file_size, uint64_t base,
                          rlim_t as_ceiling, PipeWriter& out, int data_fd) {
  const std::string foreign = "it is not a MATLAB .mat file (v4, v5 or v7.3)";
  {
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return std::strerror(errno);
    const FileKind kind = file_kind(file.get(), file_size);
    if (kind == FileKind::Foreign) return foreign;
    if (kind != FileKind::V73) {
      return read_own_in_child(file.get(), kind == FileKind::V4, file_size, base, as_ceiling, out,
                               data_fd);
    }
  }
  return read_v73_in_child(path, base, as_ceiling, out, data_fd);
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
    error = "the file is damaged";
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
std::mutex& mat_library_mutex() {
  static std::mutex mutex;
  return mutex;
}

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
  child_main(argv[1], ec ? 0 : file_size, kReaderAnswerFd, kReaderDataFd);
}
}  // namespace detail

std::vector<MatArray> read_mat(const std::string& path) {
  check_readable_file(path);
  std::error_code ec;
  const uint64_t file_size = fs::file_size(path, ec);
  if (ec) throw utils::InputFileError(path, ec.message());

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
    std::lock_guard<std::mutex> lock(mat_library_mutex());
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
    throw utils::InputFileError(path, "reading took longer than " + utils::thousands(time_limit) +
                                          " s (the reader process was stopped)");
  }
  if (answered) {
    // A complete answer is the child's last act; it is reaped off the caller's path.
    reap_later(pid);
    const bool copied = error.empty() && copy_data(data_fd, spans, vars);
    ::close(data_fd);
    if (!error.empty()) throw utils::InputFileError(path, error);
    if (!copied) throw utils::InputFileError(path, "the file is damaged");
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
  throw utils::InputFileError(path, "the file is damaged");
}

}  // namespace varnak::datasets
