// Forest members side by side: the plan of members at once and threads each, the runner (output
// in member order, progress on standard error, failures), and whole processes that must stay
// within the CPUs they are granted.
#include <ATen/Parallel.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <torch/torch.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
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
      {"a large scene: one at a time on the whole budget", 5, 16, 0, 0, 24 * GiB, 12 * GiB,
       {16, 1}},
      {"a scene larger than the memory", 5, 16, 0, 0, 8 * GiB, 12 * GiB, {16, 1}},
      {"memory unknown", 5, 16, 0, 0, std::nullopt, jasper, {16, 1}},
      {"both requested", 5, 16, 2, 4, GiB / 4, jasper, {2, 4}},
      {"requested beyond the members", 3, 16, 0, 9, std::nullopt, jasper, {5, 3}},
      {"threads requested", 5, 16, 4, 0, 24 * GiB, jasper, {4, 4}},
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

struct FakeRun {
  std::string out, err;
  std::vector<int64_t> delivered;
  std::vector<int> member_threads;
  std::optional<std::string> error;
};

// Members of `epochs` epochs of `epoch_ms` each that print a line at start and end and reach
// mIoU 0.5 + i / 10 at epoch 2; member `failing` throws at its third epoch.
FakeRun run_fake(int64_t members, MemberPlan plan, int64_t epochs, int epoch_ms,
                 int64_t failing = -1) {
  FakeRun run;
  std::mutex mutex;
  run.member_threads.assign(static_cast<size_t>(members), 0);
  SideBySideJob job;
  job.node_id = "root_L";
  job.members = members;
  job.epochs = epochs;
  job.train = [&](int64_t i, MemberStatus& status, const std::atomic<bool>& cancel) {
    run.member_threads[static_cast<size_t>(i)] = at::get_num_threads();
    varnak::utils::console() << "member " << i << " starts\n";
    for (int64_t e = 1; e <= epochs && !cancel.load(); ++e) {
      status.epoch = e;
      if (e == 3 && i == failing) throw std::runtime_error("member " + std::to_string(i) + " failed");
      if (e == 2) status.best_miou = 0.5 + static_cast<double>(i) / 10.0;
      std::this_thread::sleep_for(std::chrono::milliseconds(epoch_ms));
    }
    varnak::utils::console() << "member " << i << " ends\n";
  };
  job.deliver = [&](int64_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    run.delivered.push_back(i);
  };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    run_side_by_side(job, plan);
  } catch (const std::runtime_error& e) {
    run.error = e.what();
  }
  run.err = testing::internal::GetCapturedStderr();
  run.out = testing::internal::GetCapturedStdout();
  return run;
}

TEST(MemberRunner, OutputInMemberOrderAndProgressLinesForALog) {
  varnak::zuri::detail::set_progress_interval(0.05);
  const int threads_before = at::get_num_threads();
  // Member 0 is the slowest to end: the others wait for it before their lines are passed on.
  const FakeRun run = run_fake(3, {2, 3}, 8, 40);
  varnak::zuri::detail::set_progress_interval(0);
  ASSERT_FALSE(run.error) << *run.error;
  EXPECT_EQ(run.out,
            "member 0 starts\nmember 0 ends\nmember 1 starts\nmember 1 ends\n"
            "member 2 starts\nmember 2 ends\n");
  EXPECT_EQ(run.delivered, (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(run.member_threads, (std::vector<int>{2, 2, 2}));
  EXPECT_EQ(at::get_num_threads(), threads_before);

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
  const FakeRun run = run_fake(2, {1, 2}, 3, 10);  // the default interval: a minute
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.delivered, (std::vector<int64_t>{0, 1}));
}

TEST(MemberRunner, AFailingMemberEndsTheRunAfterTheMembersBeforeIt) {
  const int threads_before = at::get_num_threads();
  const FakeRun run = run_fake(4, {1, 2}, 6, 20, /*failing=*/1);
  ASSERT_TRUE(run.error);
  EXPECT_EQ(*run.error, "member 1 failed");
  EXPECT_EQ(run.delivered, (std::vector<int64_t>{0}));
  EXPECT_EQ(run.out.rfind("member 0 starts\nmember 0 ends\nmember 1 starts\n", 0), 0u) << run.out;
  EXPECT_EQ(run.out.find("member 3"), std::string::npos) << run.out;  // never started
  EXPECT_EQ(at::get_num_threads(), threads_before);
}

// ---------------------------------------------------------------------------------------------
// Whole processes within their CPU budget

// CPU time (clock ticks) of every thread of this process, by thread id.
std::map<int, long> thread_ticks() {
  std::map<int, long> ticks;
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
    ticks[std::atoi(entry->d_name)] = utime + stime;
  }
  closedir(dir);
  return ticks;
}

// Run as a child by the test below: trains a node of five members as the trainer plans them
// and reports how many threads did a real share of the work (threads that ended included).
TEST(BudgetProbe, TrainFiveMembers) {
  if (std::getenv("VARNAK_BUDGET_PROBE") == nullptr) GTEST_SKIP() << "only run as a child";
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
  o.num_forests = 5;

  std::map<int, long> seen;
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done.load()) {
      for (const auto& [tid, ticks] : thread_ticks()) seen[tid] = std::max(seen[tid], ticks);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto before = thread_ticks();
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
  for (const auto& [tid, ticks] : work) busy += ticks * 4 >= most ? 1 : 0;
  std::cout << "BUSY " << busy << " BUDGET " << varnak::utils::cpu_budget() << " TICKS " << most
            << std::endl;
}

TEST(MemberPool, ProcessesStayWithinTheirCpuBudget) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  struct Case {
    const char* name;
    std::vector<std::string> prefix;
  };
  const std::vector<Case> cases = {
      {"OMP_NUM_THREADS=2", {"/usr/bin/env", "OMP_NUM_THREADS=2"}},
      {"taskset -c 0,1", {"/usr/bin/env", "-u", "OMP_NUM_THREADS", "/usr/bin/taskset", "-c", "0,1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = c.prefix;
    argv.insert(argv.end(), {self, "--gtest_filter=BudgetProbe.TrainFiveMembers"});
    const vt::ProcessResult result = vt::run_process(argv, {"VARNAK_BUDGET_PROBE=1"});
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(result.out, m, std::regex(R"(BUSY (\d+) BUDGET (\d+) TICKS (\d+))")))
        << result.out;
    EXPECT_EQ(std::stoi(m[2]), 2);
    EXPECT_GE(std::stoi(m[1]), 1);
    EXPECT_LE(std::stoi(m[1]), 2) << "threads busy: " << m[1] << " (CPU ticks of the busiest "
                                  << m[3] << ")";
    EXPECT_GE(std::stol(m[3]), 20) << "too little work to tell";
  }
}

}  // namespace
