// Forest members side by side on the CPU: how many train at once and on how many threads each
// (planned from the CPUs and the memory the process is granted), and the runner that trains
// them on worker threads while their output is passed on in member order.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace varnak::zuri {

// How a node's members share the CPU: each member trains with `threads` intra-op threads,
// `at_once` of them at the same time.
struct MemberPlan {
  int64_t threads = 1;
  int64_t at_once = 1;
};

// The plan for `members` members (>= 1) from fixed properties of the machine or container
// alone, never its load: `cpu_budget` CPUs (utils::cpu_budget), `memory_bytes` of memory
// (utils::total_memory_bytes; none = unknown) and the estimated peak `member_bytes` of one
// member. At most as many members at once as the budget has CPUs and three quarters of the
// memory holds (one at a time when the memory is unknown); each gets the budget divided by the
// members at once (one member alone gets the whole budget: with the spectral kernels a member
// keeps gaining from threads up to 16 at least). member_threads / members_at_once: requested
// values, 0 = choose. A member's result depends on its thread count, never on how many members
// run at once.
MemberPlan plan_members(int64_t members, int64_t cpu_budget, int64_t member_threads,
                        int64_t members_at_once, std::optional<int64_t> memory_bytes,
                        int64_t member_bytes);

// Live figures of one member, written by its worker thread and read for progress reports.
struct MemberStatus {
  std::atomic<int64_t> epoch{0};          // the epoch in training, 1-based; 0 before the first
  std::atomic<double> best_miou{-1.0};    // best validation mIoU so far; negative before one
};

// The members of one node to train side by side.
struct SideBySideJob {
  std::string node_id;
  int64_t members = 0;
  int64_t epochs = 0;        // a member's epoch budget, for the progress reports
  int64_t member_bytes = 0;  // a member's estimated peak memory
  // Trains member i on a worker thread, with the plan's intra-op threads and its console()
  // output held back; stops before its next epoch once `cancel` is set; throws on failure.
  std::function<void(int64_t i, MemberStatus& status, const std::atomic<bool>& cancel)> train;
  // Called on the calling thread in member order, once member i and every member before it are
  // done and member i's console output has been passed on: passes on the rest of what member i
  // left (its history rows). May throw, which ends the run.
  std::function<void(int64_t i)> deliver;
};

// Trains the job's members, plan.at_once at a time in member order, each with plan.threads
// intra-op threads. A member also waits for its turn while less memory is free than its
// estimate, on top of that of the members just started, unless no other member is running
// (which changes no result); the block cache's idle buffers count as free. Progress goes to
// standard error: on a terminal one status line redrawn in place below the finished members'
// output; otherwise a plain line at every progress interval. The first error (of a member or
// of `deliver`) cancels the other members, waits for them and is rethrown. LibTorch's thread
// count is restored at the end.
void run_side_by_side(const SideBySideJob& job, const MemberPlan& plan);

namespace detail {
// Seconds between the progress lines written for a log (60; tests shorten it); 0 restores it.
void set_progress_interval(double seconds);
}  // namespace detail

}  // namespace varnak::zuri
