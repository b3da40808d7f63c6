/*
 * Tests the loading of a hyperspectral scene from .mat files: choosing the variables, scaling and
 * reordering the cube, cutting labels to ids, and drawing the seeded split per class. Expected
 * values come from three sources: a NumPy and SciPy reference run as a child process, small scenes
 * written to a temporary folder with values that can be worked out by hand, and exact error
 * messages. Successful constructions mostly go through load() and refused ones through failure(),
 * which both capture standard output, so what the loader prints is under test as well. Tests on
 * real scenes first ask for their files with VARNAK_REQUIRE_DATA.
 */
#include <gtest/gtest.h>
#include <time.h>
#include <torch/torch.h>

#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/matfixture.h"
#include "support/tensorfiles.h"
#include "support/testsupport.h"
#include "varnak/datasets/cubeloader.h"
#include "varnak/datasets/mat/matfile.h"
#include "varnak/utils/cpuruntime.h"
#include "varnak/utils/inputfile.h"
#include "varnak/utils/nprandom.h"
#include "varnak/utils/pytext.h"

namespace fs = std::filesystem;
using varnak::datasets::_find_keys;
using varnak::datasets::HyperspectralDataset;
using varnak::datasets::HyperspectralDatasetOptions;
using varnak::datasets::MatArray;
using varnak::datasets::MatFormat;
using varnak::datasets::write_mat;
using varnak::testing::ramp;
using varnak::testing::read_binary;
using varnak::testing::TempDir;
using varnak::testing::values;
using varnak::utils::InputFileError;

namespace {

// The loader's algorithm written with NumPy, for comparison: key detection over the merged
// mapping and the seeded per-class split.
constexpr const char* kReference = R"(
import sys, numpy as np, scipy.io as sio

def find_keys(mat):
    data_key = labels_key = None
    for k in [k for k in mat if not k.startswith('__')]:
        nd = np.array(mat[k]).ndim
        if nd == 3:
            data_key = k
        elif nd == 2:
            labels_key = k
    return data_key, labels_key

def split(labels, seed, train_ratio, val_ratio):
    labeled = np.argwhere(labels > 0)
    np.random.seed(seed)
    parts = ([], [], [])
    for c in range(1, int(labels.max()) + 1):
        cc = labeled[labels[labeled[:, 0], labeled[:, 1]] == c]
        np.random.shuffle(cc)
        n = len(cc)
        n_train = max(1, int(n * train_ratio))
        n_val = max(1, int(n * val_ratio))
        parts[0].append(cc[:n_train])
        parts[1].append(cc[n_train:n_train + n_val])
        parts[2].append(cc[n_train + n_val:])
    return [np.concatenate(p) for p in parts]
)";

// Result of load(): the dataset is held by pointer, so it can be moved into containers and kept
// while others are loaded.
struct Loaded {
  std::unique_ptr<HyperspectralDataset> ds;
  std::string out;  // what the construction printed
};

// Builds a dataset with standard output captured. The capture must end on both paths, because
// GoogleTest allows only one capture of a stream at a time.
Loaded load(const fs::path& data, const fs::path& gt, HyperspectralDatasetOptions opts = {}) {
  testing::internal::CaptureStdout();
  try {
    auto ds = std::make_unique<HyperspectralDataset>(data.string(), gt.string(), opts);
    return {std::move(ds), testing::internal::GetCapturedStdout()};
  } catch (...) {
    // Ends the capture and drops the text before the exception goes on; otherwise the next load()
    // in the program would fail when it starts its own capture.
    testing::internal::GetCapturedStdout();
    throw;
  }
}

// The construction must fail with exception type E and print nothing; returns the message.
template <typename E>
std::string failure(const fs::path& data, const fs::path& gt,
                    HyperspectralDatasetOptions opts = {}) {
  // Printed text is compared after the throw, so a loader that writes its summary line before it
  // finds the fault fails here.
  testing::internal::CaptureStdout();
  const std::string message = varnak::testing::expect_error<E>(
      [&] { HyperspectralDataset ds(data.string(), gt.string(), opts); });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  return message;
}

// Copies a tensor into a vector in row-major order, which is what contiguous() guarantees for the
// pointer walk. A coordinate tensor comes out as row, column, row, column and so on.
std::vector<int64_t> flat(const torch::Tensor& t) {
  auto c = t.to(torch::kLong).contiguous();
  return std::vector<int64_t>(c.data_ptr<int64_t>(), c.data_ptr<int64_t>() + c.numel());
}

// Pixels per class in a coordinate tensor, looked up in `labels`.
std::map<int64_t, int64_t> class_counts(const torch::Tensor& coords, const torch::Tensor& labels) {
  // The accessors need int64 tensors with two axes on the CPU. A class without a pixel in `coords`
  // has no entry, so callers have to treat a missing key as 0.
  std::map<int64_t, int64_t> counts;
  auto c = coords.accessor<int64_t, 2>();
  auto l = labels.accessor<int64_t, 2>();
  for (int64_t i = 0; i < coords.size(0); ++i) counts[l[c[i][0]][c[i][1]]]++;
  return counts;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Last line of the detection error, shared by the tests of _find_keys and of the whole loader,
// which compare the message in full.
const std::string kPassManually =
    "Pass manually: HyperspectralDataset(..., data_key='...', labels_key='...')";

}  // namespace

// ----- the split against NumPy -----

// For three standard label maps, two seeds and two ratio pairs: the three coordinate arrays
// equal NumPy's element for element and in order.
TEST(HyperspectralDataset, SplitEqualsNumpyOnRealLabelMaps) {
  TempDir dir;
  const fs::path maps = varnak::testing::data_dir() / "label_maps";
  VARNAK_REQUIRE_DATA(maps / "Indian_pines_gt.mat", maps / "SalinasA_gt.mat", maps / "PaviaU_gt.mat");
  for (const char* file : {"Indian_pines_gt.mat", "SalinasA_gt.mat", "PaviaU_gt.mat"}) {
    SCOPED_TRACE(file);
    const fs::path gt = maps / file;
    // The script prints the map's shape, then one line for each combination of seed, ratio pair
    // and share, with the coordinates flattened behind the four leading fields.
    const auto py = varnak::testing::run_python(std::string(kReference) + R"(
m = sio.loadmat(sys.argv[1])
labels = m[find_keys(m)[1]].astype(np.int64)
print(*labels.shape)
for seed in (42, 7):
    for tr, vr in ((0.2, 0.1), (0.33, 0.07)):
        for name, coords in zip(('train', 'val', 'test'), split(labels, seed, tr, vr)):
            print(seed, repr(tr), repr(vr), name, *coords.ravel())
)",
                                                {gt.string()});
    // Stops the test at once, since without the script's output there is nothing to compare; the
    // child's error text is shown instead.
    ASSERT_EQ(py.exit_code, 0) << py.err;
    std::istringstream lines(py.out);
    int64_t height = 0, width = 0;
    lines >> height >> width;
    // A one-band cube of the label map's size stands beside it.
    const fs::path data = dir / "cube.mat";
    // Only the height and width matter here: the split depends on the labels, and the loader wants
    // a cube of the same size beside them.
    write_mat(data.string(), {ramp("cube", {height, width, 1})});

    // Three lines share one combination, so the dataset is kept under the text of its seed and
    // ratios and loaded once for its three shares.
    std::map<std::string, std::unique_ptr<HyperspectralDataset>> built;
    std::string line;
    int compared = 0;
    while (std::getline(lines, line)) {
      // The first getline returns the empty rest of the shape line, because >> stops in front of
      // the line break.
      if (line.empty()) continue;
      std::istringstream in(line);
      HyperspectralDatasetOptions opts;
      std::string tr, vr, name;
      in >> opts.seed >> tr >> vr >> name;
      // Python's repr gives digits that read back as the same double, so both sides multiply class
      // sizes by identical ratios and cut the product at the same integer.
      opts.train_ratio = std::stod(tr);
      opts.val_ratio = std::stod(vr);
      const std::string combo = std::to_string(opts.seed) + " " + tr + " " + vr;
      if (!built[combo]) built[combo] = load(data, gt, opts).ds;
      const HyperspectralDataset& ds = *built[combo];
      std::vector<int64_t> expected;
      // Reads until the line ends, so a share of any length, even an empty one, is taken whole.
      for (int64_t v; in >> v;) expected.push_back(v);
      const torch::Tensor& got = name == "train" ? ds.train_coords
                                 : name == "val" ? ds.val_coords
                                                 : ds.test_coords;
      EXPECT_EQ(flat(got), expected) << combo << " " << name;
      ++compared;
    }
    // 2 seeds x 2 ratio pairs x 3 shares. Without this count, output that ended early would pass
    // with fewer comparisons.
    EXPECT_EQ(compared, 12);
  }
}

// ----- real scenes: detection, normalisation, layout -----

TEST(HyperspectralDataset, RealScenesLoadAsNumpyComputesThem) {
  TempDir dir;
  const fs::path d = varnak::testing::data_dir();
  // One scene to load; use_fp16 selects scaling by minimum and maximum, otherwise mean and
  // standard deviation are used.
  struct Scene {
    fs::path data, gt;
    bool use_fp16;
  };
  const std::vector<Scene> scenes{
      {d / "houston13/Houston13_subset.mat", d / "houston13/Houston13_subset_gt.mat", false},
      {d / "houston13/Houston13_subset.mat", d / "houston13/Houston13_subset_gt10.mat", false},
      {d / "jasper_ridge/JasperRidge.mat", d / "jasper_ridge/JasperRidge_gt.mat", false},
      {d / "samson/Samson.mat", d / "samson/Samson_gt.mat", false},
      {d / "samson/Samson.mat", d / "samson/Samson_gt.mat", true},
      // Two rank-3 variables and one label map in one file: the later cube (rgbImg) wins.
      {d / "houston13/houston_dataset_original.mat", d / "houston13/houston_dataset_original.mat",
       false},
  };
  // Asks for the files of all scenes up front, so the Python run below never starts with one of
  // them absent.
  for (const Scene& s : scenes) VARNAK_REQUIRE_DATA(s.data, s.gt);
  // The script takes the output folder first and then three arguments per scene, which it reads
  // back in steps of three.
  std::vector<std::string> args{dir.path().string()};
  for (const Scene& s : scenes) {
    args.insert(args.end(), {s.data.string(), s.gt.string(), s.use_fp16 ? "1" : "0"});
  }
  // Keys are found in the merged mapping, but the cube is read from the data file and the labels
  // from the label file. The arrays go to raw files, with the cube's bands moved to the front, and
  // a line of keys and counts per scene goes to standard output.
  const auto py = varnak::testing::run_python(std::string(kReference) + R"(
out = sys.argv[1]
rest = sys.argv[2:]
for i in range(len(rest) // 3):
    data_path, gt_path, fp16 = rest[3 * i], rest[3 * i + 1], rest[3 * i + 2] == '1'
    dm, lm = sio.loadmat(data_path), sio.loadmat(gt_path)
    merged = dict(dm)
    merged.update(lm)
    dk, lk = find_keys(merged)
    data = dm[dk].astype(np.float32)
    labels = lm[lk].astype(np.int64)
    if fp16:
        data = (data - data.min()) / (data.max() - data.min() + 1e-8)
    else:
        data = (data - data.mean()) / (data.std() + 1e-8)
    np.ascontiguousarray(data.transpose(2, 0, 1)).tofile(f'{out}/{i}_data.bin')
    labels.tofile(f'{out}/{i}_labels.bin')
    train = split(labels, 42, 0.2, 0.1)[0]
    print(i, dk, lk, data.shape[2], int(labels.max()) + 1, len(train))
)",
                                              args);
  ASSERT_EQ(py.exit_code, 0) << py.err;
  std::istringstream lines(py.out);
  for (size_t i = 0; i < scenes.size(); ++i) {
    SCOPED_TRACE(scenes[i].gt.filename().string());
    size_t index = 0;
    std::string data_key, labels_key;
    int64_t bands = 0, classes = 0, n_train = 0;
    lines >> index >> data_key >> labels_key >> bands >> classes >> n_train;
    // Ties the line just read to the scene about to be loaded; if the two fell out of step, the
    // later checks would compare different scenes.
    ASSERT_EQ(index, i);
    HyperspectralDatasetOptions opts;
    opts.use_fp16 = scenes[i].use_fp16;
    Loaded loaded = load(scenes[i].data, scenes[i].gt, opts);
    const HyperspectralDataset& ds = *loaded.ds;
    // The summary counts classes without the unlabelled 0, so it shows one less than num_classes.
    EXPECT_EQ(loaded.out, "train: " + std::to_string(n_train) + " pixels across " +
                              std::to_string(classes - 1) + " classes\n");
    EXPECT_EQ(ds.num_bands, bands);
    EXPECT_EQ(ds.num_classes, classes);
    EXPECT_EQ(ds.data.dtype(), torch::kFloat);
    EXPECT_EQ(ds.data.size(0), bands);
    EXPECT_TRUE(ds.data.is_contiguous());
    // Labels are integers and must match exactly; the scaled cube below is held to a tolerance
    // instead.
    EXPECT_EQ(flat(ds.labels), read_binary<int64_t>(dir / (std::to_string(i) + "_labels.bin")));
    const auto expected = read_binary<float>(dir / (std::to_string(i) + "_data.bin"));
    // Must stop the test on a mismatch, because the loop below reads the tensor through a raw
    // pointer for as many elements as the reference has.
    ASSERT_EQ(static_cast<size_t>(ds.data.numel()), expected.size());
    const float* got = ds.data.data_ptr<float>();
    // Keeps only the largest deviation, so that a wrong scaling gives one failure and not one per
    // element.
    float worst = 0.0f;
    for (size_t k = 0; k < expected.size(); ++k)
      worst = std::max(worst, std::abs(got[k] - expected[k]));
    EXPECT_LT(worst, 1e-5f) << data_key << " / " << labels_key;
  }
}

// houston_dataset_original.mat holds the cube at 128 x 128 but its labels at 512 x 512.
TEST(HyperspectralDataset, OriginalHoustonFileShapeMismatchIsClear) {
  const fs::path h = varnak::testing::data_dir() / "houston13";
  const fs::path original = h / "houston_dataset_original.mat";
  const fs::path subset_gt = h / "Houston13_subset_gt.mat";
  VARNAK_REQUIRE_DATA(original, subset_gt);
  // Detected: rgbImg (512, 512, 3) against the subset's (128, 128) label map.
  std::string message = failure<InputFileError>(original, subset_gt);
  // The message has to name both variables, both shapes and both files, since either file could be
  // the one the user picked wrongly.
  EXPECT_TRUE(contains(message, "'houston_gt'") && contains(message, "(128, 128)") &&
              contains(message, "'rgbImg'") && contains(message, "(512, 512, 3)") &&
              contains(message, original.string()) && contains(message, subset_gt.string()))
      << message;
  // Given: the 128 x 128 cube against the 512 x 512 labels.
  HyperspectralDatasetOptions opts;
  // Giving both keys switches detection off; left to itself it picks rgbImg from this file, whose
  // size agrees with clasLabs.
  opts.data_key = "hyprImg";
  opts.labels_key = "clasLabs";
  message = failure<InputFileError>(original, original, opts);
  EXPECT_TRUE(contains(message, "(512, 512)") && contains(message, "(128, 128, 48)")) << message;
}

// Without the real scenes a test that reads them is skipped, with a line naming the folder it
// looked in and the variable that points elsewhere; under CI it fails with that line. Shown on a
// test of this program, run again as a child with VARNAK_DATA_DIR naming an empty folder.
TEST(TestData, MissingScenesSkipOrFailUnderCi) {
  TempDir empty;
  fs::create_directories(empty / "data");
  // Resolved through symbolic links, because the expected message below contains this path
  // literally.
  const fs::path data = fs::canonical(empty / "data");
  // The link points to the running test program, so the child is the same binary. This needs
  // Linux's /proc.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The first file that the child test asks for, and so the one its message names.
  const std::string needed = (data / "jasper_ridge" / "JasperRidge.mat").string();
  struct Case {
    std::vector<std::string> env;  // for /usr/bin/env
    int exit_code;
    std::string summary;
  };
  // The two runs differ only in the CI variable: removed from the environment the test is skipped
  // and the program exits with 0, set to true the test fails and it exits with 1.
  const Case cases[] = {
      {{"-u", "CI"}, 0, "[  SKIPPED ] 1 test, listed below:"},
      {{"CI=true"}, 1, "[  FAILED  ] 1 test, listed below:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.summary);
    // GTEST_OUTPUT is removed so that the child does not write its report to the file that the
    // parent run was told to use. For env, the -u options must stand before the first NAME=VALUE
    // pair.
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "GTEST_OUTPUT"};
    argv.insert(argv.end(), c.env.begin(), c.env.end());
    // The filter picks exactly one test by name, which is why the summaries above say "1 test".
    argv.insert(argv.end(), {std::string(varnak::testing::kDataDirVariable) + "=" + data.string(),
                             self, "--gtest_filter=HyperspectralDataset.OneItemAndTheGeneratorState"});
    const auto r = varnak::testing::run_process(argv);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_NE(r.out.find(c.summary), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nno " + needed + ": the real scenes are looked for in " + data.string() +
                         " (VARNAK_DATA_DIR) and the fuzzing files in " +
                         (data.parent_path() / "fuzz").string() + "; set VARNAK_DATA_DIR to the folder that "
                         "holds the scenes (with fuzz/ beside it)"),
              std::string::npos)
        << r.out;
  }
}

// ----- file formats and layout -----

// The same scene written by SciPy (compressed and not) and by our writer (v5, compressed
// v5, v7.3) loads identically; the layout is exact on a non-square, non-cubic cube with
// distinct values: element [b, r, c] comes from MATLAB's cube(r, c, b).
TEST(HyperspectralDataset, FileFormatsLoadAlikeAndLayoutIsExact) {
  TempDir dir;
  // Three different sizes, so a swapped pair of axes shows up in the shape as well as in the
  // values.
  const int64_t H = 3, W = 5, C = 4;
  std::vector<double> cube(H * W * C), labels(H * W);
  for (int64_t r = 0; r < H; ++r) {
    for (int64_t c = 0; c < W; ++c) {
      // The labels cycle through 0 to 3 over 15 pixels, so class 0 and three real classes all
      // occur.
      labels[r * W + c] = static_cast<double>((r * W + c) % 4);
      // Each value spells its own position: row 2, column 4, band 3 holds 243, which is also the
      // maximum. A misplaced element therefore cannot pass for another.
      for (int64_t b = 0; b < C; ++b) cube[(r * W + c) * C + b] = 100.0 * r + 10.0 * c + b;
    }
  }
  // Computes the same scene independently in Python, as uint16 and uint8 arrays, and saves each of
  // the two files with and without compression.
  const auto py = varnak::testing::run_python(R"(
import sys, numpy as np, scipy.io as sio
d = sys.argv[1]
r, c, b = np.meshgrid(np.arange(3), np.arange(5), np.arange(4), indexing='ij')
cube = (100 * r + 10 * c + b).astype(np.uint16)
labels = (np.arange(15).reshape(3, 5) % 4).astype(np.uint8)
for compress in (True, False):
    sio.savemat(f'{d}/scipy_{int(compress)}_data.mat', {'cube': cube}, do_compression=compress)
    sio.savemat(f'{d}/scipy_{int(compress)}_gt.mat', {'gt': labels}, do_compression=compress)
)",
                                              {dir.path().string()});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  std::vector<std::pair<fs::path, fs::path>> files{
      {dir / "scipy_1_data.mat", dir / "scipy_1_gt.mat"},
      {dir / "scipy_0_data.mat", dir / "scipy_0_gt.mat"}};
  // The tag becomes part of the file names, so that the formats do not overwrite each other and a
  // failure shows which one it concerns.
  const std::pair<MatFormat, const char*> formats[] = {
      {MatFormat::V5, "v5"}, {MatFormat::V5Compressed, "v5c"}, {MatFormat::V73, "v73"}};
  for (const auto& [format, tag] : formats) {
    const fs::path data = dir / (std::string(tag) + "_data.mat");
    const fs::path gt = dir / (std::string(tag) + "_gt.mat");
    write_mat(data.string(), {values("cube", {H, W, C}, cube)}, format);
    write_mat(gt.string(), {values("gt", {H, W}, labels)}, format);
    files.emplace_back(data, gt);
  }
  HyperspectralDatasetOptions opts;
  opts.use_fp16 = true;  // min 0, max 243: element value v becomes v / (243 + 1e-8)
  // The first SciPy file serves as the reference for the exact comparisons at the end of the loop.
  Loaded first = load(files[0].first, files[0].second, opts);
  for (const auto& [data, gt] : files) {
    SCOPED_TRACE(data.filename().string());
    Loaded loaded = load(data, gt, opts);
    const HyperspectralDataset& ds = *loaded.ds;
    ASSERT_EQ(ds.data.sizes(), (std::vector<int64_t>{C, H, W}));
    auto v = ds.data.accessor<float, 3>();
    auto l = ds.labels.accessor<int64_t, 2>();
    for (int64_t r = 0; r < H; ++r) {
      for (int64_t c = 0; c < W; ++c) {
        EXPECT_EQ(l[r][c], (r * W + c) % 4);
        for (int64_t b = 0; b < C; ++b) {
          // Checks the position formula directly; the 1e-8 in the loader's divisor is far below
          // the tolerance.
          EXPECT_NEAR(v[b][r][c], (100.0 * r + 10.0 * c + b) / 243.0, 1e-6);
        }
      }
    }
    // Exact equality on top of the tolerance above: the storage format may not change a single bit
    // of the cube, nor the order of the split.
    EXPECT_TRUE(torch::equal(ds.data, first.ds->data));
    EXPECT_TRUE(torch::equal(ds.train_coords, first.ds->train_coords));
    EXPECT_TRUE(torch::equal(ds.test_coords, first.ds->test_coords));
  }
}

// ----- key detection -----

TEST(FindKeys, LastCandidateOfEachRankWins) {
  using C = std::vector<varnak::datasets::KeyCandidate>;
  EXPECT_EQ(_find_keys(C{{"cube", 3}, {"gt", 2}}),
            std::make_pair(std::string("cube"), std::string("gt")));
  // Traced: __header__ is skipped for its leading underscores, b replaces a among the rank-3
  // names, gt replaces wl among the rank-2 ones, and v and x have ranks that are not considered.
  EXPECT_EQ(_find_keys(
                C{{"__header__", 3}, {"a", 3}, {"wl", 2}, {"b", 3}, {"v", 1}, {"gt", 2}, {"x", 4}}),
            std::make_pair(std::string("b"), std::string("gt")));
  // Detection needs both a cube and a label map, so one of the two alone fails too. The listing
  // leaves out names that start with two underscores.
  const std::pair<C, std::string> failing[] = {
      {C{}, "[]"},
      {C{{"__header__", 2}, {"cube", 3}}, "['cube']"},
      {C{{"a", 2}, {"b", 1}, {"c", 4}}, "['a', 'b', 'c']"},
      // Each name as Python's repr writes it: escape codes cannot reach the terminal, quotes
      // cannot forge entries.
      {C{{"it's", 1}, {"\x1b[2J', 'cube", 1}, {"both ' \" \x07\n", 4}},
       R"(["it's", "\x1b[2J', 'cube", 'both \' " \x07\n'])"},
  };
  for (const auto& [mat, available] : failing) {
    SCOPED_TRACE(available);
    const std::string expected =
        "Could not auto-detect keys.\nAvailable: " + available + "\n" + kPassManually;
    EXPECT_EQ(varnak::testing::expect_error<std::invalid_argument>([&] { _find_keys(mat); },
                                                                   expected),
              expected);
  }
}

// Detection over the two files' merged variables, and keys given by the caller.
TEST(HyperspectralDataset, KeysAreDetectedOverBothFiles) {
  TempDir dir;
  // The largest id is 2, so this map gives 3 classes. Together with the next arrays it lets a case
  // tell from two numbers which variables were chosen.
  const std::vector<double> gt_values{0, 1, 2, 1, 2, 0, 1, 1, 2, 2, 0, 0, 1, 2, 1, 2, 1, 0, 2, 1};
  const MatArray gt = values("gt", {4, 5}, gt_values);
  std::vector<double> other_values(gt_values);
  // Same pattern with 6 in place of 1 and 2, which gives 7 classes and marks this map as the
  // chosen one.
  for (double& v : other_values) v = v > 0 ? 6 : 0;
  // The cubes differ in their band count only, so num_bands shows whether "first" (2) or "second"
  // (3) was used.
  const MatArray cube2 = ramp("first", {4, 5, 2});
  const MatArray cube3 = ramp("second", {4, 5, 3});
  // An empty argument leaves that key unset, which is how a caller asks for detection.
  auto opts_with = [](std::optional<std::string> data_key, std::optional<std::string> labels_key) {
    HyperspectralDatasetOptions o;
    o.data_key = std::move(data_key);
    o.labels_key = std::move(labels_key);
    return o;
  };
  auto renamed = [](MatArray a, const std::string& name) {
    a.name = name;
    return a;
  };
  // The expected band and class counts identify the chosen cube and map; what names the case in a
  // failure.
  struct Case {
    const char* what;
    std::vector<MatArray> data_vars, label_vars;
    HyperspectralDatasetOptions opts;
    int64_t bands, classes;  // expected
  };
  // In the last case the merged mapping holds first with rank 3 and gt with the label file's rank
  // 2. The cube called gt in the data file is thus hidden, and the 2-band cube is chosen.
  const std::vector<Case> cases{
      {"one cube, one label map", {cube3}, {gt}, {}, 3, 3},
      {"a wavelength vector beside the cube loses to the label file's map",
       {cube3, ramp("wavelengths", {1, 3})},
       {gt},
       {},
       3,
       3},
      {"a second rank-2 entry after the label map wins",
       {cube3},
       {gt, values("other", {4, 5}, other_values)},
       {},
       3,
       7},
      {"two cubes: the later one", {cube2, cube3}, {gt}, {}, 3, 3},
      {"only data_key given: detection replaces it",
       {cube2, cube3},
       {gt},
       opts_with("first", {}),
       3,
       3},
      {"only labels_key given: discarded", {cube3}, {gt}, opts_with({}, "missing"), 3, 3},
      {"both keys given: used unchanged", {cube2, cube3}, {gt}, opts_with("first", "gt"), 2, 3},
      {"a name in both files: the label file's rank decides, each file gives its own array",
       {cube2, renamed(cube3, "gt")},
       {gt},
       {},
       2,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case overwrites the same two files, and the load that follows reads them anew.
    write_mat((dir / "data.mat").string(), c.data_vars);
    write_mat((dir / "gt.mat").string(), c.label_vars);
    Loaded loaded = load(dir / "data.mat", dir / "gt.mat", c.opts);
    EXPECT_EQ(loaded.ds->num_bands, c.bands);
    EXPECT_EQ(loaded.ds->num_classes, c.classes);
  }

  // Detection failures: the message word for word after the name of the file that lacks its
  // variable (the data file when no cube is found).
  struct Undetectable {
    // `available` is the list of names in the message, and `named` the file that the message must
    // blame.
    std::vector<MatArray> data_vars, label_vars;
    std::string available;
    const char* named;
  };
  const Undetectable undetectable[] = {
      {{}, {}, "[]", "data.mat"},  // header-only files
      // the label file's x (rank 2) hides the data file's cube x
      {{renamed(cube3, "x")}, {renamed(gt, "x")}, "['x']", "data.mat"},
      {{cube3}, {}, "['second']", "gt.mat"},  // a cube, and no label map
  };
  for (const Undetectable& c : undetectable) {
    SCOPED_TRACE(c.available);
    write_mat((dir / "data.mat").string(), c.data_vars);
    write_mat((dir / "gt.mat").string(), c.label_vars);
    EXPECT_EQ(failure<InputFileError>(dir / "data.mat", dir / "gt.mat"),
              "cannot read '" + (dir / c.named).string() +
                  "': Could not auto-detect keys.\nAvailable: " + c.available + "\n" +
                  kPassManually);
  }

  // A given key must exist in its own file.
  write_mat((dir / "data.mat").string(), {cube3, renamed(gt, "gt_in_data")});
  // The label file no longer has a variable called gt_in_data, but the data file does. The second
  // check below shows that a label key is not looked up there.
  write_mat((dir / "gt.mat").string(), {gt});
  EXPECT_EQ(failure<InputFileError>(dir / "data.mat", dir / "gt.mat", opts_with("nope", "gt")),
            "cannot read '" + (dir / "data.mat").string() +
                "': no variable 'nope' (its variables: ['second', 'gt_in_data'])");
  EXPECT_EQ(failure<InputFileError>(dir / "data.mat", dir / "gt.mat",
                                    opts_with("second", "gt_in_data")),
            "cannot read '" + (dir / "gt.mat").string() +
                "': no variable 'gt_in_data' (its variables: ['gt'])");
}

// A label map whose largest class id asks for more memory than the machine has (the network's
// class scores and their counts) is refused before anything of that size is allocated, with the
// class id and the bytes; one whose classes fit loads.
TEST(HyperspectralDataset, ClassIdBeyondTheMemoryIsRefused) {
  const auto memory = varnak::utils::total_memory_bytes();
  if (!memory) GTEST_SKIP() << "the machine's memory cannot be read";
  TempDir dir;
  write_mat((dir / "data.mat").string(), {ramp("cube", {4, 5, 2})});
  // All 20 pixels are class 1 except the one changed below, so the memory needed depends on a
  // single large id.
  std::vector<double> labels(20, 1.0);
  labels[7] = 1000.0;
  write_mat((dir / "gt.mat").string(), {values("gt", {4, 5}, labels)});
  // By the sums given below, 1001 classes need 12 * 1001 * 20 + 8 * 1002 * 1002 = 8,272,272 bytes,
  // about 8 MB.
  EXPECT_EQ(load(dir / "data.mat", dir / "gt.mat").ds->num_classes, 1001);

  labels[7] = 1e9;  // 12 x 1e9 x 20 bytes of scores, 8 x (1e9 + 2)^2 of counts
  write_mat((dir / "gt.mat").string(), {values("gt", {4, 5}, labels)});
  // The figure is 12 * 1,000,000,001 * 20 for the scores plus 8 * 1,000,000,002 squared for the
  // counts. The sum still fits in a signed 64-bit integer, so the exact number can be compared.
  EXPECT_EQ(failure<InputFileError>(dir / "data.mat", dir / "gt.mat"),
            "cannot read '" + (dir / "gt.mat").string() +
                "': variable 'gt': the label map holds the class id 1,000,000,000: its "
                "1,000,000,001 classes would need "
                "8,000,000,272,000,000,272 bytes for the network's class scores over its 4 x 5 "
                "pixels and their counts, more than the " +
                varnak::utils::thousands(*memory) + " bytes of memory here");
}

// The CPU time of this process, in seconds.
double process_cpu_seconds() {
  // Counts processor time used by this process, not elapsed time, so waiting while other programs
  // run does not enter the measurement below.
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// Many variables with long names (sharing a long prefix) beside the scene: the keys are found
// as SciPy's mapping finds them, and each name is looked up once, so that 8 times the names take
// about 8 times the CPU time (a search through the mapping for each name, or names that all hash
// alike, take about 64 times).
TEST(HyperspectralDataset, ManyVariablesAreMergedInWorkInProportion) {
  // The shared start is 128 characters long and the names differ only in the number after it, so
  // comparing two names, or hashing just their beginning, is costly or useless.
  const std::string prefix(128, 'v');
  // Makes `count` variables numbered from `first`, of shape (0, 0): they have rank 2 for detection
  // but hold no data.
  auto empties = [&](int64_t first, int64_t count) {
    std::vector<MatArray> vars;
    for (int64_t i = first; i < first + count; ++i) {
      vars.push_back(values(prefix + std::to_string(i), {0, 0}, {}));
    }
    return vars;
  };
  // The label file shares the second half of the data file's n names and adds as many new ones;
  // every other name it gives is of rank 3.
  struct Files {
    std::vector<MatArray> data_vars, label_vars;
  };
  // For n = 4 the data file has names 0 to 3 and the label file 2 to 5. The merged mapping then
  // has 6 names, n + n / 2, and names 2 and 4 have rank 3.
  auto files = [&](int64_t n) {
    Files f{empties(0, n), empties(n / 2, n)};
    for (size_t i = 0; i < f.label_vars.size(); i += 2) f.label_vars[i].shape = {0, 0, 0};
    return f;
  };
  // The CPU time of one merge, over as many merges as take at least 50 ms.
  auto seconds_per_merge = [](const Files& f) {
    // One merge may be too short to time, so merges are repeated until 50 ms have been used and
    // the mean is returned.
    const double start = process_cpu_seconds();
    for (int64_t merges = 1;; ++merges) {
      const auto merged = varnak::datasets::_merged_mapping(f.data_vars, f.label_vars);
      const double spent = process_cpu_seconds() - start;
      if (spent >= 0.05) return spent / static_cast<double>(merges);
    }
  };
  const int64_t n = 2000;
  const Files small = files(n);
  const Files large = files(8 * n);
  // Checks the content of both merges before timing them, since a fast but wrong merge would prove
  // nothing.
  for (const auto& [count, f] : {std::pair{n, &small}, std::pair{8 * n, &large}}) {
    SCOPED_TRACE(count);
    const auto merged = varnak::datasets::_merged_mapping(f->data_vars, f->label_vars);
    ASSERT_EQ(merged.size(), static_cast<size_t>(count + count / 2));
    // Shared names keep their place from the data file and new ones follow at the end, as in a
    // Python dict after update(), so entry i must be name i.
    for (int64_t i = 0; i < count + count / 2; ++i) {
      ASSERT_EQ(merged[i].first, prefix + std::to_string(i));
      // For 2000 names the label file starts at name 1000 and gives rank 3 to 1000, 1002 and so
      // on. Names below 1000 come from the data file alone and keep rank 2.
      const bool relabelled = i >= count / 2 && (i - count / 2) % 2 == 0;
      ASSERT_EQ(merged[i].second, relabelled ? 3 : 2) << i;
    }
  }
  const double at_n = seconds_per_merge(small);
  const double at_8n = seconds_per_merge(large);
  // The limit of 24 lies between the factor of about 8 for proportional work and about 64 for
  // quadratic work, which leaves room for noise in the timing.
  EXPECT_LT(at_8n, 24 * at_n) << "CPU time of a merge of " << n << " + " << n << " names: "
                              << at_n << " s, of " << 8 * n << " + " << 8 * n << ": " << at_8n
                              << " s";

  // Through the files: 3,000 empty variables in the label file before the label map.
  TempDir dir;
  // The empty variables have rank 2 as well, so they are candidates for the label map; gt wins
  // because it is stored last.
  std::vector<MatArray> label_vars = empties(0, 3000);
  label_vars.push_back(values("gt", {2, 3}, {0, 1, 2, 1, 0, 2}));
  write_mat((dir / "gt.mat").string(), label_vars);
  write_mat((dir / "data.mat").string(), {ramp("cube", {2, 3, 4})});
  const Loaded loaded = load(dir / "data.mat", dir / "gt.mat");
  ASSERT_TRUE(loaded.ds);
  EXPECT_EQ(loaded.ds->num_bands, 4);
  EXPECT_EQ(loaded.ds->num_classes, 3);
}

// ----- labels and the split on small maps -----

// Classes of 1, 2, 3, 4, 0 (a gap), 9, 10, 20 and 100 pixels: the share table for the
// default ratios, and extreme ratios.
TEST(HyperspectralDataset, SharesPerClassFollowTheTable) {
  TempDir dir;
  // Pairs of class id and pixel count. Class 5 is left out on purpose of the gap check below, and
  // the sizes add up to 149 of the 200 pixels.
  const std::vector<std::pair<int64_t, int64_t>> sizes{{1, 1}, {2, 2},  {3, 3},  {4, 4},
                                                       {6, 9}, {7, 10}, {8, 20}, {9, 100}};
  // Labels are laid down from the first pixel in row order; the 51 pixels left over stay 0,
  // unlabelled.
  std::vector<double> labels(10 * 20, 0.0);
  size_t next = 0;
  for (const auto& [cls, n] : sizes) {
    for (int64_t k = 0; k < n; ++k) labels[next++] = static_cast<double>(cls);
  }
  const auto files = varnak::testing::write_scene(dir.path(), 10, 20, labels);
  // Only some classes are listed for the extreme ratios; classes that a row does not list are not
  // compared.
  struct Row {
    double train_ratio, val_ratio;
    std::map<int64_t, std::array<int64_t, 3>> shares;  // class -> train, val, test
  };
  // Each share takes at least one pixel while any are left. At 0.2 and 0.1 class 8 gives 4, 2 and
  // 14. At 0.9 and 0.2 class 7 gives 9 for training, and validation, due 2, gets the single pixel
  // that remains.
  const Row rows[] = {
      {0.2,
       0.1,
       {{1, {1, 0, 0}},
        {2, {1, 1, 0}},
        {3, {1, 1, 1}},
        {4, {1, 1, 2}},
        {6, {1, 1, 7}},
        {7, {2, 1, 7}},
        {8, {4, 2, 14}},
        {9, {20, 10, 70}}}},
      {0.9, 0.2, {{7, {9, 1, 0}}, {9, {90, 10, 0}}, {3, {2, 1, 0}}}},
      {0.0, 0.0, {{1, {1, 0, 0}}, {2, {1, 1, 0}}, {4, {1, 1, 2}}, {9, {1, 1, 98}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.train_ratio) + " / " + std::to_string(row.val_ratio));
    HyperspectralDatasetOptions opts;
    opts.train_ratio = row.train_ratio;
    opts.val_ratio = row.val_ratio;
    Loaded loaded = load(files.data, files.gt, opts);
    const HyperspectralDataset& ds = *loaded.ds;
    // The largest id plus one, so the gap class and the unlabelled 0 are both included.
    EXPECT_EQ(ds.num_classes, 10);
    EXPECT_TRUE(contains(loaded.out, "pixels across 9 classes\n")) << loaded.out;
    const auto train = class_counts(ds.train_coords, ds.labels);
    const auto val = class_counts(ds.val_coords, ds.labels);
    const auto test = class_counts(ds.test_coords, ds.labels);
    EXPECT_EQ(train.count(5) + val.count(5) + test.count(5), 0u);  // the gap class
    for (const auto& [cls, share] : row.shares) {
      // A class missing from the map has no pixel in that share and counts as 0. The capture
      // copies cls, because C++17 does not let a lambda capture a structured binding by its plain
      // name.
      auto get = [cls = cls](const std::map<int64_t, int64_t>& m) {
        auto it = m.find(cls);
        return it == m.end() ? int64_t{0} : it->second;
      };
      EXPECT_EQ((std::array<int64_t, 3>{get(train), get(val), get(test)}), share)
          << "class " << cls;
    }
  }
}

TEST(HyperspectralDataset, LabelValuesEdgeCases) {
  TempDir dir;
  // Fractions are cut toward zero; negative labels are in no share and keep their value.
  const auto files =
      varnak::testing::write_scene(dir.path(), 2, 4, {2.7, -2.7, 1.0, 0.4, 3.9, -1.0, 1.2, 0.0});
  // The labels and class count must come out the same whichever split is asked for; only the mask
  // depends on it.
  for (const char* split : {"train", "val", "test"}) {
    HyperspectralDatasetOptions opts;
    opts.split = split;
    Loaded loaded = load(files.data, files.gt, opts);
    const HyperspectralDataset& ds = *loaded.ds;
    // Cutting toward zero turns -2.7 into -2, not -3, and 0.4 into 0, so that pixel counts as
    // unlabelled.
    EXPECT_EQ(flat(ds.labels), (std::vector<int64_t>{2, -2, 1, 0, 3, -1, 1, 0}));
    EXPECT_EQ(ds.num_classes, 4);
    // Flat positions 1 and 5 hold the two negative labels, which may appear in none of the three
    // masks.
    const auto mask = flat(ds.split_mask);
    EXPECT_EQ(mask[1], 0);
    EXPECT_EQ(mask[5], 0);
  }
  // Ids with a gap: class 2 is counted in the line but adds nothing.
  const auto gap = varnak::testing::write_scene(dir.path(), 2, 3, {0, 1, 3, 3, 1, 0});
  // Classes 1 and 3 have two pixels each. 0.2 of 2 is cut to 0 and raised to 1, so each class
  // gives one training pixel, 2 in all.
  Loaded loaded = load(gap.data, gap.gt);
  EXPECT_EQ(loaded.out, "train: 2 pixels across 3 classes\n");
  EXPECT_EQ(class_counts(loaded.ds->train_coords, loaded.ds->labels),
            (std::map<int64_t, int64_t>{{1, 1}, {3, 1}}));

  // No class above 0: a clear error rather than a failed join.
  for (const std::vector<double>& none :
       {std::vector<double>(6, 0.0), std::vector<double>(6, -3.0)}) {
    // Covers both ways of having no class above 0: unlabelled pixels only, and negative values
    // only.
    const auto empty = varnak::testing::write_scene(dir.path(), 2, 3, none);
    EXPECT_EQ(failure<InputFileError>(empty.data, empty.gt),
              "cannot read '" + empty.gt.string() +
                  "': variable 'gt': no labelled pixels: the label map has no class above 0");
  }
}

// What loading does with a label map's odd values is said once, with the first such value and
// where it stands (row and column from 0): fractions are cut toward zero, pixels below 0 are in
// no share. A map of values below 1 (an abundance map) is refused naming its largest value; a
// sound map, or one of whole ids of any type, gets no note.
TEST(HyperspectralDataset, OddLabelValuesAreNotedWithTheirFirstExample) {
  TempDir dir;
  write_mat((dir / "data.mat").string(), {ramp("cube", {3, 4, 2})});
  const std::string gt = (dir / "gt.mat").string();
  // The expected notes are put together from these pieces, so a change of wording has to be made
  // here and in the cases that use them.
  const std::string map = "note: the label map '" + gt + "' holds ";
  const std::string cut = "values that are not whole class ids (";
  const std::string negative =
      "): such pixels are left out of every share, as unlabelled ones are\n";
  const std::string no_class =
      "cannot read '" + gt + "': variable 'gt': no labelled pixels: the label map has no class above 0";
  const std::vector<double> whole{0, 1, 2, 1, 0, 2, 2, 1, 1, 0, 2, 2};
  // Replaces labels at flat positions of the sound map. Position 6 in a map 4 columns wide is row
  // 1, column 2, which is what the note must say.
  auto with = [&](std::vector<std::pair<size_t, double>> changes) {
    std::vector<double> labels = whole;
    for (const auto& [at, value] : changes) labels[at] = value;
    return labels;
  };
  // `notes` holds the expected note text, or the whole error message when `refused` is set.
  struct Case {
    const char* what;
    MatArray labels;
    std::string notes;  // or, for a refused map, the error
    bool refused = false;
  };
  // A value is printed in its stored type: the float32 1.7 appears as 1.7 without extra digits,
  // and -1 appears as "-1" from int16 but as "-1.0" from double. Where both notes apply, the one
  // about fractions comes first, and each names its own first example.
  const Case cases[] = {
      {"fractions: the first one",
       values("gt", {3, 4}, with({{6, 2.7}, {8, 1.5}})),
       map + cut + "2.7 at row 1, column 2, counting from 0): they are cut toward zero (2.7 "
                   "counts as class 2)\n"},
      {"a float32 fraction, as NumPy prints it",
       MatArray::from_values<float>("gt", {3, 4}, {0, 1, 2, 1, 0, 2, 2, 1, 1.7f, 0, 2, 2}),
       map + cut + "1.7 at row 2, column 0, counting from 0): they are cut toward zero (1.7 "
                   "counts as class 1)\n"},
      {"a fraction that counts as unlabelled",
       values("gt", {3, 4}, with({{4, 0.4}, {11, 2.5}})),
       map + cut + "0.4 at row 1, column 0, counting from 0): they are cut toward zero (0.4 "
                   "counts as 0, unlabelled)\n"},
      {"negative values",
       MatArray::from_values<int16_t>("gt", {3, 4}, {-1, 1, 2, 1, 0, 2, 2, 1, 1, -7, 2, 2}),
       map + "negative values (-1 at row 0, column 0, counting from 0" + negative},
      {"a negative fraction: both",
       values("gt", {3, 4}, with({{9, -2.5}, {4, -1}})),
       map + cut + "-2.5 at row 2, column 1, counting from 0): they are cut toward zero (-2.5 "
                   "counts as -2)\n" +
           map + "negative values (-1.0 at row 1, column 0, counting from 0" + negative},
      {"a sound map", values("gt", {3, 4}, whole), ""},
      {"whole ids stored as float32", MatArray::from_values<float>("gt", {3, 4}, {0, 1, 2, 1, 0, 2, 2, 1, 1, 0, 2, 2}), ""},
      {"an abundance map",
       MatArray::from_values<float>("gt", {3, 4}, {0, 0.25f, 0.99f, 0.5f, 0, 0, 0, 0, 0, 0, 0, 0.1f}),
       "cannot read '" + gt + "': variable 'gt': its values are not whole class ids: they all "
       "lie below 1 (the largest is 0.99), and a label map holds whole class ids from 1 up (0 "
       "for unlabelled pixels)",
       true},
      {"fractions none above 0", values("gt", {3, 4}, std::vector<double>(12, -0.5)), no_class,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_mat(gt, {c.labels});
    if (c.refused) {
      EXPECT_EQ(failure<InputFileError>(dir / "data.mat", gt), c.notes);
      continue;
    }
    // The note describes the map and not the share, so both splits must yield the same text.
    for (const char* split : {"train", "test"}) {
      HyperspectralDatasetOptions opts;
      opts.split = split;
      // Standard error is captured separately, since load() captures standard output only.
      testing::internal::CaptureStderr();
      const Loaded loaded = load(dir / "data.mat", gt, opts);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the programs say it, once
      EXPECT_EQ(varnak::datasets::label_values_note(*loaded.ds, gt), c.notes);
      EXPECT_EQ(loaded.out.find("note"), std::string::npos) << loaded.out;
    }
  }
}

// Same map and seed, two ratio pairs: every class is shuffled alike, so the smaller training
// share is a prefix of the larger one and each class's pixels come in the same order.
TEST(HyperspectralDataset, SharesUnderTwoRatiosAreNested) {
  TempDir dir;
  const fs::path gt = varnak::testing::data_dir() / "label_maps" / "Indian_pines_gt.mat";
  VARNAK_REQUIRE_DATA(gt);
  // The cube has to match the 145 x 145 label map; its values play no part in the split.
  write_mat((dir / "cube.mat").string(), {ramp("cube", {145, 145, 1})});
  HyperspectralDatasetOptions small, large;
  // The validation ratio of this one keeps its default, so both ratios differ between the two
  // datasets.
  small.train_ratio = 0.1;
  large.train_ratio = 0.3;
  large.val_ratio = 0.25;
  auto a = load(dir / "cube.mat", gt, small).ds;
  auto b = load(dir / "cube.mat", gt, large).ds;
  // Joins train, val and test in that order for each class, which restores the order the class had
  // after its shuffle, before it was cut into shares. Row * 145 + column gives each pixel a unique
  // number.
  auto per_class = [](const HyperspectralDataset& ds) {
    std::map<int64_t, std::vector<int64_t>> order;  // class -> flat positions in share order
    auto l = ds.labels.accessor<int64_t, 2>();
    for (const torch::Tensor* t : {&ds.train_coords, &ds.val_coords, &ds.test_coords}) {
      auto c = t->accessor<int64_t, 2>();
      for (int64_t i = 0; i < t->size(0); ++i)
        order[l[c[i][0]][c[i][1]]].push_back(c[i][0] * 145 + c[i][1]);
    }
    return order;
  };
  EXPECT_EQ(per_class(*a), per_class(*b));
  const auto train_a = class_counts(a->train_coords, a->labels);
  const auto train_b = class_counts(b->train_coords, b->labels);
  const auto order = per_class(*b);
  // Pixels of the larger training share under the same numbering, for the membership test below.
  std::set<int64_t> train_b_set;
  for (int64_t i = 0; i < b->train_coords.size(0); ++i) {
    train_b_set.insert(b->train_coords[i][0].item<int64_t>() * 145 +
                       b->train_coords[i][1].item<int64_t>());
  }
  // The class order begins with the training pixels, so its first n entries are the smaller share,
  // and each must also be in the larger one.
  for (const auto& [cls, n] : train_a) {
    EXPECT_LE(n, train_b.at(cls));
    for (int64_t k = 0; k < n; ++k) EXPECT_TRUE(train_b_set.count(order.at(cls)[k])) << cls;
  }
}

// ----- normalisation -----

TEST(HyperspectralDataset, NormalisationOverTheWholeCube) {
  TempDir dir;
  const int64_t H = 3, W = 4, C = 5;
  std::vector<double> cube(H * W * C);
  // Gives uneven values from -4 up to below 13, so the minimum is negative and neither scaling
  // leaves the cube unchanged.
  for (size_t i = 0; i < cube.size(); ++i) cube[i] = std::fmod(i * i * 0.37, 17.0) - 4.0;
  const std::vector<double> labels{1, 2, 0, 1, 2, 1, 0, 0, 2, 2, 1, 1};
  write_mat((dir / "gt.mat").string(), {values("gt", {H, W}, labels)});
  double mean = 0, var = 0, lo = cube[0], hi = cube[0];
  // Collects the sum and both extremes in one pass; the variance needs the finished mean and so
  // takes a second loop.
  for (double v : cube) mean += v, lo = std::min(lo, v), hi = std::max(hi, v);
  mean /= static_cast<double>(cube.size());
  for (double v : cube) var += (v - mean) * (v - mean);
  const double std_pop = std::sqrt(var / static_cast<double>(cube.size()));  // divisor n

  write_mat((dir / "data.mat").string(), {values("cube", {H, W, C}, cube)});
  for (bool fp16 : {false, true}) {
    HyperspectralDatasetOptions opts;
    opts.use_fp16 = fp16;
    auto ds = load(dir / "data.mat", dir / "gt.mat", opts).ds;
    EXPECT_EQ(ds->data.dtype(), torch::kFloat);
    auto v = ds->data.accessor<float, 3>();
    for (int64_t r = 0; r < H; ++r) {
      for (int64_t c = 0; c < W; ++c) {
        for (int64_t b = 0; b < C; ++b) {
          const double x = cube[(r * W + c) * C + b];
          // Written without a small constant in the divisor; with the spread of these values it
          // would change the result by far less than the tolerance.
          const double want = fp16 ? (x - lo) / (hi - lo) : (x - mean) / std_pop;
          EXPECT_NEAR(v[b][r][c], want, 1e-6);
        }
      }
    }
    if (fp16) {
      // The smallest element becomes exactly 0, because it is subtracted from itself. The largest
      // may fall just short of 1, hence only an upper bound.
      EXPECT_EQ(ds->data.min().item<float>(), 0.0f);
      EXPECT_LE(ds->data.max().item<float>(), 1.0f);
    }
  }
  // A cube of zeros stays zeros under both scalings; a constant cube becomes zeros.
  for (double constant : {0.0, 5.0}) {
    // A constant cube has no spread, so its divisor would be 0 without the small constant added to
    // it; the result must be exact zeros, not NaN.
    write_mat((dir / "data.mat").string(),
              {values("cube", {H, W, C}, std::vector<double>(cube.size(), constant))});
    for (bool fp16 : {false, true}) {
      HyperspectralDatasetOptions opts;
      opts.use_fp16 = fp16;
      auto ds = load(dir / "data.mat", dir / "gt.mat", opts).ds;
      EXPECT_TRUE(torch::equal(ds->data, torch::zeros({C, H, W}))) << constant << " " << fp16;
    }
  }
}

// ----- the split name, the item, the three datasets of one run -----

TEST(HyperspectralDataset, SplitNameIsCheckedAfterTheWholeLoad) {
  TempDir dir;
  const auto files = varnak::testing::write_scene(dir.path(), 2, 3, {1, 1, 2, 0, 2, 1});
  // Near misses: the wrong case, a longer word and an empty name are all refused, so the match is
  // exact.
  for (const char* name : {"Train", "validation", ""}) {
    HyperspectralDatasetOptions opts;
    opts.split = name;
    EXPECT_EQ(failure<std::invalid_argument>(files.data, files.gt, opts),
              std::string("split must be 'train', 'val', or 'test'. Got: '") + name + "'");
  }
  // The load comes first: a bad scene reports its own error.
  const auto empty = varnak::testing::write_scene(dir.path(), 2, 3, std::vector<double>(6, 0.0));
  // Both the split name and the scene are bad here; the error that comes out shows which check
  // runs first.
  HyperspectralDatasetOptions opts;
  opts.split = "Train";
  EXPECT_TRUE(contains(failure<InputFileError>(empty.data, empty.gt, opts), "no labelled pixels"));
}

// Also run by name in a child process by the test on missing scenes, which expects it to ask for
// JasperRidge.mat first; a new name or another first file must be carried over there.
TEST(HyperspectralDataset, OneItemAndTheGeneratorState) {
  const fs::path d = varnak::testing::data_dir() / "jasper_ridge";
  VARNAK_REQUIRE_DATA(d / "JasperRidge.mat", d / "JasperRidge_gt.mat");
  auto ds = load(d / "JasperRidge.mat", d / "JasperRidge_gt.mat").ds;
  EXPECT_EQ(ds->size(), 1);
  // The dataset has a single item, and the index is not checked: 5 and -1 return it as well.
  for (int64_t index : {0, 5, -1}) {
    const auto [data, mask] = ds->get(index);
    EXPECT_EQ(data.data_ptr(), ds->data.data_ptr());  // the dataset's own tensors
    EXPECT_EQ(mask.data_ptr(), ds->split_mask.data_ptr());
  }
  // The construction reseeds NumPy's global generator and leaves it after the last shuffle,
  // whatever seeding came before.
  const uint32_t after_first = varnak::utils::np_global().random_uint32();
  // Seeds differently before the second load. The next draw can then equal the first one only if
  // the construction sets the seed itself and makes the same draws after it.
  varnak::utils::np_seed(12345);
  load(d / "JasperRidge.mat", d / "JasperRidge_gt.mat");
  EXPECT_EQ(varnak::utils::np_global().random_uint32(), after_first);
}

TEST(HyperspectralDataset, ThreeSplitsOfOneRunPartitionTheLabelledPixels) {
  const fs::path d = varnak::testing::data_dir() / "jasper_ridge";
  VARNAK_REQUIRE_DATA(d / "JasperRidge.mat", d / "JasperRidge_gt.mat");
  // Keeps the three datasets alive together, because the checks after the loop compare them with
  // each other.
  std::vector<Loaded> splits;
  for (const char* name : {"train", "val", "test"}) {
    HyperspectralDatasetOptions opts;
    opts.split = name;
    splits.push_back(load(d / "JasperRidge.mat", d / "JasperRidge_gt.mat", opts));
    const HyperspectralDataset& ds = *splits.back().ds;
    EXPECT_EQ(splits.back().out, std::string(name) + ": " + std::to_string(ds.coords.size(0)) +
                                     " pixels across 4 classes\n");
    EXPECT_EQ(ds.coords.dtype(), torch::kLong);
    // The check below sorts the coordinates by row * 1000 + column, because nonzero lists pixels
    // in row order while the shares are in shuffled order per class. That key is unique as long as
    // the scene has fewer than 1000 columns.
    EXPECT_EQ(ds.coords.size(1), 2);
    // The mask is non-zero exactly at coords, where it equals the labels.
    EXPECT_TRUE(torch::equal(
        torch::nonzero(ds.split_mask),
        ds.coords.index_select(
            0, torch::argsort(ds.coords.select(1, 0) * 1000 + ds.coords.select(1, 1)))));
    EXPECT_TRUE(torch::equal(ds.split_mask.masked_select(ds.split_mask > 0),
                             ds.labels.masked_select(ds.split_mask > 0)));
  }
  const HyperspectralDataset& train = *splits[0].ds;
  EXPECT_TRUE(torch::equal(train.coords, train.train_coords));
  for (const Loaded& other : splits) {  // every split computes the same three shares
    EXPECT_TRUE(torch::equal(other.ds->train_coords, train.train_coords));
    EXPECT_TRUE(torch::equal(other.ds->test_coords, train.test_coords));
  }
  // If a pixel were in two masks its label would be added twice, and if it were in none the sum
  // would be 0, so equality with the labels proves that each labelled pixel lies in exactly one
  // share.
  const torch::Tensor sum =
      splits[0].ds->split_mask + splits[1].ds->split_mask + splits[2].ds->split_mask;
  EXPECT_TRUE(torch::equal(
      sum, torch::where(train.labels > 0, train.labels, torch::zeros_like(train.labels))));
  // Counts the coordinate lists too, which the sum of the masks does not cover: a pixel listed
  // twice would show here.
  EXPECT_EQ(train.train_coords.size(0) + train.val_coords.size(0) + train.test_coords.size(0),
            (train.labels > 0).sum().item<int64_t>());
}

// ----- bad input -----

// Every bad scene is refused in one form naming the file, "cannot read '<file>': ...", and prints
// nothing.
TEST(HyperspectralDataset, BadInputFailsClearly) {
  TempDir dir;
  // SciPy stores an object array as a cell array and a dict as a struct. In the first file notes
  // has rank 2 and follows gt, so detection takes it for the label map.
  const auto py = varnak::testing::run_python(R"(
import sys, numpy as np, scipy.io as sio
d = sys.argv[1]
sio.savemat(d + '/cells_gt.mat', {'gt': np.ones((4, 5)), 'notes': np.array([[1, 'a']], dtype=object)})
sio.savemat(d + '/struct_data.mat', {'cube': np.ones((4, 5, 3)), 'meta': {'a': 1}})
)",
                                              {dir.path().string()});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  const fs::path data = dir / "data.mat", gt = dir / "gt.mat";
  // One file carries several unsuitable variables, and the cases choose among them by key, so most
  // cases need no file of their own.
  write_mat(data.string(),
            {ramp("cube", {4, 5, 3}), ramp("flat", {4, 5}), ramp("deep", {4, 5, 3, 2}),
             values("holes", {4, 5, 1}, std::vector<double>(20, std::nan("")))});
  write_mat(gt.string(), {values("gt", {4, 5}, std::vector<double>(20, 1.0)),
                          values("nan_gt", {4, 5}, std::vector<double>(20, std::nan(""))),
                          values("inf_gt", {4, 5}, std::vector<double>(20, INFINITY)),
                          values("huge_gt", {4, 5}, std::vector<double>(20, 1e30)),
                          ramp("wide", {5, 4}), ramp("thick", {4, 5, 2})});
  // Both files of this pair have height 0, so the shapes agree and it is the empty cube that gets
  // reported.
  write_mat((dir / "empty_data.mat").string(), {ramp("cube", {0, 5, 3})});
  write_mat((dir / "empty_gt.mat").string(), {ramp("gt", {0, 5})});
  // Half of a valid file: its header is intact, so the failure comes from the missing data and not
  // from an unknown format.
  const std::string whole = varnak::testing::read_text(data);
  varnak::testing::write_text(dir / "cut.mat", whole.substr(0, whole.size() / 2));
  varnak::testing::write_text(dir / "notes.txt", "not a mat file\n");

  // Sets both keys, so the loader uses exactly these variables and does not replace them by
  // detection.
  auto keys = [](const char* data_key, const char* labels_key) {
    HyperspectralDatasetOptions o;
    o.data_key = data_key;
    o.labels_key = labels_key;
    return o;
  };
  // `named` tells which of the two files the message must blame, since for a pair that does not
  // fit together either could be meant.
  struct Case {
    const char* what;
    fs::path data, gt;
    HyperspectralDatasetOptions opts;
    fs::path named;     // the file the message must name
    std::string words;  // and these words
  };
  const std::vector<Case> cases{
      {"missing data file", dir / "none.mat", gt, {}, dir / "none.mat", "no such file"},
      {"missing label file", data, dir / "none_gt.mat", {}, dir / "none_gt.mat", "no such file"},
      {"not a .mat file", data, dir / "notes.txt", {}, dir / "notes.txt",
       "it is not a MATLAB .mat file"},
      {"truncated .mat", dir / "cut.mat", gt, {}, dir / "cut.mat", "truncated"},
      {"cube of rank 2", data, gt, keys("flat", "gt"), data,
       "variable 'flat': the data cube must have three axes (H, W, C), but its shape is (4, 5)"},
      {"cube of rank 4", data, gt, keys("deep", "gt"), data, "(4, 5, 3, 2)"},
      {"empty cube", dir / "empty_data.mat", dir / "empty_gt.mat", {}, dir / "empty_data.mat",
       "variable 'cube': the data cube is empty"},
      {"cell array detected as the label map", data, dir / "cells_gt.mat", {},
       dir / "cells_gt.mat",
       "variable 'notes': not a numeric array (cell array of shape (1, 2)); it cannot be the "
       "label map"},
      {"struct given as the cube", dir / "struct_data.mat", gt, keys("meta", "gt"),
       dir / "struct_data.mat",
       "variable 'meta': not a numeric array (struct array of shape (1, 1))"},
      {"label map of another height and width", data, gt, keys("cube", "wide"), gt,
       "variable 'wide': the label map has shape (5, 4), but the data cube 'cube' in '" +
           data.string() + "' has shape (4, 5, 3)"},
      {"label map of rank 3", data, gt, keys("cube", "thick"), gt, "(4, 5, 2)"},
      {"NaN labels", data, gt, keys("cube", "nan_gt"), gt,
       "variable 'nan_gt': the label map holds a value that is not a valid class id"},
      {"infinite labels", data, gt, keys("cube", "inf_gt"), gt, "not a valid class id"},
      {"labels beyond 64 bits", data, gt, keys("cube", "huge_gt"), gt, "not a valid class id"},
      {"NaN in the cube", data, gt, keys("holes", "gt"), data,
       "variable 'holes': the data cube holds values that are not finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string message = failure<InputFileError>(c.data, c.gt, c.opts);
    // rfind with start 0 can match only at the beginning, so this tests that the message starts
    // with the file's name.
    EXPECT_EQ(message.rfind("cannot read '" + c.named.string() + "': ", 0), 0u) << message;
    EXPECT_TRUE(contains(message, c.words)) << message;
  }

  // Arguments that cannot drive the split.
  HyperspectralDatasetOptions bad_ratio = keys("cube", "gt");
  // Bad arguments throw std::invalid_argument and not InputFileError, because no file is at fault;
  // the files and keys used here are good ones.
  bad_ratio.val_ratio = std::nan("");
  EXPECT_TRUE(contains(failure<std::invalid_argument>(data, gt, bad_ratio),
                       "val_ratio must be a finite number"));
  HyperspectralDatasetOptions bad_seed = keys("cube", "gt");
  // Just below the range that NumPy's seeding accepts, whose error text is expected word for word.
  bad_seed.seed = -1;
  EXPECT_EQ(failure<std::invalid_argument>(data, gt, bad_seed),
            "Seed must be between 0 and 2**32 - 1");
}
