// What the three programs share around the files of a run: the files named on the command line
// checked against each other, every output's destination settled before the long work, one run
// to a folder, and what a stopped run says about the files it leaves.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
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
// (as for --out-dir), holds the folder of each appended output (as hold_output_folders does)
// and checks that the file can be written there now (io::check_replaceable, or
// io::check_csv_destination for a file appended to). std::runtime_error naming the file when
// one cannot, or the folder when another run holds it.
void prepare_outputs(const std::vector<RunFile>& outputs);

// Creates the output folder `out_dir` with its missing parents and holds it; std::runtime_error
// "cannot create '<out_dir>': <reason>" when it cannot be made, or as hold_output_folders when
// another run holds it.
void create_out_dir(const std::string& out_dir);

// One run to a folder. Holds `out_dir` and the folder of every appended output (a log CSV
// elsewhere, whose rows two runs would interleave), those that exist now, for the rest of the
// process's life; a replaced output elsewhere needs no hold, as it is written atomically. The
// hold is an exclusive flock(2) on a descriptor of the folder, which the kernel drops when the
// process ends, however it ends (a killed run leaves no lock); the descriptor is closed on exec,
// so no program this process starts inherits it (call this after utils::configure_cpu_runtime,
// whose restart would drop it). Folders made later are held by create_out_dir and
// prepare_outputs as they make them. Throws std::runtime_error, before
// anything is written, when another process holds one: "the folder 'runs/x' is in use by
// another run (varnak-train, process 1234): one run at a time writes into a folder" (the
// holder named where /proc/locks tells it). An exclusive lock whose descriptor this process
// inherited (a run started by `flock DIR cmd`, which locks the folder and passes its descriptor
// down) is taken through that descriptor, and the run goes on; a shared one (`flock -s`) is left
// as it is, and the run is refused. A folder this process cannot open, or whose
// file system takes no such lock (NFS), is not held, and the run goes on.
void hold_output_folders(const std::string& out_dir, const std::vector<RunFile>& outputs);

// The stop note of a run (io::set_unwritten_note) for the files given as (what, path) that it
// has not written yet, with `remark` after them. Those of them that exist now are an earlier
// run's (this run would have said it wrote them): they are named once more, on a line of their
// own, so that they are not taken for this run's output: "varnak-train: still in place from an
// earlier run, not from this one: the test results 'runs/x/test_results.csv'".
void note_unwritten(const std::vector<std::pair<std::string, std::filesystem::path>>& files,
                    const std::string& remark = "");

}  // namespace varnak::app
