#include "support/testsupport.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace varnak::testing {

fs::path source_dir() { return VARNAK_SOURCE_DIR; }
fs::path binary_dir() { return VARNAK_BINARY_DIR; }
fs::path data_dir() { return fs::weakly_canonical(source_dir() / ".." / "shared" / "data"); }
fs::path program(const std::string& name) { return binary_dir() / ("varnak-" + name); }
std::string python() { return VARNAK_PYTHON; }

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() / ("varnak-test-" + std::to_string(rd()));
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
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

pid_t start_process(const std::vector<std::string>& argv, const fs::path& out_path,
                    const fs::path& err_path, const std::vector<std::string>& env,
                    const fs::path& cwd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  for (const auto& extra : env) env_strings.push_back(extra);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  // posix_spawn has no portable chdir action in glibc 2.36's public API; run through
  // `env -C` when a working directory is asked for.
  std::vector<std::string> wrapped;
  if (!cwd.empty()) {
    wrapped = {"/usr/bin/env", "-C", cwd.string()};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    argp.clear();
    for (auto& a : wrapped) argp.push_back(a.data());
    argp.push_back(nullptr);
  }

  pid_t pid = 0;
  int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + std::string(argp[0]));
  return pid;
}

int wait_process(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const fs::path& cwd) {
  TempDir scratch;
  const fs::path out_path = scratch / "stdout";
  const fs::path err_path = scratch / "stderr";
  ProcessResult result;
  result.exit_code = wait_process(start_process(argv, out_path, err_path, env, cwd));
  result.out = read_text(out_path);
  result.err = read_text(err_path);
  return result;
}

ProcessResult run_python(const std::string& script, const std::vector<std::string>& args) {
  // tests/support first on the module path, as a Python string literal.
  std::string support = "\"";
  for (const char ch : (source_dir() / "tests" / "support").string()) {
    if (ch == '\\' || ch == '"') support += '\\';
    support += ch;
  }
  support += '"';
  const std::string preamble =
      "import sys; sys.dont_write_bytecode = True; sys.path.insert(0, " + support + ")\n";
  std::vector<std::string> argv = {python(), "-c", preamble + script};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> split_csv(std::string row) {
  if (!row.empty() && row.back() == '\r') row.pop_back();
  std::vector<std::string> out;
  std::stringstream ss(row);
  for (std::string f; std::getline(ss, f, ',');) out.push_back(f);
  return out;
}

bool has_error_line(const std::string& err) {
  return err.rfind("error: ", 0) == 0 || err.find("\nerror: ") != std::string::npos;
}

void expect_in_order(const std::string& text, const std::vector<std::string>& needles) {
  size_t pos = 0;
  for (const auto& needle : needles) {
    const size_t found = text.find(needle, pos);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: '" << needle << "'\n" << text;
    pos = found + needle.size();
  }
}

}  // namespace varnak::testing
