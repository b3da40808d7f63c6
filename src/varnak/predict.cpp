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
#include <utility>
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
#include "varnak/utils/inputfile.h"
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

// The two files a mode writes, as (what the stop note calls it, path): test results, then the
// class report.
std::vector<std::pair<std::string, fs::path>> mode_files(const Args& args,
                                                         const std::string& mode) {
  const fs::path out_dir = args.out_dir;
  return {{"the " + mode + " test results", out_dir / ("test_results_" + mode + ".csv")},
          {"the " + mode + " class report", out_dir / varnak::zuri::class_report_name(mode)}};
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
    for (const auto& file : mode_files(args, mode))
      files.push_back(varnak::app::out_dir_file(args.out_dir, file.second.filename().string()));
  }
  return files;
}

// The files of a run that it has not written yet, in the order it writes them, which its stop
// note names (app::note_unwritten): those of each mode to come, each struck off once written.
class UnwrittenFiles {
 public:
  // The files of `modes`, each once.
  UnwrittenFiles(const Args& args, const std::vector<std::string>& modes) {
    for (const std::string& mode : modes) {
      for (auto& file : mode_files(args, mode)) {
        const auto same = [&file](const auto& other) { return other.second == file.second; };
        if (std::none_of(files_.begin(), files_.end(), same)) files_.push_back(std::move(file));
      }
    }
    varnak::app::note_unwritten(files_);
  }
  // `path` is written: the note names it no longer.
  void written(const fs::path& path) {
    files_.erase(std::remove_if(files_.begin(), files_.end(),
                                [&path](const auto& file) { return file.second == path; }),
                 files_.end());
    varnak::app::note_unwritten(files_);
  }

 private:
  std::vector<std::pair<std::string, fs::path>> files_;
};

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
    for (size_t m = 0; m < info.forests.size(); ++m) {
      const int64_t bands = info.forests[m].num_bands;
      if (bands == num_bands) continue;
      throw varnak::utils::InputFileError(
          args.model,
          "trained_models[" + varnak::utils::py_str_repr(node_id) + "].forests[" +
              std::to_string(m) + "].num_bands",
          "the network takes " + std::to_string(bands) + " bands, but the scene '" + args.data +
              "' has " + std::to_string(num_bands));
    }
  }
}

// The networks of a mode are built from the weights and sizes of a file and run on the scene:
// LibTorch's failures there (an allocation beyond the machine's memory above all) name that
// file, and the entry that holds the weights where there is one: the --ssm_load file or the
// archive's ssm_state while the encoder is built, the archive while the cascade (the encoder's
// pass included) runs. The file was read and checked whole, so this is the machine's fault, not
// the file's: a runtime_error, not an InputFileError.
template <typename Body>
auto with_file_named(const std::string& file, const std::string& entry, Body&& body) {
  const std::string failed =
      file + ": " + (entry.empty() ? "" : entry + ": ") + "building or running its networks failed: ";
  try {
    return body();
  } catch (const c10::Error& e) {
    const std::string what = e.what_without_backtrace();
    throw std::runtime_error(failed + what.substr(0, what.find('\n')));
  } catch (const std::bad_alloc&) {
    throw std::runtime_error(failed + "out of memory");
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

// ---- Start-up, the scene and the archive ----------------------------------------------------

// The scene's test split, and what the modes take from it.
struct Scene {
  HyperspectralDataset test_ds;
  torch::Tensor data;    // (C, H, W)
  torch::Tensor labels;  // (H, W), every split
  int64_t num_classes;
};

Scene load_test_split(const Args& args) {
  HyperspectralDatasetOptions ds_opts;
  ds_opts.split = "test";
  ds_opts.train_ratio = args.train_ratio;
  ds_opts.val_ratio = args.val_ratio;
  ds_opts.seed = args.seed;
  Scene scene{HyperspectralDataset(args.data, args.gt, ds_opts), {}, {}, 0};
  varnak::datasets::check_scene_size(scene.test_ds, args.data,
                                     varnak::datasets::SceneUse::prediction);
  varnak::datasets::check_shares(scene.test_ds, args.train_ratio, args.val_ratio);
  std::cerr << varnak::datasets::label_values_note(scene.test_ds, args.gt) << std::flush;
  scene.data = scene.test_ds.data;
  scene.labels = scene.test_ds.labels;
  scene.num_classes = scene.test_ds.num_classes;
  return scene;
}

varnak::zuri::ModelArchive load_models(const Args& args, const Scene& scene) {
  std::cout << "\nLoading models from " << args.model << " ...\n" << std::flush;
  varnak::zuri::ModelArchive checkpoint = varnak::zuri::load_archive(args.model);
  check_bands(checkpoint.trained_models, scene.data.size(0), args);
  std::cout << "Models loaded.\n" << std::flush;
  return checkpoint;
}

// The --ssm_load weights, read once and held to the encoder of the archive's sizes before the
// first mode; none when no mode reads the file (forest routing alone, or no file given).
std::optional<varnak::io::StateDict> read_encoder_weights(
    const Args& args, const varnak::zuri::ModelArchive& checkpoint,
    const std::vector<std::string>& routings, const torch::Device& device) {
  const bool needed = std::any_of(routings.begin(), routings.end(), [](const std::string& mode) {
    return mode == "hybrid" || mode == "soft";
  });
  if (!args.ssm_load || !needed) return std::nullopt;
  return varnak::zuri::read_encoder_file(*args.ssm_load, checkpoint.d_model, checkpoint.d_state,
                                         device);
}

// A split of other settings than training's scores other pixels as test, training pixels among
// them, without a word of its own: say which settings differ. Archives that do not record their
// split say nothing.
void note_other_split(const Args& args, const std::optional<varnak::zuri::SplitSettings>& trained) {
  if (!trained) return;
  using varnak::utils::py_float;
  std::vector<std::string> differing;
  if (args.seed != trained->seed)
    differing.push_back("--seed " + std::to_string(args.seed) + " (the archive's " +
                        std::to_string(trained->seed) + ")");
  if (args.train_ratio != trained->train_ratio)
    differing.push_back("--train_ratio " + py_float(args.train_ratio) + " (the archive's " +
                        py_float(trained->train_ratio) + ")");
  if (args.val_ratio != trained->val_ratio)
    differing.push_back("--val_ratio " + py_float(args.val_ratio) + " (the archive's " +
                        py_float(trained->val_ratio) + ")");
  if (differing.empty()) return;
  std::string settings;
  for (const std::string& setting : differing) settings += (settings.empty() ? "" : ", ") + setting;
  std::cout.flush();
  std::cerr << "warning: the split differs from the one the archive '" << args.model
            << "' was trained on: " << settings
            << "; the pixels scored as test are not the training run's test pixels and may "
               "include pixels its networks were trained or validated on, so the scores may read "
               "higher than on unseen pixels"
            << std::endl;
}

// A label map of other classes than the archive's is scored all the same (a map may lack a
// class in its test area), but not without a word: the archive never predicts a class it does
// not know. Returns the test pixels of labels the archive does not know, and those labels.
std::pair<int64_t, std::vector<int64_t>> note_other_classes(const Args& args,
                                                            const varnak::zuri::TreeNode& tree,
                                                            const torch::Tensor& eval_labels,
                                                            int64_t num_classes) {
  std::vector<int64_t> archive_classes = tree.classes;
  std::sort(archive_classes.begin(), archive_classes.end());
  const std::vector<int64_t> map_classes = label_map_classes(num_classes);
  auto unknown = unknown_test_labels(eval_labels, archive_classes);
  if (archive_classes != map_classes) {
    std::cout.flush();
    std::cerr << "warning: the archive '" << args.model << "' was trained on classes "
              << varnak::utils::py_repr(archive_classes) << ", but the label map '" << args.gt
              << "' has classes " << varnak::utils::py_repr(map_classes) << std::endl;
  }
  return unknown;
}

// Before the first network is built: a scene too large for the memory would otherwise end in a
// kill without a word.
void warn_of_memory(const Args& args, const varnak::zuri::ModelArchive& checkpoint,
                    const Scene& scene, const torch::Device& device) {
  if (!device.is_cpu()) return;
  std::optional<varnak::models::SpectralSSMEncoderOptions> encoder;
  if (args.routing != "forest" && (args.ssm_load || checkpoint.ssm_state))
    encoder = varnak::models::SpectralSSMEncoderOptions()
                  .d_model(checkpoint.d_model.value_or(varnak::zuri::kDefaultDModel))
                  .d_state(checkpoint.d_state.value_or(varnak::zuri::kDefaultDState));
  const std::string warning = varnak::zuri::cascade_memory_warning(
      checkpoint.trained_models, scene.data.size(0), scene.data.size(1), scene.data.size(2),
      encoder, varnak::utils::total_memory_bytes());
  if (!warning.empty()) std::cerr << warning << std::endl;
}

// The modes whose files a run writes: the listed ones, where hybrid and soft routing without
// encoder weights (no --ssm_load, none in the archive) fall back to forest routing's.
std::vector<std::string> written_modes(const Args& args,
                                       const varnak::zuri::ModelArchive& checkpoint,
                                       std::vector<std::string> modes) {
  if (args.ssm_load || checkpoint.ssm_state) return modes;
  for (std::string& mode : modes) mode = "forest";
  return modes;
}

// ---- One routing mode -----------------------------------------------------------------------

// What every mode shares.
struct Run {
  const Args& args;
  const Scene& scene;
  const varnak::zuri::ModelArchive& checkpoint;
  const std::optional<varnak::io::StateDict>& file_weights;  // read from --ssm_load
  const torch::Tensor& eval_labels;                          // the truth of the test pixels
  std::pair<int64_t, std::vector<int64_t>> unknown;          // test pixels of unknown labels
  torch::Device device;
};

// The encoder of a mode by precedence: --ssm_load, then the archive's own; without either the
// mode falls back to forest routing (`routing` becomes "forest").
varnak::models::SpectralSSMEncoder mode_encoder(const Run& run, std::string& routing) {
  const Args& args = run.args;
  const int64_t d_model = run.checkpoint.d_model.value_or(varnak::zuri::kDefaultDModel);
  const int64_t d_state = run.checkpoint.d_state.value_or(varnak::zuri::kDefaultDState);
  if (routing != "hybrid" && routing != "soft") {
    std::cout << "Forest-only routing — SSM encoder not needed.\n" << std::flush;
    return varnak::models::SpectralSSMEncoder{nullptr};
  }
  if (args.ssm_load) {
    std::cout << "Loading SSM encoder from " << *args.ssm_load << " ...\n" << std::flush;
    return with_file_named(*args.ssm_load, "", [&] {
      return frozen_encoder(*run.file_weights, d_model, d_state, run.device);
    });
  }
  if (run.checkpoint.ssm_state) {
    std::cout << "Loading SSM encoder from checkpoint ...\n" << std::flush;
    return with_file_named(args.model, "ssm_state", [&] {
      return frozen_encoder(*run.checkpoint.ssm_state, d_model, d_state, run.device);
    });
  }
  std::cout << "WARNING: No SSM weights found. Falling back to forest-only routing.\n"
            << std::flush;
  routing = "forest";
  return varnak::models::SpectralSSMEncoder{nullptr};
}

// The scores of a mode's label map, its boxes and its two reports.
void score_mode(const Run& run, const std::string& routing, const torch::Tensor& final_pred,
                UnwrittenFiles& unwritten) {
  using varnak::utils::fixed;
  using varnak::utils::GREEN;
  using varnak::utils::RESET;
  const Args& args = run.args;
  const int64_t num_classes = run.scene.num_classes;
  const varnak::zuri::ZuriMetrics scores =
      varnak::zuri::compute_zuri_metrics(final_pred, run.eval_labels, num_classes);
  varnak::utils::print_results_box(varnak::metrics::named_scores(scores), routing);
  if (run.unknown.first > 0) {
    varnak::utils::print_unknown_labels(
        run.unknown.first, run.eval_labels.gt(0).sum().item<int64_t>(), run.unknown.second);
  }
  const std::map<int64_t, int64_t> pixel_counts =
      varnak::zuri::test_pixel_counts(run.eval_labels, scores.per_class_ious);
  varnak::utils::print_per_class_iou(scores.per_class_ious, pixel_counts);

  const auto files = mode_files(args, routing);
  const fs::path& out_csv = files[0].second;
  varnak::io::write_csv_atomically(
      out_csv, {{"routing", "test_oa", "test_miou", "test_dice", "test_precision", "test_recall",
                 "test_aa", "test_kappa"},
                {routing, fixed(scores.oa, 4), fixed(scores.miou, 4), fixed(scores.dice, 4),
                 fixed(scores.precision, 4), fixed(scores.recall, 4), fixed(scores.aa, 4),
                 fixed(scores.kappa, 4)}});
  unwritten.written(out_csv);
  const fs::path& report_csv = files[1].second;
  varnak::zuri::write_class_report(report_csv, final_pred, run.eval_labels, scores.per_class_ious,
                                   num_classes);
  unwritten.written(report_csv);
  std::cout << "  " << GREEN << "Saved →" << RESET << " " << out_csv.string() << "\n";
  std::cout << "  " << GREEN << "Saved →" << RESET << " " << report_csv.string() << "\n";
}

void run_mode(const Run& run, const std::string& listed_routing, UnwrittenFiles& unwritten) {
  std::string routing = listed_routing;
  std::cout << "\n=== Running Cascade Inference (routing=" << routing << ") ===\n";
  const varnak::models::SpectralSSMEncoder ssm_encoder = mode_encoder(run, routing);

  const double t0 = varnak::utils::wall_time();
  varnak::zuri::InferenceOptions infer_opts;
  infer_opts.routing = routing;
  const torch::Tensor final_pred = with_file_named(run.args.model, "", [&] {
    return varnak::zuri::run_inference(*run.checkpoint.tree, run.checkpoint.trained_models,
                                       run.scene.data, ssm_encoder, run.device,
                                       run.scene.num_classes, infer_opts);
  });
  const double infer_secs = varnak::utils::wall_time() - t0;
  std::cout << "  Inference complete in " << varnak::utils::fixed(infer_secs, 1) << "s\n"
            << std::flush;
  score_mode(run, routing, final_pred, unwritten);
}

// Start-up, the test split and the archive (and the encoder file, read once), the notes of what
// does not match it, then each routing mode in turn and the total time.
void run(const Args& args) {
  using varnak::utils::GRAY;
  using varnak::utils::RESET;

  varnak::utils::print_predict_start();
  const std::vector<std::string> routings = routing_modes(args);
  // Which modes fall back to forest routing is known once the archive is read.
  UnwrittenFiles unwritten(args, routings);
  varnak::app::create_out_dir(args.out_dir);
  varnak::app::prepare_outputs(output_files(args));
  const torch::Device DEVICE = varnak::utils::choose_device();
  varnak::utils::print_config_box("VARNAK Predict", {{"Device", varnak::utils::device_text(DEVICE)},
                                                     {"Model", args.model},
                                                     {"Data", args.data},
                                                     {"Routing", args.routing}});
  const Scene scene = load_test_split(args);
  const varnak::zuri::ModelArchive checkpoint = load_models(args, scene);
  const std::optional<varnak::io::StateDict> file_weights =
      read_encoder_weights(args, checkpoint, routings, DEVICE);

  // The truth of the test pixels is the same for every mode.
  const torch::Tensor eval_labels =
      varnak::zuri::test_truth(scene.test_ds.split_mask, scene.labels);
  note_other_split(args, checkpoint.split);
  const Run shared{
      args,        scene,
      checkpoint,  file_weights,
      eval_labels, note_other_classes(args, *checkpoint.tree, eval_labels, scene.num_classes),
      DEVICE};
  warn_of_memory(args, checkpoint, scene, DEVICE);

  unwritten = UnwrittenFiles(args, written_modes(args, checkpoint, routings));
  const double overall_start = varnak::utils::wall_time();
  for (const std::string& listed_routing : routings) run_mode(shared, listed_routing, unwritten);

  const double total_secs = varnak::utils::wall_time() - overall_start;
  std::cout << "\n  " << GRAY << "Total predict time: " << varnak::utils::fixed(total_secs, 1)
            << "s" << RESET << "\n";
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
