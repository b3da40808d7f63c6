// Writing a file so that readers see either the old file or the complete new one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>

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

}  // namespace varnak::io
