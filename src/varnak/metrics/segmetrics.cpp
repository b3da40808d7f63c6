/*
 * Turns predicted and true labels into seven segmentation scores in two stages. count_classes
 * reduces both label tensors to one confusion table and sums it into integer ClassCounts;
 * metrics_from_counts derives the ratios from those counts alone. label_metrics chains the two,
 * and compute_metrics first reduces class scores to labels. Since the second stage sees nothing
 * but counts, counts added up over several batches give the scores of the whole set, which
 * averaging per-batch scores would not.
 */
#include "varnak/metrics/segmetrics.h"

#include <ATen/ATen.h>

#include <stdexcept>

namespace varnak::metrics {
namespace {

double mean(const std::vector<double>& values) {
  // Avoids 0 / 0, which would turn the score into NaN when no class contributed.
  if (values.empty()) return 0.0;
  double sum = 0.0;
  for (const double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

}  // namespace

std::vector<std::pair<std::string, double>> named_scores(const SegmentationMetrics& m) {
  return {{"OA", m.oa},         {"mIoU", m.miou}, {"Dice", m.dice},  {"Precision", m.precision},
          {"Recall", m.recall}, {"AA", m.aa},     {"kappa", m.kappa}};
}

ClassCounts count_classes(const at::Tensor& pred_labels, const at::Tensor& true_labels,
                          int64_t num_classes) {
  if (num_classes < 1) {
    throw std::invalid_argument("num_classes must be at least 1, got " + std::to_string(num_classes));
  }
  // Element counts are compared, not shapes; pixels are then paired by their position in row-major
  // order.
  if (pred_labels.numel() != true_labels.numel()) {
    throw std::invalid_argument("predicted and true labels differ in size: " +
                                std::to_string(pred_labels.numel()) + " and " +
                                std::to_string(true_labels.numel()) + " elements");
  }
  // Confusion of (true, predicted) over a (K + 1) x (K + 1) grid; slot K collects the labels
  // outside 0 .. K-1. Row 0 (true class 0) holds the pixels that are not scored.
  const int64_t k = num_classes;
  const int64_t side = k + 1;
  const auto bucket = [k](const at::Tensor& labels) {
    // Widened to 64 bits first so that k itself fits, whatever the label type. With k = 3, label 2
    // stays 2 while -1 and 255 both become 3; a raw -1 would land in a neighbouring row of the
    // grid.
    const at::Tensor flat = labels.reshape({-1}).to(at::kLong);
    return at::where(flat.ge(0).logical_and(flat.lt(k)), flat, at::full_like(flat, k));
  };
  // One number per (true, predicted) pair: with k = 3 and side = 4, true 2 predicted as 1 gives 2
  // * 4 + 1 = 9.
  const at::Tensor index = bucket(true_labels) * side + bucket(pred_labels);
  // The minimum length forces all side * side cells to exist; otherwise the result would end at
  // the largest index present and the loop below would read past it.
  const at::Tensor confusion =
      at::bincount(index, /*weights=*/{}, side * side).to(at::kCPU, at::kLong).contiguous();
  const int64_t* m = confusion.data_ptr<int64_t>();

  ClassCounts counts;
  counts.num_classes = k;
  counts.tp.assign(static_cast<size_t>(k), 0);
  counts.predicted.assign(static_cast<size_t>(k), 0);
  counts.truth.assign(static_cast<size_t>(k), 0);
  for (int64_t t = 1; t < side; ++t) {  // scored pixels only
    for (int64_t p = 0; p < side; ++p) {
      const int64_t n = m[t * side + p];
      counts.scored += n;
      // The t < k test keeps slot k off the diagonal: two labels that are both out of range are no
      // match.
      if (t < k && p == t) {
        counts.correct += n;
        counts.tp[static_cast<size_t>(t)] += n;
      }
      if (t < k) counts.truth[static_cast<size_t>(t)] += n;
      if (p < k) counts.predicted[static_cast<size_t>(p)] += n;
    }
  }
  return counts;
}

SegmentationMetrics metrics_from_counts(const ClassCounts& counts) {
  SegmentationMetrics out;
  if (counts.scored == 0) return out;
  const auto n = static_cast<double>(counts.scored);
  out.oa = static_cast<double>(counts.correct) / n;

  std::vector<double> ious, dices, precisions, recalls, accuracies;
  double pe = 0.0;
  for (int64_t c = 1; c < counts.num_classes; ++c) {
    const auto i = static_cast<size_t>(c);
    const int64_t tp = counts.tp[i];
    // For tp = 6, predicted = 8 and truth = 10: fp = 2, fn = 4, IoU = 6 / 12 = 0.5, precision =
    // 0.75 and recall = 0.6.
    const int64_t fp = counts.predicted[i] - tp;
    const int64_t fn = counts.truth[i] - tp;
    const int64_t uni = tp + fp + fn;
    const auto dtp = static_cast<double>(tp);
    // A class absent from both maps is skipped, not scored 0. One that is predicted but has no
    // true pixels adds a 0 to the recall mean yet nothing to AA, so those two scores can differ.
    if (uni > 0) {
      ious.push_back(dtp / static_cast<double>(uni));
      dices.push_back(2.0 * dtp / (static_cast<double>(2 * tp + fp + fn) + 1e-8));
      precisions.push_back(dtp / (static_cast<double>(tp + fp) + 1e-8));
      recalls.push_back(dtp / (static_cast<double>(tp + fn) + 1e-8));
    }
    if (counts.truth[i] > 0) accuracies.push_back(dtp / static_cast<double>(counts.truth[i]));
    pe += (static_cast<double>(counts.predicted[i]) / n) * (static_cast<double>(counts.truth[i]) / n);
  }
  out.miou = mean(ious);
  out.dice = mean(dices);
  out.precision = mean(precisions);
  out.recall = mean(recalls);
  out.aa = mean(accuracies);
  // With oa = 0.8 and pe = 0.5 kappa is 0.6. When every scored pixel is truly and predictedly of
  // one class, pe is 1 and the result is 0 although oa is 1.
  out.kappa = (1.0 - pe > 1e-10) ? (out.oa - pe) / (1.0 - pe + 1e-10) : 0.0;
  return out;
}

SegmentationMetrics label_metrics(const at::Tensor& pred_labels, const at::Tensor& true_labels,
                                  int64_t num_classes) {
  return metrics_from_counts(count_classes(pred_labels, true_labels, num_classes));
}

SegmentationMetrics compute_metrics(const at::Tensor& pred, const at::Tensor& target,
                                    int64_t num_classes) {
  return label_metrics(pred.argmax(1), target, num_classes);
}

}  // namespace varnak::metrics
