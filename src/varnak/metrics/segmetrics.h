// The seven segmentation scores of the system: OA, mIoU, Dice, Precision, Recall, AA, kappa.
//
// Definition (shared by every scoring routine): only pixels whose true class is not 0 are
// scored (n of them). OA = correct / n. For each class c = 1 .. K (num_classes - 1): tp, fp
// (predicted c, truly another class) and fn (truly c, predicted anything else, 0 included). A
// class with tp + fp + fn > 0 contributes IoU = tp / (tp+fp+fn), Dice = 2tp / (2tp+fp+fn+1e-8),
// precision = tp / (tp+fp+1e-8) and recall = tp / (tp+fn+1e-8); a class with true pixels
// contributes its accuracy tp / (tp+fn). mIoU, Dice, Precision, Recall and AA are the plain
// means of those contributions, summed in ascending class order (0 for no contribution).
// Kappa: pe = sum_c (P_c/n)(T_c/n) over predicted (P) and true (T) counts of classes 1 .. K;
// kappa = (OA - pe) / (1 - pe + 1e-10) when 1 - pe > 1e-10, else 0. A prediction of class 0
// on a scored pixel is simply wrong. Counts are exact integers, ratios double precision.
//
// No scored pixel at all (an empty split): all seven scores are 0.0.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace varnak::metrics {

struct SegmentationMetrics {
  double oa = 0.0;
  double miou = 0.0;
  double dice = 0.0;
  double precision = 0.0;
  double recall = 0.0;
  double aa = 0.0;
  double kappa = 0.0;
};

// The seven scores under their result keys, in order: "OA", "mIoU", "Dice", "Precision",
// "Recall", "AA", "kappa".
std::vector<std::pair<std::string, double>> named_scores(const SegmentationMetrics& m);

// Exact per-class counts over the scored pixels, index = class id 0 .. num_classes - 1.
struct ClassCounts {
  int64_t num_classes = 0;
  int64_t scored = 0;              // pixels whose true class is not 0
  int64_t correct = 0;             // scored pixels predicted as their true class
  std::vector<int64_t> tp;         // scored pixels predicted c and truly c
  std::vector<int64_t> predicted;  // scored pixels predicted c
  std::vector<int64_t> truth;      // scored pixels truly c
};

// Counts from label maps of equal element count (any shape, any integer type, any device; one
// pass on the tensors' device, brought to the host once). Labels outside 0 .. num_classes - 1
// belong to no class; a scored pixel with such a true label is counted as wrong.
// std::invalid_argument when num_classes < 1 or the element counts differ.
ClassCounts count_classes(const at::Tensor& pred_labels, const at::Tensor& true_labels,
                          int64_t num_classes);

// The seven scores from counts (see the definition above).
SegmentationMetrics metrics_from_counts(const ClassCounts& counts);

// The seven scores of predicted against true label maps.
SegmentationMetrics label_metrics(const at::Tensor& pred_labels, const at::Tensor& true_labels,
                                  int64_t num_classes);

// The seven scores of a network output: pred (N, num_classes, H, W) class scores (labels = arg
// max over axis 1), target (N, H, W) split mask (true class on the split's pixels, 0 elsewhere).
SegmentationMetrics compute_metrics(const at::Tensor& pred, const at::Tensor& target,
                                    int64_t num_classes);

}  // namespace varnak::metrics
