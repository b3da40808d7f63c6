// End-to-end tests of varnak-train, run as a separate process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <regex>

#include "support/matfixture.h"
#include "support/testsupport.h"
#include "varnak/datasets/demoscene.h"
#include "varnak/datasets/mat/matfile.h"
#include "varnak/io/statedict.h"
#include "varnak/models/cubemodel.h"
#include "varnak/utils/display.h"
#include "varnak/utils/pytext.h"

namespace {

namespace fs = std::filesystem;
using varnak::testing::ProcessResult;
using varnak::testing::TempDir;
using varnak::testing::lines_of;
using varnak::testing::read_text;
using varnak::testing::split_csv;
using varnak::testing::write_text;

// Every file and folder under `dir` with its contents (folders as "/"), for before-and-after
// comparisons.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).string();
    if (entry.is_symlink()) {
      tree[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      tree[name] = "/";
    } else if (entry.is_regular_file()) {
      tree[name] = read_text(entry.path());
    } else {
      tree[name] = "(special)";
    }
  }
  return tree;
}

// How a run refused a folder that another process holds names the holder, where /proc/locks
// tells it.
std::string holder(const std::string& program, pid_t pid) {
  return fs::exists("/proc/locks")
             ? " (" + program + ", process " + std::to_string(pid) + ")"
             : "";
}

// A small scene shared by the tests: 32 x 32 pixels (the least size at which a batch of one still
// trains), 12 bands, 3 classes.
class TrainProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scene_ = new TempDir();
    varnak::datasets::DemoSceneOptions opts;
    opts.height = 32;
    opts.width = 32;
    opts.bands = 12;
    opts.classes = 3;
    varnak::datasets::write_demo_scene(*scene_ / "scene.mat", *scene_ / "scene_gt.mat", opts);
  }
  static void TearDownTestSuite() {
    delete scene_;
    scene_ = nullptr;
  }

  static std::string data() { return (*scene_ / "scene.mat").string(); }
  static std::string gt() { return (*scene_ / "scene_gt.mat").string(); }

  // Runs varnak-train on the scene with small network widths unless the test asks otherwise.
  ProcessResult train(std::vector<std::string> args, const fs::path& cwd = {}, bool small = true) {
    std::vector<std::string> argv = {varnak::testing::program("train").string(), "--data", data(),
                                     "--gt", gt()};
    if (small) {
      for (const char* a : {"--base_filters", "4", "--num_filters", "2"}) argv.push_back(a);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return varnak::testing::run_process(argv, {"NO_COLOR=1"}, cwd);
  }

  static TempDir* scene_;
};
TempDir* TrainProgram::scene_ = nullptr;

TEST_F(TrainProgram, DefaultsWriteEveryFileIntoTheWorkingDirectory) {
  TempDir work;
  ProcessResult r = train({}, work.path(), /*small=*/false);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto out = lines_of(r.out);
  ASSERT_GE(out.size(), 6u);
  // The three split lines come first.
  EXPECT_EQ(out[0].rfind("train: ", 0), 0u);
  EXPECT_EQ(out[1].rfind("val: ", 0), 0u);
  EXPECT_EQ(out[2].rfind("test: ", 0), 0u);
  EXPECT_NE(out[0].find(" pixels across 3 classes"), std::string::npos);
  EXPECT_EQ(out[3], "Training on cpu | fp32 (full precision)");

  varnak::models::HyperspectralNet net(varnak::models::HyperspectralNetOptions(12, 4));
  EXPECT_EQ(out[4], "Bands: 12 | Classes: 4 | Parameters: " +
                        varnak::utils::thousands(varnak::io::count_parameters(*net)));
  EXPECT_EQ(out[5], "Loss: ce");
  EXPECT_EQ(out[6], "");

  const auto log = lines_of(varnak::testing::read_text(work / "training_log.csv"));
  EXPECT_EQ(log.size(), 301u);  // header + 300 epochs
  EXPECT_TRUE(fs::exists(work / "best_model.pth"));
  EXPECT_TRUE(fs::exists(work / "test_results.csv"));
  EXPECT_NE(r.out.find("Best epoch:"), std::string::npos);
}

struct EpochCase {
  int epochs;
  size_t validations;
};

TEST_F(TrainProgram, EpochLogCarriesValidationValuesAndBestEpochFollowsStrictImprovement) {
  for (const EpochCase& c : {EpochCase{25, 2}, EpochCase{9, 0}, EpochCase{10, 1}}) {
    SCOPED_TRACE(c.epochs);
    TempDir out;
    ProcessResult r = train({"--epochs", std::to_string(c.epochs), "--lr", "0.005", "--out-dir",
                             out.path().string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;

    const std::string log_text = varnak::testing::read_text(out / "training_log.csv");
    const auto log = lines_of(log_text);
    ASSERT_EQ(log.size(), static_cast<size_t>(c.epochs) + 1);
    EXPECT_EQ(log[0], "epoch,train_loss,val_loss,val_oa,val_miou,val_dice,val_precision,"
                      "val_recall,val_aa,val_kappa\r");
    // Rows end with CR LF.
    EXPECT_EQ(std::count(log_text.begin(), log_text.end(), '\r'), c.epochs + 1);

    // Rows between validations carry the last validation's values (zeros before the first).
    std::vector<std::string> carried(8, "0.0000");
    std::vector<std::pair<int, std::string>> validated;  // (epoch, val_miou text)
    for (int e = 1; e <= c.epochs; ++e) {
      const auto f = split_csv(log[static_cast<size_t>(e)]);
      ASSERT_EQ(f.size(), 10u);
      EXPECT_EQ(f[0], std::to_string(e));
      const std::vector<std::string> val(f.begin() + 2, f.end());
      if (e % 10 == 0) {
        carried = val;
        validated.emplace_back(e, val[2]);
      } else {
        EXPECT_EQ(val, carried) << "epoch " << e;
      }
    }
    ASSERT_EQ(validated.size(), c.validations);

    const auto results = lines_of(varnak::testing::read_text(out / "test_results.csv"));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], "best_epoch,test_oa,test_miou,test_dice,test_precision,test_recall,"
                          "test_aa,test_kappa\r");
    const auto tr = split_csv(results[1]);
    ASSERT_EQ(tr.size(), 8u);
    // The best epoch is the earliest validation with the strictly highest mIoU above 0. The log
    // shows 4 decimals, so only orderings the rounded texts decide are checked (rounding keeps
    // order: a larger text means a larger value).
    if (validated.empty()) {
      EXPECT_EQ(tr[0], "0");
    } else if (validated.size() == 1) {
      if (std::stod(validated[0].second) > 0) EXPECT_EQ(tr[0], "10");
    } else {
      const double at10 = std::stod(validated[0].second), at20 = std::stod(validated[1].second);
      if (at20 > at10) EXPECT_EQ(tr[0], "20");
      if (at10 > at20) EXPECT_EQ(tr[0], "10");
    }
    // The best-model file always holds the weights that were tested.
    EXPECT_TRUE(fs::exists(out / "best_model.pth"));
    EXPECT_NE(r.out.find("Best epoch: " + tr[0] + "  |  Logs: training_log.csv  |  Test results: "
                         "test_results.csv"),
              std::string::npos);
  }
}

TEST_F(TrainProgram, LossLine) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  for (const Case& c : {Case{{"--loss", "focal", "--focal_gamma", "1.5"}, "Loss: focal | gamma=1.5"},
                        Case{{"--loss", "focal"}, "Loss: focal | gamma=2.0"},
                        Case{{"--loss", "dice"}, "Loss: dice"},
                        Case{{"--loss", "squared_ce"}, "Loss: squared_ce"}}) {
    TempDir out;
    auto args = c.args;
    for (const char* a : {"--epochs", "1", "--out-dir"}) args.push_back(a);
    args.push_back(out.path().string());
    ProcessResult r = train(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\n" + c.line + "\n\n"), std::string::npos) << r.out;
  }
}

TEST_F(TrainProgram, OutputPathsJoinTheOutputDirectory) {
  TempDir base;
  const fs::path out = base / "a" / "b";
  // Weights under an archive's extension are still weights for the closing hint.
  const fs::path absolute_save = base / "elsewhere.pkl";
  ProcessResult r = train({"--epochs", "2", "--out-dir", out.string(), "--log", "epochs.csv",
                           "--save", absolute_save.string(), "--fp16"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::exists(out / "epochs.csv"));
  EXPECT_TRUE(fs::exists(out / "test_results.csv"));
  EXPECT_TRUE(fs::exists(absolute_save));
  EXPECT_FALSE(fs::exists(out / "best_model.pth"));
  EXPECT_NE(r.out.find("Training on cpu | fp16 (mixed precision)"), std::string::npos);
  EXPECT_NE(r.out.find("Logs: epochs.csv  |"), std::string::npos);
  EXPECT_NE(r.out.find("torch.load('\\''" + absolute_save.string() + "'\\'', weights_only=True)"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("varnak-predict"), std::string::npos) << r.out;
}

TEST_F(TrainProgram, BestModelLoadsInPythonWithTheNetworkKeysInOrder) {
  TempDir out;
  ProcessResult r = train({"--epochs", "10", "--out-dir", out.path().string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ProcessResult py = varnak::testing::run_python(
      "import sys, torch\n"
      "sd = torch.load(sys.argv[1], weights_only=True)\n"
      "print('\\n'.join(sd.keys()))\n",
      {(out / "best_model.pth").string()});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  varnak::models::HyperspectralNet net(varnak::models::HyperspectralNetOptions(12, 4));
  std::string expected;
  for (const auto& kv : varnak::io::state_dict(*net)) expected += kv.first + "\n";
  EXPECT_EQ(py.out, expected);
  EXPECT_EQ(lines_of(py.out).size(), 161u);
}

TEST_F(TrainProgram, BadCommandLinesPrintUsageAndCreateNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  TempDir base;
  const fs::path out = base / "never";
  const std::string prog = varnak::testing::program("train").string();
  const std::vector<Case> cases = {
      {{"--bogus", "1"}, "--bogus"},
      {{"--epochs", "1.5"}, "--epochs"},
      {{"--loss", "Focal"}, "Focal"},
      {{"--seed", "0x2A"}, "--seed"},
      // Shares outside 0..1 and networks without channels or blocks.
      {{"--train_ratio", "1.5"}, "--train_ratio: must be from 0 to 1, got 1.5"},
      {{"--val_ratio", "-0.2"}, "--val_ratio: must be from 0 to 1, got -0.2"},
      {{"--val_ratio", "nan"}, "--val_ratio: must be from 0 to 1, got nan"},
      {{"--base_filters", "0"}, "--base_filters: must be at least 1, got 0"},
      {{"--num_filters", "0"}, "--num_filters: must be at least 1, got 0"},
      {{"--num_blocks", "0"}, "--num_blocks: must be at least 1, got 0"},
      // Counts of epochs below 0, learning rates not above 0, seeds NumPy does not take.
      {{"--epochs", "-5"}, "--epochs: must be at least 0, got -5"},
      {{"--lr", "-1"}, "--lr: must be finite and above 0, got -1"},
      {{"--lr", "0"}, "--lr: must be finite and above 0, got 0"},
      {{"--lr", "nan"}, "--lr: must be finite and above 0, got nan"},
      {{"--focal_gamma", "-1"}, "--focal_gamma: must be finite and at least 0, got -1"},
      {{"--seed", "-1"}, "--seed: must be from 0 to 4294967295, got -1"},
  };
  const auto expect_refused = [&out](const std::vector<std::string>& argv,
                                     const std::string& message) {
    ProcessResult r = varnak::testing::run_process(argv);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> argv = {prog, "--data",    data(),      "--gt",
                                     gt(), "--out-dir", out.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    expect_refused(argv, c.message);
  }
  expect_refused({prog, "--gt", gt(), "--out-dir", out.string()}, "--data");
}

// What the networks or the split cannot use is refused once the scene is read, before any
// training and before anything is created, in one line that names the value and the limit (not
// the tensor library's words): scenes below the least size, a split without validation or test
// pixels, an output folder that cannot be made, a folder of its outputs that another run holds.
TEST_F(TrainProgram, ValuesTheRunCannotUseAreRefusedBeforeTraining) {
  TempDir base;
  write_text(base / "a_file", "x");
  fs::create_directories(base / "held");
  const varnak::testing::FolderLock held(base / "held");
  const std::string in_use = "' is in use by another run" +
                             holder(program_invocation_short_name, ::getpid()) +
                             ": one run at a time writes into a folder\n";
  fs::create_directories(base / "ro");
  fs::permissions(base / "ro", fs::perms::owner_read | fs::perms::owner_exec |
                                   fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(base / "rofs");
  const fs::path out = base / "out";
  // How a case runs: as is, as a user whom permissions bind, or with a read-only file system
  // mounted on "rofs" (in a mount namespace of its own).
  enum class Run { plain, unprivileged, read_only_mount };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;    // the whole standard error
    fs::path never = {};  // must not exist afterwards (default: out)
    Run run = Run::plain;
  };
  std::vector<Case> cases = {
      {"ratios adding up to more than 1",
       {"--train_ratio", "0.8", "--val_ratio", "0.5"},
       "error: the split leaves no pixel for test: each class gives max(1, ⌊n × 0.8⌋) of its n "
       "labelled pixels to training and the next max(1, ⌊n × 0.5⌋) to validation, and with "
       "--train_ratio 0.8 and --val_ratio 0.5 that is all of them in every class (the largest "
       "class has 280 pixels)\n"},
      {"every pixel to training",
       {"--train_ratio", "1"},
       "error: the split leaves no pixel for validation: each class gives max(1, ⌊n × 1.0⌋) of "
       "its n labelled pixels to training, and with --train_ratio 1.0 that is all of them in "
       "every class (the largest class has 280 pixels)\n"},
      {"--out-dir below a file",
       {"--out-dir", (base / "a_file" / "out").string()},
       "error: cannot create '" + (base / "a_file" / "out").string() + "': Not a directory\n",
       base / "a_file" / "out"},
      {"--out-dir in a read-only folder",
       {"--out-dir", (base / "ro" / "out").string()},
       "error: cannot create '" + (base / "ro" / "out").string() + "': Permission denied\n",
       base / "ro" / "out",
       Run::unprivileged},
      {"--out-dir on a read-only file system",
       {"--out-dir", (base / "rofs" / "out").string()},
       "error: cannot create '" + (base / "rofs" / "out").string() + "': Read-only file system\n",
       base / "rofs" / "out",
       Run::read_only_mount},
  };
  // The folders of its outputs that another run holds: --out-dir and the folder of a --log that
  // lies elsewhere.
  if (held.held()) {
    cases.push_back({"--out-dir that another run holds",
                     {"--out-dir", (base / "held").string()},
                     "error: the folder '" + (base / "held").string() + in_use,
                     base / "held" / "training_log.csv"});
    cases.push_back({"--log in a folder that another run holds",
                     {"--log", (base / "held" / "epochs.csv").string()},
                     "error: the folder '" + (base / "held").string() + in_use});
  } else {
    std::cout << "[ SKIPPED  ] folders another run holds: " << held.why_not() << "\n";
  }
  for (const auto& scene : varnak::testing::scenes_too_small_for_training(base.path()))
    cases.push_back({scene.name, scene.args, scene.error});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {varnak::testing::program("train").string(),
                                     "--data",
                                     data(),
                                     "--gt",
                                     gt(),
                                     "--epochs",
                                     "1",
                                     "--out-dir",
                                     out.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    if (c.run == Run::unprivileged) {
      // As root, whom permissions do not bind, as another user.
      std::string skip;
      argv = varnak::testing::unprivileged_command(argv, {data(), gt(), base / "ro"}, skip);
      if (argv.empty()) {
        std::cout << "[ SKIPPED  ] " << c.name << ": " << skip << "\n";
        continue;
      }
    }
    if (c.run == Run::read_only_mount) {
      const std::string mount = "mount -t tmpfs -o ro tmpfs '" + (base / "rofs").string() + "'";
      const std::vector<std::string> in_namespace = {"/usr/bin/unshare", "-m", "/bin/sh", "-c"};
      std::vector<std::string> probe = in_namespace;
      probe.push_back(mount);
      if (!fs::exists(in_namespace[0]) || varnak::testing::run_process(probe).exit_code != 0) {
        std::cout << "[ SKIPPED  ] " << c.name << ": this user may not mount a file system\n";
        continue;
      }
      std::vector<std::string> wrapped = in_namespace;
      wrapped.insert(wrapped.end(), {mount + " && exec \"$@\"", "sh"});
      argv.insert(argv.begin(), wrapped.begin(), wrapped.end());
    }
    ProcessResult r = varnak::testing::run_process(argv, {"NO_COLOR=1"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(r.out.find("Training started"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(c.never.empty() ? out : c.never));
  }
  fs::permissions(base / "ro", fs::perms::owner_all);
}

// An output that is the same file as an input, or as another output, is a command-line error:
// refused before the scene is read, the file it names left as it was, nothing created.
TEST_F(TrainProgram, OutputsNamingAnInputOrEachOtherAreRefusedBeforeAnythingIsRead) {
  TempDir base;
  // Copies of the scene: they, not the suite's, are at stake here.
  fs::copy_file(data(), base / "scene.mat");
  fs::copy_file(gt(), base / "scene_gt.mat");
  fs::create_symlink(base / "scene.mat", base / "link.pth");
  fs::create_hard_link(base / "scene_gt.mat", base / "hard.csv");
  write_text(base / "test_results.csv", "earlier results\n");
  write_text(base / "out.dat", "earlier weights\n");
  struct Case {
    std::vector<std::string> args;
    std::string first, second;  // the two options the error names
  };
  const std::string out_dir = base.path().string();
  const std::vector<Case> cases = {
      {{"--out-dir", out_dir, "--save", "scene.mat"}, "--save", "--data"},
      {{"--out-dir", (base / "out").string(), "--log", (base / "scene_gt.mat").string()}, "--log",
       "--gt"},
      // Another spelling, through folders that do not exist yet.
      {{"--out-dir", (base / "new" / "deeper").string(), "--save", "../.././scene.mat"}, "--save",
       "--data"},
      {{"--out-dir", out_dir, "--save", "link.pth"}, "--save", "--data"},
      {{"--out-dir", out_dir, "--log", "hard.csv"}, "--log", "--gt"},
      {{"--out-dir", out_dir, "--save", "test_results.csv"}, "--save",
       "test_results.csv in --out-dir"},
      {{"--out-dir", out_dir, "--save", "out.dat", "--log", "out.dat"}, "--save", "--log"},
      {{"--out-dir", out_dir, "--log", (base / "test_results.csv").string()}, "--log",
       "test_results.csv in --out-dir"},
  };
  const auto before = tree_of(base.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2] + " " + c.args[3]);
    std::vector<std::string> args = {"--data", (base / "scene.mat").string(), "--gt",
                                     (base / "scene_gt.mat").string(), "--epochs", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = train(args, base.path());
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(r.out, "");  // not even the split lines: the scene was not read
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
    const size_t first = r.err.find("error: " + c.first + " (");
    EXPECT_NE(first, std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.second + " (", first + 1), std::string::npos) << r.err;
    EXPECT_EQ(tree_of(base.path()), before);
  }
}

// Where the files go is settled before the first epoch: missing folders of --save and --log
// are made, and a destination that cannot be written ends the run at once.
TEST_F(TrainProgram, DestinationsAreSettledBeforeTheFirstEpoch) {
  TempDir base;
  const fs::path out = base / "out";
  ProcessResult r = train({"--epochs", "1", "--out-dir", out.string(), "--save",
                           "sub/deeper/best.pth", "--log", (base / "logs" / "epochs.csv").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::is_regular_file(out / "sub" / "deeper" / "best.pth"));
  EXPECT_EQ(lines_of(read_text(base / "logs" / "epochs.csv")).size(), 2u);
  EXPECT_NE(r.out.find("Saved: " + (out / "sub" / "deeper" / "best.pth").string()),
            std::string::npos)
      << r.out;

  fs::create_directories(base / "a_dir" / "x");
  ASSERT_EQ(::mkfifo((base / "pipe").c_str(), 0666), 0);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const Case& c : {Case{{"--save", (base / "a_dir").string()}, "is a directory"},
                        Case{{"--log", (base / "a_dir").string()}, (base / "a_dir").string()},
                        Case{{"--save", (base / "pipe").string()}, "is a FIFO"}}) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const fs::path dir = base / "run";
    std::vector<std::string> args = {"--epochs", "1", "--out-dir", dir.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = train(args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(varnak::testing::has_error_line(r.err)) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Training started"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir / "training_log.csv"));
    EXPECT_TRUE(fs::is_directory(base / "a_dir" / "x"));
    EXPECT_EQ(fs::status(base / "pipe").type(), fs::file_type::fifo);
  }
}

// On a terminal the epoch line is redrawn in place. A redrawn line never reaches the terminal's
// last column, where it would wrap and leave a row behind at every epoch: the bar narrows, then
// what follows it is cut, and the epoch counter and the times stay. The kept lines (the
// validation epoch with its scores, the last epoch) are written once, whole.
TEST_F(TrainProgram, TheEpochLineFitsTheTerminal) {
  static const std::regex drawn("\r(  Epoch +([0-9]+)/12 ([^\r\n]*))\x1b\\[K(\r\n)?");
  for (const unsigned short columns : {60, 80, 200}) {
    SCOPED_TRACE(std::to_string(columns) + " columns");
    TempDir out;
    const ProcessResult r = varnak::testing::run_on_terminal(
        {varnak::testing::program("train").string(), "--data", data(), "--gt", gt(),
         "--base_filters", "4", "--num_filters", "2", "--epochs", "12", "--out-dir",
         out.path().string()},
        columns, {"NO_COLOR=1"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    std::vector<int> redrawn, kept;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), drawn);
         it != std::sregex_iterator(); ++it) {
      const std::string line = (*it)[1].str();
      const int epoch = std::stoi((*it)[2].str());
      const std::string rest = (*it)[3].str();
      const size_t cells = varnak::utils::display_width(rest.substr(0, rest.find(' ')));
      if ((*it)[4].matched) {
        kept.push_back(epoch);
        EXPECT_EQ(line.find("…"), std::string::npos) << line;
        EXPECT_EQ(cells, 20u) << line;
        if (epoch == 10) EXPECT_NE(line.find("  kappa 0."), std::string::npos) << line;
        continue;
      }
      redrawn.push_back(epoch);
      EXPECT_LT(varnak::utils::display_width(line), columns) << line;
      EXPECT_TRUE(std::regex_search(line, std::regex("  │  [0-9:-]+ elapsed, [0-9:-]+ left$")))
          << line;
      // 200 columns hold the whole line; 80 hold it with a narrower bar; 60 need a cut.
      EXPECT_EQ(line.find("…") != std::string::npos, columns == 60) << line;
      EXPECT_EQ(cells == 20u, columns == 200) << line;
      if (columns == 80) EXPECT_NE(line.find(" loss "), std::string::npos) << line;
    }
    EXPECT_EQ(redrawn, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 11})) << r.out;
    EXPECT_EQ(kept, (std::vector<int>{10, 12})) << r.out;
  }
}

// Before the first epoch the weights file, which every better validation writes again (beside
// the one before), and the logs are compared with the free space of their file system: a disk
// that holds one copy of the weights but not two refuses a run that validates twice, naming
// the weights file's size and what is free, and trains nothing; a larger disk takes the run.
TEST_F(TrainProgram, RunsThatCannotFitOnTheDiskAreRefusedBeforeTraining) {
  TempDir base;
  ProcessResult r = train({"--epochs", "1", "--out-dir", (base / "plain").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const uint64_t weights = fs::file_size(base / "plain" / "best_model.pth");
  fs::create_directory(base / "disk");
  const fs::path out = base / "disk" / "out";
  struct Case {
    uint64_t disk;
    bool refused;
  };
  for (const Case& c : {Case{weights + weights / 2, true}, Case{4 * weights, false}}) {
    SCOPED_TRACE("a disk of " + std::to_string(c.disk) + " bytes");
    std::vector<std::string> argv = {varnak::testing::program("train").string(),
                                     "--data",
                                     data(),
                                     "--gt",
                                     gt(),
                                     "--base_filters",
                                     "4",
                                     "--num_filters",
                                     "2",
                                     "--epochs",
                                     "20",
                                     "--out-dir",
                                     out.string()};
    std::string skip;
    const auto run =
        varnak::testing::run_on_small_disk(argv, base / "disk", c.disk, {"NO_COLOR=1"}, skip);
    if (!run) GTEST_SKIP() << skip;
    if (!c.refused) {
      EXPECT_EQ(run->result.exit_code, 0) << run->result.err;
      EXPECT_EQ(run->left,
                (std::vector<std::string>{"out", "out/best_model.pth", "out/test_results.csv",
                                          "out/training_log.csv"}));
      continue;
    }
    varnak::testing::expect_refused_for_space(
        *run, out, {{"--save", out / "best_model.pth", weights}}, "Epoch");
  }
}

// What the design decides without a word is said on standard error, once, never on standard
// output, and changes no result: ids of a label map below its largest that no pixel carries
// count as classes, fractions are cut toward zero, pixels below 0 are in no share. A map of
// values below 1 (an abundance map) is refused before anything is written.
TEST_F(TrainProgram, ClassIdsWithoutPixelsAndOddLabelValuesAreNoted) {
  TempDir base;
  const varnak::datasets::DemoScene scene = [] {
    varnak::datasets::DemoSceneOptions opts;
    opts.height = 32;
    opts.width = 32;
    opts.bands = 12;
    opts.classes = 3;
    return varnak::datasets::make_demo_scene(opts);
  }();
  const auto write = [&](const std::string& name, auto labels) {
    const fs::path path = base / name;
    varnak::datasets::write_mat(path.string(), {varnak::datasets::MatArray::from_values(
                                                   "gt", {32, 32}, std::move(labels))});
    return path.string();
  };
  std::vector<uint8_t> gapped = scene.labels;
  for (uint8_t& id : gapped) id = id == 3 ? 9 : id;  // ids 1, 2 and 9
  // The scene's map with class 2 at row 3, column 5, and the same map with odd values that load
  // as it: 2.7 there and 1.5 for class 1 after it; -1 for the unlabelled pixels.
  const size_t at = 3 * 32 + 5;
  std::vector<uint8_t> whole = scene.labels;
  whole[at] = 2;
  std::vector<double> fractions(whole.begin(), whole.end());
  fractions[at] = 2.7;
  for (size_t i = at; i < fractions.size(); ++i) fractions[i] = whole[i] == 1 ? 1.5 : fractions[i];
  std::vector<int16_t> negative(whole.begin(), whole.end());
  for (int16_t& id : negative) id = id == 0 ? -1 : id;
  const size_t unlabelled = std::find(whole.begin(), whole.end(), 0) - whole.begin();
  ASSERT_LT(unlabelled, whole.size());
  std::vector<float> abundance(whole.begin(), whole.end());
  for (float& value : abundance) value /= 4;
  const std::string whole_gt = write("whole.mat", whole);
  const std::string map = "note: the label map '" + base.path().string() + "/";
  struct Case {
    std::string gt;
    std::string notes;          // the notes on standard error, or the error
    bool loads_as_whole = false;  // the same results as the map whole.mat
    int exit_code = 0;
  };
  const std::string gapped_gt = write("gapped.mat", gapped);
  const std::string abundance_gt = write("abundance.mat", abundance);
  const std::vector<Case> cases = {
      {whole_gt, ""},  // first: the others' results are compared with its
      {gapped_gt, map + "gapped.mat' has no pixels of the class ids [3, 4, 5, 6, 7, 8]; they count "
                        "among its 9 classes all the same, as every id from 1 to the largest "
                        "does\n"},
      {write("fractions.mat", fractions),
       map + "fractions.mat' holds values that are not whole class ids (2.7 at row 3, column 5, "
             "counting from 0): they are cut toward zero (2.7 counts as class 2)\n",
       true},
      {write("negative.mat", negative),
       map + "negative.mat' holds negative values (-1 at row " + std::to_string(unlabelled / 32) +
           ", column " + std::to_string(unlabelled % 32) +
           ", counting from 0): such pixels are left out of every share, as unlabelled ones "
           "are\n",
       true},
      {abundance_gt,
       "error: cannot read '" + abundance_gt + "': variable 'gt': its values are not whole class "
       "ids: they all lie below 1 (the largest is 0.75), and a label map holds whole class ids "
       "from 1 up (0 for unlabelled pixels)\n",
       false, 1},
  };
  const fs::path whole_out = base / "out-whole";
  ProcessResult whole_run;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gt);
    const fs::path out = base / ("out-" + fs::path(c.gt).stem().string());
    const ProcessResult r = train({"--gt", c.gt, "--epochs", "1", "--out-dir", out.string()});
    if (c.gt == whole_gt) whole_run = r;
    ASSERT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.exit_code != 0) {
      EXPECT_EQ(r.err, c.notes);
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(fs::exists(out));
      continue;
    }
    std::string notes;
    for (const std::string& line : lines_of(r.err))
      if (line.rfind("note: ", 0) == 0) notes += line + "\n";
    EXPECT_EQ(notes, c.notes);
    EXPECT_EQ(r.out.find("note:"), std::string::npos) << r.out;
    if (c.loads_as_whole) {
      // Standard output as for the whole map, but for times and the output folder.
      const auto lines = lines_of(r.out), whole_lines = lines_of(whole_run.out);
      ASSERT_EQ(lines.size(), whole_lines.size()) << r.out;
      for (size_t i = 0; i < 3; ++i) EXPECT_EQ(lines[i], whole_lines[i]);
      for (const char* name : {"best_model.pth", "test_results.csv", "training_log.csv"}) {
        EXPECT_EQ(varnak::testing::read_text(out / name),
                  varnak::testing::read_text(whole_out / name))
            << name;
      }
    }
  }
}

// The names in a folder that start with a dot: temporary files of the atomic writer.
std::vector<std::string> hidden_files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".", 0) == 0) names.push_back(name);
  }
  return names;
}

// A --save name as long as a folder allows but for the writer's temporary name beside it.
TEST_F(TrainProgram, LongSaveNameIsWritten) {
  TempDir out;
  const std::string name = std::string(240, 'w') + ".pth";
  ProcessResult r = train({"--epochs", "1", "--out-dir", out.path().string(), "--save", name});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::is_regular_file(out / name));
  EXPECT_EQ(hidden_files_in(out.path()), std::vector<std::string>{});
}

// Starts varnak-train with `args` on the scene and returns its process once the run holds its
// folder `out` (its log is there: the folder, there from the start, is held before the scene is
// read); -1 when the run ends first.
pid_t start_holding_run(const std::vector<std::string>& args, const fs::path& out,
                        const fs::path& scratch, const std::string& data, const std::string& gt) {
  std::vector<std::string> argv = {varnak::testing::program("train").string(), "--data", data,
                                   "--gt", gt, "--base_filters", "4", "--num_filters", "2",
                                   "--out-dir", out.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = varnak::testing::start_process(argv, scratch / "stdout", scratch / "stderr",
                                                   {"NO_COLOR=1"});
  while (!fs::exists(out / "training_log.csv")) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return -1;
    ::usleep(10000);
  }
  return pid;
}

// A run holds its output folder from start to end: a second run into it is refused before it
// reads or writes anything, in one line naming the folder and the run that holds it, and the
// first run ends as it would alone (its log holds its own rows, in order). A run of another
// --out-dir whose --save lies in the held folder goes on: a file replaced whole holds nothing.
TEST_F(TrainProgram, ASecondRunIntoAHeldFolderIsRefused) {
  TempDir out;
  TempDir scratch;
  if (const varnak::testing::FolderLock probe(scratch.path()); !probe.held())
    GTEST_SKIP() << probe.why_not();
  const pid_t first =
      start_holding_run({"--epochs", "400"}, out.path(), scratch.path(), data(), gt());
  ASSERT_GT(first, 0) << read_text(scratch / "stderr");
  // Stopped, so that whatever changes in the folder is the second run's doing.
  ::kill(first, SIGSTOP);
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, WUNTRACED), first);
  ASSERT_TRUE(WIFSTOPPED(status));
  const auto before = tree_of(out.path());
  const ProcessResult second = train({"--epochs", "1", "--out-dir", out.path().string(), "--save",
                                      "second.pth", "--log", "second.csv"});
  const auto after_second = tree_of(out.path());
  TempDir elsewhere;
  const ProcessResult third = train({"--epochs", "1", "--out-dir", elsewhere.path().string(),
                                     "--save", (out / "third.pth").string()});
  ::kill(first, SIGCONT);
  EXPECT_EQ(second.exit_code, 1) << second.err;
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "error: the folder '" + out.path().string() +
                            "' is in use by another run" + holder("varnak-train", first) +
                            ": one run at a time writes into a folder\n");
  EXPECT_EQ(after_second, before);
  EXPECT_EQ(third.exit_code, 0) << third.err;
  EXPECT_TRUE(fs::exists(out / "third.pth"));
  EXPECT_TRUE(fs::exists(elsewhere / "test_results.csv"));

  ASSERT_EQ(varnak::testing::wait_process(first), 0) << read_text(scratch / "stderr");
  const auto log = lines_of(read_text(out / "training_log.csv"));
  ASSERT_EQ(log.size(), 401u);
  for (size_t e = 1; e < log.size(); ++e) EXPECT_EQ(split_csv(log[e])[0], std::to_string(e));
}

// The hold goes with the process: a run killed outright (SIGKILL, no handler runs) leaves none,
// and the next run into its folder goes on.
TEST_F(TrainProgram, AKilledRunLeavesItsFolderFree) {
  TempDir out;
  TempDir scratch;
  if (const varnak::testing::FolderLock probe(scratch.path()); !probe.held())
    GTEST_SKIP() << probe.why_not();
  const pid_t killed =
      start_holding_run({"--epochs", "100000"}, out.path(), scratch.path(), data(), gt());
  ASSERT_GT(killed, 0) << read_text(scratch / "stderr");
  ::kill(killed, SIGKILL);
  EXPECT_EQ(varnak::testing::wait_process(killed), 128 + SIGKILL);
  const ProcessResult next = train({"--epochs", "1", "--out-dir", out.path().string()});
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(lines_of(read_text(out / "training_log.csv")).size(), 2u);
}

// A run started by flock(1) on its own folder holds the folder through the lock its parent took
// and passed down, and goes on; where flock closes its descriptor first (-o), the lock is
// another process's, and the run is refused naming it.
TEST_F(TrainProgram, ARunUnderFlockOfItsFolderTakesTheLockItInherits) {
  const fs::path flock = "/usr/bin/flock";
  if (!fs::exists(flock)) GTEST_SKIP() << flock << " is missing (util-linux's flock)";
  TempDir base;
  if (const varnak::testing::FolderLock probe(base.path()); !probe.held())
    GTEST_SKIP() << probe.why_not();
  struct Case {
    std::string name;
    std::vector<std::string> flock_args;
    bool goes_on;
  };
  const std::vector<Case> cases = {
      {"the lock passed down", {}, true},
      {"the descriptor closed before the run starts (-o)", {"-o"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = base / c.name;
    fs::create_directories(out);
    std::vector<std::string> argv = {flock.string()};
    argv.insert(argv.end(), c.flock_args.begin(), c.flock_args.end());
    for (const std::string& arg :
         {out.string(), varnak::testing::program("train").string(), std::string("--data"), data(),
          std::string("--gt"), gt(), std::string("--epochs"), std::string("1"),
          std::string("--base_filters"), std::string("4"), std::string("--num_filters"),
          std::string("2"), std::string("--out-dir"), out.string()})
      argv.push_back(arg);
    const ProcessResult r = varnak::testing::run_process(argv, {"NO_COLOR=1"});
    if (c.goes_on) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(lines_of(read_text(out / "training_log.csv")).size(), 2u);
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_EQ(r.err.rfind("error: the folder '" + out.string() + "' is in use by another run" +
                                (fs::exists("/proc/locks") ? " (flock, process " : ""),
                            0),
                0u)
          << r.err;
      EXPECT_FALSE(fs::exists(out / "training_log.csv"));
    }
  }
}

// A shared lock passed down (flock -s) is not the run's to write under: the run is refused, and
// the lock stays as it was for the process that took it, though another process shares it (to
// find out, taking the lock through that descriptor would drop it).
TEST_F(TrainProgram, ARunUnderASharedFlockOfItsFolderIsRefusedAndLeavesTheLock) {
  const fs::path flock = "/usr/bin/flock";
  if (!fs::exists(flock)) GTEST_SKIP() << flock << " is missing (util-linux's flock)";
  TempDir out;
  if (const varnak::testing::FolderLock probe(out.path()); !probe.held())
    GTEST_SKIP() << probe.why_not();
  // This process shares the lock too.
  const int shared = ::open(out.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(shared, 0);
  ASSERT_EQ(::flock(shared, LOCK_SH | LOCK_NB), 0);
  std::string run = varnak::testing::program("train").string();
  for (const std::string& arg : {std::string("--data"), data(), std::string("--gt"), gt(),
                                 std::string("--epochs"), std::string("1"),
                                 std::string("--out-dir"), out.path().string()})
    run += " '" + arg + "'";
  // After the run, the shell (which holds flock's descriptor) says whether the lock is still
  // held through it.
  const ProcessResult r = varnak::testing::run_process(
      {flock.string(), "-s", out.path().string(), "/bin/sh", "-c",
       run + "; s=$?; grep -qs 'FLOCK *ADVISORY *READ' /proc/$$/fdinfo/* && echo still shared;"
             " exit $s"},
      {"NO_COLOR=1"});
  ::close(shared);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.err.rfind("error: the folder '" + out.path().string() + "' is in use by another run",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(r.out, "still shared\n");
  EXPECT_FALSE(fs::exists(out / "training_log.csv"));
}

// A run stopped while one of its temporary files exists (so in the middle of a save), then sent
// SIGTERM, ends by that signal and leaves no temporary file.
TEST_F(TrainProgram, RunKilledDuringASaveLeavesNoTemporaryFile) {
  TempDir out;
  TempDir scratch;
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, out.path().c_str(), IN_CREATE), 0);
  const pid_t pid = varnak::testing::start_process(
      {varnak::testing::program("train").string(), "--data", data(), "--gt", gt(), "--epochs", "60",
       "--lr", "0.005", "--out-dir", out.path().string()},
      scratch / "stdout", scratch / "stderr", {"NO_COLOR=1"});
  int status = 0;
  bool ended = false;     // the run has ended (and `status` says how)
  bool training = false;  // the log is there: the early checks' probe files are behind
  bool killed = false;
  while (!ended && !killed) {
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) {
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      continue;
    }
    alignas(inotify_event) char events[4096];
    const ssize_t n = ::read(watch, events, sizeof events);
    for (ssize_t at = 0; at < n && !ended && !killed;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      const std::string name = event->len > 0 ? event->name : "";
      if (name == "training_log.csv") training = true;
      if (!training || name.rfind(".", 0) != 0) continue;
      ::kill(pid, SIGSTOP);
      ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
      ended = !WIFSTOPPED(status);
      if (ended) break;
      // Still there while the run stands still: the run is between making and renaming it.
      if (fs::exists(out / name)) {
        ::kill(pid, SIGTERM);
        killed = true;
      }
      ::kill(pid, SIGCONT);
    }
  }
  ::close(watch);
  if (!killed) {
    if (!ended) ::waitpid(pid, &status, 0);
    GTEST_SKIP() << "every save of the run ended before the run could be stopped in it";
  }
  EXPECT_EQ(varnak::testing::wait_process(pid), 128 + SIGTERM) << read_text(scratch / "stderr");
  EXPECT_EQ(hidden_files_in(out.path()), std::vector<std::string>{});
  // Standard error says what the run did not write.
  const std::string err = read_text(scratch / "stderr");
  EXPECT_NE(err.find("\nvarnak-train: stopped by SIGTERM: not written: "), std::string::npos)
      << err;
  EXPECT_NE(err.find("the test results '" + (out / "test_results.csv").string() + "'"),
            std::string::npos)
      << err;
}

// A run stopped by SIGTERM between the last save of its weights and its test results (held
// where it next writes to standard output, after its test pass) names the test results as not
// written, and says which weights the weights file holds: the file is this run's, not an earlier
// run's, whether a validation saved it or, none scoring above 0, the run saved its final weights.
// Of an earlier run's files only the test results are still in place.
TEST_F(TrainProgram, InterruptedRunSaysWhatWasNotWritten) {
  struct sigaction current {};
  ::sigaction(SIGTERM, nullptr, &current);
  if (current.sa_handler == SIG_IGN) GTEST_SKIP() << "SIGTERM is ignored by this process";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string last_line;  // of standard output before the last save
    std::string holds;      // what the note says the weights file holds
  };
  const std::vector<Case> cases = {
      {"no validation (--epochs 0)",
       {"--epochs", "0"},
       "Training started",
       "the final weights, epoch 0, as no validation scored above 0"},
      {"a better validation at epoch 10",
       {"--epochs", "10", "--lr", "0.005"},
       "Epoch 10/10",
       "the weights of epoch 10, the best validation so far"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    TempDir scratch;
    for (const char* name : {"best_model.pth", "test_results.csv"})
      write_text(out / name, "earlier\n");
    std::vector<std::string> argv = {varnak::testing::program("train").string(),
                                     "--data",
                                     data(),
                                     "--gt",
                                     gt(),
                                     "--out-dir",
                                     out.path().string()};
    for (const char* a : {"--base_filters", "4", "--num_filters", "2"}) argv.push_back(a);
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    varnak::testing::HeldOutput run(argv, scratch / "stderr", {"NO_COLOR=1"});
    ASSERT_TRUE(run.read_until(c.last_line)) << run.out() << read_text(scratch / "stderr");
    if (!run.hold()) {
      if (!run.why_not().empty()) GTEST_SKIP() << run.why_not();
      FAIL() << "the run ended before it was held\n" << read_text(scratch / "stderr");
    }
    ::kill(run.pid(), SIGTERM);
    EXPECT_EQ(run.wait(), 128 + SIGTERM);
    const std::string save = (out / "best_model.pth").string();
    const std::string results = (out / "test_results.csv").string();
    const std::string lines =
        "\nvarnak-train: stopped by SIGTERM: not written: the test results '" + results + "' ('" +
        save + "' holds " + c.holds +
        ")\nvarnak-train: still in place from an earlier run, not from "
        "this one: the test results '" +
        results + "'\n";
    const std::string err = read_text(scratch / "stderr");
    EXPECT_EQ(err.size() >= lines.size() ? err.substr(err.size() - lines.size()) : err, lines);
    EXPECT_NE(read_text(out / "best_model.pth"), "earlier\n");
    EXPECT_EQ(read_text(out / "test_results.csv"), "earlier\n");
  }
}

TEST_F(TrainProgram, UnreadableScenesFailWithAClearMessage) {
  TempDir base;
  const fs::path out = base / "never";
  varnak::testing::write_text(base / "notes.mat", "this is not a MATLAB file\n");
  for (const std::string& bad : {(base / "missing.mat").string(), (base / "notes.mat").string()}) {
    ProcessResult r = varnak::testing::run_process(
        {varnak::testing::program("train").string(), "--data", bad, "--gt", gt(), "--out-dir",
         out.string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(bad), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("frame #"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
  }
}

// Damaged files: one that declares a 24.7 GB cube in 520 bytes, one on which HDF5 faults and one
// whose cube's data are half as long as its dimensions need. Each, as the data or the label
// file, ends the run with one error line.
TEST_F(TrainProgram, DamagedMatFilesFailWithOneErrorLine) {
  const fs::path fuzz = varnak::testing::fuzz_dir();
  struct Case {
    fs::path file;
    std::string reason;
  };
  const Case cases[] = {
      {fuzz / "v5_dims_overflow.mat",
       "variable 'cube' declares 24,667,945,200 bytes of data in a file of 520 bytes"},
      {fuzz / "v73_damaged_segv.mat", "the file is damaged"},
      {fuzz / "v5_short_element.mat",
       "variable 'cube' holds 2,048 bytes of data where its dimensions need 4,096"},
  };
  VARNAK_REQUIRE_DATA(cases[0].file, cases[1].file, cases[2].file);
  for (const Case& c : cases) {
    for (const bool as_labels : {false, true}) {
      SCOPED_TRACE(c.file.string() + (as_labels ? " as --gt" : " as --data"));
      TempDir base;
      const fs::path out = base / "never";
      ProcessResult r = varnak::testing::run_process(
          {varnak::testing::program("train").string(), "--data",
           as_labels ? data() : c.file.string(), "--gt", c.file.string(), "--out-dir",
           out.string()},
          {"NO_COLOR=1"});
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, "error: cannot read '" + c.file.string() + "': " + c.reason + "\n");
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(fs::exists(out));
    }
  }
}

// A label map with one pixel of a class id that no memory holds the network's scores for ends
// the run with one error line that names the class id and the bytes, before any is allocated.
TEST_F(TrainProgram, ClassIdBeyondTheMemoryFailsWithOneErrorLine) {
  TempDir base;
  std::vector<double> labels(32 * 32, 1.0);
  for (size_t i = 0; i < labels.size(); i += 2) labels[i] = 2.0;
  labels[5] = 1e9;
  const fs::path gt_file = base / "gt.mat";
  varnak::datasets::write_mat(gt_file.string(),
                              {varnak::datasets::MatArray::from_values("gt", {32, 32}, labels)});
  const fs::path out = base / "never";
  ProcessResult r =
      varnak::testing::run_process({varnak::testing::program("train").string(), "--data", data(),
                                    "--gt", gt_file.string(), "--out-dir", out.string()},
                                   {"NO_COLOR=1"});
  EXPECT_EQ(r.exit_code, 1);
  const std::string start = "error: cannot read '" + gt_file.string() +
                            "': variable 'gt': the label map holds the class id 1,000,000,000: "
                            "its 1,000,000,001 classes would need ";
  EXPECT_EQ(r.err.rfind(start, 0), 0u) << r.err;
  EXPECT_NE(r.err.find(" bytes of memory here\n"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(TrainProgram, RealSceneLearnsWellAboveChance) {
  const fs::path samson = varnak::testing::data_dir() / "samson";
  VARNAK_REQUIRE_DATA(samson / "Samson.mat", samson / "Samson_gt.mat");
  TempDir out;
  ProcessResult r = varnak::testing::run_process(
      {varnak::testing::program("train").string(), "--data", (samson / "Samson.mat").string(), "--gt",
       (samson / "Samson_gt.mat").string(), "--epochs", "40", "--lr", "0.001", "--num_filters",
       "2", "--base_filters", "16", "--out-dir", out.path().string()},
      {"NO_COLOR=1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto tr = split_csv(lines_of(varnak::testing::read_text(out / "test_results.csv"))[1]);
  // Three classes; the largest holds 40% of the labelled pixels.
  EXPECT_GT(std::stod(tr[1]), 0.8) << r.out;
}

}  // namespace
