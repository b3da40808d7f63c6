// varnak-cascadelearn: the whole ZURI pipeline on one scene. Pre-trains (or loads) the spectral
// encoder and computes its fingerprint map, builds the class tree, trains a forest for every tree
// node with two or more classes and a routing head for every internal node, writes the model
// archive, then runs the cascade once on the scene and reports its test scores.

#include <torch/torch.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "varnak/app/runfiles.h"
#include "varnak/datasets/cubeloader.h"
#include "varnak/datasets/scenechecks.h"
#include "varnak/io/atomicfile.h"
#include "varnak/io/statedict.h"
#include "varnak/io/weightfile.h"
#include "varnak/metrics/segmetrics.h"
#include "varnak/models/bandencoder.h"
#include "varnak/models/cubemodel.h"
#include "varnak/utils/cliapp.h"
#include "varnak/utils/cpuruntime.h"
#include "varnak/utils/device.h"
#include "varnak/utils/display.h"
#include "varnak/utils/pytext.h"
#include "varnak/zuri/angletree.h"
#include "varnak/zuri/archive.h"
#include "varnak/zuri/classreport.h"
#include "varnak/zuri/forestfit.h"
#include "varnak/zuri/records.h"
#include "varnak/zuri/specwarm.h"
#include "varnak/zuri/treedescent.h"

namespace fs = std::filesystem;
using varnak::datasets::HyperspectralDataset;
using varnak::datasets::HyperspectralDatasetOptions;

namespace {

// The initial values are the defaults of a run, since declare_options binds the fields to their
// options. Several help texts spell out the same default by hand (patience 50, val_interval 20),
// so change both together. ssm_load and ssm_epochs_given are not bound: main fills them after
// parsing.
struct Args {
  std::string data;
  std::string gt;
  double train_ratio = 0.2;
  double val_ratio = 0.1;
  // Kept as text, because "auto" and "full" are values too; tree_options turns it into a
  // DepthMode.
  std::string depth = "auto";
  int64_t forests = 5;
  int64_t base_filters = 32;
  int64_t num_filters = 8;
  int64_t num_blocks = 3;
  int64_t epochs = 400;
  double lr = 0.0001;
  std::string loss = "ce";
  double focal_gamma = 2.0;
  int64_t patience = 50;
  int64_t min_epochs = 40;
  int64_t leaf_forests = 3;
  int64_t warmup_epochs = 0;
  int64_t val_interval = 20;
  int64_t d_model = 64;
  int64_t d_state = 16;
  int64_t ssm_epochs = 300;
  double ssm_lr = 0.001;
  // Joined to out_dir like save, and used when the encoder is pre-trained; with --ssm_load no
  // weights are saved.
  std::string ssm_save = "specwarmed.pt";
  // Its presence, not its text, chooses between loading and pre-training, and with that which
  // files are checked, planned and named in the stop notes.
  std::optional<std::string> ssm_load;  // given (even empty) or not
  std::string routing = "hybrid";
  int64_t seed = 42;
  std::string save = "zuri_models.pkl";
  std::string out_dir = ".";
  // Tells a typed "--ssm_epochs 300" from the untouched default, which has the same value;
  // adjust_for_forest_routing may replace the default but not a typed number.
  bool ssm_epochs_given = false;
};

// Accepts what the tree builder can run with: "auto", "full" or a run of decimal digits.
CLI::Validator depth_text() {
  // CLI11 takes an empty returned string as acceptance and any other as the error message. The
  // value arrives by reference but is left unchanged, so args.depth keeps what was typed.
  return CLI::Validator(
      [](std::string& value) -> std::string {
        // Runs the same parser that tree_options uses later, so the command line cannot accept a
        // text that the tree set-up then refuses. The parsed result is dropped; what counts is
        // whether it throws.
        try {
          (void)varnak::zuri::DepthMode::parse(value);
        } catch (const std::exception&) {
          return "must be auto, full or a whole number of levels (0, 1, 2, ...), got '" + value +
                 "'";
        }
        return {};
      },
      "");
}

// The parser writes into args and ssm_load_text when the command line is parsed, so both must
// outlive that call. The two option pointers are handed back for main to ask, after parsing,
// whether the option was typed; the options belong to app, so the pointers are good as long as app
// is.
void declare_options(CLI::App& app, Args& args, std::string& ssm_load_text,
                     CLI::Option*& ssm_epochs_opt, CLI::Option*& ssm_load_opt) {
  using varnak::utils::add_int_option;
  using varnak::utils::add_real_option;
  using varnak::utils::add_text_option;
  using varnak::utils::above_zero;
  using varnak::utils::at_least_one;
  using varnak::utils::at_least_zero;
  add_text_option(app, "--data", args.data, "")->required();
  add_text_option(app, "--gt", args.gt, "")->required();
  // The ratios are checked one at a time here, so 0.7 with 0.6 passes. check_shares gets the two
  // together once the scene is loaded.
  add_real_option(app, "--train_ratio", args.train_ratio, "")->check(varnak::utils::zero_to_one());
  add_real_option(app, "--val_ratio", args.val_ratio, "")->check(varnak::utils::zero_to_one());
  add_text_option(app, "--depth", args.depth, "auto | full | integer")->check(depth_text());
  add_int_option(app, "--forests", args.forests, "")->check(at_least_one());
  add_int_option(app, "--base_filters", args.base_filters, "")->check(at_least_one());
  add_int_option(app, "--num_filters", args.num_filters, "")->check(at_least_one());
  add_int_option(app, "--num_blocks", args.num_blocks, "")->check(at_least_one());
  // Zero is accepted for epochs, unlike the counts of forests, filters and blocks around it, which
  // start at one.
  add_int_option(app, "--epochs", args.epochs, "")->check(at_least_zero());
  add_real_option(app, "--lr", args.lr, "")->check(above_zero());
  // A new loss name must be added to this set. One that contains "focal" will also be shown with
  // its gamma by loss_text.
  add_text_option(app, "--loss", args.loss,
                  "Loss function (default: ce). squared_ce: CE squared, amplifies hard-example "
                  "penalty. focal: focal loss with --focal_gamma. dice: combined CrossEntropy + "
                  "Dice loss.")
      ->check(CLI::IsMember({"ce", "squared_ce", "focal", "dice"}));
  add_real_option(app, "--focal_gamma", args.focal_gamma, "Focal loss gamma (default: 2.0)")
      ->check(varnak::utils::finite_at_least_zero());
  add_int_option(app, "--patience", args.patience,
                 "Stop if val mIoU has not improved for this many epochs (default: 50)")
      ->check(at_least_zero());
  add_int_option(app, "--min_epochs", args.min_epochs,
                 "Never early-stop before this epoch (default: 40)")
      ->check(at_least_zero());
  add_int_option(app, "--leaf_forests", args.leaf_forests,
                 "Number of forests for leaf nodes with ≤ 2 classes (default: 3)")
      ->check(at_least_one());
  add_int_option(app, "--warmup_epochs", args.warmup_epochs,
                 "Linear LR warmup epochs from lr/10 → lr (default: 0 = disabled)")
      ->check(at_least_zero());
  add_int_option(app, "--val_interval", args.val_interval,
                 "Validate every N epochs (default: 20). Lower = finer checkpointing but slower.")
      ->check(at_least_one());
  add_int_option(app, "--d_model", args.d_model, "")->check(at_least_one());
  add_int_option(app, "--d_state", args.d_state, "")->check(at_least_one());
  // The option is kept because its count is the one sign that the user typed it; the bound number
  // cannot show that.
  ssm_epochs_opt =
      add_int_option(app, "--ssm_epochs", args.ssm_epochs, "")->check(at_least_zero());
  add_real_option(app, "--ssm_lr", args.ssm_lr, "")->check(above_zero());
  add_text_option(app, "--ssm_save", args.ssm_save, "");
  // Bound to a plain string beside args, from which main fills the optional field when the option
  // was present. That keeps an empty text apart from an absent option.
  ssm_load_opt = add_text_option(app, "--ssm_load", ssm_load_text, "");
  // The choice reaches past the cascade: it is part of the class report's file name, and "forest"
  // also shortens the encoder's default pre-training.
  add_text_option(app, "--routing", args.routing, "")
      ->check(CLI::IsMember({"hybrid", "forest", "soft"}));
  add_int_option(app, "--seed", args.seed, "")->check(varnak::utils::seed_range());
  add_text_option(app, "--save", args.save, "");
  add_text_option(app, "--out-dir", args.out_dir, "");
}

// The files a run reads and those it writes (every output a path of its own).
std::vector<varnak::app::RunFile> input_files(const Args& args) {
  // main must have set args.ssm_load before this is called, or the weights file would be missing
  // from the comparison with the outputs.
  std::vector<varnak::app::RunFile> files = {{"--data", args.data}, {"--gt", args.gt}};
  if (args.ssm_load) files.push_back({"--ssm_load", *args.ssm_load});
  return files;
}

// The name check, the folder holds and prepare_outputs all work from this list, so a new output
// has to be added here to get them. Its paths must stay the same as those of run_paths, which the
// stages write to.
std::vector<varnak::app::RunFile> output_files(const Args& args) {
  using varnak::app::out_dir_file;
  using varnak::app::RunFile;
  const fs::path out_dir = args.out_dir;
  // Joining with an absolute path drops the left side: "runs/x" with "/data/m.pkl" gives
  // "/data/m.pkl". The archive can therefore lie outside out_dir, and so can the encoder weights.
  std::vector<RunFile> files = {{"--save", out_dir / args.save}};
  // Left out when loading, since nothing is saved then. Otherwise "--ssm_load specwarmed.pt" with
  // the default folder and --ssm_save would be refused as an input that is also an output.
  if (!args.ssm_load) files.push_back({"--ssm_save", out_dir / args.ssm_save});
  // Marked as appended, so prepare_outputs tests it as a CSV destination and its folder is held
  // against a second run, whose rows could mix with these.
  files.push_back(out_dir_file(args.out_dir, "training_history.csv", RunFile::Write::appended));
  files.push_back(out_dir_file(args.out_dir, varnak::zuri::class_report_name(args.routing)));
  return files;
}

// The loss as the configuration box shows it: focal with its gamma in Python's float text.
std::string loss_text(const Args& args) {
  std::string text = args.loss;
  // Of the four accepted names just "focal" matches, and the default gamma makes it "focal
  // (gamma=2.0)". The others are shown as typed.
  if (args.loss.find("focal") != std::string::npos)
    text += " (gamma=" + varnak::utils::py_float(args.focal_gamma) + ")";
  return text;
}

// ---- Set-up -------------------------------------------------------------------------------

// Forest routing needs no trained encoder for its cascade; one epoch keeps the pipeline whole.
void adjust_for_forest_routing(Args& args) {
  // A typed number stands, be it 0 or 300. The change is made in args itself, so it must come
  // before encoder_stage copies the epochs into its options.
  if (args.routing == "forest" && !args.ssm_epochs_given) {
    std::cout << "Forest-only routing selected — skipping SSM pretraining (set --ssm_epochs "
                 "manually to override)\n";
    args.ssm_epochs = 1;
  }
}

// The files the run writes besides training_history.csv.
struct RunPaths {
  fs::path save;      // the archive
  fs::path ssm_save;  // the encoder weights, when pre-trained
  fs::path report;    // the class report
};

// Makes the same joins as output_files. If the two drifted apart, the checks would pass on one
// path and the run would write to another.
RunPaths run_paths(const Args& args) {
  const fs::path out_dir = args.out_dir;
  return {out_dir / args.save, out_dir / args.ssm_save,
          out_dir / varnak::zuri::class_report_name(args.routing)};
}

// The scene in its three splits, and what the stages take from them.
struct Scene {
  HyperspectralDataset train_ds;
  HyperspectralDataset val_ds;
  HyperspectralDataset test_ds;
  // A handle on the training dataset's tensor, sharing its storage: a change made in place would
  // show in train_ds too. The same holds for labels.
  torch::Tensor data;    // (C, H, W)
  torch::Tensor labels;  // (H, W), every split
  // One more than the classes that are trained and shown: with nine classes it is 10, and the code
  // passes num_classes - 1 where it needs the nine.
  int64_t num_classes;
};

Scene load_scene(const Args& args) {
  // The three datasets differ in the split name alone. Ratios and seed must be the same for all of
  // them, so that the splits are parts of one division of the scene.
  auto dataset = [&](const std::string& split) {
    HyperspectralDatasetOptions opts;
    opts.split = split;
    opts.train_ratio = args.train_ratio;
    opts.val_ratio = args.val_ratio;
    opts.seed = args.seed;
    return HyperspectralDataset(args.data, args.gt, opts);
  };
  // The tensors and the class count start empty and are filled from train_ds below, after the
  // checks. The order of the values follows the order of the members.
  Scene scene{dataset("train"), dataset("val"), dataset("test"), {}, {}, 0};
  // These checks come before run creates the output folder, so a scene refused here leaves nothing
  // new on the disk.
  varnak::datasets::check_scene_size(scene.train_ds, args.data,
                                     varnak::datasets::SceneUse::training);
  varnak::datasets::check_shares(scene.train_ds, args.train_ratio, args.val_ratio);
  scene.data = scene.train_ds.data;
  scene.labels = scene.train_ds.labels;
  scene.num_classes = scene.train_ds.num_classes;
  return scene;
}

// The --ssm_load weights, read once and held to the encoder of --d_model and --d_state before
// anything is written or trained; none when the encoder is to be pre-trained.
std::optional<varnak::io::StateDict> read_encoder_weights(const Args& args,
                                                          const torch::Device& device) {
  // The empty result is what later makes encoder_stage pre-train, so it has to mean "not given"
  // and not a failed read.
  if (!args.ssm_load) return std::nullopt;
  return varnak::zuri::read_encoder_file(*args.ssm_load, args.d_model, args.d_state, device);
}

// Called after prepare_outputs, so the box appears once the scene, the weights and the output
// destinations have been accepted.
void print_configuration(const Args& args, const torch::Device& device, const Scene& scene) {
  using varnak::utils::thousands;
  varnak::utils::print_config_box(
      "VARNAK ZURI Training",
      {{"Device", varnak::utils::device_text(device)},
       {"Loss", loss_text(args)},
       {"Routing", args.routing},
       {"Train pixels", thousands(scene.train_ds.coords.size(0)) + " (" +
                            std::to_string(scene.num_classes - 1) + " classes)"},
       {"Val pixels", thousands(scene.val_ds.coords.size(0))},
       {"Test pixels", thousands(scene.test_ds.coords.size(0))},
       {"Output", args.out_dir}});
  // The notes on the labels go to stderr, which keeps them out of a redirected stdout.
  std::cerr << varnak::datasets::label_values_note(scene.train_ds, args.gt)
            << varnak::datasets::absent_classes_note(scene.train_ds, args.gt) << std::flush;
}

// The parse repeats one that depth_text has already made on the same text. The other options keep
// their defaults, among them min_pixels, which print_class_tree reads again for its notes.
varnak::zuri::TreeOptions tree_options(const Args& args) {
  varnak::zuri::TreeOptions opts;
  opts.depth_mode = varnak::zuri::DepthMode::parse(args.depth);
  return opts;
}

// The tree trainer's options, all but the fingerprint map.
varnak::zuri::TrainTreeOptions train_tree_options(const Args& args, const Scene& scene,
                                                  const std::string& device_name) {
  // The map is left out because check_plan needs these options before there is an encoder to
  // compute it. run fills fp_map between fingerprint_stage and the training.
  varnak::zuri::TrainTreeOptions opts;
  opts.total_classes = scene.num_classes - 1;
  // train_tree also receives the label map of every split, so these two lists are what marks off
  // the training and validation pixels. The test coordinates are not passed on.
  opts.train_coords = scene.train_ds.train_coords;
  opts.val_coords = scene.val_ds.val_coords;
  // The same number sizes the encoder that makes the fingerprint map, so the two must not be set
  // apart.
  opts.ssm_d_model = args.d_model;
  opts.base_epochs = args.epochs;
  opts.num_forests = args.forests;
  opts.base_filters = args.base_filters;
  opts.num_filters = args.num_filters;
  opts.num_blocks = args.num_blocks;
  opts.lr = args.lr;
  opts.device = device_name;
  opts.loss_type = args.loss;
  opts.focal_gamma = args.focal_gamma;
  opts.patience = args.patience;
  opts.min_epochs = args.min_epochs;
  opts.leaf_forests = args.leaf_forests;
  opts.warmup_epochs = args.warmup_epochs;
  opts.val_interval = args.val_interval;
  opts.out_dir = args.out_dir;
  return opts;
}

varnak::zuri::SplitSettings split_settings(const Args& args) {
  // Positional: the seed, then the training share, then the validation share. The last two are
  // both doubles, so swapping them would compile and record a wrong split.
  return {args.seed, args.train_ratio, args.val_ratio};
}

// The whole run's files must fit on the disk, and its training should fit in the memory, before
// hours of training go into them; the class tree and the network sizes tell both.
void check_plan(const Args& args, const RunPaths& paths, const Scene& scene,
                const varnak::zuri::TreeNodePtr& tree,
                const varnak::zuri::TrainTreeOptions& train_opts, const torch::Device& device) {
  // Built from the tree and the sizes before training; size(0) is the number of bands C. It takes
  // the same split settings as the real archive in write_archive.
  const varnak::zuri::ModelArchive planned = varnak::zuri::planned_archive(
      tree, scene.data.size(0), train_opts, args.d_state, split_settings(args));
  std::vector<varnak::io::PlannedWrite> files =
      varnak::zuri::planned_writes(planned, train_opts, paths.save, paths.report);
  // The encoder weights are a file of their own besides the copy inside the archive, and take
  // space just when this run pre-trains them. Their size is worked out from the planned encoder
  // state.
  if (!args.ssm_load)
    files.push_back(
        {"--ssm_save", paths.ssm_save, varnak::io::weights_file_bytes(*planned.ssm_state)});
  varnak::io::check_free_space(files);
  // The figure compared is the machine's own memory, so the estimate is made for training on the
  // CPU. Its result is a warning and the run goes on.
  if (device.is_cpu()) {
    const std::string warning = varnak::zuri::tree_training_memory_warning(
        planned.trained_models, scene.data.size(1), scene.data.size(2),
        varnak::utils::total_memory_bytes());
    if (!warning.empty()) std::cerr << warning << std::endl;
  }
}

// ---- Spectral encoder and fingerprint map ---------------------------------------------------

// The encoder, loaded from the checked --ssm_load weights or pre-trained (and saved), frozen.
varnak::models::SpectralSSMEncoder encoder_stage(const Args& args, const Scene& scene,
                                                 const std::optional<varnak::io::StateDict>& loaded,
                                                 const RunPaths& paths,
                                                 const torch::Device& device) {
  using varnak::utils::RESET;
  using varnak::utils::YELLOW;
  std::cout << "\n=== SSM Encoder ===\n" << std::flush;
  // Built with the sizes that read_encoder_weights held the file to, so the loaded weights fit it.
  // When pre-training, this instance is replaced by the one pretrain_ssm returns.
  varnak::models::SpectralSSMEncoder ssm_encoder(
      varnak::models::SpectralSSMEncoderOptions().d_model(args.d_model).d_state(args.d_state));
  ssm_encoder->to(device);
  std::cout << "  " << YELLOW << "⚠ SSM Encoder is experimental — results may vary" << RESET
            << "\n";
  // loaded has a value only if args.ssm_load has one, which makes the dereference below valid.
  if (loaded) {
    std::cout << "Loading SSM weights from " << *args.ssm_load << "\n" << std::flush;
    varnak::io::load_state_dict(*ssm_encoder, *loaded, "SpectralSSMEncoder");
  } else {
    std::cout << "SSM will be saved to: " << paths.ssm_save.string() << "\n";
    varnak::zuri::PretrainSSMOptions opts;
    opts.d_model = args.d_model;
    opts.d_state = args.d_state;
    opts.num_classes = scene.num_classes;
    opts.epochs = args.ssm_epochs;
    opts.lr = args.ssm_lr;
    opts.device = varnak::utils::device_type_text(device);
    opts.save_path = paths.ssm_save.string();
    // The label map covers every split, and the training and validation coordinates go with it;
    // the test split's are not passed.
    ssm_encoder = varnak::zuri::pretrain_ssm(scene.data, scene.labels, scene.train_ds.train_coords,
                                             scene.val_ds.val_coords, opts);
    // The encoder weights leave the list here, after pre-training has returned. If it throws, the
    // longer note set in run still counts them as unwritten.
    varnak::app::note_unwritten({{"the archive", paths.save}, {"the class report", paths.report}});
  }
  // Both branches end here. The later stages use the encoder as a fixed function, so its
  // parameters need no gradients, and eval mode switches layers such as dropout to their inference
  // behaviour.
  for (auto& parameter : ssm_encoder->parameters()) parameter.requires_grad_(false);
  ssm_encoder->eval();
  return ssm_encoder;
}

// The encoder is a module holder, so passing it by value shares the module and copies no weights.
torch::Tensor fingerprint_stage(varnak::models::SpectralSSMEncoder ssm_encoder,
                                const torch::Tensor& data, const torch::Device& device) {
  std::cout << "\nPre-computing fingerprint map ...\n" << std::flush;
  const torch::Tensor fp_map = varnak::zuri::fingerprint_map(ssm_encoder, data, device);
  std::cout << "Fingerprint map shape: "
            << varnak::utils::py_tuple(
                   std::vector<int64_t>(fp_map.sizes().begin(), fp_map.sizes().end()))
            << "\n"
            << std::flush;
  return fp_map;
}

// ---- Class tree (computed with the plan, announced here) ------------------------------------

void print_class_tree(const Scene& scene, const varnak::zuri::TreeNode& tree,
                      const varnak::zuri::TreeOptions& tree_opts) {
  // The tree was computed before check_plan; this step just reports it. Class pixels are counted
  // for the notes and held against min_pixels from the options the tree was built with.
  std::cout << "\n=== Building ZURI Tree ===\n" << std::flush;
  varnak::zuri::announce_zuri_tree(scene.labels, scene.num_classes);
  varnak::zuri::print_tree(tree);
  std::cerr << varnak::zuri::small_class_notes(
                   tree, varnak::zuri::count_class_pixels(scene.labels, scene.num_classes),
                   tree_opts.min_pixels)
            << std::flush;
}

// ---- Tree training and the archive ----------------------------------------------------------

varnak::zuri::TrainedModels tree_training_stage(const Args& args, const Scene& scene,
                                                const varnak::zuri::TreeNode& tree,
                                                const varnak::zuri::TrainTreeOptions& train_opts) {
  // Paired with print_training_done, which write_archive calls after the archive is saved; a stage
  // put between them counts as training.
  varnak::utils::print_training_start();
  std::cout << "\n=== Training ZURI Forest + SSSR Routers (loss=" << args.loss << ") ===\n"
            << std::flush;
  return varnak::zuri::train_tree(tree, scene.data, scene.labels, train_opts);
}

void write_archive(const Args& args, const RunPaths& paths,
                   const varnak::zuri::TrainedModels& trained_models,
                   const varnak::zuri::TreeNodePtr& tree,
                   const varnak::models::SpectralSSMEncoder& ssm_encoder) {
  varnak::zuri::ModelArchive archive;
  archive.trained_models = trained_models;
  archive.tree = tree;
  // The weights are cloned to the CPU, so the archive holds its own copy and does not depend on
  // the device of this run.
  archive.ssm_state =
      varnak::io::clone_state_dict(varnak::io::state_dict(*ssm_encoder), torch::kCPU);
  archive.d_model = args.d_model;
  archive.d_state = args.d_state;
  archive.split = split_settings(args);
  // The note is shortened after the save returns, so a failed save still reports the archive as
  // unwritten. From here on a failure in the cascade costs the report but not the trained models.
  varnak::zuri::save_archive(paths.save, archive);
  varnak::app::note_unwritten({{"the class report", paths.report}});
  varnak::utils::print_training_done();
}

// ---- Final cascade, scores and the per-class report -----------------------------------------

void final_cascade_stage(const Args& args, const RunPaths& paths, const Scene& scene,
                         const varnak::zuri::TreeNode& tree,
                         const varnak::zuri::TrainedModels& trained_models,
                         const varnak::models::SpectralSSMEncoder& ssm_encoder,
                         const torch::Device& device) {
  using varnak::utils::GREEN;
  using varnak::utils::RESET;
  std::cout << "\n=== Running Cascade Inference (routing=" << args.routing << ") ===\n"
            << std::flush;
  varnak::zuri::InferenceOptions infer_opts;
  infer_opts.routing = args.routing;
  // Predicts from the whole cube, not just the test pixels; the restriction to the test split
  // comes from eval_labels below.
  const torch::Tensor final_pred = varnak::zuri::run_inference(
      tree, trained_models, scene.data, ssm_encoder, device, scene.num_classes, infer_opts);

  // Made from the test split's mask and the full label map. The overall scores, the IoU per class
  // and the report all use this one truth, so their figures can be compared.
  const torch::Tensor eval_labels =
      varnak::zuri::test_truth(scene.test_ds.split_mask, scene.labels);
  const varnak::zuri::ZuriMetrics scores =
      varnak::zuri::compute_zuri_metrics(final_pred, eval_labels, scene.num_classes);
  varnak::utils::print_results_box(varnak::metrics::named_scores(scores), args.routing);

  // Computed once and used for both the printed table and the report file, so the two agree.
  const std::map<int64_t, double> class_ious =
      varnak::zuri::per_class_iou(final_pred, eval_labels, scene.num_classes);
  varnak::utils::print_per_class_iou(class_ious);

  varnak::zuri::write_class_report(paths.report, final_pred, eval_labels, class_ious,
                                   scene.num_classes);
  // An empty list: the last file is written, and a stop after this point has none left to name.
  varnak::app::note_unwritten({});
  std::cout << "  " << GREEN << "Saved →" << RESET << " " << paths.report.string() << "\n";
}

// The scene's paths go along with the ratios and the seed that fixed its split. save_file is
// passed as typed, with out_dir beside it rather than joined to it.
void print_closing(const Args& args) {
  varnak::utils::SaveAndNextOptions next;
  next.out_dir = args.out_dir;
  next.save_file = args.save;
  next.kind = varnak::utils::SavedFile::archive;
  next.data_path = args.data;
  next.gt_path = args.gt;
  next.train_ratio = args.train_ratio;
  next.val_ratio = args.val_ratio;
  next.seed = args.seed;
  varnak::utils::print_save_and_next(next);
}

// The pipeline: set-up and the checks of everything a run is given, the plan of its files and
// memory, then the encoder and its fingerprint map, the class tree, the tree's training and its
// archive, and the final cascade with its scores.
void run(Args& args) {
  // Comes first because it may change args.ssm_epochs, which the later steps read.
  adjust_for_forest_routing(args);
  const RunPaths paths = run_paths(args);
  // The stop note is set before the first step that can fail on the scene or the weights. It names
  // the encoder weights just when this run is to write them.
  if (args.ssm_load) {
    varnak::app::note_unwritten({{"the archive", paths.save}, {"the class report", paths.report}});
  } else {
    varnak::app::note_unwritten({{"the encoder weights", paths.ssm_save},
                                 {"the archive", paths.save},
                                 {"the class report", paths.report}});
  }
  // Seeded before any network is built, since initial weights are drawn at random; the scene's
  // split gets the seed through its own options.
  varnak::utils::seed_generators(args.seed);
  const torch::Device DEVICE = varnak::utils::choose_device();
  const Scene scene = load_scene(args);
  // Read while nothing has been created yet, so an unfit file stops the run before the output
  // folder is made.
  const std::optional<varnak::io::StateDict> encoder_weights = read_encoder_weights(args, DEVICE);
  // main could hold just the folders that existed at its start. A folder made here is held as it
  // is made, before prepare_outputs tries the files in it.
  varnak::app::create_out_dir(args.out_dir);
  varnak::app::prepare_outputs(output_files(args));
  print_configuration(args, DEVICE, scene);

  const varnak::zuri::TreeOptions tree_opts = tree_options(args);
  // Not const, because the fingerprint map is added after the encoder stage.
  varnak::zuri::TrainTreeOptions train_opts =
      train_tree_options(args, scene, varnak::utils::device_type_text(DEVICE));
  // The class tree follows from the cube and the label map alone; it is printed in its place,
  // but the files it plans are needed now.
  const varnak::zuri::ZuriTree built =
      varnak::zuri::compute_zuri_tree(scene.data, scene.labels, scene.num_classes, tree_opts);
  check_plan(args, paths, scene, built.tree, train_opts, DEVICE);

  const varnak::models::SpectralSSMEncoder ssm_encoder =
      encoder_stage(args, scene, encoder_weights, paths, DEVICE);
  // Must come before tree_training_stage, which trains from these options.
  train_opts.fp_map = fingerprint_stage(ssm_encoder, scene.data, DEVICE);
  print_class_tree(scene, *built.tree, tree_opts);
  const varnak::zuri::TrainedModels trained_models =
      tree_training_stage(args, scene, *built.tree, train_opts);
  write_archive(args, paths, trained_models, built.tree, ssm_encoder);
  final_cascade_stage(args, paths, scene, *built.tree, trained_models, ssm_encoder, DEVICE);
  print_closing(args);
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before everything else because it may restart the process: work done earlier would be
  // repeated, and a folder hold would be lost.
  varnak::utils::configure_cpu_runtime(argv);
  Args args;
  std::string ssm_load_text;
  CLI::Option* ssm_epochs_opt = nullptr;
  CLI::Option* ssm_load_opt = nullptr;
  CLI::App app{"VARNAK ZURI + SSSR Training", "varnak-cascadelearn"};
  declare_options(app, args, ssm_load_text, ssm_epochs_opt, ssm_load_opt);
  varnak::utils::parse_command_line(app, argc, argv);
  // Meaningful only after parsing; before it the count is zero for each option.
  args.ssm_epochs_given = ssm_epochs_opt->count() > 0;
  if (ssm_load_opt->count() > 0) args.ssm_load = ssm_load_text;
  // Runs after ssm_load is set, as both file lists depend on it. It goes through
  // check_command_line because a clash is thrown as a CLI::ValidationError, to be treated as an
  // error of the command line.
  varnak::utils::check_command_line(
      app, [&] { varnak::app::check_run_files(input_files(args), output_files(args)); });
  return varnak::utils::run_main([&] {
    // Taken before the scene is read, so a second run into the same existing folder is refused at
    // once and not after a long load.
    varnak::app::hold_output_folders(args.out_dir, output_files(args));
    run(args);
  });
}
