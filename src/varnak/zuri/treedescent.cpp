/*
 * Turns the trained nodes of a class tree into a label map of one scene and scores such a map.
 * run_inference checks the scene and starts cascade_soft_inference at the root; that call walks
 * the tree depth first, multiplying a per-pixel path weight by each node's left or right share and
 * adding up what the subtrees return. The fingerprints are made at most once, at the top, and
 * handed down, while networks and routing heads are rebuilt at each node that needs them. All
 * intermediate results sit on the CPU with the class on axis 1, so that they broadcast against
 * path weights of shape (B, 1, H, W).
 */
#include "varnak/zuri/treedescent.h"

#include "varnak/io/statedict.h"
#include "varnak/models/cubemodel.h"
#include "varnak/utils/device.h"
#include "varnak/utils/display.h"
#include "varnak/zuri/branchgate.h"
#include "varnak/zuri/specwarm.h"

#include <ATen/ATen.h>
#include <torch/types.h>
#include <torch/utils.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace varnak::zuri {
namespace {

// Bounds for the forest and hybrid shares. A node whose left classes sum to 0 still sends 1e-6 of
// its weight to the left, and one that sums to 1 still leaves about 1e-6 for the right.
constexpr double kMinRouting = 1e-6;
constexpr double kMaxRouting = 1.0 - 1e-6;

bool is_known_routing(const std::string& routing) {
  return routing == "forest" || routing == "soft" || routing == "hybrid";
}

[[noreturn]] void unknown_routing(const std::string& routing) {
  throw std::invalid_argument("Unknown routing mode: '" + routing +
                              "'. Use 'hybrid', 'forest', or 'soft'.");
}

// Writes the sizes as they appear in the error messages, for example "(1, 48, 145, 145)".
std::string shape_text(const torch::Tensor& tensor) {
  std::string text = "(";
  for (int64_t i = 0; i < tensor.dim(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(tensor.size(i));
  }
  return text + ")";
}

// The defined() test comes first, so an undefined tensor is reported as "none" and is not asked
// for its sizes.
void require_batched_scene(const torch::Tensor& data, const char* what) {
  if (!data.defined() || data.dim() != 4) {
    throw std::invalid_argument(std::string(what) + ": data must be a (B, C, H, W) tensor, got " +
                                (data.defined() ? shape_text(data) : std::string("none")));
  }
}

// The routing head of a node, rebuilt from its stored weights, on the CPU, in evaluation mode:
// its left-child probability (B, 1, H, W) on the fingerprints.
torch::Tensor head_routing_prob(const NodeInfo& node_info, const io::StateDict& router_state,
                                const torch::Tensor& fingerprints, const std::string& node_id) {
  // The head's input width comes from the node record, so d_model has to agree with both the
  // stored weights and the channel count of the fingerprints.
  SSSRRouter router(node_info.d_model);
  io::load_state_dict(*router, router_state, "routing head of node '" + node_id + "'");
  router->eval();
  torch::NoGradGuard no_grad;
  // The added axis makes the result (B, 1, H, W). Without it a (2, H, W) result would broadcast
  // against a (2, 1, H, W) path weight to (2, 2, H, W) and mix the images of the batch.
  return router->forward(fingerprints).unsqueeze(1);
}

// The encoder's fingerprints of every image of `data` (B, C, H, W), computed row chunk by row
// chunk: (B, d_model, H, W) on the CPU, a view in (B, H, W, d_model) memory order as the
// encoder's own output is.
torch::Tensor scene_fingerprints(models::SpectralSSMEncoder& encoder, const torch::Tensor& data,
                                 const torch::Device& device) {
  // fingerprint_map takes a single (C, H, W) image, so the batch is walked image by image.
  std::vector<torch::Tensor> maps;
  for (int64_t b = 0; b < data.size(0); ++b)
    maps.push_back(fingerprint_map(encoder, data.select(0, b), device));
  // For one image, unsqueeze only adds an axis to the existing map, where stack would copy it into
  // a second buffer of the same size.
  torch::Tensor stacked = maps.size() == 1 ? maps.front().unsqueeze(0) : torch::stack(maps);
  // Moves the fingerprint axis to position 1 by changing strides only; no values are copied.
  return stacked.permute({0, 3, 1, 2});
}

}  // namespace

// Works in two steps: the members' softmax outputs are averaged on the forest's own local class
// axis, then each mapped local channel is copied to its global place. Channels that no local class
// maps to stay 0.
torch::Tensor get_global_soft_probs(const NodeInfo& node_info, const torch::Tensor& data,
                                    const torch::Device& device, int64_t num_global_classes) {
  const auto& forests = node_info.forests;
  if (forests.empty())
    throw std::invalid_argument("get_global_soft_probs: the node's forest is empty");
  // The first member sets the size of the sum and supplies the id mapping for the whole forest, so
  // the members must agree on the number and the meaning of their local classes.
  const ForestModel& first = forests.front();
  require_batched_scene(data, "get_global_soft_probs");
  const int64_t batch = data.size(0), height = data.size(2), width = data.size(3);
  const int64_t local_classes = first.num_classes;

  torch::Tensor prob_sum = torch::zeros({batch, local_classes, height, width});
  for (const ForestModel& member : forests) {
    models::HyperspectralNet net(
        models::HyperspectralNetOptions(member.num_bands, member.num_classes)
            .num_filters(member.num_filters)
            .num_blocks(member.num_blocks)
            .base_filters(member.base_filters));
    net->to(device);
    // Strict; every tensor lands on the network's device.
    io::load_state_dict(*net, member.state_dict, "forest member");
    net->eval();
    {
      // Needed here as well as in run_inference, because this function can be called directly;
      // with tracking on, the running sum would keep the graph of each member's pass alive.
      torch::NoGradGuard no_grad;
      const torch::Tensor logits = net->forward(data.to(device)).to(torch::kCPU);
      // Probabilities are summed, not logits, so each member has the same weight. Two members
      // giving a class 0.9 and 0.5 lead to 1.4 / 2 = 0.7.
      prob_sum.add_(torch::softmax(logits, 1));
    }
    // The network must let go of its tensors before the cache is released, otherwise its memory
    // would still be in use at that moment.
    net = nullptr;
    if (!device.is_cpu()) utils::release_cached_memory();
  }
  const torch::Tensor prob_avg = prob_sum / static_cast<int64_t>(forests.size());

  torch::Tensor global_probs = torch::zeros({batch, num_global_classes, height, width});
  // Copies rather than adds: with the pair 2 -> 7, local channel 2 becomes global channel 7, and a
  // later pair with the same global id would replace it.
  for (const auto& [local_id, global_id] : first.local_to_global) {
    if (local_id < 0 || local_id >= local_classes) {
      throw std::invalid_argument("get_global_soft_probs: local class " + std::to_string(local_id) +
                                  " is outside the forest's " + std::to_string(local_classes) +
                                  " outputs");
    }
    // A class outside the global range is dropped without renormalising, so its probability is
    // missing from the pixel's sum.
    if (global_id < 0 || global_id >= num_global_classes) continue;
    global_probs.slice(1, global_id, global_id + 1)
        .copy_(prob_avg.slice(1, local_id, local_id + 1));
  }
  return global_probs;
}

// The class count argument is not read; the channel axis of node_probs gives the valid id range.
torch::Tensor forest_routing_prob(const torch::Tensor& node_probs,
                                  const std::vector<int64_t>& left_classes,
                                  int64_t /*num_global_classes*/) {
  if (!node_probs.defined() || node_probs.dim() != 4) {
    throw std::invalid_argument("forest_routing_prob: node_probs must be (B, G, H, W)");
  }
  const int64_t channels = node_probs.size(1);
  torch::Tensor p_left =
      torch::zeros({node_probs.size(0), 1, node_probs.size(2), node_probs.size(3)});
  // An id listed twice is added twice. Probability that node_probs lacks ends up on the right,
  // since the caller takes the right share as 1 - p_left: with left classes at 0.5 and right ones
  // at 0.2, the right share is 0.5.
  for (const int64_t c : left_classes) {
    if (c < 0 || c >= channels) continue;
    p_left.add_(node_probs.slice(1, c, c + 1));
  }
  return p_left.clamp(kMinRouting, kMaxRouting);
}

// Each call returns a tensor over the full global class axis, already multiplied by its path
// weight, so a parent only has to add the results of its two children.
torch::Tensor cascade_soft_inference(const TreeNode& tree, const TrainedModels& trained_models,
                                     const torch::Tensor& data,
                                     models::SpectralSSMEncoder ssm_encoder,
                                     const torch::Device& device, int64_t num_global_classes,
                                     const CascadeOptions& options) {
  require_batched_scene(data, "cascade_soft_inference");
  const std::string& node_id = options.node_id;
  const std::string& routing = options.routing;
  // Checked before any work, because the code below reads tree.left->classes and descends into
  // both children of a node that is not a leaf.
  if (static_cast<bool>(tree.left) != static_cast<bool>(tree.right)) {
    throw std::invalid_argument("class tree node '" + node_id + "' has only a " +
                                (tree.left ? "left" : "right") +
                                " child; a node needs both children or none");
  }
  const int64_t batch = data.size(0), height = data.size(2), width = data.size(3);

  torch::Tensor fingerprints = options.fingerprints;
  // True at most once per descent: the recursive calls receive the tensor made here, so the
  // encoder does not run again for deeper nodes.
  if (!fingerprints.defined() && (routing == "hybrid" || routing == "soft")) {
    if (ssm_encoder.is_empty()) {
      throw std::invalid_argument("routing mode '" + routing +
                                  "' needs the spectral encoder or precomputed fingerprints");
    }
    ssm_encoder->eval();
    fingerprints = scene_fingerprints(ssm_encoder, data, device);
  }
  const torch::Tensor path_weight =
      options.path_weight.defined() ? options.path_weight : torch::ones({batch, 1, height, width});

  const NodeInfo* node_info = trained_models.find(node_id);
  // The descent stops here even if the node has children. With one class the whole path weight
  // goes to it; with none or several the weight is lost and the pixel's sum falls below 1.
  if (node_info == nullptr) {
    torch::Tensor global_probs = torch::zeros({batch, num_global_classes, height, width});
    if (tree.classes.size() == 1) {
      const int64_t c = tree.classes.front();
      if (c >= 0 && c < num_global_classes) global_probs.slice(1, c, c + 1).fill_(1.0);
    }
    return global_probs * path_weight;
  }

  const torch::Tensor node_probs =
      get_global_soft_probs(*node_info, data, device, num_global_classes);
  if (tree.is_leaf()) return node_probs * path_weight;

  const std::vector<int64_t>& left_classes = tree.left->classes;
  // The mode is first checked here, after this node's forest has run. A tree whose root is a leaf
  // or has no trained entry returns earlier, whatever the text says.
  if (!is_known_routing(routing)) unknown_routing(routing);
  torch::Tensor p_left;
  if (routing == "forest" || !node_info->router_state) {
    // A node trained without a routing head follows its forest in every mode.
    p_left = forest_routing_prob(node_probs, left_classes, num_global_classes);
  } else if (routing == "soft") {
    // The head's output is used as it comes, without the clamp of the other two branches.
    p_left = head_routing_prob(*node_info, *node_info->router_state, fingerprints, node_id);
  } else {  // hybrid
    const torch::Tensor f_p_left =
        forest_routing_prob(node_probs, left_classes, num_global_classes);
    const torch::Tensor ssm_p_left =
        head_routing_prob(*node_info, *node_info->router_state, fingerprints, node_id);
    // Confidence is 0 at a head output of 0.5 and 1 at 0 or 1. With a forest value of 0.2 and a
    // head output of 0.9 it is 0.8, and the blend is 0.2 + 0.8 * 0.7 = 0.76.
    const torch::Tensor ssm_confidence = (2.0 * (ssm_p_left - 0.5).abs()).clamp(0, 1);
    p_left = (f_p_left + ssm_confidence * (ssm_p_left - f_p_left)).clamp(kMinRouting, kMaxRouting);
  }
  // The two shares sum to 1, so a split neither creates nor loses path weight.
  const torch::Tensor p_right = 1.0 - p_left;

  torch::Tensor result = torch::zeros({batch, num_global_classes, height, width});
  // One options object serves both children. Routing and fingerprints must be copied into it,
  // since a fresh object falls back to "hybrid" and no fingerprints.
  CascadeOptions child;
  child.fingerprints = fingerprints;
  child.routing = routing;
  // The id is the lookup key in trained_models, so the suffixes must match those used when the
  // nodes were stored: the right child of "root_L" is "root_L_R".
  child.node_id = node_id + "_L";
  child.path_weight = path_weight * p_left;
  result.add_(cascade_soft_inference(*tree.left, trained_models, data, ssm_encoder, device,
                                     num_global_classes, child));
  child.node_id = node_id + "_R";
  child.path_weight = path_weight * p_right;
  // Adding, rather than copying, keeps both contributions when a class receives probability from
  // both subtrees.
  result.add_(cascade_soft_inference(*tree.right, trained_models, data, ssm_encoder, device,
                                     num_global_classes, child));
  return result;
}

torch::Tensor run_inference(const TreeNode& tree, const TrainedModels& trained_models,
                            const torch::Tensor& data, models::SpectralSSMEncoder ssm_encoder,
                            const torch::Device& device, int64_t num_global_classes,
                            const InferenceOptions& options) {
  // Declared outside the block so that the result outlives the gradient guard. A pixel whose
  // probabilities are all 0 gets class 0 from the argmax below.
  torch::Tensor weighted_probs;
  {
    torch::NoGradGuard no_grad;  // restores the caller's setting on every exit
    // Only a batch of one is accepted, because the batch axis is squeezed away before the class
    // axis is searched.
    if (!data.defined() || (data.dim() != 3 && data.dim() != 4) ||
        (data.dim() == 4 && data.size(0) != 1)) {
      throw std::invalid_argument(
          "run_inference: data must be one scene, (C, H, W) or (1, C, H, W), got " +
          (data.defined() ? shape_text(data) : std::string("none")));
    }
    const torch::Tensor batched = data.dim() == 3 ? data.unsqueeze(0) : data;
    CascadeOptions cascade;
    cascade.routing = options.routing;
    weighted_probs = cascade_soft_inference(tree, trained_models, batched, std::move(ssm_encoder),
                                            device, num_global_classes, cascade);
  }
  // argmax returns the first of equal maxima: ties go to the lowest class id.
  return weighted_probs.squeeze(0).argmax(0).to(torch::kCPU, torch::kLong).contiguous();
}

// Takes the largest member instead of a sum because the cascade holds one network at a time. The
// band count comes from the scene, not from the member's record, and no trained nodes give 0.
int64_t cascade_peak_bytes(const TrainedModels& trained_models, int64_t num_bands, int64_t height,
                           int64_t width,
                           const std::optional<models::SpectralSSMEncoderOptions>& encoder) {
  int64_t members = 0;
  for (const auto& [node_id, info] : trained_models) {
    for (const ForestModel& member : info.forests) {
      members = std::max(members, models::forward_peak_bytes(
                                      models::HyperspectralNetOptions(num_bands, member.num_classes)
                                          .num_filters(member.num_filters)
                                          .num_blocks(member.num_blocks)
                                          .base_filters(member.base_filters),
                                      height, width));
    }
  }
  // Pixels in one encoder pass: a scene of 145 x 145 counts 32 * 145 = 4640, while one of only 20
  // rows counts 20 * width.
  const int64_t chunk = encoder
                            ? models::encoder_peak_bytes(*encoder, num_bands,
                                                         std::min(height, kFingerprintRows) * width)
                            : 0;
  return members + chunk;
}

std::string cascade_memory_warning(const TrainedModels& trained_models, int64_t num_bands,
                                   int64_t height, int64_t width,
                                   const std::optional<models::SpectralSSMEncoderOptions>& encoder,
                                   std::optional<int64_t> memory_bytes) {
  return utils::memory_warning(
      cascade_peak_bytes(trained_models, num_bands, height, width, encoder), memory_bytes,
      std::string("running the archive's largest network") +
          (encoder ? " and its spectral encoder" : "") + " on this scene",
      "A smaller scene needs less");
}

// Gets all scores from one set of per-class counts: the shared scores are computed from it, then
// the IoU of each class with truth pixels.
ZuriMetrics compute_zuri_metrics(const torch::Tensor& pred, const torch::Tensor& labels_np,
                                 int64_t num_classes) {
  if (!pred.defined() || !labels_np.defined() || pred.sizes() != labels_np.sizes()) {
    throw std::invalid_argument(
        "compute_zuri_metrics: predicted and true label maps differ in shape: " +
        (pred.defined() ? shape_text(pred) : std::string("none")) + " and " +
        (labels_np.defined() ? shape_text(labels_np) : std::string("none")));
  }
  const torch::Tensor truth = labels_np.to(torch::kLong);
  const torch::Tensor predicted = pred.to(torch::kLong);
  // Pixels with a truth of 0 or below are not scored: fold them all onto 0.
  metrics::ClassCounts counts =
      metrics::count_classes(predicted, truth.clamp_min(0), std::max<int64_t>(num_classes, 1));
  // A truth id beyond the class range still counts as correct where it is predicted exactly.
  counts.correct = predicted.eq(truth).logical_and(truth.gt(0)).sum().item<int64_t>();

  ZuriMetrics out;
  // Fills only the inherited scores; the IoU map is still empty after this line.
  static_cast<metrics::SegmentationMetrics&>(out) = metrics::metrics_from_counts(counts);
  if (counts.scored == 0) {
    out.oa = std::numeric_limits<double>::quiet_NaN();
    return out;
  }
  for (int64_t c = 1; c < counts.num_classes; ++c) {
    const auto i = static_cast<size_t>(c);
    // A class without truth pixels gets no entry, even if it was predicted. For the others the
    // union is at least 1, so the division is defined.
    if (counts.truth[i] == 0) continue;
    const int64_t tp = counts.tp[i];
    // Pixels in both maps would count twice, hence the subtraction: 8 predicted, 10 true and 6
    // shared give 12, an IoU of 0.5.
    const int64_t uni = counts.predicted[i] + counts.truth[i] - tp;
    out.per_class_ious[c] = static_cast<double>(tp) / static_cast<double>(uni);
  }
  return out;
}

std::map<int64_t, double> per_class_iou(const torch::Tensor& pred, const torch::Tensor& labels_np,
                                        int64_t num_classes) {
  return compute_zuri_metrics(pred, labels_np, num_classes).per_class_ious;
}

}  // namespace varnak::zuri
