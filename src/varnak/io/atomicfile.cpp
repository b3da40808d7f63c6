#include "varnak/io/atomicfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

namespace varnak::io {
namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows in one path lookup.
constexpr int kMaxLinks = 40;

// Where a write goes: the path as given and the file it replaces (differs for a link).
struct Destination {
  fs::path path;
  fs::path target;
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

// Resolves `path` and refuses a target that is not a regular file (or missing).
Destination checked_destination(const fs::path& path) {
  const Destination dest{path, write_target(path)};
  if (dest.target.filename().empty()) cannot_write(dest, "not a file name");
  std::error_code ec;
  const std::string kind = refused_kind(fs::symlink_status(dest.target, ec));
  if (!kind.empty()) cannot_write(dest, kind);
  return dest;
}

// Opens a fresh file next to the destination's target; its name is returned in `temp`.
int open_temp(const Destination& dest, fs::path& temp) {
  static std::atomic<unsigned> counter{0};
  const fs::path& target = dest.target;
  const fs::path dir = target.has_parent_path() ? target.parent_path() : ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = dir / ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                  std::to_string(counter++));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) cannot_write(dest, std::strerror(errno));
  }
  cannot_write(dest, "no free temporary file name");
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
  fs::path temp;
  const int fd = open_temp(dest, temp);
  ::close(fd);
  ::unlink(temp.c_str());
}

void write_file_atomically(const fs::path& path, const std::function<void(const ByteSink&)>& fill) {
  const Destination dest = checked_destination(path);

  fs::path temp;
  const int fd = open_temp(dest, temp);
  int error = 0;  // first errno of a failed write; later writes are skipped
  const ByteSink sink = [&](const char* data, size_t size) {
    while (size > 0 && error == 0) {
      const ssize_t n = ::write(fd, data, size);
      if (n < 0) {
        if (errno != EINTR) error = errno;
        continue;
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
  };
  std::string failure;
  try {
    fill(sink);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure.empty() && error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (failure.empty() && error != 0) failure = std::strerror(error);
  if (failure.empty() && std::rename(temp.c_str(), dest.target.c_str()) != 0)
    failure = std::strerror(errno);
  if (!failure.empty()) {
    std::error_code ec;
    fs::remove(temp, ec);
    cannot_write(dest, failure);
  }
}

}  // namespace varnak::io
