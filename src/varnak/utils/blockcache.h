// A CPU allocator for LibTorch that keeps large freed buffers for reuse.
//
// A training step on a whole scene allocates and frees the same few dozen large activation
// buffers every time. glibc hands each one back to the kernel when it is freed and maps it
// afresh the next time, so every step pays for page faults, for zeroing the new pages and,
// with several threads training side by side, for the TLB shootdowns of each unmapping, which
// stall every thread of the process. The block cache keeps freed buffers of 1 MiB or more and
// hands them out again to requests of the same size or up to an eighth smaller; smaller
// buffers go back at once.
#pragma once

#include <cstddef>

namespace varnak::utils {

// Makes the block cache LibTorch's CPU allocator, keeping at most `max_idle_bytes` of idle
// buffers (the programs give it a quarter of the memory of the machine or container, see
// utils/cpuruntime). Buffers allocated before stay with the allocator that made them. Only the
// first call installs; later ones change nothing.
void install_block_cache(std::size_t max_idle_bytes);

// Frees every idle buffer (a no-op without the cache). Buffers in use are not touched.
void release_cached_blocks();

// Bytes held in idle buffers right now.
std::size_t cached_block_bytes();

}  // namespace varnak::utils
