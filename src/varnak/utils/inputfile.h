// A refused input file: a file the programs read (a scene, an archive, a weights file) that is
// missing, unreadable, or holds what cannot be used. Every such refusal has one form, naming the
// file as given and, where there is one, the entry at fault inside it:
//   "cannot read '<file>': <entry>: <what>"   e.g. "cannot read 'enc.pt': state_dict['ssm.b']:
//                                              expected finite values, got nan at [3]"
//   "cannot read '<file>': <what>"            e.g. "cannot read 'x.mat': the file is damaged"
// It is a fault of the value the user gave, as Python's ValueError is: a std::invalid_argument,
// which each program's main reports as "error: <message>" with exit status 1.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace varnak::utils {

class InputFileError : public std::invalid_argument {
 public:
  InputFileError(std::string file, std::string entry, std::string what)
      : std::invalid_argument(message(file, entry, what)),
        file_(std::move(file)),
        entry_(std::move(entry)),
        what_(std::move(what)) {}
  InputFileError(std::string file, std::string what)
      : InputFileError(std::move(file), std::string(), std::move(what)) {}

  const std::string& file() const { return file_; }
  const std::string& entry() const { return entry_; }
  // What follows "cannot read '<file>': ": "<entry>: <what>", or "<what>" without an entry.
  std::string detail() const { return entry_.empty() ? what_ : entry_ + ": " + what_; }
  // The same fault met while reading the part `entry` of the file (data embedded in it): the
  // entry comes first, this one's detail after it, and the file is named once.
  InputFileError within(const std::string& entry) const {
    return InputFileError(file_, entry, detail());
  }

 private:
  static std::string message(const std::string& file, const std::string& entry,
                             const std::string& what) {
    return "cannot read '" + file + "': " + (entry.empty() ? what : entry + ": " + what);
  }

  std::string file_, entry_, what_;
};

// Refuses a `path` that names no regular file before it is opened (opening a FIFO would wait for
// a writer): "no such file", "it is a directory", "it is not a regular file".
inline void check_input_file(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::none)  // the lookup failed (a folder on the
    throw InputFileError(path.string(), ec.message());    // way that may not be searched)
  if (!std::filesystem::exists(status)) throw InputFileError(path.string(), "no such file");
  if (std::filesystem::is_directory(status))
    throw InputFileError(path.string(), "it is a directory");
  if (!std::filesystem::is_regular_file(status))
    throw InputFileError(path.string(), "it is not a regular file");
}

}  // namespace varnak::utils
