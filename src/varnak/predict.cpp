// varnak-predict: evaluates a model archive written by varnak-cascadelearn again on a scene, in
// one routing mode or in all three, and writes test_results_<mode>.csv and
// class_report_<mode>.csv for every mode it runs.

#include <torch/torch.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "varnak/app/runfiles.h"
#include "varnak/datasets/cubeloader.h"
#include "varnak/datasets/scenechecks.h"
#include "varnak/io/csvfile.h"
#include "varnak/io/statedict.h"
#include "varnak/io/weightfile.h"
#include "varnak/metrics/segmetrics.h"
#include "varnak/models/bandencoder.h"
#include "varnak/utils/cliapp.h"
#include "varnak/utils/cpuruntime.h"
#include "varnak/utils/device.h"
#include "varnak/utils/display.h"
#include "varnak/utils/pytext.h"
#include "varnak/zuri/archive.h"
#include "varnak/zuri/classreport.h"
#include "varnak/zuri/records.h"
#include "varnak/zuri/treedescent.h"

namespace fs = std::filesystem;
using varnak::datasets::HyperspectralDataset;
using varnak::datasets::HyperspectralDatasetOptions;

namespace {

struct Args {
  std::string data;
  std::string gt;
  std::string model;
  std::optional<std::string> ssm_load;  // given (even empty) or not
  double train_ratio = 0.2;
  double val_ratio = 0.1;
  int64_t seed = 42;
  std::string routing = "all";
  std::string out_dir = ".";
};

// The routing modes a run goes through, in order.
std::vector<std::string> routing_modes(const Args& args) {
  return args.routing == "all" ? std::vector<std::string>{"forest", "hybrid", "soft"}
                               : std::vector<std::string>{args.routing};
}

// The files a run reads and those it writes: two per mode, and those of forest routing
// wherever a mode may have to fall back to it (no --ssm_load, and the archive may lack weights).
std::vector<varnak::app::RunFile> input_files(const Args& args) {
  std::vector<varnak::app::RunFile> files = {
      {"--data", args.data}, {"--gt", args.gt}, {"--model", args.model}};
  if (args.ssm_load) files.push_back({"--ssm_load", *args.ssm_load});
  return files;
}

std::vector<varnak::app::RunFile> output_files(const Args& args) {
  std::vector<std::string> modes = routing_modes(args);
  if (!args.ssm_load && std::find(modes.begin(), modes.end(), "forest") == modes.end())
    modes.push_back("forest");
  std::vector<varnak::app::RunFile> files;
  for (const std::string& mode : modes) {
    files.push_back(varnak::app::out_dir_file(args.out_dir, "test_results_" + mode + ".csv"));
    files.push_back(
        varnak::app::out_dir_file(args.out_dir, varnak::zuri::class_report_name(mode)));
  }
  return files;
}

// The encoder for one routing mode, frozen, from `state` (tensors on any device).
varnak::models::SpectralSSMEncoder frozen_encoder(const varnak::io::StateDict& state,
                                                  int64_t d_model, int64_t d_state,
                                                  const torch::Device& device) {
  varnak::models::SpectralSSMEncoder encoder(
      varnak::models::SpectralSSMEncoderOptions().d_model(d_model).d_state(d_state));
  encoder->to(device);
  varnak::io::load_state_dict(*encoder, state, "SpectralSSMEncoder");
  encoder->eval();
  for (auto& parameter : encoder->parameters()) parameter.requires_grad_(false);
  return encoder;
}

// Networks trained on another scene fail deep inside their first layer with a shape message
// that names no file; say what does not fit before any mode runs.
void check_bands(const varnak::zuri::TrainedModels& trained_models, int64_t num_bands,
                 const Args& args) {
  for (const auto& [node_id, info] : trained_models) {
    for (const auto& member : info.forests) {
      if (member.num_bands != num_bands) {
        throw std::invalid_argument(
            args.model + ": the networks of node '" + node_id + "' take " +
            std::to_string(member.num_bands) + " bands, but the scene " + args.data + " has " +
            std::to_string(num_bands));
      }
    }
  }
}

// The networks of a mode are built from the archive's sizes and run on the scene: LibTorch's
// failures there (an allocation beyond the machine's memory above all) name the archive.
template <typename Body>
auto with_archive_named(const Args& args, Body&& body) {
  try {
    return body();
  } catch (const c10::Error& e) {
    const std::string what = e.what_without_backtrace();
    throw std::runtime_error(args.model + ": building or running its networks failed: " +
                             what.substr(0, what.find('\n')));
  } catch (const std::bad_alloc&) {
    throw std::runtime_error(args.model +
                             ": building or running its networks failed: out of memory");
  }
}

// The classes of the label map as the scores count them: 1 up to its highest label.
std::vector<int64_t> label_map_classes(int64_t num_classes) {
  std::vector<int64_t> classes;
  for (int64_t c = 1; c < num_classes; ++c) classes.push_back(c);
  return classes;
}

// The test pixels whose label is not among the `known` classes, and those labels (ascending).
std::pair<int64_t, std::vector<int64_t>> unknown_test_labels(const torch::Tensor& eval_labels,
                                                             const std::vector<int64_t>& known) {
  const torch::Tensor truth = eval_labels.to(torch::kCPU, torch::kLong).contiguous();
  const int64_t* label = truth.data_ptr<int64_t>();
  int64_t pixels = 0;
  std::set<int64_t> labels;
  for (int64_t i = 0; i < truth.numel(); ++i) {
    if (label[i] <= 0 || std::binary_search(known.begin(), known.end(), label[i])) continue;
    ++pixels;
    labels.insert(label[i]);
  }
  return {pixels, std::vector<int64_t>(labels.begin(), labels.end())};
}

void run(const Args& args) {
  using varnak::utils::GRAY;
  using varnak::utils::GREEN;
  using varnak::utils::RESET;

  varnak::utils::print_predict_start();
  varnak::app::create_out_dir(args.out_dir);
  varnak::app::prepare_outputs(output_files(args));
  const torch::Device DEVICE = varnak::utils::choose_device();
  varnak::utils::print_config_box("VARNAK Predict", {{"Device", varnak::utils::device_text(DEVICE)},
                                                     {"Model", args.model},
                                                     {"Data", args.data},
                                                     {"Routing", args.routing}});

  HyperspectralDatasetOptions ds_opts;
  ds_opts.split = "test";
  ds_opts.train_ratio = args.train_ratio;
  ds_opts.val_ratio = args.val_ratio;
  ds_opts.seed = args.seed;
  const HyperspectralDataset test_ds(args.data, args.gt, ds_opts);
  varnak::datasets::check_scene_size(test_ds, args.data, varnak::datasets::SceneUse::prediction);
  varnak::datasets::check_shares(test_ds, args.train_ratio, args.val_ratio);
  std::cerr << varnak::datasets::label_values_note(test_ds, args.gt) << std::flush;
  const torch::Tensor data = test_ds.data;
  const torch::Tensor labels = test_ds.labels;
  const int64_t num_classes = test_ds.num_classes;

  std::cout << "\nLoading models from " << args.model << " ...\n" << std::flush;
  const varnak::zuri::ModelArchive checkpoint = varnak::zuri::load_archive(args.model);
  const varnak::zuri::TrainedModels& trained_models = checkpoint.trained_models;
  const varnak::zuri::TreeNode& tree = *checkpoint.tree;
  const int64_t d_model = checkpoint.d_model.value_or(varnak::zuri::kDefaultDModel);
  const int64_t d_state = checkpoint.d_state.value_or(varnak::zuri::kDefaultDState);
  check_bands(trained_models, data.size(0), args);
  std::cout << "Models loaded.\n" << std::flush;

  const std::vector<std::string> routings = routing_modes(args);

  // The truth of the test pixels is the same for every mode.
  const torch::Tensor eval_labels = varnak::zuri::test_truth(test_ds.split_mask, labels);

  // A label map of other classes than the archive's is scored all the same (a map may lack a
  // class in its test area), but not without a word: the archive never predicts a class it
  // does not know.
  std::vector<int64_t> archive_classes = tree.classes;
  std::sort(archive_classes.begin(), archive_classes.end());
  const std::vector<int64_t> map_classes = label_map_classes(num_classes);
  const auto [unknown_pixels, unknown_labels] = unknown_test_labels(eval_labels, archive_classes);
  if (archive_classes != map_classes) {
    std::cout.flush();
    std::cerr << "warning: the archive '" << args.model << "' was trained on classes "
              << varnak::utils::py_repr(archive_classes) << ", but the label map '" << args.gt
              << "' has classes " << varnak::utils::py_repr(map_classes) << std::endl;
  }

  if (DEVICE.is_cpu()) {
    // Before the first network is built: a scene too large for the memory would otherwise end
    // in a kill without a word.
    std::optional<varnak::models::SpectralSSMEncoderOptions> encoder;
    if (args.routing != "forest" && (args.ssm_load || checkpoint.ssm_state))
      encoder = varnak::models::SpectralSSMEncoderOptions().d_model(d_model).d_state(d_state);
    const std::string warning = varnak::zuri::cascade_memory_warning(
        trained_models, data.size(0), data.size(1), data.size(2), encoder,
        varnak::utils::total_memory_bytes());
    if (!warning.empty()) std::cerr << warning << std::endl;
  }

  const double overall_start = varnak::utils::wall_time();
  for (const std::string& listed_routing : routings) {
    std::string current_routing = listed_routing;
    std::cout << "\n=== Running Cascade Inference (routing=" << current_routing << ") ===\n";

    // Encoder weights by precedence: --ssm_load, then the archive's own; without either the
    // mode falls back to forest routing.
    varnak::models::SpectralSSMEncoder ssm_encoder{nullptr};
    if (current_routing == "hybrid" || current_routing == "soft") {
      if (args.ssm_load) {
        std::cout << "Loading SSM encoder from " << *args.ssm_load << " ...\n" << std::flush;
        const varnak::io::StateDict state = varnak::io::load_weights(*args.ssm_load, DEVICE);
        varnak::zuri::check_encoder_weights(state, *args.ssm_load, checkpoint, args.model);
        ssm_encoder = with_archive_named(
            args, [&] { return frozen_encoder(state, d_model, d_state, DEVICE); });
      } else if (checkpoint.ssm_state) {
        std::cout << "Loading SSM encoder from checkpoint ...\n" << std::flush;
        ssm_encoder = with_archive_named(
            args, [&] { return frozen_encoder(*checkpoint.ssm_state, d_model, d_state, DEVICE); });
      } else {
        std::cout << "WARNING: No SSM weights found. Falling back to forest-only routing.\n"
                  << std::flush;
        current_routing = "forest";
      }
    } else {
      std::cout << "Forest-only routing — SSM encoder not needed.\n" << std::flush;
    }

    const double t0 = varnak::utils::wall_time();
    varnak::zuri::InferenceOptions infer_opts;
    infer_opts.routing = current_routing;
    const torch::Tensor final_pred = with_archive_named(args, [&] {
      return varnak::zuri::run_inference(tree, trained_models, data, ssm_encoder, DEVICE,
                                         num_classes, infer_opts);
    });
    const double infer_secs = varnak::utils::wall_time() - t0;
    std::cout << "  Inference complete in " << varnak::utils::fixed(infer_secs, 1) << "s\n"
              << std::flush;

    const varnak::zuri::ZuriMetrics scores =
        varnak::zuri::compute_zuri_metrics(final_pred, eval_labels, num_classes);
    varnak::utils::print_results_box(varnak::metrics::named_scores(scores), current_routing);
    if (unknown_pixels > 0) {
      varnak::utils::print_unknown_labels(unknown_pixels, eval_labels.gt(0).sum().item<int64_t>(),
                                          unknown_labels);
    }
    const std::map<int64_t, int64_t> pixel_counts =
        varnak::zuri::test_pixel_counts(eval_labels, scores.per_class_ious);
    varnak::utils::print_per_class_iou(scores.per_class_ious, pixel_counts);

    using varnak::utils::fixed;
    const fs::path out_csv = fs::path(args.out_dir) / ("test_results_" + current_routing + ".csv");
    varnak::io::write_csv_atomically(
        out_csv, {{"routing", "test_oa", "test_miou", "test_dice", "test_precision", "test_recall",
                   "test_aa", "test_kappa"},
                  {current_routing, fixed(scores.oa, 4), fixed(scores.miou, 4),
                   fixed(scores.dice, 4), fixed(scores.precision, 4), fixed(scores.recall, 4),
                   fixed(scores.aa, 4), fixed(scores.kappa, 4)}});
    const fs::path report_csv =
        fs::path(args.out_dir) / varnak::zuri::class_report_name(current_routing);
    varnak::zuri::write_class_report(report_csv, final_pred, eval_labels, scores.per_class_ious,
                                     num_classes);
    std::cout << "  " << GREEN << "Saved →" << RESET << " " << out_csv.string() << "\n";
    std::cout << "  " << GREEN << "Saved →" << RESET << " " << report_csv.string() << "\n";
  }

  const double total_secs = varnak::utils::wall_time() - overall_start;
  std::cout << "\n  " << GRAY << "Total predict time: " << varnak::utils::fixed(total_secs, 1) << "s"
            << RESET << "\n";
  varnak::utils::print_training_done();
}

}  // namespace

int main(int argc, char** argv) {
  varnak::utils::configure_cpu_runtime(argv);
  Args args;
  std::string ssm_load_text;
  CLI::App app{"VARNAK — Standalone Inference", "varnak-predict"};
  using varnak::utils::add_int_option;
  using varnak::utils::add_real_option;
  using varnak::utils::add_text_option;
  add_text_option(app, "--data", args.data, "")->required();
  add_text_option(app, "--gt", args.gt, "")->required();
  add_text_option(app, "--model", args.model, "Path to zuri_models.pkl")->required();
  CLI::Option* ssm_load_opt = add_text_option(app, "--ssm_load", ssm_load_text, "");
  add_real_option(app, "--train_ratio", args.train_ratio, "")->check(varnak::utils::zero_to_one());
  add_real_option(app, "--val_ratio", args.val_ratio, "")->check(varnak::utils::zero_to_one());
  add_int_option(app, "--seed", args.seed, "")->check(varnak::utils::seed_range());
  add_text_option(app, "--routing", args.routing, "")
      ->check(CLI::IsMember({"hybrid", "forest", "soft", "all"}));
  add_text_option(app, "--out-dir", args.out_dir, "");
  varnak::utils::parse_command_line(app, argc, argv);
  if (ssm_load_opt->count() > 0) args.ssm_load = ssm_load_text;
  varnak::utils::check_command_line(
      app, [&] { varnak::app::check_run_files(input_files(args), output_files(args)); });
  return varnak::utils::run_main([&] {
    varnak::app::hold_output_folders(args.out_dir, output_files(args));
    run(args);
  });
}
