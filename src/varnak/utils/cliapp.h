// What the three programs share around `main`: command-line options read the way Python's
// argparse reads them, and turning an uncaught error into a clear message and exit status.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace varnak::utils {

// Option declarations. Integers are read in base 10 only ("012" is 12, "0x2A" is an error),
// reals as Python's float() reads them (exactly rounded; "nan" and "inf" accepted, hexadecimal
// refused), and an option given twice keeps its last value.
CLI::Option* add_int_option(CLI::App& app, const std::string& name, int64_t& target,
                            const std::string& help);
CLI::Option* add_real_option(CLI::App& app, const std::string& name, double& target,
                             const std::string& help);
CLI::Option* add_text_option(CLI::App& app, const std::string& name, std::string& target,
                             const std::string& help);
CLI::Option* add_flag_option(CLI::App& app, const std::string& name, bool& target,
                             const std::string& help);

// The conversions behind the options; std::invalid_argument for text that is not a number.
int64_t parse_int(const std::string& text);
double parse_real(const std::string& text);

// Checks of option values, refused with the command line (text that is not a number is left to
// the option's conversion): an integer of at least 1 (counts and widths: below 1 a node has no
// networks or a network no channels), a real from 0 to 1 (a share of a class's pixels).
CLI::Validator at_least_one();
CLI::Validator zero_to_one();

// Parses the command line. `--help` prints the help to stdout and exits with 0; any parse error
// (missing required option, unknown option, a value of the wrong type or outside its choices)
// prints the usage line and the error to stderr and exits with 2, before anything else runs.
void parse_command_line(CLI::App& app, int argc, char** argv);

// Runs `check` on the parsed command line. A CLI::Error it throws (CLI::ValidationError, say)
// is a command-line error like those of parse_command_line: usage and message on stderr, exit 2.
void check_command_line(CLI::App& app, const std::function<void()>& check);

// A file a run reads or writes: what names it on the command line ("--save", or for a file of
// fixed name "test_results.csv in --out-dir"), its path, and how it is written.
struct RunFile {
  enum class Write { replaced, appended };  // atomically replaced, or opened by a CsvWriter
  std::string name;
  std::filesystem::path path;
  Write write = Write::replaced;
};

// The name of a file a program writes under a fixed name into --out-dir.
RunFile out_dir_file(const std::string& out_dir, const std::string& file_name,
                     RunFile::Write write = RunFile::Write::replaced);

// Throws CLI::ValidationError, naming both, when an output is the same file as an input or as
// another output. Files are compared as the file system sees them: std::filesystem::equivalent
// where both exist (hard links, links, different spellings), otherwise their absolute paths
// with links resolved. Empty input paths are skipped. Reads nothing, writes nothing.
void check_run_files(const std::vector<RunFile>& inputs, const std::vector<RunFile>& outputs);

// Settles every output's destination before the long work starts: creates the folder of each
// (as for --out-dir) and checks that it can be written there now (io::check_replaceable, or
// io::check_csv_destination for a file appended to). std::runtime_error naming the file when
// one cannot.
void prepare_outputs(const std::vector<RunFile>& outputs);

// Creates the output folder `out_dir` with its missing parents; std::runtime_error "cannot
// create '<out_dir>': <reason>" when it cannot be made.
void create_out_dir(const std::string& out_dir);

// Runs `body`. An error ends the run with "error: <message>" on stderr and exit status 1
// (library errors are shown without their internal backtrace).
int run_main(const std::function<void()>& body);

}  // namespace varnak::utils
