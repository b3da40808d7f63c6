// Console presentation shared by the programs: style texts, boxes, banners and the epoch
// progress line. Everything is written to console(): std::cout unless the calling thread
// redirects it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnak::utils {

// Style texts: ANSI escape codes when standard output is a terminal and NO_COLOR is unset or
// empty (decided once, when the library loads); empty texts otherwise. Put one in front of a
// span of text and RESET after it. Not for use in static initialisers of other libraries.
extern const std::string& BOLD;
extern const std::string& RESET;
extern const std::string& GRAY;
extern const std::string& GREEN;
extern const std::string& YELLOW;
extern const std::string& RED;
extern const std::string& CYAN;
extern const std::string& MAGENTA;

// Overrides the start-up decision for colours (all style texts change at once).
void set_color_enabled(bool enabled);
bool color_enabled();

// Whether the progress line is redrawn in place (standard output is a terminal, decided at
// start-up) or written as separate lines for the log; overridable.
// A thread with a ConsoleRedirect answers with the redirection's own setting.
void set_interactive(bool interactive);
bool interactive();

// The stream the calling thread's console output goes to: std::cout, or the stream of the
// innermost ConsoleRedirect alive on this thread.
std::ostream& console();

// While alive, the calling thread's console output goes to `stream` (which must outlive it) and
// the thread counts as `interactive` (false: progress lines are written as for a log). Other
// threads are not affected. Create and destroy on the same thread, innermost first.
class ConsoleRedirect {
 public:
  explicit ConsoleRedirect(std::ostream& stream, bool interactive = false);
  ~ConsoleRedirect();
  ConsoleRedirect(const ConsoleRedirect&) = delete;
  ConsoleRedirect& operator=(const ConsoleRedirect&) = delete;

 private:
  std::ostream* previous_stream_;
  std::optional<bool> previous_interactive_;
};

// `text` in `style`, followed by RESET; `text` unchanged when colours are off or style is empty.
std::string _c(const std::string& text, const std::string& style);

// Columns that `text` takes on a terminal: UTF-8 code points, ANSI escape sequences skipped,
// combining marks 0, East Asian wide characters and emoji 2.
size_t display_width(std::string_view text);

// `text` cut to at most `columns` display columns (display_width), its last column then "…";
// unchanged when it fits. Escape sequences are kept, also those after the cut.
std::string cut_to_width(std::string_view text, size_t columns);

// Headers of a run. The start functions note the time; print_training_done shows the time
// since the last of them ("Finished in 2m 05s").
void print_training_start();
void print_training_done();
void print_predict_start();

// A titled box of (label, value) rows in list order, labels in one aligned column.
void print_config_box(const std::string& title,
                      const std::vector<std::pair<std::string, std::string>>& rows);

// The results box: every (name, value) in order, values with 4 decimals; `routing` names the
// routing mode in the title.
void print_results_box(const std::vector<std::pair<std::string, double>>& results,
                       const std::optional<std::string>& routing = std::nullopt);

// The line under a results box when `pixels` of the `scored` test pixels carry labels (`labels`)
// that the model was never trained on: it cannot predict them, so they all count as errors.
void print_unknown_labels(int64_t pixels, int64_t scored, const std::vector<int64_t>& labels);

// Per-class IoU box in ascending class id, with each class's pixel count when given.
void print_per_class_iou(const std::map<int64_t, double>& ious,
                         const std::optional<std::map<int64_t, int64_t>>& pixel_counts = std::nullopt);

// What a program saved: a network's weights (torch.load with weights_only) or a model archive
// (pickle.load, evaluated by varnak-predict).
enum class SavedFile { weights, archive };

struct SaveAndNextOptions {
  std::string out_dir;
  std::string save_file;  // joined to out_dir (an absolute name stands alone)
  SavedFile kind = SavedFile::weights;
  std::string data_path;
  std::string gt_path;
  double train_ratio = 0.2;
  double val_ratio = 0.1;
  int64_t seed = 42;  // named in the command when not the default, so the split is the same
};

// Where the weights or the archive lie, and the command for the next step, by `kind` whatever
// the file is named: for a model archive the prediction program that evaluates it again on the
// same split (named by sibling_program, as this program was started), for a network's weights
// the Python line that opens them.
void print_save_and_next(const SaveAndNextOptions& options);

// How the user runs the program `name` that is built beside the running one, given how they
// started this one (`invoked_as`, its argv[0]): a path with this program's file name replaced
// ("build/varnak-cascadelearn" -> "build/varnak-predict", relative as it was given) where `name`
// is there; the bare name where this program was found on the PATH and the PATH finds `name`
// beside it; otherwise the absolute path of `name` beside this program's file, or the bare name
// where there is none.
std::string sibling_program(const std::string& invoked_as, const std::string& name);

struct EpochBarOptions {
  std::optional<double> val_loss;  // validation figures: given in validation epochs only
  std::optional<double> oa;
  std::optional<double> miou;
  std::optional<double> aa;
  std::optional<double> kappa;
  int64_t interval = 10;  // validation interval of the run
};

// Progress of one epoch: epoch x/N, a bar, the training loss, the validation figures when
// given, the time since the run's first call (epoch 1 starts a new run) and the time left,
// estimated from the mean epoch time. On a terminal the line is redrawn in place and kept
// (ended) at validation epochs (epoch % interval == 0, or figures given) and at the last epoch;
// otherwise only those epochs print a line, so logs stay small. A line redrawn in place is fitted
// to the terminal's width (terminal_columns of standard output, its last column left free): the
// bar narrows, then the text between the epoch counter and the times is cut (cut_to_width);
// kept lines and the lines of a log stay whole. The run is the calling thread's own.
void epoch_bar(int64_t epoch, int64_t epochs, double loss, const EpochBarOptions& options = {});

// Banner of one tree node (returned, the caller prints it).
std::string node_banner(const std::string& node_id, const std::vector<int64_t>& node_classes,
                        int64_t num_classes, int64_t epochs, int64_t forests,
                        const std::string& loss_type, double focal_gamma, int64_t train_pixels,
                        int64_t val_pixels);

// Banner before forest member `forest_idx` (0-based) of `forests`.
std::string forest_banner(int64_t forest_idx, int64_t forests, int64_t seed,
                          const std::string& node_id);

// Closing line of forest member `forest_idx` (0-based).
std::string forest_done_line(int64_t forest_idx, int64_t forests, double best_miou,
                             int64_t best_epoch, double oa, double aa, double kappa,
                             const std::string& elapsed);

// Wall-clock seconds since the epoch: the clock of a run's start and elapsed times.
double wall_time();

// Time from `start` to `now` (wall-clock seconds), truncated to whole seconds: "42s",
// "3m 7s", "1h 0m 0s".
std::string _elapsed_str(double start, double now = wall_time());

// `value` coloured by level (GREEN >= 0.9, YELLOW >= 0.7, RED otherwise and for NaN):
// colour + name + " " + value with 4 decimals + RESET.
std::string _colorize_metric(const std::string& name, double value);

// The three summary lines of a tree node with at least one member (each without its line end;
// the third ends with the blank line's "\n"); empty for a node without members.
std::vector<std::string> node_summary_lines(const std::string& node_id,
                                            const std::vector<double>& forest_mious,
                                            int64_t early_stop_count,
                                            const std::string& total_time);

// A forest member in training, for the progress of members side by side.
struct RunningMember {
  int64_t forest_idx = 0;  // 0-based
  int64_t epoch = 0;       // the epoch it is in, 1-based
};

// Progress of a node's members side by side, without styles: "node 'root' · Forest 1/5 epoch
// 120/400, Forest 2/5 epoch 118/400 · best val mIoU 0.7123" (the best validation mIoU of any
// member so far; "no validation yet" before the first). With `columns`, cut to at most that
// many display columns (cut_to_width): the members' part first, so that the node and the best
// mIoU stay while they fit.
std::string members_progress_text(const std::string& node_id,
                                  const std::vector<RunningMember>& running, int64_t forests,
                                  int64_t epochs, std::optional<double> best_miou,
                                  std::optional<size_t> columns = std::nullopt);

// The width of the terminal on `fd` in columns: its window size, otherwise COLUMNS when that is
// a positive number, otherwise 80.
size_t terminal_columns(int fd);

// The warning for a scene whose network training (or another `task`) is estimated to need more
// memory than the machine or container has (empty when it fits or the memory is unknown): both
// figures and, as `remedy`, what shrinks the estimate.
std::string memory_warning(
    int64_t estimate_bytes, std::optional<int64_t> memory_bytes,
    const std::string& task = "training a network on this scene",
    const std::string& remedy =
        "Smaller --num_filters, --num_blocks or --base_filters, or a smaller scene, need less");

namespace detail {
// Replaces the clock (seconds) behind wall_time and the epoch lines' elapsed and remaining
// times; empty restores the real clocks.
void set_clock(std::function<double()> clock);
}  // namespace detail

}  // namespace varnak::utils
