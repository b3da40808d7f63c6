#include "varnak/zuri/memberpool.h"

#include "varnak/utils/blockcache.h"
#include "varnak/utils/cpuruntime.h"
#include "varnak/utils/display.h"

#include <ATen/Parallel.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace varnak::zuri {

MemberPlan plan_members(int64_t members, int64_t cpu_budget, int64_t member_threads,
                        int64_t members_at_once, std::optional<int64_t> memory_bytes,
                        int64_t member_bytes) {
  members = std::max<int64_t>(members, 1);
  cpu_budget = std::max<int64_t>(cpu_budget, 1);
  MemberPlan plan;
  if (members_at_once > 0) {
    plan.at_once = std::min(members_at_once, members);
  } else {
    int64_t fit = cpu_budget / std::max<int64_t>(member_threads, 1);
    if (!memory_bytes) {
      fit = 1;
    } else {
      // A quarter kept for the rest of the process and the system; the estimate errs high.
      fit = std::min(fit, *memory_bytes / 4 * 3 / std::max<int64_t>(member_bytes, 1));
    }
    plan.at_once = std::clamp<int64_t>(fit, 1, members);
  }
  plan.threads = member_threads > 0
                     ? member_threads
                     : std::max<int64_t>(cpu_budget / plan.at_once, 1);
  return plan;
}

namespace {

double progress_interval_seconds = 60.0;

// What the runner keeps of one member.
struct Slot {
  MemberStatus status;
  std::ostringstream console;
  std::exception_ptr error;
  bool running = false;  // guarded by the runner's mutex
  bool done = false;     // guarded by the runner's mutex
};

}  // namespace

namespace detail {
void set_progress_interval(double seconds) {
  progress_interval_seconds = seconds > 0 ? seconds : 60.0;
}
}  // namespace detail

void run_side_by_side(const SideBySideJob& job, const MemberPlan& plan) {
  const int64_t count = job.members;
  if (count <= 0) return;
  std::vector<std::unique_ptr<Slot>> slots;
  for (int64_t i = 0; i < count; ++i) slots.push_back(std::make_unique<Slot>());

  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<int64_t> next{0};
  std::atomic<bool> cancel{false};
  const int threads = static_cast<int>(plan.threads);

  // Members that started but have not reached their second epoch have not reached their peak
  // either: their memory is reserved on top of what they already use. The block cache's idle
  // buffers (a finished member's, mostly of the sizes the next one asks for) count as free.
  const auto may_start = [&]() {
    int64_t running = 0, starting = 0;
    for (const auto& slot : slots) {
      if (!slot->running) continue;
      ++running;
      if (slot->status.epoch.load() < 2) ++starting;
    }
    if (running == 0) return true;
    const auto available = utils::available_memory_bytes();
    if (!available) return true;
    const auto free = *available + static_cast<int64_t>(utils::cached_block_bytes());
    return free - starting * job.member_bytes >= job.member_bytes;
  };

  const auto work = [&]() {
    at::internal::lazy_init_num_threads();
    at::set_num_threads(threads);
    for (int64_t i = next++; i < count && !cancel.load(); i = next++) {
      Slot& slot = *slots[static_cast<size_t>(i)];
      {
        std::unique_lock<std::mutex> lock(mutex);
        while (!cancel.load() && !may_start()) changed.wait_for(lock, std::chrono::seconds(1));
        slot.running = true;
      }
      try {
        if (!cancel.load()) {
          utils::ConsoleRedirect redirect(slot.console);
          job.train(i, slot.status, cancel);
        }
      } catch (...) {
        slot.error = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        slot.running = false;
        slot.done = true;
      }
      changed.notify_all();
    }
  };

  std::vector<std::thread> workers;
  // Stops and joins the workers on every way out, an exception included, and restores the
  // thread count, which the workers' settings changed for the whole process.
  struct Joiner {
    std::vector<std::thread>& workers;
    std::atomic<bool>& cancel;
    std::condition_variable& changed;
    int previous_threads;
    ~Joiner() {
      cancel = true;
      changed.notify_all();
      for (std::thread& t : workers) {
        if (t.joinable()) t.join();
      }
      at::set_num_threads(previous_threads);
    }
  } joiner{workers, cancel, changed, at::get_num_threads()};
  for (int64_t t = 0; t < std::min(plan.at_once, count); ++t) workers.emplace_back(work);

  // Progress on standard error: a status line redrawn in place on a terminal, a plain line at
  // every interval in a log. Standard output (the members' own lines) is left as it is.
  const bool live = isatty(STDERR_FILENO) == 1;
  bool status_shown = false;
  const auto clear_status = [&]() {
    if (status_shown) std::cerr << "\r\033[K" << std::flush;
    status_shown = false;
  };
  const auto progress_text = [&]() {
    std::vector<utils::RunningMember> running;
    std::optional<double> best;
    for (int64_t i = 0; i < count; ++i) {
      const Slot& slot = *slots[static_cast<size_t>(i)];
      const double miou = slot.status.best_miou.load();
      if (miou >= 0.0) best = std::max(best.value_or(0.0), miou);
      const int64_t epoch = slot.status.epoch.load();
      if (!slot.done && epoch > 0) running.push_back({i, epoch});
    }
    return utils::members_progress_text(job.node_id, running, count, job.epochs, best);
  };
  using Clock = std::chrono::steady_clock;
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(progress_interval_seconds));
  auto next_report = Clock::now() + interval;

  std::unique_lock<std::mutex> lock(mutex);
  for (int64_t emitted = 0; emitted < count;) {
    Slot& slot = *slots[static_cast<size_t>(emitted)];
    const auto wait = live ? std::chrono::milliseconds(500)
                           : std::min<Clock::duration>(std::chrono::seconds(1),
                                                       next_report - Clock::now());
    changed.wait_for(lock, std::max<Clock::duration>(wait, Clock::duration::zero()),
                     [&slot]() { return slot.done; });
    if (!slot.done) {
      lock.unlock();
      if (live) {
        std::cout << std::flush;
        std::cerr << "\r  " << utils::GRAY << progress_text() << utils::RESET << "\033[K"
                  << std::flush;
        status_shown = true;
      } else if (Clock::now() >= next_report) {
        std::cerr << "  progress: " << progress_text() << std::endl;
        next_report = Clock::now() + interval;
      }
      lock.lock();
      continue;
    }
    lock.unlock();
    clear_status();
    utils::console() << slot.console.str() << std::flush;
    if (slot.error) std::rethrow_exception(slot.error);
    job.deliver(emitted);
    ++emitted;
    lock.lock();
  }
}

}  // namespace varnak::zuri
