// Cascade inference: the forest probabilities of a trained tree node, the recursive descent of
// the class tree in the routing modes "hybrid", "forest" and "soft", the label map of a scene,
// and the scores of that label map.
//
// Every forest member and routing head is rebuilt from its stored state dictionary at every
// visit; nothing is cached between nodes, calls or routing modes. The encoder and the forest
// networks run on the given device, one member at a time; the fingerprints, the routing heads,
// the path weights and all of the cascade's arithmetic live on the CPU.
#pragma once

#include "varnak/metrics/segmetrics.h"
#include "varnak/models/bandencoder.h"
#include "varnak/zuri/records.h"

#include <torch/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace varnak::zuri {

// The forest of one trained node as class probabilities on the global class axis.
// data: float (B, C, H, W) on any device. Each member of node_info.forests is rebuilt as a
// HyperspectralNet from its five sizes, loaded strictly with its state dictionary, run once in
// evaluation mode on `device`, and its softmax is summed on the CPU; the mean over the members
// is placed channel by channel on the global ids of the first member's local_to_global (ids of
// G or more are dropped). Local class 0 is left out, so a pixel sums to 1 minus its share.
// Result: float32 (B, G, H, W) on the CPU, G = num_global_classes.
// std::invalid_argument for an empty forest or data without four axes; strict loading errors
// and shape mismatches between members pass through.
torch::Tensor get_global_soft_probs(const NodeInfo& node_info, const torch::Tensor& data,
                                    const torch::Device& device, int64_t num_global_classes);

// Probability of a node's left child from its forest probabilities node_probs (B, G, H, W):
// the sum of the channels of left_classes (ids of G or more skipped), clamped to
// [1e-6, 1 - 1e-6]. Result: float32 (B, 1, H, W) on the CPU.
torch::Tensor forest_routing_prob(const torch::Tensor& node_probs,
                                  const std::vector<int64_t>& left_classes,
                                  int64_t num_global_classes);

// The optional arguments of cascade_soft_inference.
struct CascadeOptions {
  // Id of the subtree's root: "root", and a child's id is its parent's followed by "_L" / "_R".
  std::string node_id = "root";
  // Incoming path weights (B, 1, H, W) on the CPU; undefined means all ones.
  torch::Tensor path_weight;
  // Fingerprints (B, d_model, H, W) on the CPU; undefined means computed by the encoder at this
  // call when the mode needs them, image by image in chunks of rows (fingerprint_map of
  // zuri/specwarm), so that the encoder's memory does not grow with the scene.
  torch::Tensor fingerprints;
  // "hybrid", "forest" or "soft".
  std::string routing = "hybrid";
};

// Path-weighted class probabilities of the subtree `tree`: float32 (B, G, H, W) on the CPU,
// not normalised (a pixel sums to at most 1).
// - A node without an entry in trained_models lays its path weight on its class when it has
//   exactly one class with an id below G (nothing otherwise) and ends the descent there.
// - A trained leaf gives its forest probabilities times the path weight.
// - A trained internal node splits the path weight with p_left: in "forest" mode the forest's
//   own left probability; in "soft" mode the routing head's output on the fingerprints; in
//   "hybrid" mode the forest value blended towards the head's output by the head's confidence
//   2|p - 0.5|, clamped to [1e-6, 1 - 1e-6]. A node without a stored routing head is routed with
//   the forest's left probability in every mode.
// ssm_encoder may be empty (SpectralSSMEncoder{nullptr}) in "forest" mode or when fingerprints
// are given; when it computes fingerprints it is switched to evaluation mode and left there.
// Errors: std::invalid_argument "Unknown routing mode: '<text>'. Use 'hybrid', 'forest', or
// 'soft'." at the first trained internal node; std::invalid_argument for data without four
// axes, a node with only one child, or fingerprints needed without an encoder.
torch::Tensor cascade_soft_inference(const TreeNode& tree, const TrainedModels& trained_models,
                                     const torch::Tensor& data,
                                     models::SpectralSSMEncoder ssm_encoder,
                                     const torch::Device& device, int64_t num_global_classes,
                                     const CascadeOptions& options = {});

// The optional arguments of run_inference.
struct InferenceOptions {
  // "hybrid", "forest" or "soft".
  std::string routing = "hybrid";
};

// The label map of one scene: data (C, H, W) or (1, C, H, W); the cascade runs from the root
// with gradient tracking off (the previous setting is restored on every exit, errors included),
// and every pixel gets the global class id of highest probability, ties to the lowest id.
// Result: int64 (H, W) on the CPU. Errors of the descent pass through.
torch::Tensor run_inference(const TreeNode& tree, const TrainedModels& trained_models,
                            const torch::Tensor& data, models::SpectralSSMEncoder ssm_encoder,
                            const torch::Device& device, int64_t num_global_classes,
                            const InferenceOptions& options = {});

// Estimated peak memory, in bytes, of the cascade of `trained_models` on a scene of num_bands x
// height x width on the CPU: the evaluation pass of its largest forest member over the whole
// scene (models::forward_peak_bytes) plus, when `encoder` is given, the encoder's pass over one
// chunk of kFingerprintRows rows (models::encoder_peak_bytes). Errs high, as both parts do.
int64_t cascade_peak_bytes(const TrainedModels& trained_models, int64_t num_bands, int64_t height,
                           int64_t width,
                           const std::optional<models::SpectralSSMEncoderOptions>& encoder);

// The warning of utils::memory_warning when that estimate exceeds memory_bytes (in use:
// utils::total_memory_bytes()), empty otherwise.
std::string cascade_memory_warning(const TrainedModels& trained_models, int64_t num_bands,
                                   int64_t height, int64_t width,
                                   const std::optional<models::SpectralSSMEncoderOptions>& encoder,
                                   std::optional<int64_t> memory_bytes);

// The seven shared scores of a label map and the IoU of every class with scored truth pixels.
// Scores as in metrics/segmetrics, over the pixels whose truth is above 0, with one difference:
// with no scored pixel OA is NaN (the other six are 0.0 and the map is empty).
struct ZuriMetrics : metrics::SegmentationMetrics {
  std::map<int64_t, double> per_class_ious;  // class id (1 .. num_classes - 1) -> IoU
};

// pred and labels_np: integer maps of the same shape (in use (H, W) int64), any device;
// labels_np <= 0 marks unscored pixels; num_classes counts class 0. std::invalid_argument when
// the shapes differ. Pure: no state, no output.
ZuriMetrics compute_zuri_metrics(const torch::Tensor& pred, const torch::Tensor& labels_np,
                                 int64_t num_classes);

// The eighth result of compute_zuri_metrics alone.
std::map<int64_t, double> per_class_iou(const torch::Tensor& pred, const torch::Tensor& labels_np,
                                        int64_t num_classes);

}  // namespace varnak::zuri
