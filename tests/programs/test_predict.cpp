// End-to-end tests of varnak-predict, run as a separate process on archives that small
// varnak-cascadelearn runs wrote, on a real scene and on a synthetic one.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <sstream>

#include "support/matfixture.h"
#include "support/testsupport.h"
#include "varnak/datasets/demoscene.h"
#include "varnak/utils/pytext.h"

namespace {

namespace fs = std::filesystem;
using varnak::testing::ProcessResult;
using varnak::testing::TempDir;
using varnak::testing::expect_in_order;
using varnak::testing::has_error_line;
using varnak::testing::lines_of;

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::is_directory(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

const std::vector<std::string> kModes = {"forest", "hybrid", "soft"};

// The rows of the results box titled "Test results · routing <mode>" in program output, each
// as "<name> <value>" (the score's name and its four-decimal value), in the box's order.
std::vector<std::string> results_box_rows(const std::string& out, const std::string& mode) {
  std::vector<std::string> rows;
  const size_t title = out.find("Test results · routing " + mode + " ");
  if (title == std::string::npos) return rows;
  const auto lines = lines_of(out.substr(title));
  for (size_t i = 2; i < lines.size() && lines[i].find("╰") == std::string::npos; ++i) {
    std::istringstream fields(lines[i]);
    std::string side, name, value;
    fields >> side >> name >> value;
    rows.push_back(name + " " + value);
  }
  return rows;
}

// The scene and label map a run predicts on.
struct Scene {
  std::string data;
  std::string gt;
};

const std::vector<std::string> kSmall = {
    "--base_filters", "4", "--num_filters", "2",  "--num_blocks",   "1", "--d_model",      "8",
    "--d_state",      "4", "--forests",     "2",  "--leaf_forests", "1", "--epochs",       "4",
    "--val_interval", "1", "--ssm_epochs",  "2"};

// The start of a Python script that derives files from the archive argv[1] into the folder
// argv[2]: the archive as `a`, and dump(name, value) to pickle a value there.
const std::string kDerive =
    "import sys, pickle, torch, os\n"
    "src, out = sys.argv[1], sys.argv[2]\n"
    "with open(src, 'rb') as f:\n"
    "    a = pickle.load(f)\n"
    "def dump(name, value):\n"
    "    with open(os.path.join(out, name), 'wb') as f:\n"
    "        pickle.dump(value, f, protocol=4)\n";

// varnak-cascadelearn with the small widths on `scene` into `out`, then `args`; what went wrong
// ("" when nothing).
std::string train_archive(const Scene& scene, const fs::path& out,
                          const std::vector<std::string>& args) {
  std::vector<std::string> argv = {varnak::testing::program("cascadelearn").string(), "--data",
                                   scene.data, "--gt", scene.gt, "--out-dir", out.string()};
  argv.insert(argv.end(), kSmall.begin(), kSmall.end());
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult r = varnak::testing::run_process(argv, {"NO_COLOR=1"});
  return r.exit_code == 0 ? "" : out.string() + ": " + r.out + r.err;
}

// Two sets of small varnak-cascadelearn runs, each made by the first test of this process that
// needs it (ctest runs each test in a process of its own, so tests that do not need one do not
// pay for it):
// - on Houston 2013 (ten classes), once per routing mode, with the same options otherwise (the
//   encoder's epochs given, so forest routing trains the same models), each into its own
//   directory: the hybrid run's archive is the one the tests predict with, and every run's class
//   report is what predict must write for that mode. A test that needs them names the scene
//   first (VARNAK_REQUIRE_DATA), and is skipped without it.
// - on a synthetic scene (the demo scene, 32 x 32 pixels, 12 bands, 4 classes), one hybrid run,
//   and the archives and encoder files derived from it in Python: these need no real data.
class PredictProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { work_ = new TempDir(); }
  static void TearDownTestSuite() {
    delete work_;
    work_ = nullptr;
  }

  static std::vector<fs::path> scene_files() {
    const fs::path dir = varnak::testing::data_dir();
    return {houston().data, houston().gt, dir / "houston13" / "Houston13_subset_gt.mat"};
  }
  static Scene houston() {
    const fs::path dir = varnak::testing::data_dir() / "houston13";
    return {(dir / "Houston13_subset.mat").string(), (dir / "Houston13_subset_gt10.mat").string()};
  }
  static fs::path archive() { return *work_ / "hybrid" / "zuri_models.pkl"; }
  static fs::path weights() { return *work_ / "hybrid" / "specwarmed.pt"; }
  static fs::path derived(const std::string& name) { return *work_ / name; }

  // The Houston runs (what went wrong in making them, "" when nothing).
  static const std::string& houston_runs() {
    static const std::string error = [] {
      std::string error;
      for (const std::string& mode : kModes)
        error += train_archive(houston(), *work_ / mode, {"--routing", mode});
      // Archives derived in Python from the hybrid run's: a pickle.dump of the same value, one
      // without encoder weights, a cut encoder file and a label map without class 10.
      const ProcessResult py = varnak::testing::run_python(
          kDerive +
          "dump('python.pkl', a)\n"
          "dump('no_ssm.pkl', {k: v for k, v in a.items() if k != 'ssm_state'})\n"
          "sd = torch.load(os.path.join(os.path.dirname(src), 'specwarmed.pt'), weights_only=True)\n"
          "k = next(iter(sd))\n"
          "sd[k] = sd[k][:1].clone()\n"
          "torch.save(sd, os.path.join(out, 'cut_encoder.pt'))\n"
          "import scipy.io\n"
          "gt = scipy.io.loadmat(sys.argv[3])['houston_gt10']\n"
          "gt[gt == 10] = 0\n"
          "scipy.io.savemat(os.path.join(out, 'gt_without_10.mat'), {'houston_gt10': gt})\n",
          {archive().string(), work_->path().string(), houston().gt});
      if (py.exit_code != 0) error += "python: " + py.err;
      return error;
    }();
    return error;
  }

  static Scene demo() {
    return {(*work_ / "demo" / "demo.mat").string(), (*work_ / "demo" / "demo_gt.mat").string()};
  }
  // The demo scene with 20 bands, which the demo archive's networks do not take.
  static Scene demo_20_bands() {
    return {(*work_ / "demo" / "bands20.mat").string(),
            (*work_ / "demo" / "bands20_gt.mat").string()};
  }
  static fs::path demo_archive() { return *work_ / "demo" / "hybrid" / "zuri_models.pkl"; }
  static fs::path demo_weights() { return *work_ / "demo" / "hybrid" / "specwarmed.pt"; }
  static fs::path demo_derived(const std::string& name) { return *work_ / "demo" / name; }

  // The demo run and what is derived from it (what went wrong, "" when nothing).
  static const std::string& demo_runs() {
    static const std::string error = [] {
      const fs::path dir = *work_ / "demo";
      fs::create_directories(dir);
      varnak::datasets::DemoSceneOptions opts;
      opts.height = 32;
      opts.width = 32;
      opts.bands = 12;
      opts.classes = 4;
      varnak::datasets::write_demo_scene(demo().data, demo().gt, opts);
      opts.bands = 20;
      varnak::datasets::write_demo_scene(demo_20_bands().data, demo_20_bands().gt, opts);
      std::string error = train_archive(demo(), dir / "hybrid", {"--routing", "hybrid"});
      // Archives derived in Python from the run's: without the split, without a record the
      // program needs, of another or a huge encoder width, edited so that a member, a routing
      // head or the encoder would not load or would score every pixel wrongly, and saved with
      // torch.save; encoder files cut short or with a NaN.
      const ProcessResult py = varnak::testing::run_python(
          kDerive +
          "dump('no_split.pkl', {k: v for k, v in a.items() if k != 'split'})\n"
          "dump('no_models.pkl', {k: v for k, v in a.items() if k != 'trained_models'})\n"
          "dump('no_tree.pkl', {k: v for k, v in a.items() if k != 'tree'})\n"
          "dump('wide.pkl', dict(a, d_model=16))\n"
          "heads = {k: dict(v, router_state=None) for k, v in a['trained_models'].items()}\n"
          "dump('huge_d_model.pkl', dict(a, ssm_state=None, d_model=100000000, trained_models=heads))\n"
          "sd = torch.load(os.path.join(os.path.dirname(src), 'specwarmed.pt'), weights_only=True)\n"
          "k = next(iter(sd))\n"
          "sd[k] = sd[k][:1].clone()\n"
          "torch.save(sd, os.path.join(out, 'cut_encoder.pt'))\n"
          "sd = torch.load(os.path.join(os.path.dirname(src), 'specwarmed.pt'), weights_only=True)\n"
          "sd['ssm.out_proj.0.weight'][0, 2] = float('nan')\n"
          "torch.save(sd, os.path.join(out, 'nan_encoder.pt'))\n"
          "def edited(name, edit):\n"
          "    with open(src, 'rb') as f:\n"
          "        b = pickle.load(f)\n"
          "    edit(b)\n"
          "    dump(name, b)\n"
          "root = lambda b: b['trained_models']['root']\n"
          "weights = lambda b, m: root(b)['forests'][m]['state_dict']\n"
          "def nan_bias(b): weights(b, 1)['decoder.final.bias'][0] = float('nan')\n"
          "def negative_variance(b): weights(b, 0)['encoder.enc2.block.5.running_var'][3] = -0.25\n"
          "def missing_key(b): del weights(b, 0)['encoder.enc3.block.1.running_mean']\n"
          "def head_shape(b):\n"
          "    root(b)['router_state']['head.2.weight'] = torch.zeros(2, 32)\n"
          "    root(b)['router_state']['head.2.bias'] = torch.zeros(2)\n"
          "def encoder_shape(b):\n"
          "    b['ssm_state']['ssm.narrow_branch.3.weight'] = torch.zeros(4, 4, 5)\n"
          "def inf_encoder(b): b['ssm_state']['ssm.out_proj.0.weight'][1, 2] = float('inf')\n"
          "for edit in (nan_bias, negative_variance, missing_key, head_shape, encoder_shape,\n"
          "             inf_encoder):\n"
          "    edited(edit.__name__ + '.pkl', edit)\n"
          "torch.save(a, os.path.join(out, 'torch_zip.pkl'))\n"
          "torch.save(a, os.path.join(out, 'torch_legacy.pkl'),\n"
          "           _use_new_zipfile_serialization=False)\n",
          {demo_archive().string(), dir.string()});
      if (py.exit_code != 0) error += "python: " + py.err;
      return error;
    }();
    return error;
  }

  // varnak-predict on `scene` with the archive `model` into `out`, then `args`.
  static ProcessResult predict(const Scene& scene, const fs::path& model, const fs::path& out,
                               const std::vector<std::string>& args) {
    std::vector<std::string> argv = {varnak::testing::program("predict").string(), "--data",
                                     scene.data, "--gt", scene.gt, "--model", model.string(),
                                     "--out-dir", out.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return varnak::testing::run_process(argv, {"NO_COLOR=1"});
  }

  static TempDir* work_;
};
TempDir* PredictProgram::work_ = nullptr;

// At the top of a test on the Houston runs.
#define REQUIRE_HOUSTON_RUNS()          \
  do {                                  \
    VARNAK_REQUIRE_DATA(scene_files()); \
    ASSERT_EQ(houston_runs(), "");      \
  } while (false)

TEST_F(PredictProgram, AllModesWriteTheirFilesAndMatchTheTrainingRunsReports) {
  REQUIRE_HOUSTON_RUNS();
  // The three training runs trained the same networks.
  const std::string trained = varnak::testing::read_text(archive());
  for (const std::string& mode : kModes)
    EXPECT_TRUE(varnak::testing::read_text(*work_ / mode / "zuri_models.pkl") == trained) << mode;

  TempDir out;
  ProcessResult r = predict(houston(), archive(), out.path(), {});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto o = [&](const std::string& name) { return (out / name).string(); };
  expect_in_order(r.out, {"Prediction started", "VARNAK Predict", "Device", "cpu", "Model",
                          archive().string(), "Data", houston().data, "Routing", "all", "\ntest: ",
                          "\n\nLoading models from " + archive().string() + " ...\nModels loaded.\n",
                          "\n=== Running Cascade Inference (routing=forest) ===\n"
                          "Forest-only routing — SSM encoder not needed.\n"
                          "  Inference complete in ",
                          "Test results · routing forest", "Per-class IoU", "Pixels",
                          "  Saved → " + o("test_results_forest.csv") + "\n"
                          "  Saved → " + o("class_report_forest.csv") + "\n",
                          "\n=== Running Cascade Inference (routing=hybrid) ===\n"
                          "Loading SSM encoder from checkpoint ...\n"
                          "  Inference complete in ",
                          "  Saved → " + o("test_results_hybrid.csv") + "\n"
                          "  Saved → " + o("class_report_hybrid.csv") + "\n",
                          "\n=== Running Cascade Inference (routing=soft) ===\n"
                          "Loading SSM encoder from checkpoint ...\n",
                          "  Saved → " + o("test_results_soft.csv") + "\n"
                          "  Saved → " + o("class_report_soft.csv") + "\n",
                          "\n  Total predict time: ", "s\n", "Finished"});
  EXPECT_EQ(files_in(out.path()).size(), 6u);
  // The archive's classes are the label map's: no word of other classes.
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("⚠"), std::string::npos) << r.out;
  for (const std::string& mode : kModes) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(varnak::testing::read_text(out / ("class_report_" + mode + ".csv")),
              varnak::testing::read_text(*work_ / mode / ("class_report_" + mode + ".csv")));
    const auto rows = lines_of(varnak::testing::read_text(out / ("test_results_" + mode + ".csv")));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], "routing,test_oa,test_miou,test_dice,test_precision,test_recall,test_aa,"
                       "test_kappa\r");
    // The row holds the scores the run printed, each under its own column.
    const std::vector<std::string> fields = varnak::testing::split_csv(rows[1]);
    ASSERT_EQ(fields.size(), 8u) << rows[1];
    EXPECT_EQ(fields[0], mode);
    const std::vector<std::string> names = {"OA", "mIoU", "Dice", "Precision", "Recall", "AA",
                                            "kappa"};
    std::vector<std::string> written;
    for (size_t k = 0; k < names.size(); ++k) written.push_back(names[k] + " " + fields[k + 1]);
    EXPECT_EQ(written, results_box_rows(r.out, mode)) << r.out;
  }
}

TEST_F(PredictProgram, EncoderSourcesAndPythonWrittenArchives) {
  REQUIRE_HOUSTON_RUNS();
  TempDir base;
  // Python's own pickle.dump of the archive predicts the same labels in every mode.
  const fs::path py_out = base / "python";
  ProcessResult r = predict(houston(), derived("python.pkl"), py_out, {});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  for (const std::string& mode : kModes) {
    EXPECT_EQ(varnak::testing::read_text(py_out / ("class_report_" + mode + ".csv")),
              varnak::testing::read_text(*work_ / mode / ("class_report_" + mode + ".csv")))
        << mode;
  }

  // Without encoder weights, soft routing falls back to the forest and names its files so.
  const fs::path no_ssm = base / "no_ssm";
  r = predict(houston(), derived("no_ssm.pkl"), no_ssm, {"--routing", "soft"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("=== Running Cascade Inference (routing=soft) ===\n"
                       "WARNING: No SSM weights found. Falling back to forest-only routing.\n"
                       "  Inference complete in "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Test results · routing forest"), std::string::npos);
  EXPECT_EQ(files_in(no_ssm), (std::vector<std::string>{"class_report_forest.csv",
                                                       "test_results_forest.csv"}));
  EXPECT_EQ(lines_of(varnak::testing::read_text(no_ssm / "test_results_forest.csv"))[1].rfind(
                "forest,", 0),
            0u);
  EXPECT_EQ(varnak::testing::read_text(no_ssm / "class_report_forest.csv"),
            varnak::testing::read_text(*work_ / "forest" / "class_report_forest.csv"));

  // --ssm_load comes before the archive's weights: the same weights give the same labels, and a
  // file that does not fit the encoder fails although the archive's weights would fit.
  const fs::path loaded = base / "loaded";
  r = predict(houston(), archive(), loaded, {"--routing", "hybrid", "--ssm_load", weights().string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Loading SSM encoder from " + weights().string() + " ...\n"),
            std::string::npos);
  EXPECT_EQ(r.out.find("from checkpoint"), std::string::npos);
  EXPECT_EQ(varnak::testing::read_text(loaded / "class_report_hybrid.csv"),
            varnak::testing::read_text(*work_ / "hybrid" / "class_report_hybrid.csv"));
  const fs::path cut = base / "cut";
  r = predict(houston(), archive(), cut, {"--routing", "soft", "--ssm_load", derived("cut_encoder.pt").string()});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(files_in(cut), std::vector<std::string>{});

  // Forest routing never opens the weights file.
  const fs::path forest = base / "forest";
  r = predict(houston(), archive(), forest, {"--routing", "forest", "--ssm_load", (base / "missing.pt").string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Forest-only routing — SSM encoder not needed.\n"), std::string::npos);
  EXPECT_EQ(files_in(forest), (std::vector<std::string>{"class_report_forest.csv",
                                                       "test_results_forest.csv"}));
}

// A label map of other classes than the archive's is scored with a warning on stderr naming
// both class sets, in either direction. Where the map holds classes the archive does not know,
// the scores say how many test pixels carry them (all scored as errors).
TEST_F(PredictProgram, LabelMapOfOtherClassesIsScoredWithAWarning) {
  REQUIRE_HOUSTON_RUNS();
  TempDir base;
  const std::string gt12 =
      (varnak::testing::data_dir() / "houston13" / "Houston13_subset_gt.mat").string();
  const std::string classes10 = "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]";
  ProcessResult r = predict({houston().data, gt12}, archive(), base / "more", {"--routing", "forest"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "warning: the archive '" + archive().string() + "' was trained on classes " +
                       classes10 + ", but the label map '" + gt12 +
                       "' has classes [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]\n");
  // The test pixels of classes 11 and 12, and of all classes, as the report counts them.
  int64_t unknown = 0, scored = 0;
  const auto rows = lines_of(varnak::testing::read_text(base / "more" / "class_report_forest.csv"));
  for (size_t i = 1; i < rows.size(); ++i) {
    const auto fields = varnak::testing::split_csv(rows[i]);
    scored += std::stoll(fields[1]);
    if (std::stoll(fields[0]) > 10) unknown += std::stoll(fields[1]);
  }
  ASSERT_GT(unknown, 0);
  expect_in_order(r.out, {"Test results · routing forest", "╰",
                          "╯\n  ⚠ " + varnak::utils::thousands(unknown) + " of " +
                              varnak::utils::thousands(scored) +
                              " test pixels have labels the archive does not know [11, 12]: "
                              "scored as errors\n",
                          "Per-class IoU"});

  r = predict({houston().data, derived("gt_without_10.mat").string()}, archive(), base / "fewer",
              {"--routing", "forest"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "warning: the archive '" + archive().string() + "' was trained on classes " +
                       classes10 + ", but the label map '" +
                       derived("gt_without_10.mat").string() +
                       "' has classes [1, 2, 3, 4, 5, 6, 7, 8, 9]\n");
  EXPECT_EQ(r.out.find("⚠"), std::string::npos) << r.out;
}

// A label map with odd values is scored as the design loads it, and said so on standard error
// with one example each: fractions cut toward zero, pixels below 0 in no share. The map of the
// training run with 0.5 added to its first labelled pixel and -1 for its first unlabelled one
// gives the report of the map as it was.
TEST_F(PredictProgram, OddLabelValuesAreNotedAndScoredAsLoaded) {
  ASSERT_EQ(demo_runs(), "");
  TempDir base;
  const ProcessResult py = varnak::testing::run_python(
      "import sys, numpy as np, scipy.io\n"
      "gt = scipy.io.loadmat(sys.argv[1])['demo_gt'].astype(np.float64)\n"
      "w = gt.shape[1]\n"
      "one, zero = np.flatnonzero(gt > 0)[0], np.flatnonzero(gt == 0)[0]\n"
      "gt.flat[one] += 0.5\n"
      "gt.flat[zero] = -1\n"
      "scipy.io.savemat(sys.argv[2], {'demo_gt': gt})\n"
      "print(repr(gt.flat[one]), one // w, one % w, zero // w, zero % w)\n",
      {demo().gt, (base / "odd.mat").string()});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  std::istringstream found(py.out);
  std::string value, one_row, one_column, zero_row, zero_column;
  found >> value >> one_row >> one_column >> zero_row >> zero_column;
  const std::string odd = (base / "odd.mat").string();
  const ProcessResult plain = predict(demo(), demo_archive(), base / "plain", {"--routing", "forest"});
  ASSERT_EQ(plain.exit_code, 0) << plain.out << plain.err;
  const ProcessResult r =
      predict({demo().data, odd}, demo_archive(), base / "out", {"--routing", "forest"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "note: the label map '" + odd + "' holds values that are not whole class ids (" +
                       value + " at row " + one_row + ", column " + one_column +
                       ", counting from 0): they are cut toward zero (" + value +
                       " counts as class " + value.substr(0, value.find('.')) +
                       ")\nnote: the label map '" + odd + "' holds negative values (-1.0 at row " +
                       zero_row + ", column " + zero_column +
                       ", counting from 0): such pixels are left out of every share, as "
                       "unlabelled ones are\n");
  EXPECT_EQ(r.out.find("note"), std::string::npos) << r.out;
  EXPECT_EQ(varnak::testing::read_text(base / "out" / "class_report_forest.csv"),
            varnak::testing::read_text(base / "plain" / "class_report_forest.csv"));
}

// Every input file the program reads, refused for what it is or holds, is named in one form on
// one line, "error: cannot read '<file>': <entry>: <what>" (or without an entry), the file named
// once, with exit status 1 and nothing written: the scene's data and label map, archives whose
// records or state dictionaries are unsound, an archive whose embedded tensor data are damaged,
// torch.save files given as the archive, and an encoder file.
TEST_F(PredictProgram, RefusedInputFilesAreNamedInOneFormBeforeAnyFileIsWritten) {
  ASSERT_EQ(demo_runs(), "");
  TempDir base;
  const std::string root1 = "trained_models['root'].forests[1].state_dict";
  const std::string root0 = "trained_models['root'].forests[0].state_dict";
  const std::string member_net =
      "a HyperspectralNet of num_bands 12, num_classes 5, "
      "num_filters 2, num_blocks 1, base_filters 4";
  varnak::testing::write_text(base / "notes.mat", "this is not a MATLAB file\n");
  varnak::datasets::write_mat((base / "small_gt.mat").string(),
                              {varnak::testing::values("labels", {2, 3}, {1, 2, 1, 2, 1, 2})});
  // The archive with the end record of its first embedded zip (a tensor's torch.save bytes)
  // damaged: the pickle stream around it stays sound.
  std::string embedded = varnak::testing::read_text(demo_archive());
  const size_t end_record = embedded.find("PK\x05\x06");
  ASSERT_NE(end_record, std::string::npos);
  embedded[end_record + 3] = '\x07';
  varnak::testing::write_text(base / "embedded_cut.pkl", embedded);
  struct Case {
    std::string name;
    std::vector<std::string> args;  // after the defaults, which they replace
    fs::path file;                  // the file refused
    std::string detail;             // what follows "cannot read '<file>': " (its start)
    bool archive_read = false;      // refused after the archive was read
  };
  const auto model = [](const std::string& name) {
    return Case{name, {"--model", demo_derived(name).string()}, demo_derived(name), ""};
  };
  std::vector<Case> cases = {
      {"scene data",
       {"--data", (base / "notes.mat").string()},
       base / "notes.mat",
       "it is not a MATLAB .mat file (v4, v5 or v7.3)"},
      {"label map",
       {"--gt", (base / "small_gt.mat").string()},
       base / "small_gt.mat",
       "variable 'labels': the label map has shape (2, 3), but the data cube '"},
      {"embedded tensor data",
       {"--model", (base / "embedded_cut.pkl").string()},
       base / "embedded_cut.pkl",
       "the embedded torch.save data loaded at byte "},
      {"encoder file",
       {"--ssm_load", demo_derived("nan_encoder.pt").string()},
       demo_derived("nan_encoder.pt"),
       "state_dict['ssm.out_proj.0.weight']: expected finite values, got nan at [0, 2]",
       true},
  };
  const std::vector<std::pair<std::string, std::string>> archives = {
      {"nan_bias.pkl", root1 + "['decoder.final.bias']: expected finite values, got nan at [0]"},
      {"negative_variance.pkl", root0 + "['encoder.enc2.block.5.running_var']: expected a "
                                        "running variance >= 0, got -0.25 at [3]"},
      {"missing_key.pkl", root0 + ": does not fit " + member_net +
                              ": missing key 'encoder.enc3.block.1.running_mean'"},
      {"head_shape.pkl",
       "trained_models['root'].router_state['head.2.weight']: expected a "
       "tensor of shape (1, 32) as in the routing head of d_model 8, got (2, 32)"},
      {"encoder_shape.pkl",
       "ssm_state['ssm.narrow_branch.3.weight']: expected a tensor of shape "
       "(4, 4, 7) as in a SpectralSSMEncoder of d_model 8, d_state 4, got "
       "(4, 4, 5)"},
      {"inf_encoder.pkl",
       "ssm_state['ssm.out_proj.0.weight']: expected finite values, got inf "
       "at [1, 2]"},
      {"torch_zip.pkl",
       "it is a torch.save file (a zip archive, as are the weights files of "
       "varnak-train's --save and varnak-cascadelearn's --ssm_save), not a "
       "model archive: a model archive is one pickle stream"},
      {"torch_legacy.pkl",
       "it is a torch.save file of the legacy format "
       "(_use_new_zipfile_serialization=False), not a model archive: a model "
       "archive is one pickle stream, as varnak-cascadelearn writes it; in "
       "Python, write it with pickle.dump"},
  };
  for (const auto& [name, detail] : archives) {
    cases.push_back(model(name));
    cases.back().detail = detail;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = base / ("out " + c.name);
    ProcessResult r = predict(demo(), demo_archive(), out, c.args);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const std::string named = "cannot read '" + c.file.string() + "': ";
    EXPECT_EQ(r.err.rfind("error: " + named + c.detail, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find(named, named.size()), std::string::npos) << r.err;  // named once
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out.find("Models loaded.") != std::string::npos, c.archive_read) << r.out;
    EXPECT_TRUE(fs::is_directory(out));
    EXPECT_EQ(files_in(out), std::vector<std::string>{});
  }
}

// An encoder file given with --ssm_load is read once and held to the archive's encoder sizes,
// as the archive's own encoder is, before the first mode: with all modes, forest routing (which
// needs no encoder) writes nothing either, and the error names the file, not the archive.
TEST_F(PredictProgram, EncoderFileIsCheckedBeforeTheFirstMode) {
  ASSERT_EQ(demo_runs(), "");
  TempDir base;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nan_encoder.pt",
       "': state_dict['ssm.out_proj.0.weight']: expected finite values, got nan "
       "at [0, 2]\n"},
      {"cut_encoder.pt", "': state_dict['"},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    const fs::path out = base / name;
    ProcessResult r = predict(demo(), demo_archive(), out, {"--ssm_load", demo_derived(name).string()});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.err.rfind("error: cannot read '" + demo_derived(name).string() + message, 0), 0u)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.out.find("Models loaded.\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("=== Running Cascade Inference"), std::string::npos) << r.out;
    EXPECT_EQ(files_in(out), std::vector<std::string>{});
  }
}

// The archive records the split it was trained on; a run that splits otherwise (and so scores
// other pixels, training pixels among them, as test) is told on standard error, naming each
// setting that differs with both values. The same settings, or an archive written before the
// split was recorded, give no word.
TEST_F(PredictProgram, SplitOtherThanTrainingsIsNoted) {
  ASSERT_EQ(demo_runs(), "");
  TempDir base;
  const std::string note = "warning: the split differs from the one the archive '" +
                           demo_archive().string() + "' was trained on: ";
  const std::string meaning =
      "; the pixels scored as test are not the training run's test pixels and may include "
      "pixels its networks were trained or validated on, so the scores may read higher than on "
      "unseen pixels\n";
  struct Case {
    std::string name;
    fs::path model;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"another seed", demo_archive(), {"--seed", "7"}, note + "--seed 7 (the archive's 42)" + meaning},
      {"other ratios",
       demo_archive(),
       {"--train_ratio", "0.05", "--val_ratio", "0.1"},
       note + "--train_ratio 0.05 (the archive's 0.2)" + meaning},
      {"all three",
       demo_archive(),
       {"--seed", "0", "--train_ratio", "0.25", "--val_ratio", "0.05"},
       note +
           "--seed 0 (the archive's 42), --train_ratio 0.25 (the archive's 0.2), --val_ratio "
           "0.05 (the archive's 0.1)" +
           meaning},
      {"the same settings",
       demo_archive(),
       {"--seed", "42", "--train_ratio", "0.20", "--val_ratio", "0.1"},
       ""},
      {"an archive without them", demo_derived("no_split.pkl"), {"--seed", "7"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--routing", "forest"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = predict(demo(), c.model, base / c.name, args);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;
    EXPECT_EQ(files_in(base / c.name),
              (std::vector<std::string>{"class_report_forest.csv", "test_results_forest.csv"}));
  }
}

// A run ended by SIGTERM once the first mode's files are written (held where it next writes to
// standard output) says on standard error which files of the modes to come it did not write,
// and names once more those of them that an earlier run left in the folder, which stay as they
// were. The files it wrote are named nowhere.
TEST_F(PredictProgram, InterruptedRunSaysWhatWasNotWritten) {
  ASSERT_EQ(demo_runs(), "");
  struct sigaction current {};
  ::sigaction(SIGTERM, nullptr, &current);
  if (current.sa_handler == SIG_IGN) GTEST_SKIP() << "SIGTERM is ignored by this process";
  // The files of all modes in the order the run writes them, as the note calls them.
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string& mode : kModes) {
    files.push_back({"the " + mode + " test results", "test_results_" + mode + ".csv"});
    files.push_back({"the " + mode + " class report", "class_report_" + mode + ".csv"});
  }
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "an earlier run's files of every mode" : "a fresh folder");
    TempDir out;
    TempDir scratch;
    if (earlier) {
      for (const auto& [what, name] : files) varnak::testing::write_text(out / name, "earlier\n");
    }
    varnak::testing::HeldOutput run(
        {varnak::testing::program("predict").string(), "--data", demo().data, "--gt", demo().gt,
         "--model", demo_archive().string(), "--out-dir", out.path().string()},
        scratch / "stderr", {"NO_COLOR=1"});
    ASSERT_TRUE(run.read_until("Saved → " + (out / "class_report_forest.csv").string()))
        << run.out() << varnak::testing::read_text(scratch / "stderr");
    if (!run.hold()) {
      if (!run.why_not().empty()) GTEST_SKIP() << run.why_not();
      FAIL() << "the run ended before it was held\n"
             << varnak::testing::read_text(scratch / "stderr");
    }
    ::kill(run.pid(), SIGTERM);
    EXPECT_EQ(run.wait(), 128 + SIGTERM);
    // The forest files are written; the run may have gone on before it was held.
    std::string pending, left;
    for (const auto& [what, name] : files) {
      const bool written =
          earlier ? varnak::testing::read_text(out / name) != "earlier\n" : fs::exists(out / name);
      if (name.find("forest") != std::string::npos) EXPECT_TRUE(written) << name;
      if (written) continue;
      const std::string named = what + " '" + (out / name).string() + "'";
      pending += (pending.empty() ? "" : ", ") + named;
      if (earlier) left += (left.empty() ? "" : ", ") + named;
    }
    if (pending.empty()) GTEST_SKIP() << "the run wrote every mode's files before it was held";
    std::string lines = "\nvarnak-predict: stopped by SIGTERM: not written: " + pending + "\n";
    if (!left.empty())
      lines +=
          "varnak-predict: still in place from an earlier run, not from this one: " + left + "\n";
    const std::string err = varnak::testing::read_text(scratch / "stderr");
    EXPECT_EQ(err.size() >= lines.size() ? err.substr(err.size() - lines.size()) : err, lines);
  }
}

TEST_F(PredictProgram, BadInputEndsWithAClearErrorAndNoFileOfTheFailingMode) {
  ASSERT_EQ(demo_runs(), "");
  TempDir base;
  varnak::testing::write_text(base / "notes.pkl", "this is not a pickle\n");
  // A pickle that would run a shell command if its globals were honoured.
  const fs::path marker = base / "executed";
  varnak::testing::write_text(base / "hostile.pkl",
                              "cos\nsystem\n(S'touch " + marker.string() + "'\ntR.");
  struct Case {
    std::string name;
    fs::path model;
    std::vector<std::string> args;
    int exit_code;
    std::string message;  // part of the error
    bool other_scene = false;
    bool held = false;  // --out-dir is held by another run (this test)
  };
  const std::vector<Case> cases = {
      {"missing archive", base / "missing.pkl", {}, 1, "missing.pkl"},
      {"not a pickle", base / "notes.pkl", {}, 1, "notes.pkl"},
      {"hostile pickle", base / "hostile.pkl", {}, 1, "hostile.pkl"},
      {"no trained_models", demo_derived("no_models.pkl"), {}, 1, "trained_models"},
      {"no tree", demo_derived("no_tree.pkl"), {}, 1, "tree"},
      {"networks of another band count", demo_archive(), {}, 1, "takes 12 bands, but the scene", true},
      {"encoder of another width", demo_derived("wide.pkl"), {}, 1, "ssm."},
      {"empty --ssm_load", demo_archive(), {"--ssm_load", ""}, 1, "error: "},
      {"weights file as the archive",
       demo_weights(),
       {},
       1,
       "error: cannot read '" + demo_weights().string() +
           "': it is a torch.save file (a zip archive, as are the weights files of varnak-train's "
           "--save and varnak-cascadelearn's --ssm_save), not a model archive: a model archive "
           "is one pickle stream, as varnak-cascadelearn writes it; in Python, write it with "
           "pickle.dump"},
      {"--ssm_load beside an archive of a huge d_model",
       demo_derived("huge_d_model.pkl"),
       {"--ssm_load", demo_weights().string()},
       1,
       "error: cannot read '" + demo_weights().string() +
           "': state_dict['ssm.out_proj.0.weight']: expected a tensor of shape (100000000, 12) as "
           "in a SpectralSSMEncoder of d_model 100000000, d_state 4, got (8, 12)\n"},
      {"unknown routing", demo_archive(), {"--routing", "Soft"}, 2, "Soft"},
      {"a share above 1",
       demo_archive(),
       {"--train_ratio", "1.5"},
       2,
       "--train_ratio: must be from 0 to 1, got 1.5"},
      {"a share below 0",
       demo_archive(),
       {"--val_ratio", "-0.2"},
       2,
       "--val_ratio: must be from 0 to 1, got -0.2"},
      {"a seed NumPy does not take",
       demo_archive(),
       {"--seed", "-1"},
       2,
       "--seed: must be from 0 to 4294967295, got -1"},
      {"a split that leaves no test pixel",
       demo_archive(),
       {"--train_ratio", "0.8", "--val_ratio", "0.5"},
       1,
       "the split leaves no pixel for test"},
      {"--out-dir that another run holds",
       demo_archive(),
       {},
       1,
       "error: the folder '" + (base / "held").string() + "' is in use by another run",
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out =
        c.held ? base / "held" : base / ("out_" + std::to_string(&c - cases.data()));
    std::optional<varnak::testing::FolderLock> hold;
    if (c.held) {
      fs::create_directories(out);
      if (!hold.emplace(out).held()) {
        std::cout << "[ SKIPPED  ] " << c.name << ": " << hold->why_not() << "\n";
        continue;
      }
    }
    std::vector<std::string> args = {"--routing", "hybrid"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = predict(c.other_scene ? demo_20_bands() : demo(), c.model, out, args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    if (c.exit_code == 1) EXPECT_TRUE(has_error_line(r.err)) << r.err;
    if (c.exit_code == 2) EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("frame #"), std::string::npos) << r.err;
    EXPECT_LT(std::count(r.err.begin(), r.err.end(), '\n'), 12) << r.err;
    if (c.exit_code == 2) {
      EXPECT_FALSE(fs::exists(out));  // a bad command line creates nothing, not even the folder
    } else {
      EXPECT_EQ(files_in(out), std::vector<std::string>{});
    }
  }
  EXPECT_FALSE(fs::exists(marker));

  // A scene below the networks' least size (16 x 16): refused with both sizes, before the
  // archive is read, not by the tensor library.
  fs::create_directories(base / "small");
  const auto small =
      varnak::testing::write_scene(base / "small", 12, 40, std::vector<double>(12 * 40, 1.0), 48);
  const fs::path small_out = base / "small_out";
  ProcessResult r = predict({small.data.string(), small.gt.string()}, demo_archive(), small_out, {});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "error: cannot read '" + small.data.string() +
                       "': the scene is 12 x 40 pixels (height x width), but the networks need "
                       "at least 16 x 16 pixels\n");
  EXPECT_EQ(r.out.find("Loading models"), std::string::npos) << r.out;
  EXPECT_EQ(files_in(small_out), std::vector<std::string>{});

  // An output of the run that is its archive: a command-line error, the archive untouched.
  const fs::path folder = base / "shared";
  fs::create_directories(folder);
  fs::copy_file(demo_archive(), folder / "test_results_hybrid.csv");
  r = predict(demo(), folder / "test_results_hybrid.csv", folder, {"--routing", "hybrid"});
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("error: test_results_hybrid.csv in --out-dir ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--model ("), std::string::npos) << r.err;
  EXPECT_TRUE(varnak::testing::read_text(folder / "test_results_hybrid.csv") ==
              varnak::testing::read_text(demo_archive()));
  EXPECT_EQ(files_in(folder), std::vector<std::string>{"test_results_hybrid.csv"});
}

}  // namespace
