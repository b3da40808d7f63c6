// varnak-train: trains one HyperspectralNet on one scene, validates every tenth epoch, keeps the
// best weights, tests them and writes the epoch log, the best-model file and test_results.csv.

#include <torch/torch.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "varnak/app/runfiles.h"
#include "varnak/datasets/cubeloader.h"
#include "varnak/datasets/scenechecks.h"
#include "varnak/io/atomicfile.h"
#include "varnak/io/csvfile.h"
#include "varnak/io/statedict.h"
#include "varnak/io/weightfile.h"
#include "varnak/metrics/segmetrics.h"
#include "varnak/models/cubemodel.h"
#include "varnak/models/losses.h"
#include "varnak/optim/gradscaler.h"
#include "varnak/optim/plateau.h"
#include "varnak/optim/valschedule.h"
#include "varnak/utils/amp.h"
#include "varnak/utils/cliapp.h"
#include "varnak/utils/cpuruntime.h"
#include "varnak/utils/device.h"
#include "varnak/utils/display.h"
#include "varnak/utils/pytext.h"

namespace fs = std::filesystem;
using varnak::datasets::HyperspectralDataset;
using varnak::datasets::HyperspectralDatasetOptions;
using varnak::metrics::SegmentationMetrics;

namespace {

constexpr int64_t kValInterval = 10;
// Every tenth epoch is validated, and the last one only when it is a tenth.
constexpr varnak::optim::ValidationSchedule kValidations{kValInterval, /*and_last=*/false};
// AdamW's weight decay, and the learning-rate schedule on the training loss: halved after this
// many epochs without a lower loss.
constexpr double kWeightDecay = 1e-4;
// The count of bad epochs has to exceed this, so the cut comes at the eleventh. A loss is bad
// unless it falls below best * (1 - 1e-4): after a best of 0.5 it must drop under 0.49995.
constexpr int64_t kPlateauPatience = 10;
// From the default 1e-4 the rate goes to 5e-5, then 2.5e-5 and so on. Cuts of no more than the
// scheduler's eps of 1e-8 are skipped, so it settles near 1.2e-8.
constexpr double kPlateauFactor = 0.5;

// The values here apply when an option is not given. The help texts in declare_options repeat them
// by hand, so a changed default has to be changed there too.
struct Args {
  std::string data;
  std::string gt;
  double train_ratio = 0.2;
  double val_ratio = 0.1;
  int64_t base_filters = 32;
  int64_t num_filters = 8;
  int64_t num_blocks = 3;
  int64_t epochs = 300;
  double lr = 0.0001;
  int64_t seed = 42;
  std::string loss = "ce";
  double focal_gamma = 2.0;
  bool fp16 = false;
  std::string out_dir = ".";
  std::string save = "best_model.pth";
  std::string log = "training_log.csv";
};

// Ties each option to its field of `args`. Parsing fills the fields through these ties, so they
// hold the user's values only after parse_command_line has run in main.
void declare_options(CLI::App& app, Args& args) {
  using varnak::utils::add_flag_option;
  using varnak::utils::add_int_option;
  using varnak::utils::add_real_option;
  using varnak::utils::add_text_option;
  add_text_option(app, "--data", args.data, "Path to hyperspectral data .mat file")->required();
  add_text_option(app, "--gt", args.gt, "Path to ground truth labels .mat file")->required();
  using varnak::utils::at_least_one;
  using varnak::utils::zero_to_one;
  add_real_option(app, "--train_ratio", args.train_ratio,
                  "Fraction of labeled pixels per class for training (default: 0.2)")
      ->check(zero_to_one());
  add_real_option(app, "--val_ratio", args.val_ratio,
                  "Fraction of labeled pixels per class for validation (default: 0.1)")
      ->check(zero_to_one());
  add_int_option(app, "--base_filters", args.base_filters,
                 "Base filter count for encoder/decoder (default: 32)")
      ->check(at_least_one());
  add_int_option(app, "--num_filters", args.num_filters, "Filters in Spectral3DStack (default: 8)")
      ->check(at_least_one());
  add_int_option(app, "--num_blocks", args.num_blocks, "Number of 3D conv blocks (default: 3)")
      ->check(at_least_one());
  // Zero epochs is a valid run: the epoch loop is passed over, and test_best_weights stores and
  // tests the network as it was initialised.
  add_int_option(app, "--epochs", args.epochs, "Number of training epochs (default: 300)")
      ->check(varnak::utils::at_least_zero());
  add_real_option(app, "--lr", args.lr, "Learning rate (default: 1e-4)")
      ->check(varnak::utils::above_zero());
  add_int_option(app, "--seed", args.seed, "Random seed (default: 42)")
      ->check(varnak::utils::seed_range());
  add_text_option(app, "--loss", args.loss,
                 "Loss function (default: ce). squared_ce: CE squared, amplifies hard-example "
                 "penalty. focal: focal loss with --focal_gamma. dice: combined CrossEntropy + "
                 "Dice loss.")
      ->check(CLI::IsMember({"ce", "squared_ce", "focal", "dice"}));
  add_real_option(app, "--focal_gamma", args.focal_gamma,
                 "Focal loss gamma — higher values focus more on hard examples (default: 2.0)")
      ->check(varnak::utils::finite_at_least_zero());
  add_flag_option(app, "--fp16", args.fp16, "Use mixed precision (float16) training");
  add_text_option(app, "--out-dir", args.out_dir, "Output directory");
  add_text_option(app, "--save", args.save, "Path to save best model weights (default: best_model.pth)");
  add_text_option(app, "--log", args.log, "Path to training log CSV (default: training_log.csv)");
}

// The files a run reads and those it writes (every output a path of its own).
std::vector<varnak::app::RunFile> input_files(const Args& args) {
  return {{"--data", args.data}, {"--gt", args.gt}};
}

// The one list of outputs that main's checks, the holding of the folders and prepare_files share.
// Its paths must stay the same as those of run_paths, which are the ones actually written.
std::vector<varnak::app::RunFile> output_files(const Args& args) {
  using varnak::app::RunFile;
  const fs::path out_dir = args.out_dir;
  // Joining with `/` puts a relative name below out_dir, while an absolute --save or --log
  // replaces out_dir altogether. The log is marked as appended because train_epochs adds to it row
  // by row.
  return {{"--save", out_dir / args.save},
          {"--log", out_dir / args.log, RunFile::Write::appended},
          varnak::app::out_dir_file(args.out_dir, "test_results.csv")};
}

// The one batch of a dataset: the cube as (1, C, H, W) and the split mask as (1, H, W).
std::pair<torch::Tensor, torch::Tensor> batch_of(const HyperspectralDataset& ds,
                                                 const torch::Device& device) {
  auto [data, mask] = ds.get(0);
  return {data.unsqueeze(0).to(device), mask.unsqueeze(0).to(device)};
}

// The order is that of the column titles in prepare_files and report_results. A metric added or
// moved here must be added or moved in both headers, or values end up under the wrong title.
std::vector<std::string> metric_fields(const SegmentationMetrics& m) {
  using varnak::utils::fixed;
  return {fixed(m.oa, 4),     fixed(m.miou, 4),   fixed(m.dice, 4), fixed(m.precision, 4),
          fixed(m.recall, 4), fixed(m.aa, 4),     fixed(m.kappa, 4)};
}

struct Evaluation {
  double loss = 0.0;
  SegmentationMetrics scores{};
};

// One pass of `model` in evaluation mode over a batch, without gradients (under autocast when
// `amp_enabled`): the loss and the scores of the batch's labelled pixels.
Evaluation evaluate(varnak::models::HyperspectralNet& model, const torch::Tensor& x,
                    const torch::Tensor& y, int64_t num_classes,
                    const varnak::models::Criterion& criterion, bool amp_enabled) {
  // The network is left in evaluation mode on return; train_epochs switches it back at the start
  // of each epoch.
  model->eval();
  // Without a graph the activations of the whole-scene pass need not be kept for a backward pass,
  // which keeps its memory down.
  torch::NoGradGuard no_grad;
  Evaluation result;
  // Declared outside the block so that it outlives the autocast scope: the forward pass and the
  // loss run under autocast, the metrics after it has ended.
  torch::Tensor output;
  {
    varnak::utils::AutocastGuard autocast(amp_enabled);
    output = model->forward(x);
    result.loss = criterion(output, y).item<double>();
  }
  result.scores = varnak::metrics::compute_metrics(output, y, num_classes);
  return result;
}

// ---- Set-up -------------------------------------------------------------------------------

struct Splits {
  HyperspectralDataset train_ds;
  HyperspectralDataset val_ds;
  HyperspectralDataset test_ds;
};

// Builds the three datasets through one lambda, so that only the split name differs. With other
// ratios or another seed for one of them, a pixel could land in two splits and the scores would no
// longer be on unseen pixels.
Splits load_splits(const Args& args) {
  auto dataset = [&](const std::string& split) {
    HyperspectralDatasetOptions opts;
    opts.split = split;
    opts.train_ratio = args.train_ratio;
    opts.val_ratio = args.val_ratio;
    opts.seed = args.seed;
    opts.use_fp16 = args.fp16;
    return HyperspectralDataset(args.data, args.gt, opts);
  };
  Splits splits{dataset("train"), dataset("val"), dataset("test")};
  // The checks and notes look at the training dataset alone, since all three are made from the
  // same two files and settings. They come before the network is built, so an unfit scene stops
  // the run early.
  varnak::datasets::check_scene_size(splits.train_ds, args.data,
                                     varnak::datasets::SceneUse::training);
  varnak::datasets::check_shares(splits.train_ds, args.train_ratio, args.val_ratio);
  std::cerr << varnak::datasets::label_values_note(splits.train_ds, args.gt)
            << varnak::datasets::absent_classes_note(splits.train_ds, args.gt) << std::flush;
  return splits;
}

varnak::models::HyperspectralNetOptions net_options(const Args& args,
                                                    const HyperspectralDataset& train_ds) {
  // Bands and classes come from the scene, not from the command line. The class number counts
  // label 0 as well: a map with labels up to 9 gives 10.
  return varnak::models::HyperspectralNetOptions(train_ds.num_bands, train_ds.num_classes)
      .num_filters(args.num_filters)
      .num_blocks(args.num_blocks)
      .base_filters(args.base_filters)
      .use_fp16(args.fp16);
}

void print_run_header(const Args& args, const torch::Device& device,
                      const HyperspectralDataset& train_ds,
                      const varnak::models::HyperspectralNet& model) {
  std::cout << "Training on " << varnak::utils::device_type_text(device) << " | "
            << (args.fp16 ? "fp16 (mixed precision)" : "fp32 (full precision)") << "\n";
  std::cout << "Bands: " << train_ds.num_bands << " | Classes: " << train_ds.num_classes
            << " | Parameters: " << varnak::utils::thousands(varnak::io::count_parameters(*model))
            << "\n";
  std::cout << "Loss: " << args.loss;
  // Of the names --loss accepts, just "focal" contains this text, so gamma is printed only for the
  // loss it belongs to.
  if (args.loss.find("focal") != std::string::npos)
    std::cout << " | gamma=" << varnak::utils::py_float(args.focal_gamma);
  std::cout << "\n\n";
}

varnak::models::Criterion criterion_of(const Args& args) {
  varnak::models::CriterionOptions loss_opts;
  loss_opts.loss_type = args.loss;
  loss_opts.focal_gamma = args.focal_gamma;
  // Pixels labelled 0 add nothing to the loss, in training and in evaluate alike.
  loss_opts.ignore_index = 0;
  return varnak::models::build_criterion(loss_opts);
}

// AdamW on the network's parameters, the learning-rate schedule on the training loss, and the
// loss scaling of mixed precision, which only ever acts on CUDA (on the CPU it is a plain
// backward pass and step).
struct Optimisation {
  Optimisation(const Args& args, varnak::models::HyperspectralNet& model,
               const torch::Device& device)
      : optimizer(model->parameters(),
                  torch::optim::AdamWOptions(args.lr).weight_decay(kWeightDecay)),
        scheduler(optimizer, plateau_options()),
        scaler(args.fp16 && device.is_cuda()) {}

  static varnak::optim::PlateauOptions plateau_options() {
    // What is not set here keeps its default: mode "min", which suits a loss, a relative
    // threshold, no cooldown and a floor of 0.
    varnak::optim::PlateauOptions opts;
    opts.patience = kPlateauPatience;
    opts.factor = kPlateauFactor;
    return opts;
  }

  // Must stay declared before the scheduler, which is constructed with a reference to it; members
  // are initialised in order of declaration. For the same reason the struct should not be copied
  // or moved: the new scheduler would still refer to the old optimizer.
  torch::optim::AdamW optimizer;
  varnak::optim::ReduceLROnPlateau scheduler;
  varnak::optim::GradScaler scaler;
};

struct RunPaths {
  fs::path log;
  fs::path save;
  fs::path results;
};

// Joins the paths just as output_files does, so the files checked at start-up are the files
// written later.
RunPaths run_paths(const Args& args) {
  const fs::path out_dir = args.out_dir;
  return {out_dir / args.log, out_dir / args.save, out_dir / "test_results.csv"};
}

// The outputs settled and their space checked before the first epoch, then the epoch log begun.
void prepare_files(const Args& args, const RunPaths& paths,
                   const varnak::models::HyperspectralNet& model) {
  // The folder has to exist before outputs are prepared and the log is opened inside it.
  varnak::app::create_out_dir(args.out_dir);
  varnak::app::prepare_outputs(output_files(args));
  {
    using Kind = varnak::io::PlannedWrite::Kind;
    constexpr uint64_t kRow = varnak::io::kCsvRowBytesBound;
    // One row per epoch plus the header, so 300 epochs plan for 301 rows. The clamp keeps a
    // negative count from turning into a huge unsigned number.
    const uint64_t log_rows = static_cast<uint64_t>(std::max<int64_t>(args.epochs, 0)) + 1;
    // Saved at every better validation: from the second on, beside the one before.
    const Kind saves = kValidations.count(args.epochs) >= 2 ? Kind::rewritten : Kind::replaced;
    // Training changes the values of the weights but not their shapes, so the size taken from the
    // untrained network holds for every later save. By the choice above, 300 epochs hold 30
    // validations and count as rewritten, 15 hold one and count as replaced. The results file is a
    // header and one row.
    varnak::io::check_free_space(
        {{"--save", paths.save, varnak::io::weights_file_bytes(varnak::io::state_dict(*model)),
          saves},
         {"--log", paths.log, log_rows * kRow, Kind::appended, true},
         {"test_results.csv", paths.results, 2 * kRow, Kind::replaced, true}});
  }
  // From here on a run that stops early names both files as unwritten. The note is narrowed after
  // each save of the weights and cleared once report_results has written the scores.
  varnak::app::note_unwritten({{"the weights", paths.save}, {"the test results", paths.results}});
  // Truncating drops the rows of an earlier run. train_epochs then only appends, so this has to
  // happen before the first epoch.
  varnak::io::CsvWriter log(paths.log, varnak::io::CsvWriter::Mode::truncate);
  log.write_row({"epoch", "train_loss", "val_loss", "val_oa", "val_miou", "val_dice",
                 "val_precision", "val_recall", "val_aa", "val_kappa"});
  log.close();
}

// The whole scene is one batch: say so before a scene too large for the memory ends in a kill
// without a word.
void warn_of_memory(const varnak::models::HyperspectralNetOptions& options,
                    const HyperspectralDataset& train_ds, const torch::Device& device) {
  // The estimate is compared with the machine's main memory, which says nothing about what fits on
  // a GPU.
  if (!device.is_cpu()) return;
  const std::string warning = varnak::utils::memory_warning(
      varnak::models::training_peak_bytes(options, train_ds.data.size(1), train_ds.data.size(2)),
      varnak::utils::total_memory_bytes());
  if (!warning.empty()) std::cerr << warning << std::endl;
}

// ---- Epoch loop -----------------------------------------------------------------------------

// One optimiser step on the training split per epoch, a validation every kValInterval-th, a row
// of the epoch log per epoch, and the weights saved at every better validation. Returns the
// epoch of the best validation (0 when none was better than 0).
int64_t train_epochs(const Args& args, varnak::models::HyperspectralNet& model,
                     Optimisation& optimisation, const varnak::models::Criterion& criterion,
                     const Splits& splits, const RunPaths& paths, const torch::Device& device) {
  // Autocast follows --fp16 on either device, whereas the scaler in Optimisation also asks for
  // CUDA.
  const bool amp_enabled = args.fp16;
  const int64_t num_classes = splits.train_ds.num_classes;
  // Each split is one batch, so both are moved to the device once and reused in every epoch.
  const auto [train_x, train_y] = batch_of(splits.train_ds, device);
  const auto [val_x, val_y] = batch_of(splits.val_ds, device);

  // Together with the strict comparison below, a start of 0 means that a validation scoring
  // exactly 0 is not saved. best_epoch then stays 0, which tells test_best_weights that there is
  // no file to load.
  double best_val_miou = 0.0;
  int64_t best_epoch = 0;
  // These outlive the epoch on purpose: log rows between validations repeat the last validated
  // values. Rows 1 to 9 therefore show zeros, and rows 11 to 19 the figures of epoch 10.
  double val_loss = 0.0;
  SegmentationMetrics val{};

  for (int64_t epoch = 1; epoch <= args.epochs; ++epoch) {
    model->train();
    // backward() adds to the gradients already there, so without this the step would also use
    // those of earlier epochs.
    optimisation.optimizer.zero_grad();
    // Kept outside the block so that the backward pass runs after autocast has ended.
    torch::Tensor loss;
    {
      varnak::utils::AutocastGuard autocast(amp_enabled);
      torch::Tensor output = model->forward(train_x);
      loss = criterion(output, train_y);
    }
    optimisation.scaler.scale(loss).backward();
    // The step has to come before update(), which may change the scale that the present gradients
    // carry.
    optimisation.scaler.step(optimisation.optimizer);
    optimisation.scaler.update();
    // This is the unscaled loss, computed before the step just taken. In a validated epoch the
    // training loss thus belongs to the weights before the step, the validation scores to those
    // after it.
    const double train_loss = loss.item<double>();
    // Runs after the optimizer's step, so a lowered rate first acts in the next epoch.
    optimisation.scheduler.step(train_loss);

    // A run of 25 epochs is validated at 10 and 20; the weights of epochs 21 to 25 are trained but
    // never compete for the best.
    const bool validate = kValidations.validates(epoch, args.epochs);
    if (validate) {
      const Evaluation evaluation =
          evaluate(model, val_x, val_y, num_classes, criterion, amp_enabled);
      val_loss = evaluation.loss;
      val = evaluation.scores;
    }

    varnak::utils::EpochBarOptions bar;
    bar.interval = kValInterval;
    // The bar gets scores only in a validated epoch, unlike the log row, which carries the older
    // ones along.
    if (validate) {
      bar.val_loss = val_loss;
      bar.oa = val.oa;
      bar.miou = val.miou;
      bar.aa = val.aa;
      bar.kappa = val.kappa;
    }
    varnak::utils::epoch_bar(epoch, args.epochs, train_loss, bar);

    {
      std::vector<std::string> row = {std::to_string(epoch), varnak::utils::fixed(train_loss, 4),
                                      varnak::utils::fixed(val_loss, 4)};
      for (auto& field : metric_fields(val)) row.push_back(std::move(field));
      // Opening and closing the log for each row hands every finished epoch to the file, so a run
      // that stops later keeps the rows before it.
      varnak::io::CsvWriter log(paths.log, varnak::io::CsvWriter::Mode::append);
      log.write_row(row);
      log.close();
    }

    // Tested in every epoch, but it can hold only right after a validation: between two of them
    // `val` is unchanged and the best is already at least as high. The weights saved are therefore
    // the ones just scored. A tie keeps the earlier epoch, and a NaN score compares false and is
    // not saved.
    if (val.miou > best_val_miou) {
      best_val_miou = val.miou;
      best_epoch = epoch;
      varnak::io::save_weights(varnak::io::state_dict(*model), paths.save);
      // Set only after the save has returned, because the note states that the file holds this
      // epoch's weights.
      varnak::app::note_unwritten({{"the test results", paths.results}},
                                  " ('" + paths.save.string() + "' holds the weights of epoch " +
                                      std::to_string(epoch) + ", the best validation so far)");
    }
  }
  return best_epoch;
}

// ---- Test pass and closing reports ----------------------------------------------------------

// Tests the best weights. A run that never saved (best epoch 0) tests its final weights and
// stores them, so the best-model file always holds the weights behind test_results.csv.
SegmentationMetrics test_best_weights(const Args& args, varnak::models::HyperspectralNet& model,
                                      int64_t best_epoch,
                                      const varnak::models::Criterion& criterion,
                                      const HyperspectralDataset& test_ds, const RunPaths& paths,
                                      const torch::Device& device) {
  // A best epoch above 0 means that train_epochs has written paths.save. The network has usually
  // trained on since then, so the file is loaded back; otherwise the last weights would be tested
  // instead of the best.
  if (best_epoch > 0) {
    varnak::io::load_weights_into(*model, paths.save, device, "HyperspectralNet");
  } else {
    // Reached when no validation took place, as with --epochs 5, or when none scored above 0.
    varnak::io::save_weights(varnak::io::state_dict(*model), paths.save);
    varnak::app::note_unwritten({{"the test results", paths.results}},
                                " ('" + paths.save.string() + "' holds the final weights, epoch " +
                                    std::to_string(args.epochs) +
                                    ", as no validation scored above 0)");
  }
  const auto [test_x, test_y] = batch_of(test_ds, device);
  // Uses the same evaluate and --fp16 setting as the validations, so the test scores are
  // comparable with those that chose the weights.
  return evaluate(model, test_x, test_y, test_ds.num_classes, criterion, args.fp16).scores;
}

void report_results(const Args& args, const RunPaths& paths, int64_t best_epoch,
                    const SegmentationMetrics& test) {
  varnak::utils::print_training_done();
  varnak::utils::print_results_box(varnak::metrics::named_scores(test));

  // A 0 in this column marks a run whose final weights were tested, not a real epoch.
  std::vector<std::string> values = {std::to_string(best_epoch)};
  for (auto& field : metric_fields(test)) values.push_back(std::move(field));
  // Eight titles for eight values: the epoch, then the seven of metric_fields in their order.
  varnak::io::write_csv_atomically(
      paths.results, {{"best_epoch", "test_oa", "test_miou", "test_dice", "test_precision",
                       "test_recall", "test_aa", "test_kappa"},
                      values});
  // Cleared only after the results are written, so a failure while writing them still names the
  // file.
  varnak::io::set_unwritten_note("");

  using varnak::utils::BOLD;
  using varnak::utils::RESET;
  std::cout << "  " << BOLD << "Best epoch:" << RESET << " " << best_epoch
            << "  |  Logs: " << args.log << "  |  Test results: test_results.csv\n";
}

void print_closing(const Args& args) {
  varnak::utils::SaveAndNextOptions next;
  next.out_dir = args.out_dir;
  next.save_file = args.save;
  next.kind = varnak::utils::SavedFile::weights;
  next.data_path = args.data;
  next.gt_path = args.gt;
  next.train_ratio = args.train_ratio;
  next.val_ratio = args.val_ratio;
  varnak::utils::print_save_and_next(next);
}

// Set-up (the seeded generators, the three splits, the network, its loss and optimiser, the
// files), then the epoch loop, the test pass of the best weights and the closing reports.
void run(const Args& args) {
  // Has to precede the construction of the network, whose initial weights are drawn from the
  // seeded generators.
  varnak::utils::seed_generators(args.seed);
  const torch::Device DEVICE = varnak::utils::choose_device();
  const Splits splits = load_splits(args);

  // Held in a variable because both the network and the memory estimate of warn_of_memory are made
  // from it.
  const varnak::models::HyperspectralNetOptions options = net_options(args, splits.train_ds);
  varnak::models::HyperspectralNet model(options);
  model->to(DEVICE);
  print_run_header(args, DEVICE, splits.train_ds, model);
  const varnak::models::Criterion criterion = criterion_of(args);
  Optimisation optimisation(args, model, DEVICE);

  const RunPaths paths = run_paths(args);
  // Needs the finished network to work out the size of the weights file. It runs before the first
  // epoch, so a lack of space shows up before any time goes into training.
  prepare_files(args, paths, model);
  warn_of_memory(options, splits.train_ds, DEVICE);

  varnak::utils::print_training_start();
  const int64_t best_epoch =
      train_epochs(args, model, optimisation, criterion, splits, paths, DEVICE);
  const SegmentationMetrics test =
      test_best_weights(args, model, best_epoch, criterion, splits.test_ds, paths, DEVICE);
  report_results(args, paths, best_epoch, test);
  print_closing(args);
}

}  // namespace

int main(int argc, char** argv) {
  varnak::utils::configure_cpu_runtime(argv);
  Args args;
  CLI::App app{"VARNAK — Hyperspectral Segmentation Training", "varnak-train"};
  declare_options(app, args);
  varnak::utils::parse_command_line(app, argc, argv);
  // The paths are built from `args`, so this check can only follow the parsing.
  varnak::utils::check_command_line(
      app, [&] { varnak::app::check_run_files(input_files(args), output_files(args)); });
  return varnak::utils::run_main([&] {
    // Comes before run(), which creates the output folder and writes into it.
    varnak::app::hold_output_folders(args.out_dir, output_files(args));
    run(args);
  });
}
