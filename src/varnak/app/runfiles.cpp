#include "varnak/app/runfiles.h"

#include <CLI/CLI.hpp>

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
}

}  // namespace varnak::app
