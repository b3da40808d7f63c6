/*
 * Builds and prints the coloured terminal output of training and prediction: boxes, banners, the
 * epoch line, closing hints and warnings. Style strings live in one process-wide object and are
 * empty when colour is off, so text is assembled the same way in both cases. Output goes through
 * console(), which a ConsoleRedirect can point elsewhere for its own thread; the other helpers
 * return text for the caller to write. Layout counts terminal columns, not bytes, because lines
 * mix escape sequences, UTF-8 and wide characters. Times come from replaceable clocks, and the
 * epoch line keeps its timing per thread.
 */
#include "varnak/utils/display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "varnak/utils/pytext.h"

namespace varnak::utils {
namespace {

struct Styles {
  std::string bold, reset, gray, green, yellow, red, cyan, magenta;
  bool color = false;
  bool interactive = false;
};

// A function-local static is built on its first use, so the initialisers further down can call
// this during static initialisation without depending on the order of definitions.
Styles& styles() {
  static Styles s;
  return s;
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

// The calling thread's console redirection (none: std::cout and the process-wide setting).
struct ThreadConsole {
  // Not owned: the stream must outlive the redirection that points here.
  std::ostream* stream = nullptr;
  // No value means the thread follows the process-wide setting, which differs from a stored false.
  std::optional<bool> interactive;
};

ThreadConsole& thread_console() {
  thread_local ThreadConsole console;
  return console;
}

bool no_color_requested() {
  const char* value = std::getenv("NO_COLOR");
  // NO_COLOR set to an empty string does not count as a request.
  return value != nullptr && *value != '\0';
}

// The wall clock in seconds, replaceable for tests.
std::function<double()>& clock_source() {
  static std::function<double()> clock;
  return clock;
}

double now_seconds() {
  // The steady clock serves differences only: it never steps back when the system time is
  // adjusted, but its value is no date. wall_time() reads the system clock, so the two must not be
  // subtracted from each other.
  if (clock_source()) return clock_source()();
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// "mm:ss" below an hour, "h:mm:ss" from then on.
std::string clock_text(double seconds) {
  // The epoch line passes NaN while it has no estimate yet, and that shows as dashes.
  if (!std::isfinite(seconds) || seconds < 0) return "--:--";
  // Rounding comes before the split, so a carry reaches the larger units: 3599.6 becomes 3600 and
  // prints "1:00:00", and 3725.4 prints "1:02:05".
  const auto total = static_cast<int64_t>(std::llround(seconds));
  const int64_t h = total / 3600, m = (total / 60) % 60, s = total % 60;
  if (h > 0) return fmt::format("{}:{:02d}:{:02d}", h, m, s);
  return fmt::format("{:02d}:{:02d}", m, s);
}

std::string local_time_text() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's own tm, so threads that print at the same time do not share a
  // buffer.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string repeat(std::string_view piece, size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// Pads by visible columns, so a text with colour codes lines up with a plain one. A text that is
// already wide enough is returned whole, never cut.
std::string pad_right(const std::string& text, size_t width) {
  const size_t w = display_width(text);
  return w >= width ? text : text + std::string(width - w, ' ');
}

std::string pad_left(const std::string& text, size_t width) {
  const size_t w = display_width(text);
  return w >= width ? text : std::string(width - w, ' ') + text;
}

// The colour of a score in [0, 1]: good, middling, poor.
const std::string& level_style(double value) {
  // NaN fails both comparisons and so gets the colour for poor.
  if (value >= 0.65) return GREEN;
  if (value >= 0.45) return YELLOW;
  return RED;
}

// A bar of `cells` cells, filled in proportion to `fraction` (clamped to [0, 1]).
std::string bar(double fraction, size_t cells) {
  // This has to come before the clamp, which lets NaN through, and rounding NaN gives no usable
  // cell count. Infinity draws an empty bar as well.
  if (!std::isfinite(fraction)) fraction = 0.0;
  fraction = std::clamp(fraction, 0.0, 1.0);
  // Rounded to the nearest cell: 0.62 of 20 cells is 12.4, so 12 are filled and 8 stay light. The
  // clamp keeps `filled` at or below `cells`, without which the subtraction below would wrap
  // around.
  const auto filled = static_cast<size_t>(std::lround(fraction * static_cast<double>(cells)));
  return repeat("█", filled) + repeat("░", cells - filled);
}

constexpr size_t kMinBoxWidth = 40;

// Cells of the epoch line's bar, and the fewest it narrows to on a narrow terminal.
constexpr size_t kBarCells = 20;
constexpr size_t kMinBarCells = 5;

// A box with a bold title row, a rule, and the body lines, every line padded to one width.
void print_box(const std::string& title, const std::vector<std::string>& body) {
  // Widths are measured over the title and all lines before anything is drawn, since the borders
  // need the final width first.
  size_t width = std::max(kMinBoxWidth, display_width(title));
  for (const auto& line : body) width = std::max(width, display_width(line));
  // The 4 extra cells are the two blanks on each side between the border and the text.
  const std::string rule = repeat("─", width + 4);
  const std::string side = GRAY + "│" + RESET;
  std::string out = "\n";
  out += "  " + GRAY + "╭" + rule + "╮" + RESET + "\n";
  out += "  " + side + "  " + pad_right(BOLD + title + RESET, width) + "  " + side + "\n";
  out += "  " + GRAY + "├" + rule + "┤" + RESET + "\n";
  for (const auto& line : body) out += "  " + side + "  " + pad_right(line, width) + "  " + side + "\n";
  out += "  " + GRAY + "╰" + rule + "╯" + RESET + "\n";
  // The box is assembled as one string and written in a single insertion instead of piece by
  // piece.
  console() << out << std::flush;
}

// A word is left as it is on a shell command line when it holds only these characters.
std::string shell_word(const std::string& word) {
  // An empty word must be quoted too, as '' on the command line, or the shell would drop the
  // argument.
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789_-./:=,+@%") == std::string::npos;
  if (plain) return word;
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
  // quote added and the quoting opened again: it's becomes 'it'\''s'.
  for (const char ch : word) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

// Code points that take two terminal columns, mainly East Asian scripts and emoji. Both ends of
// each range are included.
bool is_wide(char32_t cp) {
  static const std::pair<char32_t, char32_t> ranges[] = {
      {0x1100, 0x115F},   {0x231A, 0x231B},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
      {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},
      {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},
      {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},   {0x26D4, 0x26D4},
      {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},   {0x26FA, 0x26FA},
      {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
      {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},
      {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},
      {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},   {0x3041, 0x33FF},
      {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xAC00, 0xD7A3},
      {0xF900, 0xFAFF},   {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},
      {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F900, 0x1F9FF}, {0x1FA70, 0x1FAFF},
      {0x20000, 0x3FFFD}};
  for (const auto& r : ranges) {
    if (cp >= r.first && cp <= r.second) return true;
  }
  return false;
}

// Combining marks, zero-width spaces and joiners, and variation selectors: they change or join
// neighbouring characters without moving the cursor.
bool is_zero_width(char32_t cp) {
  return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE00 && cp <= 0xFE0F);
}

// Run state of the epoch progress line.
struct EpochRun {
  // False until the thread's first epoch_bar call, which starts the run.
  bool active = false;
  double start = 0.0;
  int64_t first_epoch = 0;
  int64_t last_epoch = 0;
};

// One per thread: threads that train side by side each time their own run.
EpochRun& epoch_run() {
  thread_local EpochRun run;
  return run;
}

// Start of the last run header (print_training_start / print_predict_start), if any.
std::optional<double>& run_start() {
  // One value for the whole process, unlike the epoch run. print_training_done reads it without
  // clearing it, so a later call measures from the same start.
  static std::optional<double> start;
  return start;
}

// Runs during static initialisation, so output has its settings before main begins. Colour needs a
// terminal and no NO_COLOR; redrawing in place depends on the terminal alone. The setters write
// through styles(), not through the public names below, which are not bound yet at this point.
const bool startup_decision = [] {
  set_color_enabled(stdout_is_terminal() && !no_color_requested());
  set_interactive(stdout_is_terminal());
  return true;
}();

}  // namespace

// These names are references to the fields of styles(), so a later set_color_enabled call changes
// what they yield. Strings already built keep the codes they were built with.
const std::string& BOLD = styles().bold;
const std::string& RESET = styles().reset;
const std::string& GRAY = styles().gray;
const std::string& GREEN = styles().green;
const std::string& YELLOW = styles().yellow;
const std::string& RED = styles().red;
const std::string& CYAN = styles().cyan;
const std::string& MAGENTA = styles().magenta;

// Switching colour off empties every code, the reset included, so callers can concatenate styles
// without testing a flag.
void set_color_enabled(bool enabled) {
  Styles& s = styles();
  s.color = enabled;
  s.bold = enabled ? "\033[1m" : "";
  s.reset = enabled ? "\033[0m" : "";
  s.gray = enabled ? "\033[90m" : "";
  s.green = enabled ? "\033[32m" : "";
  s.yellow = enabled ? "\033[33m" : "";
  s.red = enabled ? "\033[31m" : "";
  s.cyan = enabled ? "\033[36m" : "";
  s.magenta = enabled ? "\033[35m" : "";
}

bool color_enabled() { return styles().color; }

void set_interactive(bool interactive) { styles().interactive = interactive; }

bool interactive() {
  const ThreadConsole& own = thread_console();
  // The thread's own choice wins even when it is false; that is why the optional is tested before
  // its value is read.
  return own.interactive ? *own.interactive : styles().interactive;
}

std::ostream& console() {
  std::ostream* stream = thread_console().stream;
  return stream ? *stream : std::cout;
}

// The former settings are saved so that redirections can nest. Since they are per thread, the
// object must be destroyed on the thread that made it, and nested ones in reverse order.
ConsoleRedirect::ConsoleRedirect(std::ostream& stream, bool interactive)
    : previous_stream_(thread_console().stream), previous_interactive_(thread_console().interactive) {
  thread_console().stream = &stream;
  thread_console().interactive = interactive;
}

ConsoleRedirect::~ConsoleRedirect() {
  thread_console().stream = previous_stream_;
  thread_console().interactive = previous_interactive_;
}

std::string _c(const std::string& text, const std::string& style) {
  // Without a style there is no reset either, so plain text stays free of escape codes when colour
  // is off.
  if (style.empty()) return text;
  return style + text + RESET;
}

namespace {

// The bytes and the columns of the unit of `text` that starts at `i`: an escape sequence (CSI
// "ESC [ ... final" or a two-byte sequence; no columns) or one UTF-8 code point.
std::pair<size_t, size_t> next_unit(std::string_view text, size_t i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  // In a CSI sequence, bytes are skipped up to the final one in 0x40 to 0x7e. "ESC[32m" is 5 bytes
  // and no columns. The min() below ends a sequence that the text breaks off at the end of the
  // text.
  if (byte == 0x1b) {
    size_t j = i + 1;
    if (j < text.size() && text[j] == '[') {
      ++j;
      while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7e)) ++j;
    }
    return {std::min(j + 1, text.size()) - i, 0};
  }
  size_t length = 1;
  char32_t cp = byte;
  if (byte >= 0xf0 && byte < 0xf8) {
    length = 4;
    cp = byte & 0x07;
  } else if (byte >= 0xe0) {
    length = byte < 0xf0 ? 3 : 1;
    cp = byte & 0x0f;
  } else if (byte >= 0xc0) {
    length = 2;
    cp = byte & 0x1f;
  }
  if (i + length > text.size()) length = 1;  // truncated sequence: one column per byte
  // Each continuation byte adds its low 6 bits. For the bytes C3 A9 the lead gives 0x03, and 0x03
  // << 6 | 0x29 is 0xE9, a letter of one column.
  for (size_t k = 1; k < length; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
  // Control characters, line breaks and tabs among them, count as no columns, so the widths hold
  // for single lines without tabs.
  if (cp < 0x20 || cp == 0x7f || is_zero_width(cp)) return {length, 0};
  return {length, is_wide(cp) ? 2 : 1};
}

}  // namespace

size_t display_width(std::string_view text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    // `length` is at least 1 for every kind of unit, so the loop always advances.
    const auto [length, columns] = next_unit(text, i);
    i += length;
    width += columns;
  }
  return width;
}

std::string cut_to_width(std::string_view text, size_t columns) {
  // Text that fits is returned unchanged, so the loop below runs only when something has to go.
  if (display_width(text) <= columns) return std::string(text);
  std::string out;
  size_t width = 0;
  bool cut = false;
  for (size_t i = 0; i < text.size();) {
    const auto [length, unit_columns] = next_unit(text, i);
    const std::string_view unit = text.substr(i, length);
    i += length;
    if (cut) {
      // Escape sequences after the cut are kept: a style still ends where the text ends it.
      if (unit[0] == '\033') out.append(unit);
    } else if (width + unit_columns < columns) {
      // The strict comparison above reserves one column for the ellipsis: "abcdef" in 4 columns
      // gives "abc…". A wide character that would take the reserved column is dropped whole, so
      // the result can be one column narrower than allowed.
      out.append(unit);
      width += unit_columns;
    } else {
      // With no columns at all, not even the ellipsis fits.
      if (columns > 0) out += "…";
      cut = true;
    }
  }
  return out;
}

void print_training_start() {
  run_start() = now_seconds();
  console() << "\n" << BOLD << CYAN << "▶ Training started" << RESET << "  " << GRAY
            << local_time_text() << RESET << "\n"
            << std::flush;
}

void print_predict_start() {
  run_start() = now_seconds();
  console() << "\n" << BOLD << CYAN << "▶ Prediction started" << RESET << "  " << GRAY
            << local_time_text() << RESET << "\n"
            << std::flush;
}

void print_training_done() {
  std::string line = "\n" + BOLD + GREEN + "✔ Finished" + RESET;
  // The duration appears only if a start was recorded by one of the two headers above.
  if (run_start()) line += " in " + clock_text(now_seconds() - *run_start());
  console() << line << "\n" << std::flush;
}

void print_config_box(const std::string& title,
                      const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t label_width = 0;
  // A first pass finds the widest label, so that all values start in the same column.
  for (const auto& row : rows) label_width = std::max(label_width, display_width(row.first));
  std::vector<std::string> body;
  for (const auto& row : rows) body.push_back(pad_right(row.first, label_width) + "   " + row.second);
  print_box(title, body);
}

void print_results_box(const std::vector<std::pair<std::string, double>>& results,
                       const std::optional<std::string>& routing) {
  size_t name_width = 0;
  for (const auto& entry : results) name_width = std::max(name_width, display_width(entry.first));
  std::vector<std::string> body;
  for (const auto& [name, value] : results) {
    // A negative value keeps its figure, but bar() clamps it to 0: an empty bar in the colour for
    // poor.
    const std::string& style = level_style(value);
    std::string number = fixed(value, 4);
    if (number.size() < 7) number.insert(0, 7 - number.size(), ' ');  // -0.1939 and 0.1939 align
    body.push_back(pad_right(name, name_width) + "  " + BOLD + number + RESET + "  " +
                   _c(bar(value, 20), style));
  }
  std::string title = "Test results";
  if (routing) title += " · routing " + *routing;
  print_box(title, body);
}

void print_unknown_labels(int64_t pixels, int64_t scored, const std::vector<int64_t>& labels) {
  console() << "  " << YELLOW << "⚠ " << thousands(pixels) << " of " << thousands(scored)
            << " test pixels have labels the archive does not know " << py_repr(labels)
            << ": scored as errors" << RESET << "\n"
            << std::flush;
}

void print_per_class_iou(const std::map<int64_t, double>& ious,
                         const std::optional<std::map<int64_t, int64_t>>& pixel_counts) {
  size_t id_width = 5;  // "Class"
  size_t count_width = 6;  // "Pixels"
  for (const auto& [cls, iou] : ious) {
    (void)iou;
    id_width = std::max(id_width, std::to_string(cls).size());
    // Only counts of classes that are listed widen the column; `pixel_counts` may hold further
    // classes, which are not shown.
    if (pixel_counts) {
      const auto it = pixel_counts->find(cls);
      if (it != pixel_counts->end()) count_width = std::max(count_width, thousands(it->second).size());
    }
  }
  std::vector<std::string> body;
  // The header repeats the layout of the rows: 6 columns for a figure such as 0.1234, then 20
  // blanks above the bar. A change to the bar's length has to be made in both places.
  std::string header = pad_left("Class", id_width) + "   " + pad_right("IoU", 6) + "  " + std::string(20, ' ');
  if (pixel_counts) header += "  " + pad_left("Pixels", count_width);
  body.push_back(GRAY + header + RESET);
  for (const auto& [cls, iou] : ious) {
    std::string line = pad_left(std::to_string(cls), id_width) + "   " +
                       _c(fixed(iou, 4), level_style(iou)) + "  " + _c(bar(iou, 20), level_style(iou));
    if (pixel_counts) {
      const auto it = pixel_counts->find(cls);
      // A class without an entry shows a dash, which keeps it apart from a count of 0.
      line += "  " + pad_left(it != pixel_counts->end() ? thousands(it->second) : "—", count_width);
    }
    body.push_back(line);
  }
  // An empty map still gives a box with a line that says so, not a bare header.
  if (ious.empty()) body.push_back(GRAY + "(no classes)" + RESET);
  print_box("Per-class IoU", body);
}

// Finds how to name a companion program in a command the user can paste. It tries the folder this
// program was called by, then the bare name if the PATH leads to the right file, then the folder
// of the running executable, and at last falls back to the bare name.
std::string sibling_program(const std::string& invoked_as, const std::string& name) {
  namespace fs = std::filesystem;
  const auto runnable = [](const fs::path& path) {
    // The error_code overload makes an unreadable or missing path count as not runnable instead of
    // throwing.
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
  };
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, the path stays empty, and runnable() then rejects it.
  const fs::path beside_exe = ec ? fs::path() : exe.parent_path() / name;
  if (invoked_as.find('/') != std::string::npos) {
    const fs::path beside = fs::path(invoked_as).parent_path() / name;
    if (runnable(beside)) return beside.string();
  } else if (!invoked_as.empty()) {
    // Started from the PATH: the bare name, if the PATH finds the program beside this one (or
    // the only one there is).
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "";
    // The comparison is <= so that an empty last entry is visited too. An empty entry in PATH
    // means the current directory, hence the "." below.
    for (size_t begin = 0; begin <= folders.size();) {
      size_t end = folders.find(':', begin);
      if (end == std::string::npos) end = folders.size();
      const std::string folder = folders.substr(begin, end - begin);
      const fs::path found = fs::path(folder.empty() ? "." : folder) / name;
      if (runnable(found)) {
        // The first match is the one a shell would run. If it is a different file from the
        // runnable one beside this executable, the bare name would start the wrong program, so the
        // search stops and the full path is used.
        if (!runnable(beside_exe) || fs::equivalent(found, beside_exe, ec)) return name;
        break;
      }
      begin = end + 1;
    }
  }
  if (runnable(beside_exe)) return beside_exe.string();
  return name;
}

void print_save_and_next(const SaveAndNextOptions& options) {
  namespace fs = std::filesystem;
  const fs::path saved = fs::path(options.out_dir) / options.save_file;
  const bool archive = options.kind == SavedFile::archive;

  std::string out = "\n";
  std::error_code ec;
  // The file is looked for instead of assumed, and an error during the check reads as not saved.
  if (fs::exists(saved, ec)) {
    out += "  " + BOLD + "Saved:" + RESET + " " + saved.string() + "\n";
  } else {
    out += "  " + YELLOW + "Not saved:" + RESET + " " + saved.string() + " " + GRAY +
           "(no file was written in this run)" + RESET + "\n";
  }

  std::vector<std::string> words;
  std::string purpose;
  if (archive) {
    purpose = "evaluate the archive again on the same test pixels";
    // program_invocation_name is the name this process was started by; whether it holds a slash
    // decides which search sibling_program makes.
    words = {sibling_program(program_invocation_name, "varnak-predict"), "--model",
             saved.string()};
    for (const auto& w :
         std::vector<std::string>{"--data", options.data_path, "--gt", options.gt_path,
                                  "--train_ratio", py_float(options.train_ratio), "--val_ratio",
                                  py_float(options.val_ratio), "--out-dir", options.out_dir}) {
      words.push_back(w);
    }
    if (options.seed != 42) {
      words.push_back("--seed");
      words.push_back(std::to_string(options.seed));
    }
  } else {
    purpose = "open the weights in Python";
    words = {"python3", "-c",
             "import torch; sd = torch.load(" + py_str_repr(saved.string()) +
                 ", weights_only=True)"};
  }
  std::string command;
  for (const auto& w : words) command += (command.empty() ? "" : " ") + shell_word(w);
  out += "  " + BOLD + "Next:" + RESET + "  " + GRAY + purpose + RESET + "\n";
  out += "    " + CYAN + command + RESET + "\n";
  console() << out << std::flush;
}

void epoch_bar(int64_t epoch, int64_t epochs, double loss, const EpochBarOptions& options) {
  EpochRun& run = epoch_run();
  const double now = now_seconds();
  // A number that does not rise means that another run has begun on this thread, so the timing
  // starts again even if the previous run stopped early. Passing the same epoch twice restarts it
  // too.
  if (!run.active || epoch <= 1 || epoch <= run.last_epoch) {
    run.active = true;
    run.start = now;
    run.first_epoch = epoch;
  }
  run.last_epoch = epoch;

  const bool has_val = options.val_loss || options.oa || options.miou || options.aa || options.kappa;
  const bool milestone =
      (options.interval > 0 && epoch % options.interval == 0) || epoch >= epochs || has_val;
  // Outside a terminal only milestones are written. The run state is updated before this return,
  // so the times stay right when intermediate epochs print nothing.
  if (!milestone && !interactive()) return;

  const double elapsed = now - run.start;
  const int64_t measured = epoch - run.first_epoch;  // epochs completed since the first call
  // The time starts at the first call, so that call's own epoch is not counted. With a first call
  // at epoch 1 and 20 s elapsed at epoch 11 of 100, 10 epochs took 2 s each, and the 89 to go give
  // 178 s, shown as "02:58". The first call has nothing measured and yields NaN.
  const double left = measured > 0 ? elapsed / static_cast<double>(measured) *
                                         static_cast<double>(std::max<int64_t>(epochs - epoch, 0))
                                   : std::nan("");
  const double fraction = epochs > 0 ? static_cast<double>(epoch) / static_cast<double>(epochs) : 1.0;
  // The counter is padded to the digits of the total, so the bar does not shift as the epoch
  // number grows.
  const size_t epoch_width = std::to_string(std::max<int64_t>(epochs, 0)).size();

  // The line: the epoch counter, the bar, the loss and the validation figures, the times.
  const std::string head = fmt::format("  Epoch {:>{}}/{} ", epoch, epoch_width, epochs);
  std::string figures;
  if (has_val) {
    const auto add = [&figures](const char* name, const std::optional<double>& value,
                                const std::string& style) {
      // Figures that were not computed are left out; the others keep this fixed order.
      if (!value) return;
      figures += std::string(figures.empty() ? "" : "  ") + name + " " + _c(fixed(*value, 4), style);
    };
    add("val_loss", options.val_loss, "");
    add("OA", options.oa, options.oa ? level_style(*options.oa) : "");
    add("mIoU", options.miou, options.miou ? level_style(*options.miou) : "");
    add("AA", options.aa, options.aa ? level_style(*options.aa) : "");
    add("kappa", options.kappa, options.kappa ? level_style(*options.kappa) : "");
    figures = "  " + GRAY + "│" + RESET + "  " + figures;
  }
  const auto body = [&](size_t cells) {
    return _c(bar(fraction, cells), CYAN) +
           fmt::format(" {:3d}%  loss {}", std::lround(fraction * 100.0), fixed(loss, 4)) + figures;
  };
  const std::string tail =
      "  " + GRAY + "│  " + clock_text(elapsed) + " elapsed, " + clock_text(left) + " left" + RESET;
  std::string line = head + body(kBarCells) + tail;

  // A line redrawn in place fits the terminal (its last column left free), or every redraw
  // wraps and leaves a row behind: the bar narrows first, then what lies between the epoch
  // counter and the times is cut (cut_to_width), so that both stay while they fit. Kept lines
  // (validation and last epochs) are written once, whole, as are the lines of a log.
  if (interactive() && !milestone) {
    // The lower limit of 2 leaves at least one usable column after the subtraction.
    const size_t columns = std::max<size_t>(terminal_columns(STDOUT_FILENO), 2) - 1;
    const size_t frame = display_width(head) + display_width(tail);
    const size_t width = display_width(line);
    const size_t excess = width > columns ? width - columns : 0;
    // With 79 usable columns and a line of 86, the excess is 7 and the bar shrinks from 20 to 13
    // cells. It gives up at most 15; cut_to_width then removes what is still too long.
    const std::string middle = body(kBarCells - std::min(excess, kBarCells - kMinBarCells));
    // The test for `frame` also keeps the unsigned subtraction from wrapping around. If the
    // counter and the times alone fill the line, the whole line is cut from the right.
    line = frame < columns ? head + cut_to_width(middle, columns - frame) + tail
                           : cut_to_width(head + middle + tail, columns);
  }

  if (interactive()) {
    // The carriage return overwrites the previous line, and the closing code erases what a longer
    // one left behind. Without a line break the next call redraws the same row; a milestone adds
    // one and so stays.
    console() << "\r" << line << "\033[K";
    if (milestone) console() << "\n";
  } else {
    console() << line << "\n";
  }
  console() << std::flush;
}

std::string node_banner(const std::string& node_id, const std::vector<int64_t>& node_classes,
                        int64_t num_classes, int64_t epochs, int64_t forests,
                        const std::string& loss_type, double focal_gamma, int64_t train_pixels,
                        int64_t val_pixels) {
  std::string loss = loss_type;
  if (loss_type.find("focal") != std::string::npos) loss += " (gamma=" + py_float(focal_gamma) + ")";
  const std::string head = "━━━ Node '" + node_id + "' ";
  // The rule fills the title up to 60 columns: "━━━ Node 'root' " takes 16, so 44 follow. Capping
  // the title at 56 keeps at least 4 and stops the unsigned subtraction from wrapping for long
  // names.
  std::string text = "\n" + BOLD + MAGENTA + head + repeat("━", 60 - std::min<size_t>(display_width(head), 56)) + RESET + "\n";
  // `num_classes` counts the ignore output as well, so one less is shown as classes.
  text += fmt::format("  classes {} ({} classes + ignore = {} outputs)\n", py_repr(node_classes),
                      num_classes - 1, num_classes);
  text += fmt::format("  {} epochs · {} forest{} · loss {}\n", epochs, forests, forests == 1 ? "" : "s", loss);
  text += fmt::format("  pixels: train {} · val {}", thousands(train_pixels), thousands(val_pixels));
  return text;
}

std::string forest_banner(int64_t forest_idx, int64_t forests, int64_t seed,
                          const std::string& node_id) {
  // `forest_idx` starts at 0 and is shown from 1, here and in the other forest lines.
  return "\n  " + BOLD + fmt::format("Forest {}/{}", forest_idx + 1, forests) + RESET + GRAY +
         fmt::format(" · node '{}' · seed {}", node_id, seed) + RESET;
}

std::string forest_done_line(int64_t forest_idx, int64_t forests, double best_miou,
                             int64_t best_epoch, double oa, double aa, double kappa,
                             const std::string& elapsed) {
  return "  " + GREEN + "✔" + RESET + fmt::format(" Forest {}/{} done: best mIoU ", forest_idx + 1, forests) +
         _c(fixed(best_miou, 4), level_style(best_miou)) +
         fmt::format(" at epoch {} · OA {} · AA {} · kappa {}", best_epoch, fixed(oa, 4), fixed(aa, 4),
                     fixed(kappa, 4)) +
         "  " + GRAY + "(" + elapsed + " elapsed)" + RESET;
}

double wall_time() {
  if (clock_source()) return clock_source()();
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string _elapsed_str(double start, double now) {
  // Whole seconds are cut off here, not rounded as in clock_text: 3725.9 s gives "1h 2m 5s".
  const auto total = static_cast<int64_t>(std::trunc(now - start));
  const int64_t hours = total / 3600;
  const int64_t minutes = (total % 3600) / 60;
  const int64_t seconds = total % 60;
  if (hours > 0) return fmt::format("{}h {}m {}s", hours, minutes, seconds);
  if (minutes > 0) return fmt::format("{}m {}s", minutes, seconds);
  return fmt::format("{}s", seconds);
}

std::string _colorize_metric(const std::string& name, double value) {
  // These limits are stricter than those of level_style, so the same value can have another colour
  // here: 0.75 is yellow here and green there.
  const std::string& colour = value >= 0.9 ? GREEN : value >= 0.7 ? YELLOW : RED;
  return colour + name + " " + fixed(value, 4) + RESET;
}

std::vector<std::string> node_summary_lines(const std::string& node_id,
                                            const std::vector<double>& forest_mious,
                                            int64_t early_stop_count,
                                            const std::string& total_time) {
  // Without scores there is no mean, best or worst to report; the early return also avoids a
  // division by zero.
  if (forest_mious.empty()) return {};
  const auto n = static_cast<double>(forest_mious.size());
  double sum = 0.0;
  for (double m : forest_mious) sum += m;
  const double mean = sum / n;
  double std_dev = 0.0;
  if (forest_mious.size() >= 2) {
    double squares = 0.0;
    for (double m : forest_mious) squares += (m - mean) * (m - mean);
    // The squares are divided by n, not n - 1: scores of 0.6 and 0.8 have the mean 0.7 and a
    // deviation of 0.1. A single score reports 0.
    std_dev = std::sqrt(squares / n);
  }
  // First occurrence wins ties.
  const auto best_idx = static_cast<size_t>(
      std::max_element(forest_mious.begin(), forest_mious.end()) - forest_mious.begin());
  const auto worst_idx = static_cast<size_t>(
      std::min_element(forest_mious.begin(), forest_mious.end()) - forest_mious.begin());

  std::string mious_str;
  for (size_t i = 0; i < forest_mious.size(); ++i) {
    const double m = forest_mious[i];
    // The limits repeat those of level_style and have to change together with them.
    const std::string& colour = m >= 0.65 ? GREEN : m >= 0.45 ? YELLOW : RED;
    if (i > 0) mious_str += "  ";
    mious_str += _c(fixed(m, 4), colour);
  }
  const std::string forests = std::to_string(forest_mious.size());
  return {
      "\n  " + BOLD + "Node '" + node_id + "'" + RESET + " — " + forests +
          " forests trained in " + total_time,
      "  mIoU  " + mious_str + "   " + GRAY + "mean " + fixed(mean, 4) + " ± " +
          fixed(std_dev, 4) + RESET,
      "  " + GREEN + "Best" + RESET + ": Forest " + std::to_string(best_idx + 1) + " (" +
          fixed(forest_mious[best_idx], 4) + ")  " + RED + "Worst" + RESET + ": Forest " +
          std::to_string(worst_idx + 1) + " (" + fixed(forest_mious[worst_idx], 4) + ")  " +
          GRAY + "Early stops: " + std::to_string(early_stop_count) + "/" + forests + RESET +
          "\n",
  };
}

std::string members_progress_text(const std::string& node_id,
                                  const std::vector<RunningMember>& running, int64_t forests,
                                  int64_t epochs, std::optional<double> best_miou,
                                  std::optional<size_t> columns) {
  std::string members;
  for (const RunningMember& member : running) {
    if (!members.empty()) members += ", ";
    members += fmt::format("Forest {}/{} epoch {}/{}", member.forest_idx + 1, forests,
                           member.epoch, epochs);
  }
  if (members.empty()) members = "waiting";
  const std::string head = fmt::format("node '{}' · ", node_id);
  const std::string tail =
      " · " + (best_miou ? "best val mIoU " + fixed(*best_miou, 4) : "no validation yet");
  // Without a column limit the text is returned whole.
  if (!columns) return head + members + tail;
  // The members are cut first: the node and the best mIoU stay while they fit.
  const size_t frame = display_width(head) + display_width(tail);
  if (frame < *columns) return head + cut_to_width(members, *columns - frame) + tail;
  // Too narrow even for the fixed parts: the cut runs from the right, so the mIoU goes before the
  // node's name.
  return cut_to_width(head + members + tail, *columns);
}

size_t terminal_columns(int fd) {
  winsize size{};
  // The call fails when `fd` is no terminal, and some terminals report 0 columns; both cases go on
  // to COLUMNS.
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (const char* env = std::getenv("COLUMNS")) {
    char* end = nullptr;
    const long value = std::strtol(env, &end, 10);
    // The whole value must be a positive number: "120" counts, while "120x" or an empty value
    // leads to the default of 80.
    if (end != env && *end == '\0' && value > 0) return static_cast<size_t>(value);
  }
  return 80;
}

std::string memory_warning(int64_t estimate_bytes, std::optional<int64_t> memory_bytes,
                           const std::string& task, const std::string& remedy) {
  // An empty text means no warning: the memory is unknown, or the estimate fits, exact equality
  // included.
  if (!memory_bytes || estimate_bytes <= *memory_bytes) return "";
  // Dividing by a floating-point 2^30 keeps the fraction: 1610612736 bytes print as "1.5 GiB".
  const auto gib = [](int64_t bytes) { return fmt::format("{:.1f} GiB", bytes / 1073741824.0); };
  return "warning: " + task + " needs an estimated " + gib(estimate_bytes) +
         " of memory, more than the " + gib(*memory_bytes) +
         " of this machine or container; the run may be ended by the system. " + remedy;
}

namespace detail {
// Replaces the source of both now_seconds and wall_time; an empty function brings the real clocks
// back.
void set_clock(std::function<double()> clock) { clock_source() = std::move(clock); }
}  // namespace detail

}  // namespace varnak::utils
