#include "varnak/io/atomicfile.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#include "varnak/utils/pytext.h"

namespace varnak::io {
namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows in one path lookup.
constexpr int kMaxLinks = 40;

// Where a write goes: the path as given and the file it replaces (differs for a link).
struct Destination {
  fs::path path;
  fs::path target;
  bool exists = false;  // the target is an existing regular file, `old` its status
  struct stat old {};
  bool in_place = false;  // the target cannot be renamed over, so it is written where it is
};

[[noreturn]] void cannot_write(const Destination& dest, const std::string& reason) {
  std::string where = "'" + dest.path.string() + "'";
  if (dest.target != dest.path) where += " (a link to '" + dest.target.string() + "')";
  throw std::runtime_error("cannot write " + where + ": " + reason);
}

// What the writer may not replace, as a phrase; empty for a regular file or nothing at all.
std::string refused_kind(const fs::file_status& status) {
  switch (status.type()) {
    case fs::file_type::directory:
      return "is a directory";
    case fs::file_type::character:
      return "is a character device, not a regular file";
    case fs::file_type::block:
      return "is a block device, not a regular file";
    case fs::file_type::fifo:
      return "is a FIFO, not a regular file";
    case fs::file_type::socket:
      return "is a socket, not a regular file";
    case fs::file_type::symlink:
      return std::strerror(ELOOP);
    default:
      return {};
  }
}

fs::path folder_of(const fs::path& target) {
  return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

// Whether a file is the root of a mount of its own (a file bind-mounted there, as a
// container's file volume is): a rename over it fails with EBUSY.
bool is_mount_point(const fs::path& target) {
  struct statx file {};
  if (::statx(AT_FDCWD, target.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &file) != 0)
    return false;
  if (file.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)
    return (file.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  // Kernels before 5.8: another mount (or device) than the folder's.
  struct statx folder {};
  if (::statx(AT_FDCWD, folder_of(target).c_str(), 0, STATX_MNT_ID, &folder) != 0) return false;
  if (file.stx_mask & folder.stx_mask & STATX_MNT_ID) return file.stx_mnt_id != folder.stx_mnt_id;
  return file.stx_dev_major != folder.stx_dev_major || file.stx_dev_minor != folder.stx_dev_minor;
}

bool has_fowner_capability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return ::geteuid() == 0;
  return (data[CAP_TO_INDEX(CAP_FOWNER)].effective & CAP_TO_MASK(CAP_FOWNER)) != 0;
}

// Whether the sticky bit of the file's folder forbids this process to rename over it: the file
// and the folder belong to others, and the process may not act as any file's owner.
bool sticky_protected(const fs::path& target, const struct stat& file) {
  struct stat folder {};
  if (::stat(folder_of(target).c_str(), &folder) != 0 || !(folder.st_mode & S_ISVTX)) return false;
  const uid_t me = ::geteuid();
  return file.st_uid != me && folder.st_uid != me && !has_fowner_capability();
}

// Resolves `path`, refuses a target that is not a regular file (or missing) or that this
// process may not write, and tells whether an existing file must be written in place.
Destination checked_destination(const fs::path& path) {
  Destination dest{path, write_target(path)};
  if (dest.target.filename().empty()) cannot_write(dest, "not a file name");
  std::error_code ec;
  const std::string kind = refused_kind(fs::symlink_status(dest.target, ec));
  if (!kind.empty()) cannot_write(dest, kind);
  if (::lstat(dest.target.c_str(), &dest.old) != 0) return dest;
  dest.exists = true;
  // As writing into the file would be: a file its owner made read-only stays as it is.
  if (::faccessat(AT_FDCWD, dest.target.c_str(), W_OK, AT_EACCESS) != 0)
    cannot_write(dest, std::strerror(errno));
  dest.in_place = is_mount_point(dest.target) || sticky_protected(dest.target, dest.old);
  return dest;
}

// Temporary files being written, removed when a signal ends the process while they are.
std::atomic<const char*> g_temp_files[8];
static_assert(std::atomic<const char*>::is_always_lock_free);
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGXFSZ};

// The line told when a signal ends the run, per signal of kCleanupSignals (null: none). A line
// replaced stays allocated, as the handler may be writing it.
std::atomic<const char*> g_unwritten_notes[std::size(kCleanupSignals)];
static_assert(std::atomic<const char*>::is_always_lock_free);

extern "C" void remove_temp_files_and_die(int sig) {
  for (auto& slot : g_temp_files) {
    if (const char* name = slot.load()) ::unlink(name);
  }
  for (size_t k = 0; k < std::size(kCleanupSignals); ++k) {
    const char* note = kCleanupSignals[k] == sig ? g_unwritten_notes[k].load() : nullptr;
    if (!note) continue;
    size_t size = 0;
    while (note[size] != '\0') ++size;
    while (size > 0) {
      const ssize_t n = ::write(STDERR_FILENO, note, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      note += n;
      size -= static_cast<size_t>(n);
    }
  }
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  ::sigaction(sig, &plain, nullptr);
  ::raise(sig);  // delivered, with its usual end, when this handler returns
}

// Catches the signals that end a run, where nothing else has claimed them (a signal the
// process ignores stays ignored).
void catch_ending_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const int sig : kCleanupSignals) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) != 0) continue;
      if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
      struct sigaction handler {};
      handler.sa_handler = remove_temp_files_and_die;
      sigemptyset(&handler.sa_mask);
      for (const int other : kCleanupSignals) sigaddset(&handler.sa_mask, other);
      ::sigaction(sig, &handler, nullptr);
    }
  });
}

// A temporary file's name, known to the signal handler from before the file is made until it
// is renamed or removed.
class TempFileName {
 public:
  explicit TempFileName(fs::path name) : name_(std::move(name)) {
    catch_ending_signals();
    for (auto& slot : g_temp_files) {
      const char* expected = nullptr;
      if (slot.compare_exchange_strong(expected, name_.c_str())) {
        slot_ = &slot;
        break;
      }
    }
  }
  ~TempFileName() {
    if (slot_) slot_->store(nullptr);
  }
  TempFileName(const TempFileName&) = delete;
  TempFileName& operator=(const TempFileName&) = delete;
  const fs::path& path() const { return name_; }

 private:
  fs::path name_;
  std::atomic<const char*>* slot_ = nullptr;
};

// ".<name>.tmp-<pid>-<n>", with the name cut short (at a character boundary) where the whole
// would exceed the longest file name.
std::string temp_file_name(const std::string& name, unsigned n) {
  const std::string suffix = ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n);
  const size_t room = NAME_MAX - 1 - suffix.size();
  std::string stem = name;
  if (stem.size() > room) {
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return "." + stem + suffix;
}

// Opens a fresh file next to the destination's target and returns its descriptor. A file that
// replaces another is private until it has the other's owner and mode.
int open_temp(const Destination& dest, std::unique_ptr<TempFileName>& temp) {
  static std::atomic<unsigned> counter{0};
  const fs::path dir = folder_of(dest.target);
  const std::string name = dest.target.filename().string();
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = std::make_unique<TempFileName>(dir / temp_file_name(name, counter++));
    const int fd = ::open(temp->path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                          dest.exists ? 0600 : 0666);
    if (fd >= 0) return fd;
    const int error = errno;
    temp.reset();
    if (error != EEXIST) cannot_write(dest, std::strerror(error));
  }
  cannot_write(dest, "no free temporary file name");
}

// Gives the new file the owner, group and mode of the one it replaces; an owner the process
// may not give away stays its own. Returns an errno, 0 on success.
int take_owner_and_mode(int fd, const struct stat& old) {
  // The owner first: changing it clears set-user-ID and set-group-ID bits.
  if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
    if (errno != EPERM && errno != EINVAL) return errno;
    if (::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0 && errno != EPERM && errno != EINVAL)
      return errno;
  }
  return ::fchmod(fd, old.st_mode & 07777) == 0 ? 0 : errno;
}

// Writes `size` bytes from `data` at `offset`; returns an errno, 0 on success.
int write_all(int fd, const char* data, size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return 0;
}

// For a target that cannot be renamed over: the whole content is made first, its space
// reserved, and only then is the file overwritten and cut to its new length, as Python's
// open(path, "wb") would write it (owner, mode and links stay).
void write_in_place(const Destination& dest, const std::function<void(const ByteSink&)>& fill) {
  std::string content;
  try {
    fill([&](const char* data, size_t size) { content.append(data, size); });
  } catch (const std::exception& e) {
    cannot_write(dest, e.what());
  }
  const int fd = ::open(dest.target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) cannot_write(dest, std::strerror(errno));
  int error = 0;
  // Reserved without changing the file's length: a full disk fails here, the file untouched.
  if (!content.empty() &&
      ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(content.size())) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS)
    error = errno;
  if (error == 0) error = write_all(fd, content.data(), content.size(), 0);
  if (error == 0 && ::ftruncate(fd, static_cast<off_t>(content.size())) != 0) error = errno;
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) cannot_write(dest, std::strerror(error));
}

}  // namespace

fs::path write_target(const fs::path& path) {
  fs::path target = path;
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(target, ec))) break;
    const fs::path link = fs::read_symlink(target, ec);
    if (ec) break;
    // Not normalised: "a/b/../c" must go where the kernel goes when a or b is itself a link.
    target = link.is_absolute() ? link : target.parent_path() / link;
  }
  return target;
}

void check_replaceable(const fs::path& path) {
  const Destination dest = checked_destination(path);
  if (dest.in_place) {
    const int fd = ::open(dest.target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) cannot_write(dest, std::strerror(errno));
    ::close(fd);
    return;
  }
  std::unique_ptr<TempFileName> temp;
  const int fd = open_temp(dest, temp);
  ::close(fd);
  ::unlink(temp->path().c_str());
}

void write_file_atomically(const fs::path& path, const std::function<void(const ByteSink&)>& fill) {
  const Destination dest = checked_destination(path);
  if (dest.in_place) {
    write_in_place(dest, fill);
    return;
  }

  std::unique_ptr<TempFileName> temp;
  const int fd = open_temp(dest, temp);
  int error = dest.exists ? take_owner_and_mode(fd, dest.old) : 0;
  off_t offset = 0;
  const ByteSink sink = [&](const char* data, size_t size) {
    if (error != 0) return;  // after a failed write, later ones are skipped
    error = write_all(fd, data, size, offset);
    offset += static_cast<off_t>(size);
  };
  std::string failure;
  if (error == 0) {
    try {
      fill(sink);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (failure.empty() && error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (failure.empty() && error != 0) failure = std::strerror(error);
  if (failure.empty() && std::rename(temp->path().c_str(), dest.target.c_str()) != 0)
    failure = std::strerror(errno);
  if (!failure.empty()) {
    std::error_code ec;
    fs::remove(temp->path(), ec);
    cannot_write(dest, failure);
  }
}

namespace {

uint64_t whole_blocks(uint64_t bytes, uint64_t block_size) {
  return bytes == 0 ? 0 : (bytes + block_size - 1) / block_size * block_size;
}

uint64_t used_bytes(const struct stat& file) { return static_cast<uint64_t>(file.st_blocks) * 512; }

std::string mib_text(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

std::string bytes_text(uint64_t bytes) {
  return utils::thousands(static_cast<int64_t>(bytes)) + " bytes (" + mib_text(bytes) + ")";
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "SIGXFSZ (the file-size limit)";
  }
}

}  // namespace

uint64_t space_needed(const PlannedWrite& file, uint64_t block_size) {
  const fs::path target = write_target(file.path);
  struct stat old {};
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) return 0;
  const uint64_t old_bytes = exists ? used_bytes(old) : 0;
  const uint64_t size = whole_blocks(file.bytes, block_size) + block_size;
  if (file.kind == PlannedWrite::Kind::appended) return size;
  if (exists && checked_destination(file.path).in_place)
    return size > old_bytes ? size - old_bytes : 0;
  if (file.kind == PlannedWrite::Kind::rewritten)
    return size + (size > old_bytes ? size - old_bytes : 0);
  return size;
}

void check_free_space(const std::vector<PlannedWrite>& files) {
  struct FileSystem {
    fs::path place;  // the folder of the first file on it (or the file, mounted on its own)
    struct statvfs info {};
    uint64_t needed = 0;
    std::vector<const PlannedWrite*> files;
  };
  std::map<dev_t, FileSystem> file_systems;
  for (const PlannedWrite& file : files) {
    // A file is written on its folder's file system, unless it is mounted there on its own
    // (and so written in place, on the file system it comes from).
    const fs::path target = write_target(file.path);
    struct stat own {};
    const bool mounted =
        ::stat(target.c_str(), &own) == 0 && S_ISREG(own.st_mode) && is_mount_point(target);
    const fs::path place = mounted ? target : folder_of(target);
    struct stat where {};
    struct statvfs info {};
    if (::stat(place.c_str(), &where) != 0 || ::statvfs(place.c_str(), &info) != 0) continue;
    FileSystem& fsys = file_systems[where.st_dev];
    if (fsys.files.empty()) {
      fsys.place = place;
      fsys.info = info;
    }
    fsys.needed += space_needed(file, std::max<uint64_t>(info.f_frsize, 1));
    fsys.files.push_back(&file);
  }
  for (const auto& [device, fsys] : file_systems) {
    const uint64_t free_bytes = static_cast<uint64_t>(fsys.info.f_bavail) * fsys.info.f_frsize;
    if (fsys.needed <= free_bytes) continue;
    std::string names;
    for (const PlannedWrite* file : fsys.files) {
      if (!names.empty()) names += ", ";
      names += file->name + " '" + file->path.string() + "' " +
               (file->upper_bound ? "up to " : "") +
               utils::thousands(static_cast<int64_t>(file->bytes)) + " bytes";
    }
    throw std::runtime_error("not enough free space for the run's files in '" +
                             fsys.place.string() + "': they need " + bytes_text(fsys.needed) +
                             " and its file system has " + bytes_text(free_bytes) + " free (" +
                             names + ")");
  }
}

void set_unwritten_note(const std::string& pending, const std::string& earlier) {
  static std::mutex mutex;
  static std::vector<std::unique_ptr<std::string>> kept;  // every line ever prepared
  const std::lock_guard<std::mutex> lock(mutex);
  catch_ending_signals();
  for (size_t k = 0; k < std::size(kCleanupSignals); ++k) {
    if (pending.empty()) {
      g_unwritten_notes[k].store(nullptr);
      continue;
    }
    std::string note = std::string("\n") + program_invocation_short_name + ": stopped by " +
                       signal_name(kCleanupSignals[k]) + ": not written: " + pending + "\n";
    if (!earlier.empty()) {
      note += std::string(program_invocation_short_name) +
              ": still in place from an earlier run, not from this one: " + earlier + "\n";
    }
    kept.push_back(std::make_unique<std::string>(std::move(note)));
    g_unwritten_notes[k].store(kept.back()->c_str());
  }
}

std::string unwritten_files(const std::vector<std::pair<std::string, fs::path>>& files) {
  std::string text;
  for (const auto& [what, path] : files) {
    if (!text.empty()) text += ", ";
    text += what + " '" + path.string() + "'";
  }
  return text;
}

}  // namespace varnak::io
