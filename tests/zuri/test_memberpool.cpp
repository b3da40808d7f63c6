// Forest members side by side: the plan of members at once and threads each, the runner (output
// in member order, progress on standard error, failures), and whole processes that must stay
// within the CPUs they are granted.
#include <ATen/Parallel.h>
#include <dirent.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <torch/torch.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/testsupport.h"
#include "varnak/utils/cpuruntime.h"
#include "varnak/utils/display.h"
#include "varnak/zuri/forestfit.h"
#include "varnak/zuri/memberpool.h"

namespace {

using namespace varnak::zuri;
namespace vt = varnak::testing;
namespace fs = std::filesystem;
constexpr int64_t GiB = int64_t{1} << 30;

TEST(MemberPlan, FromTheCpuBudgetAndTheMemoryOfTheMachine) {
  struct Case {
    const char* name;
    int64_t members, budget, threads, at_once;
    std::optional<int64_t> memory;
    int64_t member_bytes;
    MemberPlan expect;
  };
  const int64_t jasper = GiB + GiB / 10;  // the estimate for a default member on Jasper Ridge
  const std::vector<Case> cases = {
      {"five members on 16 CPUs", 5, 16, 0, 0, 24 * GiB, jasper, {3, 5}},
      {"three members", 3, 16, 0, 0, 24 * GiB, jasper, {5, 3}},
      {"one member gets the whole budget", 1, 16, 0, 0, 24 * GiB, jasper, {16, 1}},
      {"more members than CPUs", 20, 16, 0, 0, 64 * GiB, jasper, {1, 16}},
      {"a budget of 2 (OMP_NUM_THREADS)", 5, 2, 0, 0, 24 * GiB, jasper, {1, 2}},
      {"a budget of 4 (taskset, a quota)", 5, 4, 0, 0, 24 * GiB, jasper, {1, 4}},
      {"a container of 4 GiB", 5, 16, 0, 0, 4 * GiB, jasper, {8, 2}},
      {"a large scene: one at a time on the whole budget",
       5,
       16,
       0,
       0,
       24 * GiB,
       12 * GiB,
       {16, 1}},
      {"a scene larger than the memory", 5, 16, 0, 0, 8 * GiB, 12 * GiB, {16, 1}},
      {"memory unknown", 5, 16, 0, 0, std::nullopt, jasper, {16, 1}},
      {"both requested", 5, 16, 2, 4, GiB / 4, jasper, {2, 4}},
      {"requested beyond the members", 3, 16, 0, 9, std::nullopt, jasper, {5, 3}},
      {"threads requested", 5, 16, 4, 0, 24 * GiB, jasper, {4, 4}},
      {"threads requested beyond the budget", 5, 16, 64, 0, 24 * GiB, jasper, {16, 1}},
  };
  for (const Case& c : cases) {
    const MemberPlan plan =
        plan_members(c.members, c.budget, c.threads, c.at_once, c.memory, c.member_bytes);
    EXPECT_EQ(plan.threads, c.expect.threads) << c.name;
    EXPECT_EQ(plan.at_once, c.expect.at_once) << c.name;
    if (c.threads == 0) EXPECT_LE(plan.threads * plan.at_once, c.budget) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// The runner on members that only count epochs

// A member of `epochs` epochs of `epoch_ms` each that prints a line at start and end and reaches
// mIoU 0.5 + i / 10 at epoch 2; with `fail_at`, it throws at that epoch, once `fail_after` (an
// event of the run, see FakeRun) has happened when that is given.
struct FakeMember {
  int64_t epochs = 3;
  int epoch_ms = 5;
  int64_t fail_at = 0;
  std::string fail_after;
};

// A process's memory as the runner's check sees it: each running member past its first epoch
// holds `held` bytes as idle buffers between its steps (taken again at every epoch); a member
// that ends leaves them idle until they are released.
class FakeMemory {
 public:
  FakeMemory(int64_t total, int64_t held) : total_(total), held_(held) {}

  varnak::zuri::detail::MemorySource source() {
    return {[this]() -> std::optional<int64_t> {
              std::lock_guard<std::mutex> lock(mutex_);
              return std::max<int64_t>(total_ - idle_sum(), 0);
            },
            [this] {
              std::lock_guard<std::mutex> lock(mutex_);
              return idle_sum();
            },
            [this] {
              std::lock_guard<std::mutex> lock(mutex_);
              idle_.clear();
              ++releases_;
            },
            0.005};
  }
  void epoch(int64_t member, int64_t epoch) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (epoch >= 2) idle_[member] = held_;
  }
  int releases() {
    std::lock_guard<std::mutex> lock(mutex_);
    return releases_;
  }

 private:
  int64_t idle_sum() const {
    int64_t sum = 0;
    for (const auto& [member, bytes] : idle_) sum += bytes;
    return sum;
  }
  std::mutex mutex_;
  const int64_t total_, held_;
  std::map<int64_t, int64_t> idle_;
  int releases_ = 0;
};

struct FakeRun {
  std::string out, err;
  std::vector<int64_t> delivered;
  std::vector<std::string> events;  // "start i", "epoch i e", "end i" as they happened
  std::vector<int64_t> started;     // in the order they started
  std::vector<int64_t> epochs;      // epochs each member trained
  std::vector<int> member_threads;
  std::optional<std::string> error;

  // Where an event happened; events.size() when it did not.
  size_t at(const std::string& event) const {
    return static_cast<size_t>(std::find(events.begin(), events.end(), event) - events.begin());
  }
};

FakeRun run_fake(const std::vector<FakeMember>& members, MemberPlan plan,
                 FakeMemory* memory = nullptr, int64_t member_bytes = 0) {
  const auto count = static_cast<int64_t>(members.size());
  FakeRun run;
  std::mutex mutex;
  run.member_threads.assign(members.size(), 0);
  run.epochs.assign(members.size(), 0);
  const auto record = [&](const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    run.events.push_back(event);
  };
  const auto happened = [&](const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::count(run.events.begin(), run.events.end(), event) > 0;
  };
  SideBySideJob job;
  job.node_id = "root_L";
  job.members = count;
  job.member_bytes = member_bytes;
  for (const FakeMember& m : members) job.epochs = std::max(job.epochs, m.epochs);
  job.train = [&](int64_t i, MemberStatus& status, const std::atomic<bool>& cancel) {
    const FakeMember& m = members[static_cast<size_t>(i)];
    run.member_threads[static_cast<size_t>(i)] = at::get_num_threads();
    {
      std::lock_guard<std::mutex> lock(mutex);
      run.started.push_back(i);
      run.events.push_back("start " + std::to_string(i));
    }
    varnak::utils::console() << "member " << i << " starts\n";
    for (int64_t e = 1; e <= m.epochs; ++e) {
      if (cancel.load()) return false;
      if (memory) memory->epoch(i, e);  // before the runner can see the epoch
      status.epoch = e;
      record("epoch " + std::to_string(i) + " " + std::to_string(e));
      run.epochs[static_cast<size_t>(i)] = e;
      if (e == m.fail_at) {
        while (!m.fail_after.empty() && !happened(m.fail_after)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        throw std::runtime_error("member " + std::to_string(i) + " failed");
      }
      if (e == 2) status.best_miou = 0.5 + static_cast<double>(i) / 10.0;
      std::this_thread::sleep_for(std::chrono::milliseconds(m.epoch_ms));
    }
    varnak::utils::console() << "member " << i << " ends\n";
    record("end " + std::to_string(i));
    return true;
  };
  job.deliver = [&](int64_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    run.delivered.push_back(i);
  };
  if (memory) varnak::zuri::detail::set_memory_source(memory->source());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    run_side_by_side(job, plan);
  } catch (const std::runtime_error& e) {
    run.error = e.what();
  }
  run.err = testing::internal::GetCapturedStderr();
  run.out = testing::internal::GetCapturedStdout();
  varnak::zuri::detail::set_memory_source({});
  return run;
}

// LibTorch's thread count as a thread started now sees it: a worker's setting changes what new
// threads get, not the count of the thread that started the run.
int threads_of_a_new_thread() {
  int threads = 0;
  std::thread([&threads] { threads = at::get_num_threads(); }).join();
  return threads;
}

TEST(MemberRunner, OutputInMemberOrderAndProgressLinesForALog) {
  varnak::zuri::detail::set_progress_interval(0.05);
  const int threads_before = threads_of_a_new_thread();
  // Member 0 is the slowest by far: the others end first and wait for it to be passed on.
  const FakeRun run = run_fake({{8, 40}, {2, 20}, {2, 20}}, {2, 3});
  varnak::zuri::detail::set_progress_interval(0);
  ASSERT_FALSE(run.error) << *run.error;
  EXPECT_LT(run.at("end 2"), run.at("end 0"));
  EXPECT_EQ(run.out,
            "member 0 starts\nmember 0 ends\nmember 1 starts\nmember 1 ends\n"
            "member 2 starts\nmember 2 ends\n");
  EXPECT_EQ(run.delivered, (std::vector<int64_t>{0, 1, 2}));
  const int threads = static_cast<int>(std::min<int64_t>(2, varnak::utils::cpu_budget()));
  EXPECT_EQ(run.member_threads, (std::vector<int>{threads, threads, threads}));
  EXPECT_EQ(threads_of_a_new_thread(), threads_before);

  // Standard error: plain lines (no redrawing) naming the node, the running members with their
  // epochs and the best mIoU so far.
  const auto lines = vt::lines_of(run.err);
  ASSERT_GE(lines.size(), 2u) << run.err;
  static const std::regex line(
      R"(  progress: node 'root_L' · (waiting|(Forest [1-3]/3 epoch [1-8]/8(, )?)+) · )"
      R"((best val mIoU 0\.[567]000|no validation yet))");
  for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_EQ(run.err.find('\r'), std::string::npos);
  EXPECT_NE(run.err.find("best val mIoU 0.7000"), std::string::npos) << run.err;
}

TEST(MemberRunner, NoProgressLineWithinTheInterval) {
  const FakeRun run = run_fake({{3, 10}, {3, 10}}, {1, 2});  // the default interval: a minute
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.delivered, (std::vector<int64_t>{0, 1}));
}

// A plan no caller should make still runs: no member at once is one, a huge thread count is
// lowered to the CPU budget (LibTorch would set up a pool of that many threads at once).
TEST(MemberRunner, APlanOfNoneAtOnceOrTooManyThreads) {
  const FakeRun none = run_fake({{2, 1}, {2, 1}}, {1, 0});
  EXPECT_FALSE(none.error);
  EXPECT_EQ(none.delivered, (std::vector<int64_t>{0, 1}));
  const FakeRun many = run_fake({{2, 1}}, {int64_t{1} << 33, 1});
  EXPECT_FALSE(many.error);
  EXPECT_EQ(many.delivered, (std::vector<int64_t>{0}));
  EXPECT_EQ(many.member_threads[0], varnak::utils::cpu_budget());
}

// Run as a child on a terminal by the test below: five members side by side, long enough for
// the status line to be drawn a few times.
TEST(StatusProbe, FiveMembersOnATerminal) {
  if (std::getenv("VARNAK_STATUS_PROBE") == nullptr) GTEST_SKIP() << "only run as a child";
  SideBySideJob job;
  job.node_id = "root_L";
  job.members = 5;
  job.epochs = 400;
  job.train = [](int64_t i, MemberStatus& status, const std::atomic<bool>&) {
    for (int64_t e = 1; e <= 12; ++e) {
      status.epoch = 100 + e;
      if (e == 6) status.best_miou = 0.5 + static_cast<double>(i) / 10.0;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  };
  job.deliver = [](int64_t) {};
  run_side_by_side(job, {1, 5});
}

// On a terminal the status line is redrawn in place; it never reaches the terminal's last
// column, where it would wrap and leave a row behind at every redraw. The members are cut
// first: the node and the best mIoU stay.
TEST(MemberRunner, TheStatusLineFitsTheTerminal) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  static const std::regex drawn("\r  ([^\r\n]*)\x1b\\[K");
  for (const unsigned short columns : {40, 80, 100, 300}) {
    SCOPED_TRACE(std::to_string(columns) + " columns");
    const vt::ProcessResult result =
        vt::run_on_terminal({self, "--gtest_filter=StatusProbe.FiveMembersOnATerminal"}, columns,
                            {"VARNAK_STATUS_PROBE=1"});
    ASSERT_EQ(result.exit_code, 0) << result.out;
    int lines = 0;
    for (auto it = std::sregex_iterator(result.out.begin(), result.out.end(), drawn);
         it != std::sregex_iterator(); ++it) {
      ++lines;
      const std::string line = "  " + (*it)[1].str();
      EXPECT_LT(varnak::utils::display_width(line), columns) << line;
      EXPECT_NE(line.find("node 'root_L' · "), std::string::npos) << line;
      if (columns >= 80) {
        EXPECT_TRUE(line.find("best val mIoU 0.") != std::string::npos ||
                    line.find("no validation yet") != std::string::npos)
            << line;
      }
      // All five members fit 300 columns: nothing is cut there.
      EXPECT_EQ(line.find("…") == std::string::npos, columns == 300) << line;
    }
    EXPECT_GE(lines, 1) << result.out;
  }
}

// The first failure ends the run at once: no member starts after it, the running members stop
// before their next epoch and are not passed on, the members finished before are.
TEST(MemberRunner, TheFirstFailureCancelsTheOtherMembers) {
  const int threads_before = threads_of_a_new_thread();
  struct Case {
    const char* name;
    std::vector<FakeMember> members;
    MemberPlan plan;
    std::string error;
    std::vector<int64_t> started, delivered;
    std::vector<int64_t> long_members;  // train 400 epochs unless stopped
    std::string out;                    // what standard output starts with
  };
  const FakeMember long_one{400, 5};
  const std::vector<Case> cases = {
      {"member 1 fails at once while member 0 trains",
       {long_one, {3, 5, 1}, {}, {}, {}},
       {1, 2},
       "member 1 failed",
       {0, 1},
       {},
       {0},
       "member 1 starts\n"},
      {"member 2 fails after member 0 ended, members 1 and 3 still training",
       {{2, 1}, long_one, {3, 5, 2, "start 3"}, long_one, {}},
       {1, 3},
       "member 2 failed",
       {0, 1, 2, 3},
       {0},
       {1, 3},
       "member 0 starts\nmember 0 ends\nmember 2 starts\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRun run = run_fake(c.members, c.plan);
    ASSERT_TRUE(run.error);
    EXPECT_EQ(*run.error, c.error);
    std::sort(run.started.begin(), run.started.end());
    EXPECT_EQ(run.started, c.started);
    EXPECT_EQ(run.delivered, c.delivered);
    for (const int64_t i : c.long_members) {
      EXPECT_LT(run.epochs[static_cast<size_t>(i)], 100) << "member " << i << " stopped late";
    }
    EXPECT_EQ(run.out, c.out + "") << run.out;
  }
  EXPECT_EQ(threads_of_a_new_thread(), threads_before);
}

// The memory check on a fake memory (member estimate 100 bytes): members start in member order
// and only when the memory holds them.
TEST(MemberRunner, MembersStartWhenTheMemoryHoldsThem) {
  struct Case {
    const char* name;
    int64_t total, held;  // the memory, and what a member past its first epoch holds
    std::vector<FakeMember> members;
    int64_t at_once;
    // "a<b": event a happened before event b.
    std::vector<std::pair<std::string, std::string>> order;
    std::optional<bool> released;  // whether idle buffers were released
  };
  const std::vector<Case> cases = {
      {"nobody running: one at a time, in member order",
       0,
       100,
       {{3, 2}, {3, 2}, {3, 2}, {3, 2}, {3, 2}},
       4,
       {{"end 0", "start 1"}, {"end 1", "start 2"}, {"end 2", "start 3"}, {"end 3", "start 4"}},
       std::nullopt},
      {"a member still starting reserves its estimate",
       150,
       40,
       {{20, 10}, {2, 2}},
       2,
       {{"epoch 0 2", "start 1"}, {"start 1", "end 0"}},
       false},
      {"a running member's idle buffers are not free",
       150,
       100,
       {{6, 10}, {2, 2}},
       2,
       {{"end 0", "start 1"}},
       false},
      {"a finished member's idle buffers are released",
       250,
       100,
       {{3, 10}, {40, 10}, {2, 2}},
       3,
       {{"end 0", "start 2"}, {"start 2", "end 1"}},
       true},
      {"a running member's released buffers are taken again",
       250,
       100,
       {{3, 50}, {6, 100}, {60, 10}, {2, 2}},
       4,
       {{"end 0", "start 2"}, {"start 2", "end 1"}, {"end 1", "start 3"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMemory memory(c.total, c.held);
    const FakeRun run = run_fake(c.members, {1, c.at_once}, &memory, 100);
    ASSERT_FALSE(run.error) << *run.error;
    std::vector<int64_t> all(c.members.size());
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(run.started, all);
    EXPECT_EQ(run.delivered, all);
    for (const auto& [before, after] : c.order) {
      EXPECT_LT(run.at(before), run.at(after)) << before << " before " << after;
    }
    if (c.released) EXPECT_EQ(memory.releases() > 0, *c.released) << memory.releases();
  }
}

// A member waiting for memory never starts once another has failed.
TEST(MemberRunner, AWaitingMemberDoesNotStartAfterAFailure) {
  FakeMemory memory(250, 100);
  const FakeRun run = run_fake({{400, 5}, {4, 5, 3}, {2, 1}, {2, 1}}, {1, 4}, &memory, 100);
  ASSERT_TRUE(run.error);
  EXPECT_EQ(*run.error, "member 1 failed");
  EXPECT_EQ(run.started, (std::vector<int64_t>{0, 1}));
  EXPECT_LT(run.epochs[0], 100);
}

// ---------------------------------------------------------------------------------------------
// Whole processes within their CPU budget

// CPU time (clock ticks) of every thread of this process, by thread id.
struct ThreadTicks {
  long ticks = 0;
};
std::map<int, ThreadTicks> thread_ticks() {
  std::map<int, ThreadTicks> ticks;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return ticks;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int k = 3; k <= 15 && fields >> field; ++k) {
      if (k == 14) utime = std::stol(field);
      if (k == 15) stime = std::stol(field);
    }
    ticks[std::atoi(entry->d_name)] = {utime + stime};
  }
  closedir(dir);
  return ticks;
}

// Run as a child by the test below: trains a node of VARNAK_BUDGET_PROBE members as the trainer
// plans them and reports how many threads did a real share of the work (threads that ended
// included) and on how many CPUs those were allowed to run while they worked.
TEST(BudgetProbe, TrainFiveMembers) {
  const char* members = std::getenv("VARNAK_BUDGET_PROBE");
  if (members == nullptr) GTEST_SKIP() << "only run as a child";
  // As the programs start (this restarts the process once, with the same arguments).
  std::vector<std::string> args = testing::internal::GetArgvs();
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  varnak::utils::configure_cpu_runtime(argv.data());
  ASSERT_LE(at::get_num_threads(), varnak::utils::cpu_budget());

  torch::manual_seed(0);
  const torch::Tensor data = torch::rand({12, 64, 64}) + 0.1;
  const torch::Tensor labels = torch::randint(1, 4, {64, 64}, torch::kLong);
  const torch::Tensor coords = torch::nonzero(torch::ones({64, 64}));
  TreeNode node;
  node.classes = {1, 2, 3};
  TrainNodeOptions o;
  o.base_filters = 8;
  o.num_filters = 4;
  o.num_blocks = 1;
  o.device = "cpu";
  o.base_epochs = 30;
  o.val_interval = 10;
  o.num_forests = std::atoi(members);

  std::map<int, long> seen;
  // The CPUs each thread was allowed to run on while it was seen working (where it did run
  // depends on what else the machine runs).
  std::map<int, std::set<int>> cpus;
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done.load()) {
      for (const auto& [tid, now] : thread_ticks()) {
        cpu_set_t mask;
        CPU_ZERO(&mask);
        if (seen.count(tid) > 0 && now.ticks > seen[tid] &&
            ::sched_getaffinity(tid, sizeof mask, &mask) == 0) {
          for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &mask)) cpus[tid].insert(cpu);
          }
        }
        seen[tid] = std::max(seen[tid], now.ticks);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::map<int, long> before;
  for (const auto& [tid, now] : thread_ticks()) before[tid] = now.ticks;
  testing::internal::CaptureStdout();
  train_node(node, data, labels, 3, coords, coords, torch::Tensor(), o);
  testing::internal::GetCapturedStdout();
  done = true;
  sampler.join();

  long most = 0;
  std::map<int, long> work;
  for (const auto& [tid, ticks] : seen) {
    const auto it = before.find(tid);
    work[tid] = ticks - (it == before.end() ? 0 : it->second);
    most = std::max(most, work[tid]);
  }
  int busy = 0;
  std::set<int> busy_cpus;
  for (const auto& [tid, ticks] : work) {
    if (ticks * 4 < most) continue;
    ++busy;
    busy_cpus.insert(cpus[tid].begin(), cpus[tid].end());
  }
  std::cout << "BUSY " << busy << " BUDGET " << varnak::utils::cpu_budget() << " TICKS " << most
            << " CPUS " << busy_cpus.size() << std::endl;
}

TEST(MemberPool, ProcessesStayWithinTheirCpuBudget) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // CPUs of this process's own affinity mask (a batch job's CPU set, taskset).
  const std::vector<int> cpus = vt::allowed_cpus();
  const auto first = [&cpus](size_t n) {
    return vt::cpu_list(std::vector<int>(cpus.begin(), cpus.begin() + std::min(n, cpus.size())));
  };
  struct Case {
    const char* name;
    std::vector<std::string> prefix;
    std::string members;
    int budget;
  };
  const std::vector<Case> cases = {
      {"OMP_NUM_THREADS=2", {"/usr/bin/env", "OMP_NUM_THREADS=2"}, "5", 2},
      {"taskset -c of 2 CPUs",
       {"/usr/bin/env", "-u", "OMP_NUM_THREADS", "/usr/bin/taskset", "-c", first(2)},
       "5",
       2},
      // OpenMP binding pins the main thread to the first CPU before `main`, and would pin both
      // members' two threads to the first two.
      {"OMP_PROC_BIND=close, taskset -c of 4 CPUs, two members",
       {"/usr/bin/env", "-u", "OMP_NUM_THREADS", "OMP_PROC_BIND=close", "/usr/bin/taskset", "-c",
        first(4)},
       "2",
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (cpus.size() < static_cast<size_t>(c.budget)) {
      std::cout << "[ SKIPPED  ] " << c.name << ": needs " << c.budget
                << " CPUs in the affinity mask, has " << cpus.size() << "\n";
      continue;
    }
    std::vector<std::string> argv = c.prefix;
    argv.insert(argv.end(), {self, "--gtest_filter=BudgetProbe.TrainFiveMembers"});
    const vt::ProcessResult result = vt::run_process(argv, {"VARNAK_BUDGET_PROBE=" + c.members});
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(result.out, m,
                                  std::regex(R"(BUSY (\d+) BUDGET (\d+) TICKS (\d+) CPUS (\d+))")))
        << result.out;
    EXPECT_EQ(std::stoi(m[2]), c.budget);
    EXPECT_GE(std::stoi(m[1]), 1);
    EXPECT_LE(std::stoi(m[1]), c.budget)
        << "threads busy: " << m[1] << " (CPU ticks of the busiest " << m[3] << ")";
    EXPECT_GE(std::stol(m[3]), 20) << "too little work to tell";
    EXPECT_GE(std::stoi(m[4]), c.budget) << "the busy threads may run on fewer CPUs than granted";
  }
}

}  // namespace
