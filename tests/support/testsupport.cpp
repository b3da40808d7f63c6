/*
 * Runs programs for tests and gathers what they did: exit code, output and files left behind.
 * Plain runs send output to scratch files, while other runners use a FIFO that can be filled up, a
 * pseudo-terminal, or a forked child with changed mounts or user. Changes that a process cannot
 * take back are made in that child, which reports through a pipe as one string, so the test
 * process keeps its own state. Helpers that depend on the machine's privileges hand back a reason
 * to skip instead of failing the test.
 */
#include "support/testsupport.h"

#include "varnak/utils/pytext.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace varnak::testing {

fs::path source_dir() { return VARNAK_SOURCE_DIR; }
fs::path binary_dir() { return VARNAK_BINARY_DIR; }
fs::path program(const std::string& name) { return binary_dir() / ("varnak-" + name); }
std::string python() { return VARNAK_PYTHON; }

fs::path data_dir() {
  const char* named = std::getenv(kDataDirVariable);
  // A variable that is set but empty counts as not set.
  fs::path dir = named != nullptr && *named != '\0' ? fs::absolute(named)
                                                    : source_dir() / ".." / "shared" / "data";
  // The weak form also accepts a folder that does not exist, so a missing data folder can still be
  // named in a message.
  dir = fs::weakly_canonical(dir);
  // A path such as /x/data/ has an empty file name, and its parent is /x/data. Without this step
  // fuzz_dir, which takes the parent again, would give /x/data/fuzz instead of /x/fuzz.
  return dir.has_filename() ? dir : dir.parent_path();  // without a trailing separator
}

fs::path fuzz_dir() { return data_dir().parent_path() / "fuzz"; }

bool under_ci() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  std::string value(ci);
  // The lambda takes unsigned char because tolower is undefined for negative char values.
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return value == "true" || value == "1";
}

// Reports the first path that is missing; an empty string means that all of them exist.
std::string missing_data(const std::vector<fs::path>& paths) {
  for (const fs::path& path : paths) {
    std::error_code ec;
    // With the error code, a path that cannot be examined counts as missing instead of throwing.
    if (fs::exists(path, ec)) continue;
    const char* named = std::getenv(kDataDirVariable);
    const bool given = named != nullptr && *named != '\0';
    return "no " + path.string() + ": the real scenes are looked for in " + data_dir().string() +
           (given ? std::string(" (") + kDataDirVariable + ")"
                  : " (../shared/data beside the source tree)") +
           " and the fuzzing files in " + fuzz_dir().string() + "; set " + kDataDirVariable +
           " to the folder that holds the scenes (with fuzz/ beside it)";
  }
  return "";
}

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() / ("varnak-test-" + std::to_string(rd()));
    // False means that the name is already taken, so the loop draws another number; other errors
    // throw.
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << text;
}

namespace {

// The exit code of a wait status: 128 + the signal number when killed by a signal.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A process ended by SIGKILL, signal 9, gives 137, as a shell reports it.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// A list of strings as exec takes it: pointers to them, ending with a null pointer.
class CStrings {
 public:
  explicit CStrings(std::vector<std::string> strings) : strings_(std::move(strings)) {
    // The pointers are taken only once strings_ has its final size, since growing the vector could
    // move the characters of short strings.
    for (std::string& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  // A copy would keep pointers into the strings of the object it was copied from.
  CStrings(const CStrings&) = delete;
  CStrings& operator=(const CStrings&) = delete;
  char* const* data() const { return pointers_.data(); }
  const char* first() const { return pointers_[0]; }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

// This process's environment with `extra` entries ("NAME=value") added.
CStrings environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> strings;
  for (char** e = environ; *e; ++e) strings.emplace_back(*e);
  strings.insert(strings.end(), extra.begin(), extra.end());
  // Returned as a temporary, so it is built directly in the caller's variable and needs no copy or
  // move.
  return CStrings(std::move(strings));
}

}  // namespace

pid_t start_process(const std::vector<std::string>& argv, const fs::path& out_path,
                    const fs::path& err_path, const std::vector<std::string>& env,
                    const fs::path& cwd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads its standard input sees the end of file at once instead of waiting for a
  // terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

  const CStrings envp = environment_with(env);
  // posix_spawn has no portable chdir action in glibc 2.36's public API; run through
  // `env -C` when a working directory is asked for.
  std::vector<std::string> args;
  // With a working directory the process started is env, so a program that is missing shows up as
  // env's exit status and not as the exception below.
  if (!cwd.empty()) args = {"/usr/bin/env", "-C", cwd.string()};
  args.insert(args.end(), argv.begin(), argv.end());
  const CStrings argp(std::move(args));

  pid_t pid = 0;
  // The first argument is used as a path, without a search of PATH. The error comes back as the
  // return value, not in errno.
  int rc = posix_spawn(&pid, argp.first(), &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + std::string(argp.first()));
  return pid;
}

int wait_process(pid_t pid) {
  int status = 0;
  // This reaps the process, so a second wait for the same pid gives -1.
  if (waitpid(pid, &status, 0) != pid) return -1;
  return exit_code_of(status);
}

HeldOutput::HeldOutput(const std::vector<std::string>& argv, const fs::path& err_path,
                       const std::vector<std::string>& env)
    : dir_(std::make_unique<TempDir>()) {
  const fs::path fifo = *dir_ / "stdout";
  if (::mkfifo(fifo.c_str(), 0600) != 0)
    throw std::runtime_error("cannot make a FIFO: " + std::string(std::strerror(errno)));
  // Open for reading first, so that the child's open for writing does not wait.
  read_fd_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (read_fd_ < 0)
    throw std::runtime_error("cannot open a FIFO: " + std::string(std::strerror(errno)));
  // The FIFO takes the place of the output file. The read end is close-on-exec, so the child does
  // not hold it and this object stays the only reader.
  pid_ = start_process(argv, fifo, err_path, env);
}

HeldOutput::~HeldOutput() {
  // The signal is sent only while the process has not been reaped; afterwards its pid could belong
  // to another process.
  if (!ended()) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  ::close(read_fd_);
}

bool HeldOutput::ended() {
  int status = 0;
  // WNOHANG returns 0 while the process runs. The exit can be collected only once, so it is stored
  // and ended_ prevents another waitpid.
  if (!ended_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
    ended_ = true;
    exit_code_ = exit_code_of(status);
  }
  return ended_;
}

int HeldOutput::wait() {
  int status = 0;
  if (!ended_ && ::waitpid(pid_, &status, 0) == pid_) exit_code_ = exit_code_of(status);
  // Set even when waitpid fails, so that later calls return the stored code and do not wait again.
  ended_ = true;
  return exit_code_;
}

// Collects output until the text appears or the process has ended. The search covers everything
// read so far, so text split over two reads is found, and text from an earlier call matches at
// once.
bool HeldOutput::read_until(const std::string& text) {
  char buffer[4096];
  for (;;) {
    if (out_.find(text) != std::string::npos) return true;
    const bool gone = ended();  // before the read, so that its last output is read after
    pollfd ready{read_fd_, POLLIN, 0};
    ::poll(&ready, 1, 20);
    // The descriptor does not block: the result is 0 when nobody has the FIFO open for writing and
    // -1 when a writer exists but has written nothing.
    const ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
    if (n > 0) {
      out_.append(buffer, static_cast<size_t>(n));
      continue;
    }
    // The process had ended before this read found nothing, so the FIFO is drained and no more can
    // come.
    if (gone) return out_.find(text) != std::string::npos;
    // Without a writer poll can return at once with a hang-up, so the loop would spin without this
    // pause.
    if (n == 0) ::usleep(5000);  // no writer yet, or between its writes
  }
}

// Fills the FIFO and waits until the process is stuck writing to its standard output. False with
// why_not_ left alone means that the process ended first. The filler stays in the FIFO, so a later
// read_until adds its newlines to out_.
bool HeldOutput::hold() {
  // O_NONBLOCK applies to this opening of the FIFO only; the process's own descriptor still blocks
  // when the FIFO is full.
  const int fd = ::open((*dir_ / "stdout").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open a FIFO: " + std::string(std::strerror(errno)));
  // Full to the last byte: the process's next write, however short, waits.
  const std::string filler(4096, '\n');
  // A non-blocking write of at most 4096 bytes goes in whole or not at all, so smaller chunks fill
  // the rest. With 100 bytes free, 4096 down to 128 fail, then 64, 32 and 4 fit.
  for (size_t chunk = filler.size(); chunk > 0; chunk /= 2) {
    while (::write(fd, filler.data(), chunk) > 0) {
    }
  }
  ::close(fd);
  // While a process is blocked, this file shows the number of its system call in decimal, followed
  // by the arguments in hexadecimal.
  const std::string where = "/proc/" + std::to_string(pid_) + "/syscall";
  while (!ended()) {
    std::ifstream in(where);
    std::string number, first;
    if (!in) {
      why_not_ = "cannot read " + where + ": " + std::strerror(errno);
      return false;
    }
    // The first argument of write is the descriptor, so 0x1 means that it is standard output that
    // is blocked.
    if (in >> number >> first && number == std::to_string(SYS_write) && first == "0x1") return true;
    ::usleep(1000);
  }
  return false;
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const fs::path& cwd) {
  TempDir scratch;
  const fs::path out_path = scratch / "stdout";
  const fs::path err_path = scratch / "stderr";
  ProcessResult result;
  // Output goes to files, not pipes, so the child cannot block on a full pipe and it is enough to
  // read after it has ended.
  result.exit_code = wait_process(start_process(argv, out_path, err_path, env, cwd));
  result.out = read_text(out_path);
  result.err = read_text(err_path);
  return result;
}

ProcessResult run_on_terminal(const std::vector<std::string>& argv, unsigned short columns,
                              const std::vector<std::string>& env) {
  // Everything the child needs is made before fork: it only calls async-signal-safe functions.
  const CStrings envp = environment_with(env);
  const CStrings argp(argv);

  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  int master = -1;
  // The child's standard input, output and error are all the terminal, so its error text arrives
  // in result.out and result.err stays empty.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error("cannot open a pseudo-terminal");
  if (pid == 0) {
    ::execve(argp.first(), argp.data(), envp.data());
    ::_exit(127);
  }
  ProcessResult result;
  char buffer[4096];
  for (;;) {
    // The output is read to its end before waitpid; a child with more output than the terminal
    // buffers would otherwise wait for a reader while this process waits for it.
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) {
      result.out.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO: the terminal's last user has closed it
    }
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_code = exit_code_of(status);
  return result;
}

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  // On failure the list is empty.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

std::string cpu_list(const std::vector<int>& cpus) {
  std::string list;
  // The processors 0, 2 and 3 give "0,2,3", and an empty list gives an empty string.
  for (const int cpu : cpus) list += (list.empty() ? "" : ",") + std::to_string(cpu);
  return list;
}

// Forks a child that first runs `become` and then, if that gave no reason against it, `fn`. The
// result of `fn` comes back as a string; no value means that `skip` says why. Changes to variables
// made by either function stay in the child.
std::optional<std::string> in_child(const std::function<std::string()>& become,
                                    const std::function<std::string()>& fn, std::string& skip) {
  int fds[2];
  if (::pipe(fds) != 0) {
    skip = "no pipe";
    return std::nullopt;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string reason = become();
    // The first character tells a result from a refusal. It also means that an empty result of
    // `fn` still sends one byte, unlike a child that died early.
    const std::string out = reason.empty() ? "+" + fn() : "-" + reason;
    const ssize_t n = ::write(fds[1], out.data(), out.size());
    ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 4);
  }
  ::close(fds[1]);
  // The parent's copy of the write end has to be closed by now, or the read loop would never see
  // the end of file.
  std::string out;
  char buffer[512];
  // Reading comes before waitpid because a result larger than the pipe's buffer keeps the child
  // writing until somebody reads.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty()) {
    skip = "the child process failed (wait status " + std::to_string(status) + ")";
    return std::nullopt;
  }
  if (out[0] == '-') {
    skip = out.substr(1);
    return std::nullopt;
  }
  return out.substr(1);
}

namespace {

bool write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The text goes out in one write, as the kernel requires for the uid_map and gid_map files.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close comes first in the condition so that it also runs after a failed write.
  return ::close(fd) == 0 && written;
}

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// What a child hands back through in_child: length-prefixed fields, and the fields again.
std::string field(const std::string& text) { return std::to_string(text.size()) + ":" + text; }

// The length says where a field ends, so fields may hold colons and newlines. "1:05:hello" gives
// "0" and then "hello", and "0:" gives an empty field, which keeps the later ones in their places.
std::vector<std::string> fields_of(const std::string& text) {
  std::vector<std::string> fields;
  for (size_t at = 0; at < text.size();) {
    const size_t colon = text.find(':', at);
    const size_t size = std::stoul(text.substr(at, colon - at));
    fields.push_back(text.substr(colon + 1, size));
    at = colon + 1 + size;
  }
  return fields;
}

}  // namespace

// Gives the calling process its own view of the mounts for good, so it belongs in a child made by
// in_child. An empty string means success. Without the privilege for a mount namespace alone, it
// is made together with a user namespace.
std::string enter_private_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) {
    // Read before entering the user namespace, where the ids show as the overflow id until they
    // are mapped.
    const std::string uid = std::to_string(::geteuid());
    const std::string gid = std::to_string(::getegid());
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      return errno_text("cannot make a private mount namespace");
    // An unprivileged process may write gid_map only after setgroups is denied. The maps cover one
    // id each and keep its number, so user 1000 is still 1000 inside.
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", uid + " " + uid + " 1") ||
        !write_file("/proc/self/gid_map", gid + " " + gid + " 1"))
      return errno_text("cannot map the user into a new user namespace");
  }
  // Mounts may be shared with the parent namespace; making them all private keeps the mounts that
  // follow from showing up outside.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return errno_text("cannot make the mounts private");
  return "";
}

std::string mount_small_file_system(const fs::path& dir, uint64_t bytes) {
  const std::string reason = enter_private_mount_namespace();
  if (!reason.empty()) return reason;
  const std::string options = "size=" + std::to_string(bytes);
  // The new file system covers whatever `dir` held, and only processes in this namespace see it.
  if (::mount("varnak-test", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
    return errno_text("cannot mount a small file system");
  return "";
}

std::optional<SmallDiskRun> run_on_small_disk(const std::vector<std::string>& argv,
                                              const fs::path& dir, uint64_t bytes,
                                              const std::vector<std::string>& env,
                                              std::string& skip) {
  // The child's findings as fields: exit code, out, err, free bytes, names.
  const std::optional<std::string> found = in_child(
      [&] { return mount_small_file_system(dir, bytes); },
      [&] {
        struct statvfs info {};
        // Measured before the run, in blocks open to ordinary users; 0 when the call fails.
        const uint64_t free_bytes =
            ::statvfs(dir.c_str(), &info) == 0 ? uint64_t(info.f_bavail) * info.f_frsize : 0;
        // Run inside the child, because the files written to the small file system cannot be seen
        // from the test process.
        const ProcessResult r = run_process(argv, env);
        std::vector<std::string> left;
        for (const auto& entry : fs::recursive_directory_iterator(dir))
          left.push_back(fs::relative(entry.path(), dir).string());
        // Directory iteration has no fixed order, so the names are sorted to be comparable.
        std::sort(left.begin(), left.end());
        std::string text = field(std::to_string(r.exit_code)) + field(r.out) + field(r.err) +
                           field(std::to_string(free_bytes));
        for (const std::string& name : left) text += field(name);
        return text;
      },
      skip);
  if (!found) return std::nullopt;
  const std::vector<std::string> fields = fields_of(*found);
  SmallDiskRun run;
  run.result.exit_code = std::stoi(fields.at(0));
  run.result.out = fields.at(1);
  run.result.err = fields.at(2);
  run.free_bytes = std::stoull(fields.at(3));
  // The first four fields are fixed and the rest are names; a run that left nothing gives an empty
  // list.
  run.left.assign(fields.begin() + 4, fields.end());
  return run;
}

std::optional<ProcessResult> run_with_memory(const std::vector<std::string>& argv, int64_t bytes,
                                             const std::vector<std::string>& env,
                                             std::string& skip) {
  const TempDir dir;
  const fs::path meminfo = dir / "meminfo";
  // Whole units of 1024 bytes: 1048576 bytes become 1024, and a remainder is dropped.
  const std::string kib = std::to_string(bytes / 1024);
  write_text(meminfo, "MemTotal:       " + kib + " kB\nMemFree:        " + kib +
                          " kB\nMemAvailable:   " + kib + " kB\n");
  const std::optional<std::string> found = in_child(
      [&]() -> std::string {
        const std::string reason = enter_private_mount_namespace();
        if (!reason.empty()) return reason;
        // Only what is read from /proc/meminfo changes, for this child and the programs it starts;
        // the memory they can really use is not limited.
        if (::mount(meminfo.c_str(), "/proc/meminfo", nullptr, MS_BIND, nullptr) != 0)
          return errno_text("cannot bind a file over /proc/meminfo");
        return "";
      },
      [&] {
        const ProcessResult r = run_process(argv, env);
        return field(std::to_string(r.exit_code)) + field(r.out) + field(r.err);
      },
      skip);
  if (!found) return std::nullopt;
  const std::vector<std::string> fields = fields_of(*found);
  ProcessResult r;
  r.exit_code = std::stoi(fields.at(0));
  r.out = fields.at(1);
  r.err = fields.at(2);
  return r;
}

void expect_refused_for_space(const SmallDiskRun& run, const fs::path& out,
                              const std::vector<SizedFile>& files, const std::string& not_reached) {
  using utils::thousands;
  const std::string& err = run.result.err;
  EXPECT_EQ(run.result.exit_code, 1) << err;
  // rfind with position 0 looks only at the start of the text, so the message has to come first on
  // standard error.
  EXPECT_EQ(err.rfind("error: not enough free space for the run's files in '" + out.string() +
                          "': they need ",
                      0),
            0u)
      << err;
  EXPECT_NE(err.find(" and its file system has " + thousands(static_cast<int64_t>(run.free_bytes)) +
                     " bytes ("),
            std::string::npos)
      << err;
  for (const SizedFile& file : files) {
    const std::string named = file.option + " '" + file.path.string() + "' " +
                              thousands(static_cast<int64_t>(file.bytes)) + " bytes";
    EXPECT_NE(err.find(named), std::string::npos) << named << "\n" << err;
  }
  EXPECT_EQ(run.result.out.find(not_reached), std::string::npos) << run.result.out;
  // The listing is recursive, so this also shows that the folder "out" is empty.
  EXPECT_EQ(run.left, std::vector<std::string>{"out"});
}

FolderLock::FolderLock(const fs::path& folder)
    : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  // The lock is exclusive and taken without waiting, so a folder held by somebody else leads to
  // why_not_ and not to a hang.
  if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
  // The message is built before close, which could change errno.
  why_not_ = "cannot hold the folder " + folder.string() + " with flock: " + std::strerror(errno);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

FolderLock::~FolderLock() {
  // Closing the descriptor releases the lock unless a forked process still holds a copy of it.
  if (fd_ >= 0) ::close(fd_);
}

std::string become_unprivileged() {
  // The order matters: once setuid has given up root, the groups and the group id can no longer be
  // changed.
  if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedId) != 0 ||
      ::setuid(kUnprivilegedId) != 0) {
    return std::string("cannot run as an unprivileged user: ") + std::strerror(errno);
  }
  return "";
}

std::optional<std::string> without_privileges(const std::function<std::string()>& fn,
                                              std::string& skip) {
  // Without root there is nothing to drop, so `fn` runs in this process and its side effects stay,
  // unlike those in the child.
  if (::geteuid() != 0) return fn();
  return in_child(become_unprivileged, fn, skip);
}

// An empty string means that every path can be reached with the access asked for. Otherwise the
// text names the first obstacle, or says why the check could not be run.
std::string unreachable_without_privileges(const std::vector<fs::path>& paths, int mode) {
  std::string skip;
  const auto reason = without_privileges(
      [&]() -> std::string {
        const std::string user = "user " + std::to_string(::geteuid());
        for (const fs::path& path : paths) {
          const fs::path absolute = fs::absolute(path);
          const fs::path parent = absolute.parent_path();
          fs::path folder = absolute.root_path();
          // Each folder on the way needs search permission. For /a/b/c.txt this tests /a and /a/b,
          // and the file itself comes after the loop, so the message can name the folder that
          // blocks the way.
          for (const fs::path& part : parent.relative_path()) {
            folder /= part;
            if (::access(folder.c_str(), X_OK) != 0) {
              return user + " cannot search " + folder.string() + " (a folder on the way to " +
                     path.string() + ")";
            }
          }
          if (::access(absolute.c_str(), mode) != 0) {
            return user + " may not " + (mode == F_OK ? "see " : "use ") + path.string();
          }
        }
        return "";
      },
      skip);
  return reason ? *reason : skip;
}

// Returns the command unchanged when not root, and otherwise wrapped in setpriv. An empty command
// means that `skip` holds the reason.
std::vector<std::string> unprivileged_command(std::vector<std::string> argv,
                                              const std::vector<fs::path>& paths,
                                              std::string& skip) {
  if (::geteuid() != 0) return argv;
  const char* setpriv = "/usr/bin/setpriv";
  if (::access(setpriv, X_OK) != 0) {
    skip = "no setpriv to drop root's privileges";
    return {};
  }
  // The libraries this process loaded: the programs load theirs from the same places.
  std::set<fs::path> reads(paths.begin(), paths.end());
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    // In this listing a mapped file's path starts at the first slash; anonymous memory and entries
    // such as [heap] have none.
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const fs::path file = line.substr(slash);
    std::error_code ec;
    // Leaves out mapped devices and files that have been deleted since they were loaded.
    if (fs::is_regular_file(file, ec)) reads.insert(file);
  }
  skip = unreachable_without_privileges({argv.at(0)}, X_OK);
  if (skip.empty()) skip = unreachable_without_privileges({reads.begin(), reads.end()}, R_OK);
  if (!skip.empty()) return {};
  const std::string id = std::to_string(kUnprivilegedId);
  // setpriv replaces itself with the program, so the pid and exit status seen by the caller are
  // the program's own.
  argv.insert(argv.begin(), {setpriv, "--reuid=" + id, "--regid=" + id, "--clear-groups"});
  return argv;
}

ProcessResult run_python(const std::string& script, const std::vector<std::string>& args) {
  // tests/support first on the module path, as a Python string literal.
  std::string support = "\"";
  for (const char ch : (source_dir() / "tests" / "support").string()) {
    // Quotes and backslashes are escaped, so a folder named a"b stays inside the Python literal as
    // a\"b.
    if (ch == '\\' || ch == '"') support += '\\';
    support += ch;
  }
  support += '"';
  const std::string preamble =
      "import sys; sys.dont_write_bytecode = True; sys.path.insert(0, " + support + ")\n";
  std::vector<std::string> argv = {python(), "-c", preamble + script};
  // With -c, these become sys.argv[1] and onwards in the script.
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a",
  // "" and "b".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> split_csv(std::string row) {
  // Rows read from a file with CRLF line ends still carry the carriage return, which would
  // otherwise stick to the last field.
  if (!row.empty() && row.back() == '\r') row.pop_back();
  std::vector<std::string> out;
  std::stringstream ss(row);
  for (std::string f; std::getline(ss, f, ',');) out.push_back(f);
  return out;
}

bool has_error_line(const std::string& err) {
  // The prefix counts only at the start of a line, so "some error: x" does not match.
  return err.rfind("error: ", 0) == 0 || err.find("\nerror: ") != std::string::npos;
}

void expect_in_order(const std::string& text, const std::vector<std::string>& needles) {
  size_t pos = 0;
  for (const auto& needle : needles) {
    const size_t found = text.find(needle, pos);
    // A failed assertion leaves only this function, so the calling test goes on after it.
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: '" << needle << "'\n" << text;
    // The search goes on behind the match, so the same needle given twice has to occur twice.
    pos = found + needle.size();
  }
}

}  // namespace varnak::testing
