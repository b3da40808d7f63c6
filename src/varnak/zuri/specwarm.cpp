/*
 * Trains a spectral encoder on labelled pixels through a linear classification head, and runs an
 * encoder over a whole cube to give one feature vector per pixel. Pre-training checks its inputs,
 * gathers the spectra of both splits, then updates encoder and head together in shuffled
 * mini-batches. Periodic validation drives both the learning rate and the choice of the encoder
 * weights that are kept. Those weights are loaded back, saved and returned, while the head is
 * dropped. The map function works in strips of rows and collects its result on the CPU.
 */
#include "varnak/zuri/specwarm.h"

#include <fmt/format.h>
#include <torch/nn/functional/loss.h>
#include <torch/nn/modules/linear.h>
#include <torch/optim/adamw.h>
#include <torch/utils.h>

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>

#include "varnak/datasets/pixelcoords.h"
#include "varnak/io/statedict.h"
#include "varnak/io/weightfile.h"
#include "varnak/optim/plateau.h"
#include "varnak/utils/cpuruntime.h"
#include "varnak/utils/device.h"
#include "varnak/utils/pytext.h"

namespace varnak::zuri {
namespace {

using torch::indexing::Slice;

// Validation, the scheduler step and the epoch line share this interval. A run of 25 epochs
// validates at 10 and 20, so epochs 21 to 25 reach the result only if no validation scored above
// zero.
constexpr int64_t kValInterval = 10;

std::string shape_text(const torch::Tensor& t) {
  return utils::py_tuple(std::vector<int64_t>(t.sizes().begin(), t.sizes().end()));
}


// An empty selection returns early because min() and max() throw on an empty tensor. With 5
// classes, labels 0 to 4 pass; if both -1 and 7 occur, the message reports -1.
void check_label_range(const torch::Tensor& y, const char* name, int64_t num_classes) {
  if (y.numel() == 0) return;
  const int64_t lo = y.min().item<int64_t>(), hi = y.max().item<int64_t>();
  if (lo < 0 || hi >= num_classes) {
    throw std::invalid_argument("pretrain_ssm: the labels at " + std::string(name) +
                                " must lie in 0 .. num_classes - 1 = " +
                                std::to_string(num_classes - 1) + ", found " +
                                std::to_string(lo < 0 ? lo : hi));
  }
}

}  // namespace

models::SpectralSSMEncoder pretrain_ssm(const torch::Tensor& data, const torch::Tensor& labels,
                                        const torch::Tensor& train_coords,
                                        const torch::Tensor& val_coords,
                                        const PretrainSSMOptions& options) {
  // Every check comes before the first network is built, so a refused call neither draws from
  // the global generator nor touches save_path.
  if (!data.defined() || data.dim() != 3)
    throw std::invalid_argument("pretrain_ssm: data must be a (C, H, W) cube, got shape " +
                                (data.defined() ? shape_text(data) : std::string("None")));
  const int64_t H = data.size(1), W = data.size(2);
  if (!labels.defined() || labels.dim() != 2 || labels.size(0) != H || labels.size(1) != W)
    throw std::invalid_argument("pretrain_ssm: labels must be an (H, W) map of the cube's " +
                                std::to_string(H) + " x " + std::to_string(W) + " pixels, got " +
                                (labels.defined() ? shape_text(labels) : std::string("None")));
  if (options.batch_size < 1)
    throw std::invalid_argument("pretrain_ssm: batch_size must be at least 1, got " +
                                std::to_string(options.batch_size));
  if (options.d_model < 1 || options.d_state < 1)
    throw std::invalid_argument("pretrain_ssm: d_model and d_state must be at least 1");
  const torch::Tensor train_rc =
      datasets::checked_coords(train_coords, "pretrain_ssm", "train_coords", H, W, "scene");
  const torch::Tensor val_rc =
      datasets::checked_coords(val_coords, "pretrain_ssm", "val_coords", H, W, "scene");
  // Without a batch the epoch's average loss would be 0 / 0. An empty validation set is accepted
  // and handled in the epoch loop.
  if (train_rc.size(0) == 0)
    throw std::invalid_argument("pretrain_ssm: there are no training pixels to pre-train on");
  const torch::Device device(options.device);

  // Without a class count, the label map's largest value + 1.
  const int64_t num_classes = options.num_classes.has_value()
                                  ? *options.num_classes
                                  : labels.max().item<int64_t>() + 1;

  // The pixels of a coordinate array: spectra (N, C) float32 and labels (N,) int64, gathered
  // where the cube and the label map lie.
  auto extract = [&](const torch::Tensor& coords) {
    const torch::Tensor rows = coords.select(1, 0).to(data.device());
    const torch::Tensor cols = coords.select(1, 1).to(data.device());
    // The two index tensors are paired point by point, so 3 pixels of a 200-band cube give (200,
    // 3), which t() turns into (3, 200).
    torch::Tensor spectra = data.index({Slice(), rows, cols}).t().to(torch::kFloat);
    torch::Tensor targets =
        labels.index({rows.to(labels.device()), cols.to(labels.device())}).to(torch::kLong);
    return std::make_pair(spectra, targets);
  };
  {
    const torch::Tensor rows = train_rc.select(1, 0).to(labels.device());
    const torch::Tensor cols = train_rc.select(1, 1).to(labels.device());
    check_label_range(labels.index({rows, cols}).to(torch::kLong), "train_coords", num_classes);
    // A bad validation label would raise no error later: these labels never enter the loss, and
    // argmax could not match them, so the accuracy would just be lower.
    const torch::Tensor vrows = val_rc.select(1, 0).to(labels.device());
    const torch::Tensor vcols = val_rc.select(1, 1).to(labels.device());
    check_label_range(labels.index({vrows, vcols}).to(torch::kLong), "val_coords", num_classes);
  }

  // The encoder before the head, so the encoder draws its initial weights first.
  models::SpectralSSMEncoder encoder(
      models::SpectralSSMEncoderOptions().d_model(options.d_model).d_state(options.d_state));
  encoder->to(device);
  // When the class count comes from the label map it covers the whole map, so the head may have
  // outputs for classes without a training pixel.
  torch::nn::Linear head(options.d_model, num_classes);
  head->to(device);

  std::vector<torch::Tensor> params = encoder->parameters();
  for (const auto& p : head->parameters()) params.push_back(p);
  torch::optim::AdamW optimizer(std::move(params),
                                torch::optim::AdamWOptions(options.lr).weight_decay(1e-4));
  // The metric is an accuracy, hence "max". The scheduler is stepped only at validations, so its
  // patience is counted in those and not in epochs.
  optim::PlateauOptions plateau;
  plateau.mode = "max";
  plateau.patience = 20;
  plateau.factor = 0.5;
  plateau.min_lr = 1e-5;
  optim::ReduceLROnPlateau scheduler(optimizer, plateau);

  // The spectra stay where the cube lies; the validation targets go to the device once.
  auto [train_spectra, train_y] = extract(train_rc);
  auto [val_spectra, val_y] = extract(val_rc);
  val_y = val_y.to(device);

  // (N, C) spectra as one-pixel images on the device -> fingerprints (N, d_model).
  auto encode_batch = [&](const torch::Tensor& spectra_batch) {
    // (N, C) becomes (N, C, 1, 1). The squeezes on the way back name their dimension, so a batch
    // of one pixel keeps its batch dimension.
    torch::Tensor x = spectra_batch.unsqueeze(-1).unsqueeze(-1).to(device);
    return encoder->forward(x).squeeze(-1).squeeze(-1);
  };

  const int64_t n_train = train_spectra.size(0);
  const int64_t n_val = val_spectra.size(0);
  double best_val_acc = 0.0;
  std::optional<io::StateDict> best_state;
  bool told_no_val = false;

  std::cout << "\n=== Pre-training SSM Encoder ===\n"
            << "    d_model=" << options.d_model << "  d_state=" << options.d_state
            << "  epochs=" << options.epochs << "  batch_size=" << options.batch_size << "\n"
            << "    Train pixels: " << train_rc.size(0) << "  |  Val pixels: " << val_rc.size(0)
            << std::endl;

  for (int64_t epoch = 1; epoch <= options.epochs; ++epoch) {
    // A validation leaves both modules in evaluation mode, so training mode is set again at each
    // epoch.
    encoder->train();
    head->train();
    const torch::Tensor perm = torch::randperm(n_train);
    double epoch_loss = 0.0;
    int64_t n_batches = 0;
    for (int64_t start = 0; start < n_train; start += options.batch_size) {
      // A slice end past the last element is clamped: 10 pixels in batches of 4 give 4, 4 and 2.
      const torch::Tensor idx = perm.index({Slice(start, start + options.batch_size)});
      const torch::Tensor batch_spectra =
          train_spectra.index_select(0, idx.to(train_spectra.device()));
      const torch::Tensor batch_targets =
          train_y.index_select(0, idx.to(train_y.device())).to(device);
      torch::Tensor logits = head->forward(encode_batch(batch_spectra));
      torch::Tensor loss = torch::nn::functional::cross_entropy(logits, batch_targets);
      optimizer.zero_grad();
      loss.backward();
      optimizer.step();
      epoch_loss += loss.item<double>();
      ++n_batches;
    }
    // The mean of the batch means, not of the pixels: with batches of 4, 4 and 2, the last two
    // pixels carry a third of it.
    const double avg_loss = epoch_loss / static_cast<double>(n_batches);

    if (epoch % kValInterval != 0) continue;
    if (n_val == 0) {
      // Nothing to score: no accuracy, no scheduler step, no epoch line; the final weights stay.
      if (!told_no_val) {
        std::cout << "    No validation pixels: validation skipped, the final weights are kept"
                  << std::endl;
        told_no_val = true;
      }
      // Skips the accuracy below, which would divide by zero.
      continue;
    }
    encoder->eval();
    head->eval();
    double val_acc = 0.0;
    {
      torch::NoGradGuard no_grad;
      int64_t val_correct = 0;
      int64_t val_total = 0;
      for (int64_t v_start = 0; v_start < n_val; v_start += options.batch_size) {
        const torch::Tensor v_batch =
            val_spectra.index({Slice(v_start, v_start + options.batch_size)});
        const torch::Tensor v_tgt = val_y.index({Slice(v_start, v_start + options.batch_size)});
        const torch::Tensor v_logits = head->forward(encode_batch(v_batch));
        val_correct += v_logits.argmax(1).eq(v_tgt).sum().item<int64_t>();
        val_total += v_tgt.size(0);
      }
      // Correct pixels are summed over the batches before dividing, so a short last batch weighs
      // only as much as its pixels.
      val_acc = static_cast<double>(val_correct) / static_cast<double>(val_total);
      scheduler.step(val_acc);
    }
    // Read after the scheduler step, so the line shows the rate for the coming epochs, which may
    // be lower than the one just used.
    const double current_lr = scheduler.lr(0);
    std::cout << fmt::format("  Epoch {:4d} | Loss: {:.4f} | Val Acc: {:.4f} | LR: {:.1e}", epoch,
                             avg_loss, val_acc, current_lr)
              << std::endl;
    // Strictly greater: on a tie the earlier weights stay, and an accuracy of 0 stores nothing.
    if (val_acc > best_val_acc) {
      best_val_acc = val_acc;
      // A copy is needed because the optimizer goes on changing the parameters in place.
      best_state = io::clone_state_dict(io::state_dict(*encoder), torch::kCPU);
    }
  }

  // The kept state (or the final one) into the encoder and into the file.
  if (!best_state) best_state = io::clone_state_dict(io::state_dict(*encoder), torch::kCPU);
  // The last epochs may have moved the encoder past its best state; loading it back makes the
  // returned encoder match the file. With no epochs at all, these are the initial weights.
  io::load_state_dict(*encoder, *best_state, "SpectralSSMEncoder");
  io::save_weights(*best_state, options.save_path);

  std::cout << "\nSSM pre-trained | Best Val Acc: " << utils::fixed(best_val_acc, 4)
            << " | Saved → " << options.save_path << std::endl;
  return encoder;
}

// Returns an (H, W, d_model) float map on the CPU. Only one strip of rows is on the device at a
// time, which bounds the memory a large scene needs; the last strip may be shorter.
torch::Tensor fingerprint_map(models::SpectralSSMEncoder& encoder, const torch::Tensor& data,
                              const torch::Device& device) {
  if (!data.defined() || data.dim() != 3)
    throw std::invalid_argument("fingerprint_map: data must be a (C, H, W) cube, got shape " +
                                (data.defined() ? shape_text(data) : std::string("None")));
  const int64_t H = data.size(1);
  const int64_t W = data.size(2);
  torch::Tensor fp_map = torch::zeros({H, W, encoder->d_model}, torch::kFloat32);
  {
    torch::NoGradGuard no_grad;
    for (int64_t row_start = 0; row_start < H; row_start += kFingerprintRows) {
      const int64_t row_end = std::min(row_start + kFingerprintRows, H);
      const torch::Tensor chunk = data.slice(1, row_start, row_end).unsqueeze(0).to(device);
      // The encoder's (1, d_model, rows, W) output becomes (rows, W, d_model). The slice is a
      // view, so copy_ writes straight into fp_map.
      fp_map.slice(0, row_start, row_end)
          .copy_(encoder->forward(chunk).squeeze(0).permute({1, 2, 0}).to(torch::kCPU));
      utils::release_cached_memory();
    }
  }
  utils::release_free_memory();
  return fp_map;
}

}  // namespace varnak::zuri
