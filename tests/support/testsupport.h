// Helpers shared by the test suites: where things are, scratch directories, child processes,
// and the text checks of program output.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

namespace varnak::testing {

namespace fs = std::filesystem;

// The project's source tree and the build tree.
fs::path source_dir();
fs::path binary_dir();

// The environment variable that names the folder of the real scenes.
constexpr const char* kDataDirVariable = "VARNAK_DATA_DIR";
// The real scenes (houston13/, jasper_ridge/, samson/, label_maps/): the folder that
// VARNAK_DATA_DIR names, or ../shared/data beside the source tree where it is not set.
fs::path data_dir();
// The damaged files found by fuzzing: the folder fuzz beside data_dir().
fs::path fuzz_dir();
// Whether the environment says this is a CI run (CI=true, as CI services set it), where files a
// test needs must be there.
bool under_ci();
// Why a test that reads `paths` (below data_dir() or fuzz_dir()) cannot run here: "" when they
// all exist; otherwise one line naming the first that is missing, the folder the tests looked
// in and how to point them at another.
std::string missing_data(const std::vector<fs::path>& paths);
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

// Starts what run_process runs, the way it runs it, with standard output and error going to the
// files given, and returns the process id at once.
pid_t start_process(const std::vector<std::string>& argv, const fs::path& out_path,
                    const fs::path& err_path, const std::vector<std::string>& env = {},
                    const fs::path& cwd = {});
// Waits for a started process to end; its exit code as in ProcessResult (-1 when it cannot be
// had).
int wait_process(pid_t pid);

// A process started as start_process starts it, whose standard output comes to this process
// through a pipe and can be held back: held, the process stops at its next write to standard
// output, where every file it wrote before that write is whole and whatever it does after
// writing one is done. A process still running when this ends is killed.
class HeldOutput {
 public:
  HeldOutput(const std::vector<std::string>& argv, const fs::path& err_path,
             const std::vector<std::string>& env = {});
  ~HeldOutput();
  HeldOutput(const HeldOutput&) = delete;
  HeldOutput& operator=(const HeldOutput&) = delete;

  pid_t pid() const { return pid_; }
  // What the process has written to standard output so far, as read_until read it.
  const std::string& out() const { return out_; }
  // Reads standard output until it holds `text`: true, or false when the process ended first.
  bool read_until(const std::string& text);
  // Fills the pipe, then waits until the process is blocked writing to standard output: true,
  // or false when it ended first or this system does not show what a process waits in
  // (/proc/<pid>/syscall; why_not() then says so).
  bool hold();
  const std::string& why_not() const { return why_not_; }
  // Waits for the process to end; its exit code as wait_process gives it.
  int wait();

 private:
  bool ended();  // whether the process has ended (its status then kept)

  std::unique_ptr<TempDir> dir_;
  int read_fd_ = -1;
  pid_t pid_ = -1;
  int exit_code_ = -1;
  bool ended_ = false;
  std::string out_;
  std::string why_not_;
};

// The output of argv[0] run with the given arguments (no shell) on a terminal of `columns`
// columns (a pseudo-terminal: standard input, output and error all on it), as the terminal
// received it. `env` entries ("NAME=value") are added to the environment.
ProcessResult run_on_terminal(const std::vector<std::string>& argv, unsigned short columns,
                              const std::vector<std::string>& env = {});

// The CPUs this process may run on (its affinity mask), ascending.
std::vector<int> allowed_cpus();
// A CPU list as taskset takes it: "1,3,5".
std::string cpu_list(const std::vector<int>& cpus);

// The user that tests which need permissions to apply run as when they run as root (whom
// permissions do not bind): nobody, with its group and no other.
constexpr int kUnprivilegedId = 65534;

// Runs `fn` in a forked child process once `become` has set the child up, and returns what
// `fn` returned; nullopt, with the reason in `skip`, when `become` gave a reason why it could
// not set the child up (it returns "" when it could), or the child did not end normally.
std::optional<std::string> in_child(const std::function<std::string()>& become,
                                    const std::function<std::string()>& fn, std::string& skip);

// For in_child: sets the calling (single-threaded) child up in a mount namespace of its own, as
// root or as a user namespace's root keeping its own ids; "" or why it cannot.
std::string enter_private_mount_namespace();
// For in_child: enter_private_mount_namespace, then a tmpfs of `bytes` mounted on the folder
// `dir` (seen by this child and what it starts); "" or why it cannot.
std::string mount_small_file_system(const fs::path& dir, uint64_t bytes);

// What a run on a small file system did: the process's result, the free space of the file
// system before it (statvfs: f_bavail * f_frsize) and the files and folders left on it
// (relative paths, sorted).
struct SmallDiskRun {
  ProcessResult result;
  uint64_t free_bytes = 0;
  std::vector<std::string> left;
};

// Runs `argv` as run_process does, with a tmpfs of `bytes` mounted on the folder `dir` for it
// alone (mount_small_file_system in a child); nullopt, with the reason in `skip`, where no
// such file system can be mounted.
std::optional<SmallDiskRun> run_on_small_disk(const std::vector<std::string>& argv,
                                              const fs::path& dir, uint64_t bytes,
                                              const std::vector<std::string>& env,
                                              std::string& skip);

// Checks that a run on a small disk was refused for want of space before any training: exit
// status 1; the error "not enough free space for the run's files in '<out>': they need ..."
// naming what the file system had free and each of `files` as (option, path, exact size);
// standard output without `not_reached` (a line of the first training); and nothing left on the
// disk but the folder "out".
struct SizedFile {
  std::string option;
  fs::path path;
  uint64_t bytes;
};
void expect_refused_for_space(const SmallDiskRun& run, const fs::path& out,
                              const std::vector<SizedFile>& files, const std::string& not_reached);

// Runs `argv` as run_process does, on what looks to it like a machine of `bytes` of memory (a
// /proc/meminfo of that MemTotal and MemAvailable bound over the real one in a mount namespace
// of its own, made by a child); nullopt, with the reason in `skip`, where that cannot be done.
std::optional<ProcessResult> run_with_memory(const std::vector<std::string>& argv, int64_t bytes,
                                             const std::vector<std::string>& env,
                                             std::string& skip);

// For in_child: makes the calling process kUnprivilegedId; "" or why it cannot.
std::string become_unprivileged();

// Runs `fn` where permissions apply: in this process for an ordinary user; for root, in a
// child process that has become kUnprivilegedId. Returns what `fn` returned, or nullopt (with
// the reason in `skip`) when that cannot be done.
std::optional<std::string> without_privileges(const std::function<std::string()>& fn,
                                              std::string& skip);

// Why the user of without_privileges cannot reach each of `paths`, each folder on the way
// searchable and the path itself allowing `mode` (access(2): R_OK, W_OK, X_OK; F_OK: to exist),
// e.g. "user 65534 cannot search /root/private"; empty when it can.
std::string unreachable_without_privileges(const std::vector<fs::path>& paths, int mode);

// `argv` run as that user: for an ordinary user unchanged; for root prefixed with setpriv to
// become kUnprivilegedId. Empty, with the reason in `skip`, when the user cannot run the
// program (argv[0]) from here: no setpriv, or it cannot reach the program, the libraries this
// process loaded (from the same places), or the given `paths` (which it is to read).
std::vector<std::string> unprivileged_command(std::vector<std::string> argv,
                                              const std::vector<fs::path>& paths,
                                              std::string& skip);

// Holds a folder as a run of the programs holds its output folders (an exclusive flock(2) on a
// descriptor of it, which no child process inherits) for as long as it lives, where it can:
// held() says whether it does, why_not() why not (the folder cannot be opened, is held already,
// or its file system takes no such lock: the programs then hold nothing there, and a test of
// the hold skips).
class FolderLock {
 public:
  explicit FolderLock(const fs::path& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool held() const { return fd_ >= 0; }
  const std::string& why_not() const { return why_not_; }

 private:
  int fd_ = -1;
  std::string why_not_;
};

// Runs a Python script text with python(); extra arguments follow the script. The script can
// import the modules of tests/support (reference_nets: our networks in PyTorch); no bytecode
// is written there.
ProcessResult run_python(const std::string& script, const std::vector<std::string>& args = {});

std::string read_text(const fs::path& path);
void write_text(const fs::path& path, const std::string& text);

// The lines of a text, without their '\n' (a '\r' stays).
std::vector<std::string> lines_of(const std::string& text);
// The fields of one CSV row without quoting; a trailing '\r' is dropped.
std::vector<std::string> split_csv(std::string row);
// Whether a program's standard error holds a line "error: <message>".
bool has_error_line(const std::string& err);
// Each needle occurs in `text` after the end of the previous one (a test failure otherwise).
void expect_in_order(const std::string& text, const std::vector<std::string>& needles);
// Whether an error message refuses `file` in the one form of a refused input file: it begins
// "cannot read '<file>': ", and names the file nowhere else.
inline bool names_file_first(const std::string& message, const std::string& file) {
  const std::string prefix = "cannot read '" + file + "': ";
  return message.rfind(prefix, 0) == 0 && message.find(file, prefix.size()) == std::string::npos;
}

// Calls fn, which must throw exactly an E (or a type derived from it) whose message contains
// `substring`; a test failure otherwise. Returns the message ("" when nothing fitting was
// thrown), for further checks.
template <typename E, typename Fn>
std::string expect_error(Fn&& fn, const std::string& substring = {}) {
  try {
    fn();
  } catch (const E& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find(substring), std::string::npos)
        << "the message \"" << message << "\" lacks \"" << substring << "\"";
    return message;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "expected " << typeid(E).name() << ", got " << typeid(e).name() << ": "
                  << e.what();
    return "";
  }
  ADD_FAILURE() << "expected " << typeid(E).name() << ", nothing was thrown";
  return "";
}

}  // namespace varnak::testing

// At the top of a test (or a fixture's SetUp) that reads real scenes or fuzzing files: when one
// of the paths given is missing, the test is skipped with missing_data's line, or fails with it
// under CI.
#define VARNAK_REQUIRE_DATA(...)                                                          \
  do {                                                                                    \
    const std::string varnak_missing_ = ::varnak::testing::missing_data({__VA_ARGS__});   \
    if (!varnak_missing_.empty()) {                                                       \
      if (::varnak::testing::under_ci()) FAIL() << varnak_missing_ << " (CI=true)";       \
      GTEST_SKIP() << varnak_missing_;                                                    \
    }                                                                                     \
  } while (false)
