#include "varnak/io/atomicfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace varnak::io {
namespace {

[[noreturn]] void cannot_write(const std::filesystem::path& path, const std::string& reason) {
  throw std::runtime_error("cannot write '" + path.string() + "': " + reason);
}

// Opens a fresh file next to `path`; its name is returned in `temp`.
int open_temp(const std::filesystem::path& path, std::filesystem::path& temp) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = dir / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                  std::to_string(counter++));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) cannot_write(path, std::strerror(errno));
  }
  cannot_write(path, "no free temporary file name");
}

}  // namespace

void write_file_atomically(const std::filesystem::path& path,
                           const std::function<void(const ByteSink&)>& fill) {
  if (path.filename().empty()) cannot_write(path, "not a file name");
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) cannot_write(path, "is a directory");

  std::filesystem::path temp;
  const int fd = open_temp(path, temp);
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
  if (failure.empty() && std::rename(temp.c_str(), path.c_str()) != 0)
    failure = std::strerror(errno);
  if (!failure.empty()) {
    std::filesystem::remove(temp, ec);
    cannot_write(path, failure);
  }
}

}  // namespace varnak::io
