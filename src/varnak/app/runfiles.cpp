#include "varnak/app/runfiles.h"

#include <CLI/CLI.hpp>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "varnak/io/atomicfile.h"
#include "varnak/io/csvfile.h"

namespace varnak::app {
namespace fs = std::filesystem;
namespace {

// `path` as one spelling per file: absolute, links resolved, where it does not exist yet (or
// cannot be resolved) lexically normalised.
fs::path comparable(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(io::write_target(path), ec);
  if (ec) absolute = path;
  const fs::path resolved = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : resolved;
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::exists(a, ec) && fs::exists(b, ec)) {
    const bool same = fs::equivalent(a, b, ec);
    if (!ec) return same;
  }
  return comparable(a) == comparable(b);
}

std::string described(const RunFile& file) { return file.name + " ('" + file.path.string() + "')"; }

// The folder a file is written into.
fs::path folder_of(const fs::path& file) {
  return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

// The folders this process holds, each open with its lock until the process ends.
struct HeldFolder {
  dev_t device;
  ino_t inode;
};
std::mutex g_held_mutex;
std::vector<HeldFolder> g_held;

// " (<program>, process <pid>)" for the process that holds a flock on the folder, as
// /proc/locks tells it (the pid as /proc shows it); empty when it does not.
std::string holder_of(const struct stat& folder) {
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, "%02x:%02x:%lu", major(folder.st_dev),
                minor(folder.st_dev), static_cast<unsigned long>(folder.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, type, kind, access, where;
    long pid = 0;
    // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:10953825 0 EOF"; a waiter's line has "->" first.
    if (!(fields >> number >> type >> kind >> access >> pid >> where)) continue;
    if (type != "FLOCK" || where != wanted || pid <= 0) continue;
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string program;
    std::getline(cmdline, program, '\0');
    program = fs::path(program).filename().string();
    return " (" + (program.empty() ? "" : program + ", ") + "process " + std::to_string(pid) +
           ")";
  }
  return {};
}

// Whether the open file description of descriptor `fd` holds an exclusive flock, as
// /proc/self/fdinfo lists the locks a description owns ("lock:\t1: FLOCK  ADVISORY  WRITE ...").
// Only read: taking the lock through it to find out would turn a shared lock of the caller's
// into an exclusive one, or drop it while another process shares it.
bool holds_exclusive_flock(int fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  std::string line;
  while (std::getline(info, line)) {
    std::istringstream fields(line);
    std::string tag, number, type, kind, access;
    if (fields >> tag >> number >> type >> kind >> access && tag == "lock:" && type == "FLOCK" &&
        access == "WRITE")
      return true;
  }
  return false;
}

// A descriptor this process inherited on the folder of `status` whose open file description
// holds the folder's exclusive lock already, as for a run started by `flock DIR cmd`, which
// takes the lock and passes its descriptor down. -1 where there is none.
int inherited_holder(const struct stat& status, int own) {
  DIR* const fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int found = -1;
  while (const dirent* entry = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own || fd == ::dirfd(fds)) continue;
    struct stat other {};
    if (::fstat(static_cast<int>(fd), &other) != 0 || other.st_dev != status.st_dev ||
        other.st_ino != status.st_ino)
      continue;
    if (holds_exclusive_flock(static_cast<int>(fd))) {
      found = static_cast<int>(fd);
      break;
    }
  }
  ::closedir(fds);
  return found;
}

// Holds `folder` (see hold_output_folders); nothing when it is not there or already held.
void hold_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat status {};
  const std::lock_guard<std::mutex> lock(g_held_mutex);
  const auto same = [&status](const HeldFolder& h) {
    return h.device == status.st_dev && h.inode == status.st_ino;
  };
  if (::fstat(fd, &status) != 0 || std::any_of(g_held.begin(), g_held.end(), same)) {
    ::close(fd);
    return;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    g_held.push_back({status.st_dev, status.st_ino});  // the descriptor stays open
    return;
  }
  const int error = errno;
  const bool inherited = error == EWOULDBLOCK && inherited_holder(status, fd) >= 0;
  ::close(fd);
  if (error != EWOULDBLOCK) return;  // a file system without such locks
  if (inherited) {
    g_held.push_back({status.st_dev, status.st_ino});  // held through the inherited descriptor
    return;
  }
  throw std::runtime_error("the folder '" + folder.string() + "' is in use by another run" +
                           holder_of(status) + ": one run at a time writes into a folder");
}

}  // namespace

RunFile out_dir_file(const std::string& out_dir, const std::string& file_name,
                     RunFile::Write write) {
  return {file_name + " in --out-dir", fs::path(out_dir) / file_name, write};
}

void check_run_files(const std::vector<RunFile>& inputs, const std::vector<RunFile>& outputs) {
  for (size_t i = 0; i < outputs.size(); ++i) {
    const RunFile& output = outputs[i];
    for (const RunFile& input : inputs) {
      if (input.path.empty() || !same_file(output.path, input.path)) continue;
      throw CLI::ValidationError(described(output) + " is the same file as " + described(input) +
                                 ": an output must not replace an input");
    }
    for (size_t j = 0; j < i; ++j) {
      if (!same_file(output.path, outputs[j].path)) continue;
      throw CLI::ValidationError(described(outputs[j]) + " and " + described(output) +
                                 " are the same file: each output needs a file of its own");
    }
  }
}

void prepare_outputs(const std::vector<RunFile>& outputs) {
  for (const RunFile& output : outputs) {
    const fs::path folder = output.path.parent_path();
    std::error_code ec;
    if (!folder.empty() && !fs::is_directory(folder, ec)) {
      fs::create_directories(folder, ec);
      if (ec) {
        throw std::runtime_error("cannot write '" + output.path.string() +
                                 "': cannot create its folder: " + ec.message());
      }
    }
    if (output.write == RunFile::Write::appended) {
      hold_folder(folder_of(output.path));
      io::check_csv_destination(output.path);
    } else {
      io::check_replaceable(output.path);
    }
  }
}

void create_out_dir(const std::string& out_dir) {
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) throw std::runtime_error("cannot create '" + out_dir + "': " + ec.message());
  hold_folder(out_dir);
}

void hold_output_folders(const std::string& out_dir, const std::vector<RunFile>& outputs) {
  // In one order for every run (by their absolute spelling), so that of two runs started at
  // once into the same folders one goes on.
  std::vector<std::pair<fs::path, fs::path>> folders = {{comparable(out_dir), out_dir}};
  for (const RunFile& output : outputs) {
    if (output.write != RunFile::Write::appended) continue;
    const fs::path folder = folder_of(output.path);
    folders.emplace_back(comparable(folder), folder);
  }
  std::sort(folders.begin(), folders.end());
  for (const auto& [order, folder] : folders) hold_folder(folder);
}

void note_unwritten(const std::vector<std::pair<std::string, fs::path>>& files,
                    const std::string& remark) {
  std::vector<std::pair<std::string, fs::path>> earlier;
  std::error_code ec;
  std::copy_if(files.begin(), files.end(), std::back_inserter(earlier),
               [&ec](const auto& file) { return fs::is_regular_file(file.second, ec); });
  io::set_unwritten_note(files.empty() ? "" : io::unwritten_files(files) + remark,
                         io::unwritten_files(earlier));
}

}  // namespace varnak::app
