/*
 * Two checks that return silently when the scene is usable and throw otherwise; neither changes
 * the scene. The size check reads only the cube's dimensions, while the share check reads the
 * coordinate lists and counts labels only once it has a refusal to word.
 */
#include "varnak/datasets/scenechecks.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>

#include "varnak/utils/inputfile.h"
#include "varnak/utils/pytext.h"

namespace varnak::datasets {
namespace {

constexpr int64_t kLeastSide = 16;
constexpr int64_t kLeastTrainingSide = 32;

// The pixel count of the scene's largest class.
int64_t largest_class(const HyperspectralDataset& scene) {
  // The loop walks a raw pointer, so the elements must lie densely in memory; this local tensor
  // also keeps a copy made by contiguous() alive.
  const torch::Tensor labels = scene.labels.contiguous();
  const int64_t* label = labels.data_ptr<int64_t>();
  std::map<int64_t, int64_t> counts;
  int64_t largest = 0;
  for (int64_t i = 0; i < labels.numel(); ++i) {
    // Labels of 0 or less are not counted. Taking the maximum at each increment saves a second
    // pass: labels 0, 2, 5, 2 give 2, and no positive label gives 0.
    if (label[i] > 0) largest = std::max(largest, ++counts[label[i]]);
  }
  return largest;
}

std::string pixels_text(int64_t count) {
  return utils::thousands(count) + (count == 1 ? " pixel" : " pixels");
}

}  // namespace

void check_scene_size(const HyperspectralDataset& scene, const std::string& data_path,
                      SceneUse use) {
  const int64_t height = scene.data.size(1);
  const int64_t width = scene.data.size(2);
  const bool sides = height >= kLeastSide && width >= kLeastSide;
  const bool training = use == SceneUse::training;
  // For training the longer side decides: 16 x 32 passes, while 31 x 31 is refused, though
  // prediction takes it.
  if (sides && (!training || std::max(height, width) >= kLeastTrainingSide)) return;
  const std::string least =
      training ? "training needs at least 16 x 16 pixels and at least 32 in one direction"
               : "the networks need at least 16 x 16 pixels";
  throw utils::InputFileError(data_path, "the scene is " + std::to_string(height) + " x " +
                                             std::to_string(width) +
                                             " pixels (height x width), but " + least);
}

void check_shares(const HyperspectralDataset& scene, double train_ratio, double val_ratio) {
  const std::string train_rule =
      "max(1, ⌊n × " + utils::py_float(train_ratio) + "⌋) of its n labelled pixels to training";
  std::string share, rule, options;
  // Tested first, so a split that leaves both shares empty is reported as lacking validation
  // pixels.
  if (scene.val_coords.size(0) == 0) {
    share = "validation";
    rule = train_rule;
    options = "--train_ratio " + utils::py_float(train_ratio);
  } else if (scene.test_coords.size(0) == 0) {
    share = "test";
    // With both ratios 0.1 and n = 2, training takes max(1, 0) = 1 pixel and validation the other,
    // which leaves none for test.
    rule =
        train_rule + " and the next max(1, ⌊n × " + utils::py_float(val_ratio) + "⌋) to validation";
    options = "--train_ratio " + utils::py_float(train_ratio) + " and --val_ratio " +
              utils::py_float(val_ratio);
  } else {
    return;
  }
  throw std::runtime_error("the split leaves no pixel for " + share + ": each class gives " + rule +
                           ", and with " + options +
                           " that is all of them in every class (the largest class has " +
                           pixels_text(largest_class(scene)) + ")");
}

}  // namespace varnak::datasets
