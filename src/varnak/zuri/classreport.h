// The per-class report of a cascade run, class_report_<routing>.csv, which both the tree training
// program and the prediction program write, and the test truth map both score against.
//
// Report format: a header row class_id, total_test_pixels, correct_pixels, IoU, Precision,
// Recall, then one row per class with at least one test pixel, in ascending class id. The counts
// are plain integers; IoU, precision = tp / (tp + fp + 1e-8) and recall = tp / (tp + fn + 1e-8)
// have six decimals. Counts run over the labelled test pixels, so a test pixel predicted as 0 is
// a false negative of its class and no class's false positive. Rows end with CR LF.
#pragma once

#include "varnak/io/csvfile.h"

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace varnak::zuri {

// The truth of the test pixels: labels (H, W) where test_mask > 0, 0 elsewhere; a new int64
// tensor on the CPU (neither input changes). std::invalid_argument when the shapes differ.
at::Tensor test_truth(const at::Tensor& test_mask, const at::Tensor& labels);

// For every class id in `classes`, the number of pixels of eval_labels equal to it.
std::map<int64_t, int64_t> test_pixel_counts(const at::Tensor& eval_labels,
                                             const std::map<int64_t, double>& classes);

// "class_report_" + routing + ".csv".
std::string class_report_name(const std::string& routing);

// The report's rows, header first: one row per key of class_ious (the classes with test pixels,
// ascending), counted from the label map pred against eval_labels (both (H, W) integer maps of
// the same shape; num_classes counts class 0).
std::vector<io::CsvRow> class_report_rows(const at::Tensor& pred, const at::Tensor& eval_labels,
                                          const std::map<int64_t, double>& class_ious,
                                          int64_t num_classes);

// Writes the report to `path` atomically (readers see the old file or the whole new one);
// std::runtime_error naming the path when it cannot be written.
void write_class_report(const std::filesystem::path& path, const at::Tensor& pred,
                        const at::Tensor& eval_labels,
                        const std::map<int64_t, double>& class_ious, int64_t num_classes);

}  // namespace varnak::zuri
