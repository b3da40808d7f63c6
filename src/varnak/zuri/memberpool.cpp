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
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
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
  plan.threads = member_threads > 0 ? std::min(member_threads, cpu_budget)
                                    : std::max<int64_t>(cpu_budget / plan.at_once, 1);
  return plan;
}

namespace {

double progress_interval_seconds = 60.0;
detail::MemorySource memory_source;

// What the runner keeps of one member; the plain fields are guarded by the runner's mutex.
struct Slot {
  MemberStatus status;
  std::ostringstream console;
  int64_t peak_epoch = 2;  // from this epoch on the member holds its working set
  bool running = false;
  bool done = false;
  bool complete = false;  // done and trained to its end
};

}  // namespace

namespace detail {
void set_progress_interval(double seconds) {
  progress_interval_seconds = seconds > 0 ? seconds : 60.0;
}

void set_memory_source(MemorySource source) { memory_source = std::move(source); }
}  // namespace detail

void run_side_by_side(const SideBySideJob& job, const MemberPlan& plan) {
  const int64_t count = job.members;
  if (count <= 0) return;
  std::vector<std::unique_ptr<Slot>> slots;
  for (int64_t i = 0; i < count; ++i) slots.push_back(std::make_unique<Slot>());

  detail::MemorySource memory = memory_source;
  if (!memory.available) memory.available = [] { return utils::available_memory_bytes(); };
  if (!memory.idle) memory.idle = [] { return static_cast<int64_t>(utils::cached_block_bytes()); };
  if (!memory.release_idle) memory.release_idle = [] { utils::release_free_memory(); };
  const auto poll = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(memory.poll_seconds > 0 ? memory.poll_seconds : 1.0));

  // Guarded by `mutex`, as are the slots' plain fields.
  std::mutex mutex;
  std::condition_variable changed;
  int64_t next = 0;
  std::exception_ptr first_error;
  int64_t failed_member = -1;
  bool finished_since_release = false;
  std::atomic<bool> cancel{false};
  // Never more threads than the process has CPUs: LibTorch sets up its pool for them at once.
  const int threads = static_cast<int>(std::clamp<int64_t>(
      plan.threads, 1, std::min<int64_t>(utils::cpu_budget(), std::numeric_limits<int>::max())));

  const auto fail = [&](int64_t member, std::exception_ptr error) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!first_error) {
        first_error = std::move(error);
        failed_member = member;
      }
      cancel = true;
    }
    changed.notify_all();
  };

  // With `mutex` held. Members that have not reached their peak (the first step, or the step
  // after their idle buffers were released) reserve their memory on top of what they use now.
  const auto may_start = [&]() {
    int64_t running = 0;
    const auto fits = [&]() {
      const auto available = memory.available();
      if (!available) return true;
      int64_t starting = 0;
      for (const auto& slot : slots) {
        if (slot->running && slot->status.epoch.load() < slot->peak_epoch) ++starting;
      }
      return *available - starting * job.member_bytes >= job.member_bytes;
    };
    for (const auto& slot : slots) running += slot->running ? 1 : 0;
    if (running == 0 || fits()) return true;
    if (!finished_since_release || memory.idle() <= 0) return false;
    // A finished member left its buffers idle; the running members' idle buffers go with them
    // and are taken again at their next step.
    memory.release_idle();
    finished_since_release = false;
    for (const auto& slot : slots) {
      if (slot->running) slot->peak_epoch = slot->status.epoch.load() + 2;
    }
    return fits();
  };

  const auto work = [&]() {
    try {
      at::internal::lazy_init_num_threads();
      at::set_num_threads(threads);
      for (;;) {
        int64_t i = 0;
        {
          std::unique_lock<std::mutex> lock(mutex);
          while (!cancel.load() && next < count && !may_start()) {
            changed.wait_for(lock, poll);
          }
          if (cancel.load() || next >= count) return;
          i = next++;
          slots[static_cast<size_t>(i)]->running = true;
        }
        Slot& slot = *slots[static_cast<size_t>(i)];
        bool complete = false;
        try {
          utils::ConsoleRedirect redirect(slot.console);
          complete = job.train(i, slot.status, cancel);
        } catch (...) {
          fail(i, std::current_exception());
        }
        {
          std::lock_guard<std::mutex> lock(mutex);
          slot.running = false;
          slot.done = true;
          slot.complete = complete;
          finished_since_release = true;
        }
        changed.notify_all();
      }
    } catch (...) {
      fail(-1, std::current_exception());
    }
  };

  std::vector<std::thread> workers;
  // Stops and joins the workers on every way out, an exception included, and restores the
  // thread count, which the workers' settings changed for the whole process.
  struct Joiner {
    std::vector<std::thread>& workers;
    std::mutex& mutex;
    std::atomic<bool>& cancel;
    std::condition_variable& changed;
    int previous_threads;
    ~Joiner() {
      {
        // Under the lock: a worker about to wait for memory sees it, or is woken.
        std::lock_guard<std::mutex> lock(mutex);
        cancel = true;
      }
      changed.notify_all();
      for (std::thread& t : workers) {
        if (t.joinable()) t.join();
      }
      at::set_num_threads(previous_threads);
    }
  } joiner{workers, mutex, cancel, changed, at::get_num_threads()};
  const int64_t worker_count = std::clamp<int64_t>(plan.at_once, 1, count);
  for (int64_t t = 0; t < worker_count; ++t) workers.emplace_back(work);

  // Progress on standard error: a status line redrawn in place on a terminal, a plain line at
  // every interval in a log. Standard output (the members' own lines) is left as it is.
  const bool live = isatty(STDERR_FILENO) == 1;
  // On a terminal the line fits its width at every redraw (two columns of indent, and the last
  // column left free: a line that reaches it leaves the cursor at the edge, where terminals
  // differ), so that a redraw never wraps and leaves a row behind. The lines for a log stay
  // whole.
  const auto text_columns = [live]() -> std::optional<size_t> {
    if (!live) return std::nullopt;
    return std::max<size_t>(utils::terminal_columns(STDERR_FILENO), 4) - 3;
  };
  bool status_shown = false;
  const auto clear_status = [&]() {
    if (status_shown) std::cerr << "\r\033[K" << std::flush;
    status_shown = false;
  };
  // With `mutex` held.
  const auto progress_text = [&](std::optional<size_t> width) {
    std::vector<utils::RunningMember> running;
    std::optional<double> best;
    for (int64_t i = 0; i < count; ++i) {
      const Slot& slot = *slots[static_cast<size_t>(i)];
      const double miou = slot.status.best_miou.load();
      if (miou >= 0.0) best = std::max(best.value_or(0.0), miou);
      const int64_t epoch = slot.status.epoch.load();
      if (!slot.done && epoch > 0) running.push_back({i, epoch});
    }
    return utils::members_progress_text(job.node_id, running, count, job.epochs, best, width);
  };
  using Clock = std::chrono::steady_clock;
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(progress_interval_seconds));
  auto next_report = Clock::now() + interval;

  std::unique_lock<std::mutex> lock(mutex);
  int64_t emitted = 0;
  while (emitted < count) {
    Slot& slot = *slots[static_cast<size_t>(emitted)];
    if (slot.done && slot.complete) {
      lock.unlock();
      clear_status();
      utils::console() << slot.console.str() << std::flush;
      job.deliver(emitted);
      ++emitted;
      lock.lock();
      continue;
    }
    // Failed or cancelled, or it never starts now: nothing after it is passed on.
    const auto settled = [&]() { return slot.done || (first_error && !slot.running); };
    if (settled()) break;
    const auto wait = live ? std::chrono::milliseconds(500)
                           : std::min<Clock::duration>(std::chrono::seconds(1),
                                                       next_report - Clock::now());
    if (changed.wait_for(lock, std::max<Clock::duration>(wait, Clock::duration::zero()), settled)) {
      continue;
    }
    const std::string text = progress_text(text_columns());
    lock.unlock();
    if (live) {
      std::cout << std::flush;
      std::cerr << "\r  " << utils::GRAY << text << utils::RESET << "\033[K" << std::flush;
      status_shown = true;
    } else if (Clock::now() >= next_report) {
      std::cerr << "  progress: " << text << std::endl;
      next_report = Clock::now() + interval;
    }
    lock.lock();
  }
  if (emitted == count) return;
  const std::exception_ptr error = first_error;
  const int64_t failed = failed_member;
  lock.unlock();
  clear_status();
  if (failed >= emitted) {
    utils::console() << slots[static_cast<size_t>(failed)]->console.str() << std::flush;
  }
  if (error) std::rethrow_exception(error);
  throw std::logic_error("member " + std::to_string(emitted) + " stopped before its end");
}

}  // namespace varnak::zuri
