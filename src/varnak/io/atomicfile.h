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
// "cannot write '<path>': <reason>" is thrown.
void write_file_atomically(const std::filesystem::path& path,
                           const std::function<void(const ByteSink&)>& fill);

}  // namespace varnak::io
