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
// values, 0 = choose; requested threads are capped at the budget. A member's result depends on its
// thread count, never on how many members run at once.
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
  // output held back. Returns true when the member trained to its end, false when it stopped
  // before its next epoch because `cancel` was set (what it left is then never passed on);
  // throws on failure.
  std::function<bool(int64_t i, MemberStatus& status, const std::atomic<bool>& cancel)> train;
  // Called on the calling thread in member order, once member i and every member before it are
  // done and member i's console output has been passed on: passes on the rest of what member i
  // left (its history rows). May throw, which ends the run.
  std::function<void(int64_t i)> deliver;
};

// Trains the job's members, plan.at_once at a time (at least 1), each with plan.threads
// intra-op threads (at least 1, at most utils::cpu_budget()); members start in member order. A
// member also waits for its turn while less memory is available than its estimate, on top of that
// of the members not yet at their peak, unless no other member is running (which changes no
// result). Members at their peak hold their working set even between steps, as idle buffers of the
// block cache: those count as used. When the check fails after a member has finished, the idle
// buffers (the finished member's among them) are handed back and the memory measured again; the
// running members then count as not at their peak until they have taken their buffers back.
// Progress goes to standard error: on a terminal one status line redrawn in place below the
// finished members' output, cut to the terminal's width (utils::terminal_columns); otherwise a
// whole plain line at every progress interval. The first error (of a member, of a worker or of
// `deliver`) cancels the run at once: no member starts after it, the running ones stop before their
// next epoch, the members that finished before the first unfinished one are still passed on in
// member order, then the error is rethrown (after the failing member's output). LibTorch's thread
// count is restored at the end.
void run_side_by_side(const SideBySideJob& job, const MemberPlan& plan);

namespace detail {
// Seconds between the progress lines written for a log (60; tests shorten it); 0 restores it.
void set_progress_interval(double seconds);

// The memory figures the runner's check reads: what a new allocation can have now
// (utils::available_memory_bytes), the bytes in idle buffers (utils::cached_block_bytes) and
// the release of what is held but unused (utils::release_free_memory); and how often a waiting
// member measures again besides when a member ends (1 s). Tests drive the check with their
// own; a member left empty (or 0) takes the real one.
struct MemorySource {
  std::function<std::optional<int64_t>()> available;
  std::function<int64_t()> idle;
  std::function<void()> release_idle;
  double poll_seconds = 0;
};
void set_memory_source(MemorySource source);
}  // namespace detail

}  // namespace varnak::zuri
