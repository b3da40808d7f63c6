// The block cache as LibTorch's CPU allocator: large freed buffers come back to requests of the
// same or a slightly smaller size, small ones and those past the cap go back at once, and nothing is lost or shared
// between tensors that live at the same time. The cache is process-wide, so this suite installs
// it once, with a small cap.
#include <gtest/gtest.h>
#include <c10/core/CPUAllocator.h>
#include <torch/torch.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "varnak/utils/blockcache.h"

namespace {

using varnak::utils::cached_block_bytes;
using varnak::utils::release_cached_blocks;

constexpr std::size_t MiB = std::size_t{1} << 20;

torch::Tensor bytes_tensor(std::size_t bytes) {
  return torch::empty({static_cast<int64_t>(bytes)}, torch::kUInt8);
}

class BlockCache : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A tensor from LibTorch's own allocator, freed only after the cache is in place.
    before_ = new torch::Tensor(torch::full({static_cast<int64_t>(2 * MiB)}, 7, torch::kUInt8));
    EXPECT_EQ(cached_block_bytes(), 0U);
    release_cached_blocks();  // nothing installed yet: nothing happens
    varnak::utils::install_block_cache(8 * MiB);
    varnak::utils::install_block_cache(1024 * MiB);  // the first call's cap stays
  }
  void SetUp() override { release_cached_blocks(); }

  static torch::Tensor* before_;
};
torch::Tensor* BlockCache::before_ = nullptr;

TEST_F(BlockCache, ReusesLargeBuffersOfTheSameSize) {
  void* first = nullptr;
  {
    torch::Tensor t = bytes_tensor(2 * MiB);
    first = t.data_ptr();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 64, 0U);
  }
  EXPECT_EQ(cached_block_bytes(), 2 * MiB);
  torch::Tensor other_size = bytes_tensor(3 * MiB);
  EXPECT_NE(other_size.data_ptr(), first);
  EXPECT_EQ(cached_block_bytes(), 2 * MiB);
  torch::Tensor again = bytes_tensor(2 * MiB);
  EXPECT_EQ(again.data_ptr(), first);
  EXPECT_EQ(cached_block_bytes(), 0U);
  // A buffer handed out again is not shared: a second live one of that size is another.
  torch::Tensor second = bytes_tensor(2 * MiB);
  EXPECT_NE(second.data_ptr(), again.data_ptr());
}

TEST_F(BlockCache, SmallerRequestsTakeABufferThatWastesAtMostAnEighth) {
  void* first = nullptr;
  {
    torch::Tensor t = bytes_tensor(2 * MiB);
    first = t.data_ptr();
  }
  {
    torch::Tensor much_smaller = bytes_tensor(2 * MiB - MiB / 4 - 1);  // would waste over 1/8
    EXPECT_NE(much_smaller.data_ptr(), first);
  }
  EXPECT_EQ(cached_block_bytes(), 2 * MiB + 2 * MiB - MiB / 4 - 1);
  torch::Tensor smaller = bytes_tensor(2 * MiB - MiB / 8);
  EXPECT_EQ(smaller.data_ptr(), first);
  smaller.fill_(1);  // the whole request is usable
  EXPECT_EQ(smaller.sum().item<int64_t>(), static_cast<int64_t>(2 * MiB - MiB / 8));
  smaller = torch::Tensor();
  // The buffer goes back with its whole capacity.
  EXPECT_EQ(cached_block_bytes(), 2 * MiB + 2 * MiB - MiB / 4 - 1);
}

TEST_F(BlockCache, SmallBuffersAndBuffersPastTheCapAreFreed) {
  { torch::Tensor small = bytes_tensor(MiB - 1); }
  EXPECT_EQ(cached_block_bytes(), 0U);
  {
    std::vector<torch::Tensor> three = {bytes_tensor(3 * MiB), bytes_tensor(3 * MiB),
                                        bytes_tensor(3 * MiB)};
  }
  EXPECT_EQ(cached_block_bytes(), 6 * MiB);  // the third would pass the 8 MiB cap
  release_cached_blocks();
  EXPECT_EQ(cached_block_bytes(), 0U);
}

TEST_F(BlockCache, BuffersFromBeforeAndRawAllocationsWork) {
  ASSERT_NE(before_, nullptr);
  EXPECT_EQ(before_->sum().item<int64_t>(), int64_t{7} * 2 * static_cast<int64_t>(MiB));
  delete before_;  // freed by the allocator that made it, not cached
  before_ = nullptr;
  EXPECT_EQ(cached_block_bytes(), 0U);

  c10::Allocator* allocator = c10::GetCPUAllocator();
  void* raw = allocator->raw_allocate(4 * MiB);
  static_cast<char*>(raw)[4 * MiB - 1] = 1;
  allocator->raw_deallocate(raw);
  EXPECT_EQ(cached_block_bytes(), 4 * MiB);
}

// Threads allocating and freeing the same sizes at once: every tensor keeps its own contents.
TEST_F(BlockCache, ConcurrentUseKeepsTensorsApart) {
  constexpr int kThreads = 4;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> workers;
  for (int id = 0; id < kThreads; ++id) {
    workers.emplace_back([id, &failures] {
      for (int i = 0; i < 50; ++i) {
        torch::Tensor a = torch::full({static_cast<int64_t>(MiB)}, id, torch::kInt32);
        torch::Tensor b = torch::full({static_cast<int64_t>(MiB / 2)}, -id, torch::kInt32);
        if (a.min().item<int>() != id || a.max().item<int>() != id ||
            b.min().item<int>() != -id || b.max().item<int>() != -id) {
          ++failures[static_cast<size_t>(id)];
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  for (int id = 0; id < kThreads; ++id) EXPECT_EQ(failures[static_cast<size_t>(id)], 0) << id;
  EXPECT_LE(cached_block_bytes(), 8 * MiB);
}

}  // namespace
