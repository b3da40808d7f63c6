/*
 * Builds the map of true classes for the test pixels and turns a prediction into per-class CSV
 * rows. test_truth sets everything outside the test mask to 0, and the later counts run against
 * such a map, so 0 stands for a pixel that is not scored. The rows are complete before the file is
 * written, so an error while building them leaves an earlier report in place.
 */
#include "varnak/zuri/classreport.h"

#include "varnak/metrics/segmetrics.h"
#include "varnak/utils/pytext.h"

#include <ATen/ATen.h>

#include <stdexcept>

namespace varnak::zuri {

at::Tensor test_truth(const at::Tensor& test_mask, const at::Tensor& labels) {
  // Without this check, a mask of a broadcastable shape such as (1, W) would be stretched over the
  // map silently.
  if (test_mask.sizes() != labels.sizes())
    throw std::invalid_argument("test mask and label map differ in shape");
  const at::Tensor truth = labels.to(at::kCPU, at::kLong);
  return at::where(test_mask.to(at::kCPU) > 0, truth, at::zeros_like(truth));
}

std::map<int64_t, int64_t> test_pixel_counts(const at::Tensor& eval_labels,
                                             const std::map<int64_t, double>& classes) {
  std::map<int64_t, int64_t> counts;
  // Only the keys matter here; the values are ignored, and a class without pixels gets a count of
  // 0.
  for (const auto& entry : classes)
    counts[entry.first] = eval_labels.eq(entry.first).sum().item<int64_t>();
  return counts;
}

std::string class_report_name(const std::string& routing) {
  return "class_report_" + routing + ".csv";
}

std::vector<io::CsvRow> class_report_rows(const at::Tensor& pred, const at::Tensor& eval_labels,
                                          const std::map<int64_t, double>& class_ious,
                                          int64_t num_classes) {
  std::vector<io::CsvRow> rows = {
      {"class_id", "total_test_pixels", "correct_pixels", "IoU", "Precision", "Recall"}};
  // Also guards the rbegin() below, which must not be read on an empty map.
  if (class_ious.empty()) return rows;
  // Class ids beyond num_classes - 1 cannot have test pixels; count up to the largest key anyway
  // so that every row's counts exist.
  const int64_t count_classes = std::max(num_classes, class_ious.rbegin()->first + 1);
  const metrics::ClassCounts counts = metrics::count_classes(pred, eval_labels, count_classes);
  for (const auto& [c, iou] : class_ious) {
    // Checked before the cast, which would turn a negative id into a huge index.
    if (c < 1) throw std::invalid_argument("class report: class id " + std::to_string(c) + " is not a class");
    const auto i = static_cast<size_t>(c);
    // For example, 50 true pixels, 40 predicted and 30 in common give fp 10 and fn 20, so
    // precision 0.75 and recall 0.6.
    const int64_t tp = counts.tp[i];
    const int64_t fp = counts.predicted[i] - tp;
    const int64_t fn = counts.truth[i] - tp;
    // The small term makes a class that was not predicted at all score 0 instead of dividing by
    // zero.
    const double precision = static_cast<double>(tp) / (static_cast<double>(tp + fp) + 1e-8);
    const double recall = static_cast<double>(tp) / (static_cast<double>(tp + fn) + 1e-8);
    // Every pixel of eval_labels equal to c is a scored test pixel, so total = tp + fn and
    // correct = tp.
    rows.push_back({std::to_string(c), std::to_string(counts.truth[i]), std::to_string(tp),
                    utils::fixed(iou, 6), utils::fixed(precision, 6), utils::fixed(recall, 6)});
  }
  return rows;
}

void write_class_report(const std::filesystem::path& path, const at::Tensor& pred,
                        const at::Tensor& eval_labels,
                        const std::map<int64_t, double>& class_ious, int64_t num_classes) {
  io::write_csv_atomically(path, class_report_rows(pred, eval_labels, class_ious, num_classes));
}

}  // namespace varnak::zuri
