// The checks of a scene before a program runs networks on it: its size, and the shares its
// split leaves.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/matfixture.h"
#include "support/testsupport.h"
#include "varnak/datasets/cubeloader.h"
#include "varnak/datasets/scenechecks.h"
#include "varnak/utils/inputfile.h"

namespace {

using varnak::datasets::HyperspectralDataset;
using varnak::datasets::HyperspectralDatasetOptions;
using varnak::datasets::SceneUse;
using varnak::testing::TempDir;
using varnak::utils::InputFileError;

// The message of the error of type E that `fn` throws, none when it returns.
template <class E, class Fn>
std::optional<std::string> refusal(Fn&& fn) {
  try {
    // Only E and types derived from it are caught. An exception of another type escapes to the
    // test and fails it, so it cannot pass for the expected refusal.
    fn();
  } catch (const E& e) {
    return std::string(e.what());
  }
  // nullopt keeps "returned normally" apart from an error whose message happens to be empty.
  return std::nullopt;
}

// A share is refused only when no class leaves it a pixel: the per-class rounding (at least
// one training and one validation pixel per class) can empty it as the ratios can.
TEST(CheckShares, RefusesOnlyAShareThatNoClassGivesAPixel) {
  struct Case {
    const char* name;
    std::vector<int64_t> class_sizes;  // classes 1, 2, ... in order
    double train_ratio, val_ratio;
    std::string expect;  // empty: accepted
  };
  // Worked through: classes of 2 and 10 pixels at 0.2 and 0.1 give 1 + 1 and 2 + 1 pixels to
  // training and validation, so the second class still leaves 7 for test. One class of 10 at 0.9
  // and 0.2 gives 9 to training and its last pixel to validation, although 2 are asked for, which
  // leaves none for test.
  const std::vector<Case> cases = {
      {"defaults", {10, 20}, 0.2, 0.1, ""},
      {"one class of 2 gives no test pixel, the other does", {2, 10}, 0.2, 0.1, ""},
      {"no ratio at all still leaves every share a pixel", {3, 5}, 0.0, 0.0, ""},
      {"classes of 2 pixels",
       {2, 2},
       0.2,
       0.1,
       "the split leaves no pixel for test: each class gives max(1, ⌊n × 0.2⌋) of its n "
       "labelled pixels to training and the next max(1, ⌊n × 0.1⌋) to validation, and with "
       "--train_ratio 0.2 and --val_ratio 0.1 that is all of them in every class (the largest "
       "class has 2 pixels)"},
      {"classes of 1 pixel",
       {1, 1, 1},
       0.2,
       0.1,
       "the split leaves no pixel for validation: each class gives max(1, ⌊n × 0.2⌋) of its n "
       "labelled pixels to training, and with --train_ratio 0.2 that is all of them in every "
       "class (the largest class has 1 pixel)"},
      {"ratios adding up to more than 1",
       {10, 40},
       0.8,
       0.5,
       "the split leaves no pixel for test: each class gives max(1, ⌊n × 0.8⌋) of its n "
       "labelled pixels to training and the next max(1, ⌊n × 0.5⌋) to validation, and with "
       "--train_ratio 0.8 and --val_ratio 0.5 that is all of them in every class (the largest "
       "class has 40 pixels)"},
      {"0.9 and 0.2 on a class of 10", {10}, 0.9, 0.2, "no pixel for test"},
      {"everything to training",
       {10, 40},
       1.0,
       0.1,
       "the split leaves no pixel for validation: each class gives max(1, ⌊n × 1.0⌋)"},
      {"everything to validation", {10, 40}, 0.2, 1.0, "no pixel for test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Pixels that no class claims keep label 0 and do not count as labelled. The class sizes of a
    // case may add up to at most 100, since the loop below writes without a bounds check; the
    // largest sum here is 50.
    std::vector<double> labels(10 * 10, 0.0);
    size_t next = 0;
    for (size_t k = 0; k < c.class_sizes.size(); ++k) {
      // Class ids start at 1, because 0 stands for an unlabelled pixel.
      for (int64_t i = 0; i < c.class_sizes[k]; ++i) labels[next++] = static_cast<double>(k + 1);
    }
    const auto files = varnak::testing::write_scene(dir.path(), 10, 10, labels);
    HyperspectralDatasetOptions opts;
    // The split is made with the same ratios that check_shares gets below. They have to agree,
    // because the message explains the split by quoting them.
    opts.train_ratio = c.train_ratio;
    opts.val_ratio = c.val_ratio;
    const HyperspectralDataset scene(files.data.string(), files.gt.string(), opts);
    const auto message =
        refusal<std::runtime_error>([&] { check_shares(scene, c.train_ratio, c.val_ratio); });
    if (c.expect.empty()) {
      EXPECT_EQ(message, std::nullopt);
    } else {
      // An assertion that ends the test, since the next line dereferences the message.
      ASSERT_TRUE(message);
      // A search for a part, not a comparison of the whole: some cases give only the telling words
      // of the message.
      EXPECT_NE(message->find(c.expect), std::string::npos) << *message;
    }
  }
}

// At least 16 x 16 pixels, and for training at least 32 in one direction.
TEST(CheckSceneSize, TheLeastSceneForTrainingAndForPrediction) {
  struct Case {
    int64_t height, width;
    bool trains, predicts;
  };
  // Both conditions are needed for training: 31 x 31 fails because neither side reaches 32, while
  // 16 x 32 just passes. A long side does not make up for a short one, so 12 x 40 is refused for
  // both uses.
  const std::vector<Case> cases = {
      {16, 16, false, true},  {20, 20, false, true},  {31, 31, false, true},
      {16, 32, true, true},   {32, 16, true, true},   {32, 32, true, true},
      {12, 40, false, false}, {40, 15, false, false}, {15, 15, false, false},
  };
  for (const Case& c : cases) {
    const std::string size = std::to_string(c.height) + " x " + std::to_string(c.width);
    SCOPED_TRACE(size);
    TempDir dir;
    // Each pixel is labelled 1, so the cases differ in nothing but their size.
    const auto files = varnak::testing::write_scene(
        dir.path(), c.height, c.width,
        std::vector<double>(static_cast<size_t>(c.height * c.width), 1.0));
    const HyperspectralDataset scene(files.data.string(), files.gt.string());
    const std::string data = files.data.string();
    const auto training =
        refusal<InputFileError>([&] { check_scene_size(scene, data, SceneUse::training); });
    const auto prediction =
        refusal<InputFileError>([&] { check_scene_size(scene, data, SceneUse::prediction); });
    // The start that both refusals share. The messages are compared whole here, and a check that
    // wrongly passes gives nullopt, which equals no string, so the comparison fails without a
    // dereference.
    const std::string is =
        "cannot read '" + data + "': the scene is " + size + " pixels (height x width), but ";
    if (c.trains) {
      EXPECT_EQ(training, std::nullopt);
    } else {
      // The training message names both conditions whichever of them failed, so 15 x 15 and 31 x
      // 31 get the same words after their sizes.
      EXPECT_EQ(training, is + "training needs at least 16 x 16 pixels and at least 32 in one "
                               "direction");
    }
    if (c.predicts) {
      EXPECT_EQ(prediction, std::nullopt);
    } else {
      EXPECT_EQ(prediction, is + "the networks need at least 16 x 16 pixels");
    }
  }
}

}  // namespace
