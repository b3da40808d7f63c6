#include "varnak/utils/blockcache.h"

#include <c10/core/Allocator.h>
#include <c10/core/CPUAllocator.h>
#include <c10/core/impl/alloc_cpu.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

namespace varnak::utils {
namespace {

constexpr std::size_t kHeader = 64;  // keeps the data at LibTorch's 64-byte alignment
constexpr std::size_t kMinCached = std::size_t{1} << 20;

// Idle buffers by capacity. Each buffer starts with a header holding its capacity (the data
// bytes it was allocated for); the data follows at kHeader bytes. A request takes the smallest
// idle buffer that holds it, if that wastes at most an eighth of the request: a step asks for a
// few sizes that differ by a little (a volume and its padded copy, say), and one buffer can
// serve them in turn instead of one buffer per size.
class IdleBlocks {
 public:
  explicit IdleBlocks(std::size_t cap) : cap_(cap) {}

  void* take(std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = idle_.lower_bound(size);
    if (it == idle_.end() || it->first > size + size / 8) return nullptr;
    void* base = it->second;
    bytes_ -= it->first;
    idle_.erase(it);
    return base;
  }

  // False when keeping it would pass the cap: the caller frees it.
  bool put(void* base, std::size_t capacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (bytes_ + capacity > cap_) return false;
    idle_.emplace(capacity, base);
    bytes_ += capacity;
    return true;
  }

  void release() {
    std::multimap<std::size_t, void*> idle;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      idle.swap(idle_);
      bytes_ = 0;
    }
    for (auto& entry : idle) c10::free_cpu(entry.second);
  }

  std::size_t bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }

 private:
  std::mutex mutex_;
  std::multimap<std::size_t, void*> idle_;
  std::size_t bytes_ = 0;
  const std::size_t cap_;
};

std::atomic<IdleBlocks*> installed{nullptr};

void free_block(void* data) {
  char* base = static_cast<char*>(data) - kHeader;
  std::size_t capacity = 0;
  std::memcpy(&capacity, base, sizeof capacity);
  IdleBlocks* cache = installed.load();
  if (capacity >= kMinCached && cache != nullptr && cache->put(base, capacity)) return;
  c10::free_cpu(base);
}

class BlockCacheAllocator final : public c10::Allocator {
 public:
  explicit BlockCacheAllocator(IdleBlocks* cache) : cache_(cache) {}

  c10::DataPtr allocate(std::size_t size) const override {
    void* base = size >= kMinCached ? cache_->take(size) : nullptr;
    if (base == nullptr) {
      base = c10::alloc_cpu(size + kHeader);  // throws c10::Error when memory runs out
      std::memcpy(base, &size, sizeof size);
    }
    void* data = static_cast<char*>(base) + kHeader;
    return {data, data, &free_block, c10::Device(c10::DeviceType::CPU)};
  }

  c10::DeleterFnPtr raw_deleter() const override { return &free_block; }

 private:
  IdleBlocks* cache_;
};

}  // namespace

void install_block_cache(std::size_t max_idle_bytes) {
  static std::once_flag once;
  std::call_once(once, [max_idle_bytes] {
    // Both live for the rest of the process: buffers may be freed at any time before exit.
    auto* cache = new IdleBlocks(max_idle_bytes);
    installed.store(cache);
    c10::SetCPUAllocator(new BlockCacheAllocator(cache), /*priority=*/1);
  });
}

void release_cached_blocks() {
  if (IdleBlocks* cache = installed.load()) cache->release();
}

std::size_t cached_block_bytes() {
  IdleBlocks* cache = installed.load();
  return cache != nullptr ? cache->bytes() : 0;
}

}  // namespace varnak::utils
