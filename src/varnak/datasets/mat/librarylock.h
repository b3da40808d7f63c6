// The lock that keeps matio and a fork apart: write_mat holds it while it uses matio (and the
// HDF5 library under it), read_mat while it forks a reader process, so that no other thread is
// inside either library when the child's copy of the process is taken.
#pragma once

#include <mutex>

namespace varnak::datasets::detail {

// Held while this process uses matio or HDF5 and while it forks (defined with the reader
// process).
std::mutex& mat_library_mutex();

}  // namespace varnak::datasets::detail
