// Helpers shared by the test suites: where things are, scratch directories, child processes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace varnak::testing {

namespace fs = std::filesystem;

// The project's source tree, the build tree and the shared real scenes (../shared/data).
fs::path source_dir();
fs::path binary_dir();
fs::path data_dir();
// Path of a built program, e.g. program("train") -> <build>/varnak-train.
fs::path program(const std::string& name);
// The interpreter with Debian's torch, NumPy and SciPy.
std::string python();

// A fresh directory removed (with its contents) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

struct ProcessResult {
  int exit_code = -1;   // the exit status; 128 + signal number when killed by a signal
  std::string out;      // standard output
  std::string err;      // standard error
};

// Runs argv[0] with the given arguments (no shell), standard input from /dev/null, and
// captures both output streams. `env` entries ("NAME=value") are added to the environment.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::vector<std::string>& env = {},
                          const fs::path& cwd = {});

// Runs a Python script text with python(); extra arguments follow the script.
ProcessResult run_python(const std::string& script, const std::vector<std::string>& args = {});

std::string read_text(const fs::path& path);
void write_text(const fs::path& path, const std::string& text);

}  // namespace varnak::testing
