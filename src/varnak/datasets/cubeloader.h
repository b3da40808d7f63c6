// A hyperspectral scene as a dataset: the cube and label map read from two .mat files, the
// cube normalised and laid out bands first, and the labelled pixels of every class split
// with NumPy's seeded generator into training, validation and test shares.
#pragma once

#include <torch/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varnak/datasets/mat/matfile.h"

namespace varnak::datasets {

struct HyperspectralDatasetOptions {
  std::string split = "train";  // "train", "val" or "test"
  double train_ratio = 0.2;
  double val_ratio = 0.1;
  std::optional<std::string> data_key;    // the cube's variable; detected when absent
  std::optional<std::string> labels_key;  // the label map's variable; detected when absent
  int64_t seed = 42;
  bool use_fp16 = false;  // min-max scaling of the cube instead of standardisation
};

// A value of a label map and where it stands: its text as Python prints a value of the map's
// type ("2.7", "-1"), the class id it counts as (cut toward zero), its row and column from 0.
struct LabelValue {
  std::string text;
  int64_t id = 0;
  int64_t row = 0;
  int64_t column = 0;
};

// One scene with one named split. A file that cannot be read (read_mat) or whose content does
// not make a scene throws utils::InputFileError naming the file and, where there is one, the
// variable: "cannot read 'gt.mat': variable 'gt': <what>". Content that does not make a scene:
// keys that cannot be detected (the message of _find_keys after the prefix, naming the data file
// when no cube was found, the label file otherwise) or are missing, a non-numeric variable, a
// cube that is not (H, W, C), a label map that is not (H, W) of the cube's H and W, labels that
// are not finite numbers, a label map without any class above 0 (with values from 0 to below 1:
// "cannot read 'gt.mat': variable 'gt': its values are not whole class ids ..."), a label map
// whose class count asks for more memory than the machine has. An unknown split name or split
// setting throws std::invalid_argument. Prints "<split>: <N> pixels across <K> classes" when
// built.
class HyperspectralDataset {
 public:
  HyperspectralDataset(const std::string& data_path, const std::string& gt_path,
                       HyperspectralDatasetOptions opts = {});

  int64_t num_bands = 0;
  int64_t num_classes = 0;     // largest label + 1
  torch::Tensor data;          // float32 (C, H, W), normalised
  torch::Tensor labels;        // int64 (H, W)
  torch::Tensor train_coords;  // int64 (N, 2) of (row, column), class by class
  torch::Tensor val_coords;
  torch::Tensor test_coords;
  torch::Tensor coords;      // the chosen split's coordinates (same tensor as one of the three)
  torch::Tensor split_mask;  // int64 (H, W): the label on the split's pixels, 0 elsewhere
  // The first value of the label map (in row-major order) that is not a whole number, and the
  // first below 0, where there are such values.
  std::optional<LabelValue> first_fraction;
  std::optional<LabelValue> first_negative;

  // The dataset has one item, the whole scene.
  int64_t size() const { return 1; }
  // (data, split_mask), the dataset's own tensors; the index is ignored.
  std::pair<torch::Tensor, torch::Tensor> get(int64_t index) const;
};

// Notes on what loading did with a label map's odd values (read from `gt_path`), each with the
// first such value and where it stands: values that are not whole numbers are cut toward zero
// ("note: the label map 'gt.mat' holds values that are not whole class ids (2.7 at row 3,
// column 5, counting from 0): they are cut toward zero (2.7 counts as class 2)\n"), and pixels
// below 0 are in no share ("note: the label map 'gt.mat' holds negative values (-1 at row 0,
// column 0, counting from 0): such pixels are left out of every share, as unlabelled ones
// are\n"); empty when there are none.
std::string label_values_note(const HyperspectralDataset& dataset, const std::string& gt_path);

// A note on the class ids 1 .. num_classes - 1 of `dataset` that no pixel of its label map
// (read from `gt_path`) carries, which count as classes all the same: "note: the label map
// 'gt.mat' has no pixels of the class ids [3, 4, 5, 6, 7, 8]; they count among its 9 classes all
// the same, as every id from 1 to the largest does\n"; empty when every id has pixels.
std::string absent_classes_note(const HyperspectralDataset& dataset, const std::string& gt_path);

// One entry of a merged variable mapping for key detection: name and rank.
using KeyCandidate = std::pair<std::string, int64_t>;

// Key detection over a name -> rank mapping in order: the last rank-3 entry is the cube, the
// last rank-2 entry the label map; names beginning with "__" are skipped. Returns
// (data_key, labels_key); std::invalid_argument when either is missing.
std::pair<std::string, std::string> _find_keys(const std::vector<KeyCandidate>& mat);

// The mapping that keys are detected over: the data file's variables updated with the label
// file's. A shared name keeps its place in the data file and takes the label file's rank; new
// names follow in the label file's order. Names are looked up by hash, so the work grows with
// the names' count and length, not with their square.
std::vector<KeyCandidate> _merged_mapping(const std::vector<MatArray>& data_vars,
                                          const std::vector<MatArray>& label_vars);

}  // namespace varnak::datasets
