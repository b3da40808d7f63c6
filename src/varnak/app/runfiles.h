// What the three programs share around the files of a run: the files named on the command line
// checked against each other, and every output's destination settled before the long work.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace varnak::app {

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

}  // namespace varnak::app
