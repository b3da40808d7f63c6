// Writing a file so that readers see either the old file or the complete new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace varnak::io {

// Receives the bytes of the file, in order.
using ByteSink = std::function<void(const char* data, size_t size)>;

// Calls `fill` with a sink that writes into a new temporary file in the directory of `path`,
// flushes it to disk and renames it over `path`. When `fill` throws or writing fails, the
// temporary file is removed, `path` is left as it was, and std::runtime_error
// "cannot write '<path>': <reason>" is thrown. A signal that ends the process while it writes
// (SIGINT, SIGTERM, SIGXFSZ, where the process leaves them to their default end) removes the
// temporary file first.
//
// A file replaced keeps its mode, and its owner and group where the process may set them. An
// existing file this process may not write (one made read-only) is refused, as writing into it
// would be. A file that a rename cannot replace, the root of a mount of its own (a file
// bind-mounted there) or another user's file in a sticky folder, is written in place instead:
// the content is made whole in memory and its space reserved before the file is overwritten.
//
// Only regular files are ever replaced. Where `path` is a symbolic link, the file the link names
// (links followed to the end, a relative link read from its own folder) is written, atomically
// beside itself, and the link stays as it was. Any other existing target is refused before
// `fill` is called: a directory, and also a character device, block device, FIFO or socket
// (such a target cannot be replaced atomically, and replacing it would destroy it: `--save
// /dev/null` run as root would leave a regular file in place of the system's /dev/null).
void write_file_atomically(const std::filesystem::path& path,
                           const std::function<void(const ByteSink&)>& fill);

// The file that writing `path` replaces: `path` itself, or for a symbolic link the file at the
// end of its chain of links (which need not exist). Never throws; a chain of more than 40 links
// ends at a link, which the writer then refuses.
std::filesystem::path write_target(const std::filesystem::path& path);

// Throws, without changing anything, the error that write_file_atomically(path, ...) would
// throw because of where `path` is: a target it refuses, a missing folder, or a folder in which
// no file can be created (a probe file is created there and removed at once; a file written in
// place is opened for writing instead). Lets a program settle its destinations before hours of
// work.
void check_replaceable(const std::filesystem::path& path);

// A file a run is going to write: the option that names it (or its fixed name), its path, its
// size in bytes and how it is written.
struct PlannedWrite {
  enum class Kind {
    replaced,   // by write_file_atomically, once
    rewritten,  // by write_file_atomically, again and again (a best-weights file)
    appended,   // grown by `bytes` where it is (a CSV log)
  };
  std::string name;
  std::filesystem::path path;
  uint64_t bytes = 0;
  Kind kind = Kind::replaced;
  bool upper_bound = false;  // `bytes` is a bound (a log's rows), not the exact size
};

// The free space writing `file` takes from its file system at the peak of the run, in whole
// blocks of `block_size` bytes (and one more for the file's own bookkeeping). A file written
// beside its target needs its whole size, since the old file is freed only after the rename; a
// file replaced again and again needs that and, from its second write on, a second copy beside
// the first, less what the old file frees; a file written in place and an appended one need
// what they add to the blocks the file holds already. A destination that is not a regular file
// (an appended /dev/null) needs nothing.
uint64_t space_needed(const PlannedWrite& file, uint64_t block_size);

// Throws std::runtime_error, before anything is written, when the files of `files` that share
// a file system need more space than it has free for this process (statvfs: f_bavail blocks of
// f_frsize bytes), naming the files, what they need and what is free, e.g. "not enough free
// space for the run's files in 'out': they need 190,142,464 bytes (181.3 MiB) and its file
// system has 20,967,424 bytes (20.0 MiB) free (--save 'out/zuri_models.pkl' 190,134,000 bytes,
// test_results.csv 'out/test_results.csv' up to 512 bytes)". The folders of the files must
// exist (prepare the outputs first); a file whose folder cannot be examined is left out.
void check_free_space(const std::vector<PlannedWrite>& files);

// What a run has not written yet, as a phrase ("the archive 'out/zuri_models.pkl'"), for the
// line the process writes to standard error when SIGINT or SIGTERM (or the file-size limit)
// ends it: "<program>: stopped by SIGINT: not written: <pending>". An empty text says nothing.
// A non-empty `earlier` (files of an earlier run that are still in place, as a phrase) adds a
// second line: "<program>: still in place from an earlier run, not from this one: <earlier>".
// Catches those signals from now on, where nothing else has claimed them; the lines are
// prepared here and written from the signal handler with write(2).
void set_unwritten_note(const std::string& pending, const std::string& earlier = "");

// The phrase for set_unwritten_note of the files given as (what, path): "the archive 'a.pkl',
// the class report 'r.csv'"; empty for none.
std::string unwritten_files(
    const std::vector<std::pair<std::string, std::filesystem::path>>& files);

}  // namespace varnak::io
