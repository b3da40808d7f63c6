// End-to-end tests of varnak-cascadelearn, run as a separate process, and of the per-class report
// writer that it shares with varnak-predict.
#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <numeric>

#include "support/matfixture.h"
#include "support/testsupport.h"
#include "varnak/datasets/demoscene.h"
#include "varnak/datasets/mat/matfile.h"
#include "varnak/io/statedict.h"
#include "varnak/io/weightfile.h"
#include "varnak/models/bandencoder.h"
#include "varnak/utils/pytext.h"
#include "varnak/zuri/classreport.h"

namespace {

namespace fs = std::filesystem;
using varnak::testing::expect_in_order;
using varnak::testing::has_error_line;
using varnak::testing::lines_of;
using varnak::testing::ProcessResult;
using varnak::testing::read_text;
using varnak::testing::split_csv;
using varnak::testing::TempDir;

// The lines of the tree printout: from the builder's header to the training banner.
std::string tree_printout(const std::string& out) {
  const size_t begin = out.find("=== Building ZURI Tree ===");
  const size_t end = out.find("Training started");
  if (begin == std::string::npos || end == std::string::npos || end < begin) return {};
  return out.substr(begin, end - begin);
}

const std::vector<std::string> kSmall = {"--base_filters", "4",  "--num_filters",  "2",
                                         "--num_blocks",   "1",  "--d_model",      "8",
                                         "--d_state",      "4",  "--forests",      "2",
                                         "--leaf_forests", "1",  "--val_interval", "1"};

// One real-scene run (Houston 2013, ten classes: its tree has internal nodes below the root)
// shared by the suite, and a small synthetic scene for the runs that only look at the pipeline's
// stages.
class CascadelearnProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new TempDir();
    varnak::datasets::DemoSceneOptions opts;
    opts.height = 32;
    opts.width = 32;
    opts.bands = 12;
    opts.classes = 4;
    varnak::datasets::write_demo_scene(*work_ / "demo.mat", *work_ / "demo_gt.mat", opts);

  }
  static void TearDownTestSuite() {
    delete fixture_;
    delete work_;
    fixture_ = nullptr;
    work_ = nullptr;
  }

  static std::string houston_data() {
    return (varnak::testing::data_dir() / "houston13" / "Houston13_subset.mat").string();
  }
  static std::string houston_gt() {
    return (varnak::testing::data_dir() / "houston13" / "Houston13_subset_gt10.mat").string();
  }
  static std::string demo_data() { return (*work_ / "demo.mat").string(); }
  static std::string demo_gt() { return (*work_ / "demo_gt.mat").string(); }
  static fs::path fixture_dir() { return *work_ / "fixture"; }

  // The real-scene run, made by the first test of this process that needs it (ctest runs each
  // test in a process of its own, so tests that do not need it do not pay for it). A test that
  // calls it names the scene first (VARNAK_REQUIRE_DATA).
  static const ProcessResult& fixture() {
    if (fixture_ == nullptr) {
      std::vector<std::string> args = {"--data", houston_data(), "--gt", houston_gt(),
                                       "--epochs", "4", "--ssm_epochs", "2", "--out-dir",
                                       fixture_dir().string()};
      fixture_ = new ProcessResult(run(args));
    }
    return *fixture_;
  }

  // varnak-cascadelearn with the small widths, then `args` (a later repeat wins).
  static ProcessResult run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {varnak::testing::program("cascadelearn").string()};
    argv.insert(argv.end(), kSmall.begin(), kSmall.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return varnak::testing::run_process(argv, {"NO_COLOR=1"});
  }

  // A short run on the synthetic scene into `out`.
  static ProcessResult run_demo(std::vector<std::string> args, const fs::path& out) {
    std::vector<std::string> argv = {"--data", demo_data(), "--gt", demo_gt(), "--epochs", "0",
                                     "--out-dir", out.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  // Encoder weights of the small widths, pre-trained for one epoch on the synthetic scene by
  // the first test that needs them.
  static std::string demo_encoder() {
    const fs::path out = *work_ / "encoder";
    if (!fs::exists(out / "specwarmed.pt")) {
      const ProcessResult r = run_demo({"--ssm_epochs", "1", "--depth", "0"}, out);
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    return (out / "specwarmed.pt").string();
  }

  static TempDir* work_;
  static ProcessResult* fixture_;
};
TempDir* CascadelearnProgram::work_ = nullptr;
ProcessResult* CascadelearnProgram::fixture_ = nullptr;

TEST_F(CascadelearnProgram, RealSceneRunsEveryStageAndWritesItsFiles) {
  VARNAK_REQUIRE_DATA(houston_data(), houston_gt());
  const ProcessResult& r = fixture();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const fs::path out = fixture_dir();
  const std::string report = (out / "class_report_hybrid.csv").string();
  expect_in_order(r.out, {"train: ",
                          "val: ",
                          "test: ",
                          "VARNAK ZURI Training",
                          "Device",
                          "cpu",
                          "Loss",
                          "ce",
                          "Routing",
                          "hybrid",
                          "Train pixels",
                          "(10 classes)",
                          "\n=== SSM Encoder ===\n",
                          "  ⚠ SSM Encoder is experimental — results may vary\n",
                          "SSM will be saved to: " + (out / "specwarmed.pt").string() + "\n",
                          "=== Pre-training SSM Encoder ===",
                          "\nPre-computing fingerprint map ...\n",
                          "Fingerprint map shape: (128, 128, 8)\n",
                          "\n=== Building ZURI Tree ===\n",
                          "Building ZURI tree for 10 classes",
                          "Node (depth 0): classes [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]",
                          "Training started",
                          "\n=== Training ZURI Forest + SSSR Routers (loss=ce) ===\n",
                          "Finished",
                          "\n=== Running Cascade Inference (routing=hybrid) ===\n",
                          "Test results · routing hybrid",
                          "Per-class IoU",
                          "  Saved → " + report + "\n",
                          "varnak-predict --model " + (out / "zuri_models.pkl").string()});
  // A node below the root has children of its own (a connector at the second level).
  EXPECT_NE(tree_printout(r.out).find("\n      ├── LEFT:"), std::string::npos) << r.out;
  for (const char* name : {"specwarmed.pt", "training_history.csv", "zuri_models.pkl",
                           "class_report_hybrid.csv"}) {
    EXPECT_TRUE(fs::exists(out / name)) << name;
  }

  // Plain pickle.load reads the archive: five entries in order, the trained nodes in the tree's
  // pre-order (every node with two or more classes), and the encoder weights of the weights file.
  ProcessResult py = varnak::testing::run_python(
      "import sys, pickle, torch\n"
      "with open(sys.argv[1], 'rb') as f:\n"
      "    a = pickle.load(f)\n"
      "print(list(a.keys()))\n"
      "print(a['d_model'], a['d_state'], a['split'])\n"
      "def preorder(node, nid):\n"
      "    if node is None or len(node['classes']) < 2: return []\n"
      "    return [nid] + preorder(node['left'], nid + '_L') + preorder(node['right'], nid + '_R')\n"
      "print(list(a['trained_models'].keys()) == preorder(a['tree'], 'root'))\n"
      "print(sorted(a['trained_models']['root']['node_classes']))\n"
      "sd = torch.load(sys.argv[2], weights_only=True)\n"
      "ss = a['ssm_state']\n"
      "print(list(ss.keys()) == list(sd.keys()) and all(torch.equal(ss[k], sd[k]) for k in sd))\n",
      {(out / "zuri_models.pkl").string(), (out / "specwarmed.pt").string()});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  EXPECT_EQ(py.out,
            "['trained_models', 'tree', 'ssm_state', 'd_model', 'd_state', 'split']\n"
            "8 4 {'seed': 42, 'train_ratio': 0.2, 'val_ratio': 0.1}\n"
            "True\n"
            "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]\n"
            "True\n");

  // The report: its header, ascending classes, counts that add up to the test pixels.
  const std::string text = varnak::testing::read_text(out / "class_report_hybrid.csv");
  const auto rows = lines_of(text);
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0], "class_id,total_test_pixels,correct_pixels,IoU,Precision,Recall\r");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), static_cast<long>(rows.size()));
  int64_t total = 0, last_class = 0;
  for (size_t i = 1; i < rows.size(); ++i) {
    const auto f = split_csv(rows[i]);
    ASSERT_EQ(f.size(), 6u);
    EXPECT_GT(std::stoll(f[0]), last_class);
    last_class = std::stoll(f[0]);
    const int64_t px = std::stoll(f[1]), correct = std::stoll(f[2]);
    EXPECT_LE(correct, px);
    EXPECT_EQ(f[5], varnak::utils::fixed(static_cast<double>(correct) / (px + 1e-8), 6)) << rows[i];
    for (size_t k = 3; k < 6; ++k) EXPECT_EQ(f[k].size(), f[k].find('.') + 7) << f[k];
    total += px;
  }
  const std::string test_line = lines_of(r.out)[2];
  EXPECT_EQ(test_line, "test: " + std::to_string(total) + " pixels across 10 classes");
}

TEST_F(CascadelearnProgram, EncoderSourceAndDepthFollowTheOptions) {
  const std::string weights = demo_encoder();
  ASSERT_TRUE(fs::exists(weights));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool adjusted;     // the forest-routing line comes first
    bool pretrained;   // the encoder is pre-trained and saved (else loaded)
    std::string epochs_shown;  // the pre-training's epoch count as its settings show it
    std::string report;
    std::string archive = "zuri_models.pkl";
  };
  const std::vector<Case> cases = {
      {"forest", {"--routing", "forest"}, true, true, "1", "class_report_forest.csv"},
      {"forest_50", {"--routing", "forest", "--ssm_epochs", "50"}, false, true, "50",
       "class_report_forest.csv"},
      {"load", {"--routing", "soft", "--ssm_load", weights}, false, false, "",
       "class_report_soft.csv"},
      // An archive under a name of its own is still an archive for the closing hint.
      {"archive named model.pickle", {"--routing", "forest", "--save", "model.pickle"}, true, true,
       "1", "class_report_forest.csv", "model.pickle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    ProcessResult r = run_demo(c.args, out.path());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string line =
        "Forest-only routing selected — skipping SSM pretraining (set --ssm_epochs manually to "
        "override)\n";
    if (c.adjusted) {
      EXPECT_EQ(r.out.rfind(line, 0), 0u) << r.out;
    } else {
      EXPECT_EQ(r.out.find(line), std::string::npos);
    }
    EXPECT_EQ(r.out.find("SSM will be saved to: ") != std::string::npos, c.pretrained);
    EXPECT_EQ(r.out.find("=== Pre-training SSM Encoder ===") != std::string::npos, c.pretrained);
    EXPECT_EQ(fs::exists(out / "specwarmed.pt"), c.pretrained);
    EXPECT_EQ(r.out.find("Loading SSM weights from " + weights + "\n") != std::string::npos,
              !c.pretrained);
    if (c.pretrained) {
      EXPECT_NE(r.out.find("  epochs=" + c.epochs_shown + " "), std::string::npos) << r.out;
    }
    EXPECT_TRUE(fs::exists(out / c.archive));
    EXPECT_TRUE(fs::exists(out / c.report));
    EXPECT_NE(r.out.find("varnak-predict --model " + (out / c.archive).string()),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("torch.load("), std::string::npos) << r.out;
  }

  // --depth 0 gives the root alone; 3 and 03 are the same limit.
  std::map<std::string, std::string> trees;
  for (const std::string depth : {"0", "3", "03"}) {
    TempDir out;
    ProcessResult r = run_demo({"--depth", depth}, out.path());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    trees[depth] = tree_printout(r.out);
  }
  EXPECT_NE(trees["0"].find("Node (depth 0): classes [1, 2, 3, 4]\n"), std::string::npos);
  EXPECT_EQ(trees["0"].find("LEFT:"), std::string::npos) << trees["0"];
  EXPECT_NE(trees["3"].find("LEFT:"), std::string::npos) << trees["3"];
  EXPECT_EQ(trees["3"], trees["03"]);
}

TEST_F(CascadelearnProgram, BadCommandLinesPrintUsageAndCreateNothing) {
  TempDir base;
  const fs::path out = base / "never";
  struct Case {
    std::vector<std::string> args;
    std::string message;  // part of the error
  };
  const std::vector<Case> cases = {
      {{"--depth", "2.5"}, "--depth"},
      {{"--depth", "Auto"}, "--depth"},
      {{"--depth", "-1"}, "--depth"},
      {{"--depth", " 3"}, "--depth"},
      {{"--val_interval", "0"}, "--val_interval"},
      {{"--forests", "0"}, "--forests"},
      {{"--leaf_forests", "-2"}, "--leaf_forests"},
      {{"--d_model", "0"}, "--d_model"},
      {{"--d_state", "0"}, "--d_state"},
      {{"--base_filters", "0"}, "--base_filters"},
      {{"--num_filters", "0"}, "--num_filters"},
      {{"--num_blocks", "0"}, "--num_blocks"},
      {{"--loss", "Focal"}, "Focal"},
      {{"--routing", "all"}, "all"},
      {{"--epochs", "1.5"}, "--epochs"},
      {{"--bogus", "1"}, "--bogus"},
      {{"--train_ratio", "1.5"}, "--train_ratio: must be from 0 to 1, got 1.5"},
      {{"--val_ratio", "-0.2"}, "--val_ratio: must be from 0 to 1, got -0.2"},
      // Counts of epochs below 0, learning rates not above 0, seeds NumPy does not take.
      {{"--epochs", "-5"}, "--epochs: must be at least 0, got -5"},
      {{"--ssm_epochs", "-1"}, "--ssm_epochs: must be at least 0, got -1"},
      {{"--patience", "-1"}, "--patience: must be at least 0, got -1"},
      {{"--min_epochs", "-1"}, "--min_epochs: must be at least 0, got -1"},
      {{"--warmup_epochs", "-1"}, "--warmup_epochs: must be at least 0, got -1"},
      {{"--lr", "0"}, "--lr: must be finite and above 0, got 0"},
      {{"--ssm_lr", "nan"}, "--ssm_lr: must be finite and above 0, got nan"},
      {{"--focal_gamma", "-0.5"}, "--focal_gamma: must be finite and at least 0, got -0.5"},
      {{"--seed", "4294967296"}, "--seed: must be from 0 to 4294967295, got 4294967296"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> args = {"--data", demo_data(), "--gt", demo_gt(), "--routing",
                                     "forest", "--out-dir", out.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = run(args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(r.out, "");  // not even the forest-routing line
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
  }
  // Without the required options.
  ProcessResult r = varnak::testing::run_process(
      {varnak::testing::program("cascadelearn").string(), "--out-dir", out.string()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("--data"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(CascadelearnProgram, BadInputFailsCleanlyWithoutAnArchive) {
  const std::string weights = demo_encoder();
  ASSERT_TRUE(fs::exists(weights));
  TempDir base;
  varnak::testing::write_text(base / "notes.mat", "this is not a MATLAB file\n");
  varnak::testing::write_text(base / "a_file", "x");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    fs::path out;
    std::string message;  // part of the error
  };
  const std::vector<Case> cases = {
      {"missing scene", {"--data", (base / "missing.mat").string()}, base / "o1", "missing.mat"},
      {"unreadable scene", {"--gt", (base / "notes.mat").string()}, base / "o2", "notes.mat"},
      {"encoder of another width", {"--ssm_load", weights, "--d_model", "16"}, base / "o3",
       "ssm."},
      {"out-dir is a file", {}, base / "a_file", "a_file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--data", demo_data(), "--gt", demo_gt(), "--epochs", "0",
                                     "--out-dir", c.out.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = run(args);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(has_error_line(r.err)) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("frame #"), std::string::npos) << r.err;
    EXPECT_LT(std::count(r.err.begin(), r.err.end(), '\n'), 12) << r.err;
    EXPECT_FALSE(fs::exists(c.out / "zuri_models.pkl"));
  }
}

// The memory warning comes before the encoder stage, as the free-space check does, not after
// it: on a machine of 32 MiB the warning, on standard error, precedes the encoder's header in
// the one stream of both.
TEST_F(CascadelearnProgram, MemoryWarningComesBeforeTheEncoderStage) {
  TempDir out;
  // Standard error into standard output, in the order of writing.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh",
                                   varnak::testing::program("cascadelearn").string()};
  argv.insert(argv.end(), kSmall.begin(), kSmall.end());
  for (const std::string& a :
       {std::string("--data"), demo_data(), std::string("--gt"), demo_gt(), std::string("--epochs"),
        std::string("0"), std::string("--ssm_epochs"), std::string("1"), std::string("--out-dir"),
        out.path().string()})
    argv.push_back(a);
  std::string skip;
  const auto r = varnak::testing::run_with_memory(argv, int64_t{32} << 20, {"NO_COLOR=1"}, skip);
  if (!r) GTEST_SKIP() << skip;
  ASSERT_EQ(r->exit_code, 0) << r->out;
  const std::string warning = "warning: training a network on this scene needs an estimated ";
  const size_t warned = r->out.find(warning);
  ASSERT_NE(warned, std::string::npos) << r->out;
  EXPECT_NE(r->out.find("of memory, more than the 0.0 GiB of this machine", warned),
            std::string::npos)
      << r->out;
  EXPECT_EQ(r->out.find(warning, warned + 1), std::string::npos) << r->out;  // once
  EXPECT_LT(warned, r->out.find("=== SSM Encoder ===")) << r->out;
}

// What the networks or the split cannot use is refused once the scene is read, before the
// encoder or any forest trains and before anything is created, in one line naming the value and
// the limit: a split without test pixels, scenes below the least size for training, an output
// folder that cannot be made, and an encoder file (--ssm_load, read once here) that the encoder
// of --d_model and --d_state cannot take, held to it as an archive's own encoder is and named
// with the tensor at fault. A file the run replaces whole in a folder that another run holds
// (beside another --out-dir) does not stop it: only --out-dir is held.
TEST_F(CascadelearnProgram, ValuesTheRunCannotUseAreRefusedBeforeTraining) {
  TempDir base;
  varnak::testing::write_text(base / "a_file", "x");
  const varnak::io::StateDict sound = varnak::io::state_dict(*varnak::models::SpectralSSMEncoder(
      varnak::models::SpectralSSMEncoderOptions().d_model(8).d_state(4)));
  const auto write_encoder = [&](const std::string& name,
                                 const std::function<void(varnak::io::StateDict&)>& edit) {
    varnak::io::StateDict state = varnak::io::clone_state_dict(sound, torch::kCPU);
    edit(state);
    varnak::io::save_weights(state, base / name);
    return (base / name).string();
  };
  const std::string nan = write_encoder("nan.pt", [](varnak::io::StateDict& state) {
    for (auto& [key, tensor] : state)
      if (key == "ssm.out_proj.0.weight") tensor[0][2] = std::nan("");
  });
  const std::string ok = write_encoder("ok.pt", [](varnak::io::StateDict&) {});
  const std::string short_of_one =
      write_encoder("short.pt", [](varnak::io::StateDict& state) { state.pop_back(); });
  varnak::testing::write_text(base / "notes.pt", "not a weights file\n");
  const std::string notes = (base / "notes.pt").string();
  fs::create_directories(base / "held");
  const varnak::testing::FolderLock held(base / "held");
  const fs::path out = base / "out";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;  // what standard error starts with (its one line)
  };
  std::vector<Case> cases = {
      {"ratios adding up to more than 1",
       {"--train_ratio", "0.8", "--val_ratio", "0.5"},
       "error: the split leaves no pixel for test: each class gives max(1, ⌊n × 0.8⌋) of its n "
       "labelled pixels to training and the next max(1, ⌊n × 0.5⌋) to validation, and with "
       "--train_ratio 0.8 and --val_ratio 0.5 that is all of them in every class"},
      {"--out-dir below a file",
       {"--out-dir", (base / "a_file" / "out").string()},
       "error: cannot create '" + (base / "a_file" / "out").string() + "': Not a directory\n"},
      {"an encoder file with a NaN",
       {"--ssm_load", nan},
       "error: cannot read '" + nan +
           "': state_dict['ssm.out_proj.0.weight']: expected finite values, got nan at [0, 2]\n"},
      {"an encoder file of another width",
       {"--ssm_load", ok, "--d_model", "16"},
       "error: cannot read '" + ok +
           "': state_dict['ssm.out_proj.0.weight']: expected a tensor of shape (16, 12) as in a "
           "SpectralSSMEncoder of d_model 16, d_state 4, got (8, 12)\n"},
      {"an encoder file a key short (forest routing)",
       {"--ssm_load", short_of_one, "--routing", "forest"},
       "error: cannot read '" + short_of_one +
           "': state_dict: does not fit a SpectralSSMEncoder of d_model 8, d_state 4: missing key "
           "'" + sound.back().first + "'\n"},
      {"an encoder file that is no weights file",
       {"--ssm_load", notes},
       "error: cannot read '" + notes +
           "': not a torch.save zip archive (too short for a zip archive)\n"},
  };
  for (const auto& scene : varnak::testing::scenes_too_small_for_training(base.path()))
    cases.push_back({scene.name, scene.args, scene.error});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = run_demo(c.args, out);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out.find("VARNAK ZURI Training"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("=== SSM Encoder ==="), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(out));
  }
  if (!held.held()) {
    std::cout << "[ SKIPPED  ] a folder another run holds: " << held.why_not() << "\n";
    return;
  }
  const ProcessResult r = run_demo(
      {"--ssm_save", (base / "held" / "enc.pt").string(), "--ssm_epochs", "1", "--depth", "0"},
      out);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists(base / "held" / "enc.pt"));
}

// An archive of more values than the reader once took from any file (7,200 members: 2,400 at
// the root and at each of its two nodes) passes the plan, as the reader's limits grow with the
// file, which pays for every value: on a disk too small for it, the run goes on to the space
// check, which refuses it before the encoder stage, naming the archive and no limit of the
// reader.
TEST_F(CascadelearnProgram, ArchivesOfManyMembersPassThePlan) {
  TempDir base;
  fs::create_directory(base / "disk");
  const fs::path out = base / "disk" / "out";
  std::vector<std::string> argv = {varnak::testing::program("cascadelearn").string()};
  argv.insert(argv.end(), kSmall.begin(), kSmall.end());
  for (const std::string& a :
       {std::string("--data"), demo_data(), std::string("--gt"), demo_gt(), std::string("--epochs"),
        std::string("0"), std::string("--forests"), std::string("2400"),
        std::string("--leaf_forests"), std::string("2400"), std::string("--out-dir"), out.string()})
    argv.push_back(a);
  std::string skip;
  const auto run = varnak::testing::run_on_small_disk(argv, base / "disk", uint64_t(1) << 20,
                                                      {"NO_COLOR=1"}, skip);
  if (!run) GTEST_SKIP() << skip;
  const std::string& err = run->result.err;
  EXPECT_EQ(run->result.exit_code, 1) << err;
  EXPECT_EQ(err.rfind("error: not enough free space for the run's files in '" + out.string() +
                          "': they need ",
                      0),
            0u)
      << err;
  EXPECT_NE(err.find("--save '" + (out / "zuri_models.pkl").string() + "' "), std::string::npos)
      << err;
  EXPECT_EQ(err.find("the reader's limit"), std::string::npos) << err;
  EXPECT_EQ(run->result.out.find("=== SSM Encoder ==="), std::string::npos) << run->result.out;
  EXPECT_EQ(run->left, std::vector<std::string>{"out"});
}

// An output that is the same file as an input, or as another output (fixed names included), is
// a command-line error: refused before the scene is read, the file left as it was.
TEST_F(CascadelearnProgram, OutputsNamingAnInputOrEachOtherAreRefusedBeforeAnythingIsRead) {
  TempDir base;
  fs::copy_file(demo_data(), base / "demo.mat");
  fs::copy_file(demo_gt(), base / "demo_gt.mat");
  varnak::testing::write_text(base / "enc.pt", "the user's encoder\n");
  varnak::testing::write_text(base / "class_report_hybrid.csv", "earlier report\n");
  struct Case {
    std::vector<std::string> args;
    std::string first, second;  // the two names in the error
    std::string kept;           // the file at stake
  };
  const std::vector<Case> cases = {
      {{"--save", (base / "demo.mat").string()}, "--save", "--data", "demo.mat"},
      {{"--ssm_save", (base / "demo_gt.mat").string()}, "--ssm_save", "--gt", "demo_gt.mat"},
      {{"--ssm_load", (base / "enc.pt").string(), "--save", "enc.pt"}, "--save", "--ssm_load",
       "enc.pt"},
      {{"--save", "class_report_hybrid.csv"}, "--save", "class_report_hybrid.csv in --out-dir",
       "class_report_hybrid.csv"},
      {{"--ssm_save", "training_history.csv"}, "--ssm_save", "training_history.csv in --out-dir",
       ""},
      {{"--save", "enc.pt", "--ssm_save", "./enc.pt"}, "--save", "--ssm_save", "enc.pt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const std::string kept = c.kept.empty() ? "" : varnak::testing::read_text(base / c.kept);
    std::vector<std::string> args = {"--data", (base / "demo.mat").string(), "--gt",
                                     (base / "demo_gt.mat").string(), "--epochs", "0",
                                     "--ssm_epochs", "1", "--out-dir", base.path().string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = run(args);
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
    const size_t first = r.err.find("error: " + c.first + " (");
    EXPECT_NE(first, std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.second + " (", first + 1), std::string::npos) << r.err;
    if (!c.kept.empty()) EXPECT_EQ(varnak::testing::read_text(base / c.kept), kept);
    EXPECT_FALSE(fs::exists(base / "training_history.csv"));
    EXPECT_FALSE(fs::exists(base / "specwarmed.pt"));
  }
}

// Every destination is settled before the encoder's first epoch: missing folders of relative
// and absolute --save and --ssm_save paths are made; a directory, a FIFO or a folder that does
// not let a file be created ends the run at once, with no training done.
TEST_F(CascadelearnProgram, DestinationsAreSettledBeforeTheEncodersFirstEpoch) {
  TempDir base;
  const fs::path out = base / "out";
  ProcessResult r = run_demo({"--routing", "forest", "--save", "sub/zuri.pkl", "--ssm_save",
                              (base / "enc" / "w.pt").string()},
                             out);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(fs::is_regular_file(out / "sub" / "zuri.pkl"));
  EXPECT_TRUE(fs::is_regular_file(base / "enc" / "w.pt"));
  EXPECT_NE(r.out.find("varnak-predict --model " + (out / "sub" / "zuri.pkl").string()),
            std::string::npos)
      << r.out;

  fs::create_directories(base / "a_dir" / "x");
  ASSERT_EQ(::mkfifo((base / "pipe").c_str(), 0666), 0);
  // A read-only folder, and an output folder anyone may write.
  fs::create_directories(base / "ro");
  fs::create_directories(base / "open");
  using fs::perms;
  fs::permissions(base / "ro", perms::owner_read | perms::owner_exec | perms::group_read |
                                   perms::group_exec | perms::others_read | perms::others_exec);
  fs::permissions(base / "open", perms::all);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string message;
    bool unprivileged = false;
  };
  const std::vector<Case> cases = {
      {"--save a directory", {"--save", (base / "a_dir").string()}, "is a directory"},
      {"--ssm_save a directory", {"--ssm_save", (base / "a_dir").string()}, "is a directory"},
      {"--save a FIFO", {"--save", (base / "pipe").string()}, "is a FIFO"},
      {"training_history.csv a directory", {"--out-dir", base.path().string()},
       "training_history.csv"},
      {"--save in a read-only folder", {"--save", (base / "ro" / "zuri.pkl").string()},
       "error: cannot write '" + (base / "ro" / "zuri.pkl").string() + "': Permission denied",
       true},
  };
  fs::create_directories(base / "training_history.csv");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {varnak::testing::program("cascadelearn").string()};
    argv.insert(argv.end(), kSmall.begin(), kSmall.end());
    for (const std::string& a : {std::string("--data"), demo_data(), std::string("--gt"),
                                 demo_gt(), std::string("--out-dir"), (base / "open").string()})
      argv.push_back(a);
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    if (c.unprivileged) {
      // As root, whom permissions do not bind, as another user, who must be able to run the
      // program from here and read its input.
      std::string skip;
      argv = varnak::testing::unprivileged_command(
          argv, {demo_data(), demo_gt(), base / "open", base / "ro"}, skip);
      if (argv.empty()) {
        std::cout << "[ SKIPPED  ] " << c.name << ": " << skip << "\n";
        continue;
      }
    }
    r = varnak::testing::run_process(argv, {"NO_COLOR=1"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(has_error_line(r.err)) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("=== SSM Encoder ==="), std::string::npos) << r.out;
    EXPECT_TRUE(fs::is_directory(base / "a_dir" / "x"));
    EXPECT_EQ(fs::status(base / "pipe").type(), fs::file_type::fifo);
    EXPECT_FALSE(fs::exists(base / "ro" / "zuri.pkl"));
  }
  fs::permissions(base / "ro", perms::owner_all);
}

// Before the encoder's first epoch, the archive (its size known from the class tree and the
// network sizes), the encoder's weights and the logs are compared with the free space of their
// file system: a disk too small for the archive refuses the run, naming the archive's and the
// encoder file's exact sizes and what is free, and trains nothing; a larger disk takes the run.
TEST_F(CascadelearnProgram, RunsThatCannotFitOnTheDiskAreRefusedBeforeTraining) {
  TempDir base;
  ProcessResult r = run_demo({"--ssm_epochs", "1"}, base / "plain");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const uint64_t archive = fs::file_size(base / "plain" / "zuri_models.pkl");
  const uint64_t encoder = fs::file_size(base / "plain" / "specwarmed.pt");
  fs::create_directory(base / "disk");
  const fs::path out = base / "disk" / "out";
  struct Case {
    uint64_t disk;
    bool refused;
  };
  for (const Case& c : {Case{archive / 2, true}, Case{2 * (archive + encoder), false}}) {
    SCOPED_TRACE("a disk of " + std::to_string(c.disk) + " bytes");
    std::vector<std::string> argv = {varnak::testing::program("cascadelearn").string()};
    argv.insert(argv.end(), kSmall.begin(), kSmall.end());
    for (const std::string& a :
         {std::string("--data"), demo_data(), std::string("--gt"), demo_gt(),
          std::string("--epochs"), std::string("0"), std::string("--ssm_epochs"), std::string("1"),
          std::string("--out-dir"), out.string()})
      argv.push_back(a);
    std::string skip;
    const auto run =
        varnak::testing::run_on_small_disk(argv, base / "disk", c.disk, {"NO_COLOR=1"}, skip);
    if (!run) GTEST_SKIP() << skip;
    if (!c.refused) {
      EXPECT_EQ(run->result.exit_code, 0) << run->result.err;
      EXPECT_EQ(run->left, (std::vector<std::string>{"out", "out/class_report_hybrid.csv",
                                                     "out/specwarmed.pt", "out/zuri_models.pkl"}));
      continue;
    }
    varnak::testing::expect_refused_for_space(
        *run, out,
        {{"--save", out / "zuri_models.pkl", archive}, {"--ssm_save", out / "specwarmed.pt", encoder}},
        "=== SSM Encoder ===");
  }
}

// What the design decides without a word is said on standard error, never on standard output:
// ids below the largest that no pixel carries count as classes, fractions are cut toward zero,
// pixels below 0 are in no share, and a tree node holding a class of fewer than 10 pixels stays
// whole.
TEST_F(CascadelearnProgram, ClassesWithoutPixelsAndUndividedNodesAreNoted) {
  TempDir base;
  varnak::datasets::DemoSceneOptions opts;
  opts.height = 32;
  opts.width = 32;
  opts.bands = 12;
  opts.classes = 4;
  const std::vector<uint8_t> labels = varnak::datasets::make_demo_scene(opts).labels;
  const auto write_labels = [&](const std::string& name,
                                const std::function<uint8_t(uint8_t)>& id) {
    std::vector<uint8_t> mapped;
    for (const uint8_t label : labels) mapped.push_back(id(label));
    const fs::path path = base / name;
    varnak::datasets::write_mat(
        path.string(), {varnak::datasets::MatArray::from_values<uint8_t>("gt", {32, 32}, mapped)});
    return path.string();
  };
  // Ids 1, 2 and 9; and a class 4 of five pixels.
  const std::string gapped = write_labels("gapped.mat", [](uint8_t id) {
    return id == 3 ? 9 : id == 4 ? 2 : id;
  });
  int kept = 0;
  const std::string small = write_labels("small.mat", [&](uint8_t id) -> uint8_t {
    return id != 4 ? id : kept++ < 5 ? 4 : 0;
  });
  // The map with 1.5 for its first pixel of class 1 and -1 for its unlabelled pixels.
  std::vector<double> odd(labels.begin(), labels.end());
  const size_t first_one = std::find(labels.begin(), labels.end(), 1) - labels.begin();
  const size_t first_zero = std::find(labels.begin(), labels.end(), 0) - labels.begin();
  ASSERT_LT(std::max(first_one, first_zero), labels.size());
  odd[first_one] = 1.5;
  for (double& id : odd) id = id == 0 ? -1 : id;
  const std::string odd_gt = (base / "odd.mat").string();
  varnak::datasets::write_mat(odd_gt,
                              {varnak::datasets::MatArray::from_values<double>("gt", {32, 32}, odd)});
  const auto place = [](size_t at) {
    return "row " + std::to_string(at / 32) + ", column " + std::to_string(at % 32) +
           ", counting from 0";
  };
  const std::string undivided =
      ") is not divided into two groups: class 3 has 0 labelled pixels, and a node is divided "
      "only when each of its classes has at least 10\n";
  struct Case {
    std::string gt;
    std::string notes;
  };
  const std::vector<Case> cases = {
      {gapped, "note: the label map '" + gapped +
                   "' has no pixels of the class ids [3, 4, 5, 6, 7, 8]; they count among its 9 "
                   "classes all the same, as every id from 1 to the largest does\n"
                   "note: tree node 'root' (classes [1, 2, 3, 4, 5, 6, 7, 8, 9]" +
                   undivided},
      {small,
       "note: tree node 'root' (classes [1, 2, 3, 4]) is not divided into two groups: "
       "class 4 has 5 labelled pixels, and a node is divided only when each of its "
       "classes has at least 10\n"},
      {odd_gt, "note: the label map '" + odd_gt + "' holds values that are not whole class ids "
               "(1.5 at " + place(first_one) + "): they are cut toward zero (1.5 counts as class "
               "1)\nnote: the label map '" + odd_gt + "' holds negative values (-1.0 at " +
               place(first_zero) + "): such pixels are left out of every share, as unlabelled "
               "ones are\n"},
      {demo_gt(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gt);
    const ProcessResult r =
        run({"--data", demo_data(), "--gt", c.gt, "--epochs", "0", "--ssm_epochs", "1", "--depth",
             "full", "--out-dir", (base / "out").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string notes;
    for (const std::string& line : lines_of(r.err))
      if (line.rfind("note: ", 0) == 0) notes += line + "\n";
    EXPECT_EQ(notes, c.notes);
    EXPECT_EQ(r.out.find("note:"), std::string::npos) << r.out;
  }
}

// The closing hint names varnak-predict as the user can run it, after the way they started
// varnak-cascadelearn (here by a path relative to their folder, which the PATH does not hold):
// pasted into a shell in that folder, the command evaluates the archive.
TEST_F(CascadelearnProgram, ClosingHintRunsAsPrinted) {
  TempDir base;
  const fs::path folder = varnak::testing::binary_dir().parent_path();
  const std::string started_as =
      fs::relative(varnak::testing::program("cascadelearn"), folder).string();
  ASSERT_NE(started_as.find('/'), std::string::npos) << started_as;
  std::vector<std::string> argv = {started_as};
  argv.insert(argv.end(), kSmall.begin(), kSmall.end());
  for (const std::string& arg : {std::string("--data"), demo_data(), std::string("--gt"),
                                 demo_gt(), std::string("--epochs"), std::string("0"),
                                 std::string("--routing"), std::string("forest"),
                                 std::string("--out-dir"), (base / "run").string()})
    argv.push_back(arg);
  const ProcessResult r = varnak::testing::run_process(argv, {"NO_COLOR=1"}, folder);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto lines = lines_of(r.out);
  const auto next = std::find(lines.begin(), lines.end(),
                              "  Next:  evaluate the archive again on the same test pixels");
  ASSERT_TRUE(next != lines.end() && next + 1 != lines.end()) << r.out;
  const std::string command = next[1].substr(next[1].find_first_not_of(' '));
  const std::string program = started_as.substr(0, started_as.rfind('/')) + "/varnak-predict";
  EXPECT_EQ(command.rfind(program + " --model " + (base / "run" / "zuri_models.pkl").string(), 0),
            0u)
      << command;
  const ProcessResult pasted =
      varnak::testing::run_process({"/bin/sh", "-c", command}, {"NO_COLOR=1"}, folder);
  EXPECT_EQ(pasted.exit_code, 0) << pasted.out << pasted.err;
  EXPECT_TRUE(fs::exists(base / "run" / "test_results_forest.csv"));
}

// A run ended by Ctrl-C says on standard error which of its files it did not write, then ends
// by the signal. Those of them that an earlier run left in the folder are named once more, so
// that they are not taken for this run's output, and stay as they were.
TEST_F(CascadelearnProgram, InterruptedRunSaysWhatWasNotWritten) {
  struct sigaction current {};
  ::sigaction(SIGINT, nullptr, &current);
  if (current.sa_handler == SIG_IGN) GTEST_SKIP() << "SIGINT is ignored by this process";
  struct Case {
    std::string name;
    // The files an earlier run left in the folder, as (what the note calls it, file name).
    std::vector<std::pair<std::string, std::string>> earlier;
  };
  const std::vector<Case> cases = {
      {"a fresh folder", {}},
      {"an earlier run's archive and class report",
       {{"the archive", "zuri_models.pkl"}, {"the class report", "class_report_hybrid.csv"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    TempDir scratch;
    for (const auto& [what, name] : c.earlier)
      varnak::testing::write_text(out / name, "earlier\n");
    const std::vector<std::string> argv = [&] {
      std::vector<std::string> a = {varnak::testing::program("cascadelearn").string()};
      a.insert(a.end(), kSmall.begin(), kSmall.end());
      for (const std::string& arg :
           {std::string("--data"), demo_data(), std::string("--gt"), demo_gt(),
            std::string("--ssm_epochs"), std::string("1000000"), std::string("--out-dir"),
            out.path().string()})
        a.push_back(arg);
      return a;
    }();
    const pid_t pid = varnak::testing::start_process(argv, scratch / "stdout", scratch / "stderr",
                                                     {"NO_COLOR=1"});
    // Stopped while the encoder is being pre-trained: nothing of the run is written yet.
    while (read_text(scratch / "stdout").find("=== Pre-training SSM Encoder ===") ==
           std::string::npos) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid)
        FAIL() << "the run ended early\n" << read_text(scratch / "stderr");
      ::usleep(20000);
    }
    ::kill(pid, SIGINT);
    EXPECT_EQ(varnak::testing::wait_process(pid), 128 + SIGINT);
    const std::string err = read_text(scratch / "stderr");
    std::string lines = "\nvarnak-cascadelearn: stopped by SIGINT: not written: the encoder "
                        "weights '" +
                        (out / "specwarmed.pt").string() + "', the archive '" +
                        (out / "zuri_models.pkl").string() + "', the class report '" +
                        (out / "class_report_hybrid.csv").string() + "'\n";
    std::string earlier;
    for (const auto& [what, name] : c.earlier)
      earlier += (earlier.empty() ? "" : ", ") + what + " '" + (out / name).string() + "'";
    if (!earlier.empty())
      lines += "varnak-cascadelearn: still in place from an earlier run, not from this one: " +
               earlier + "\n";
    EXPECT_EQ(err.size() >= lines.size() ? err.substr(err.size() - lines.size()) : err, lines);
    for (const auto& [what, name] : c.earlier) EXPECT_EQ(read_text(out / name), "earlier\n");
  }
}

// ---- The per-class report writer -----------------------------------------------------------

TEST(ClassReport, RowsCountTheTestPixelsOfEachClass) {
  // 2 x 6 map. Truth on the test pixels: class 1 on four, class 2 on three, class 4 on one;
  // class 3 has none but is predicted on a test pixel; one test pixel is predicted as 0.
  const at::Tensor labels = at::tensor({1, 1, 1, 1, 2, 2, 2, 4, 3, 3, 0, 1}, at::kLong).view({2, 6});
  const at::Tensor mask = at::tensor({1, 1, 1, 1, 2, 2, 2, 4, 0, 0, 0, 0}, at::kLong).view({2, 6});
  const at::Tensor pred = at::tensor({1, 1, 1, 0, 2, 2, 3, 1, 3, 3, 3, 1}, at::kLong).view({2, 6});

  const at::Tensor truth = varnak::zuri::test_truth(mask, labels);
  EXPECT_TRUE(at::equal(truth, mask));
  // Class ids with test pixels, as the metrics give them.
  const std::map<int64_t, double> ious = {{1, 0.6}, {2, 2.0 / 3.0}, {4, 0.0}};
  EXPECT_EQ(varnak::zuri::test_pixel_counts(truth, ious),
            (std::map<int64_t, int64_t>{{1, 4}, {2, 3}, {4, 1}}));

  const auto rows = varnak::zuri::class_report_rows(pred, truth, ious, 5);
  const std::vector<varnak::io::CsvRow> expected = {
      {"class_id", "total_test_pixels", "correct_pixels", "IoU", "Precision", "Recall"},
      // tp 3, fp 1 (the class-4 pixel), fn 1 (the pixel predicted 0)
      {"1", "4", "3", "0.600000", "0.750000", "0.750000"},
      // tp 2, fp 0, fn 1
      {"2", "3", "2", "0.666667", "1.000000", "0.666667"},
      // never predicted: 0 / 1e-8
      {"4", "1", "0", "0.000000", "0.000000", "0.000000"},
  };
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(varnak::zuri::class_report_name("soft"), "class_report_soft.csv");

  TempDir dir;
  varnak::zuri::write_class_report(dir / "r.csv", pred, truth, ious, 5);
  EXPECT_EQ(varnak::testing::read_text(dir / "r.csv"),
            "class_id,total_test_pixels,correct_pixels,IoU,Precision,Recall\r\n"
            "1,4,3,0.600000,0.750000,0.750000\r\n"
            "2,3,2,0.666667,1.000000,0.666667\r\n"
            "4,1,0,0.000000,0.000000,0.000000\r\n");

  // An empty test split: the header alone.
  const at::Tensor none = varnak::zuri::test_truth(at::zeros({2, 6}, at::kLong), labels);
  EXPECT_EQ(varnak::zuri::class_report_rows(pred, none, {}, 5).size(), 1u);
}

}  // namespace
