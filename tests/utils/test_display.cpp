/*
 * Checks the console output of the display functions by capturing std::cout, or by comparing the
 * strings they return. Tests on the Display fixture start with colour and terminal redrawing off
 * and turn on what they need, because both are process-wide settings. Times come from a clock that
 * a test replaces with a lambda over a local variable, so elapsed and remaining times are exact.
 * What the program decides at start-up cannot be repeated inside a running process, so this binary
 * runs itself again as a child with a filter that selects one probe test. Tests that change
 * COLUMNS or PATH put the old value back at their end.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "support/testsupport.h"
#include "varnak/utils/display.h"

namespace {

using namespace varnak::utils;
namespace fs = std::filesystem;
using varnak::testing::lines_of;

// Collects what the display functions write to std::cout.
class CoutCapture {
 public:
  // The swap happens in the initialiser: rdbuf(new) installs the buffer and returns the previous
  // one, which old_ keeps for the destructor.
  CoutCapture() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
  // The body runs before the members are destroyed, so std::cout has its old buffer back before
  // buffer_ goes away. Captures that overlap must end in reverse order, as locals of one scope do,
  // or std::cout would be left with the wrong buffer.
  ~CoutCapture() { std::cout.rdbuf(old_); }
  std::string text() const { return buffer_.str(); }

 private:
  // Must stay declared before old_: members are initialised in declaration order, and the
  // initialiser of old_ already passes this stream's buffer to std::cout.
  std::ostringstream buffer_;
  std::streambuf* old_;
};

// Every line drawn with a box side has the same display width, and there is at least one box.
void expect_aligned_box(const std::string& text) {
  // A width of 0 means that no box line has been seen yet; the first one sets the width that the
  // later ones must match. Pass the text of one box at a time, since two boxes of different widths
  // would fail here.
  size_t width = 0, box_lines = 0;
  for (const auto& line : lines_of(text)) {
    // Lines with none of these four symbols, such as blank lines or a title above the box, do not
    // count and may have another width.
    if (line.find("│") == std::string::npos && line.find("╭") == std::string::npos &&
        line.find("╰") == std::string::npos && line.find("├") == std::string::npos) {
      continue;
    }
    ++box_lines;
    if (width == 0) width = display_width(line);
    EXPECT_EQ(display_width(line), width) << "line: " << line << "\nin:\n" << text;
  }
  // Without this minimum, text that holds no box at all would pass, since the loop would have
  // compared nothing.
  EXPECT_GE(box_lines, 4u) << text;
}

// Restores the start-up console settings after each test.
class Display : public ::testing::Test {
 protected:
  // The present settings are saved before they are overwritten; in the other order TearDown would
  // restore the test's values.
  void SetUp() override {
    color_ = color_enabled();
    interactive_ = interactive();
    set_color_enabled(false);
    set_interactive(false);
  }
  void TearDown() override {
    set_color_enabled(color_);
    set_interactive(interactive_);
    // The test's clock refers to a local variable of the test body, which is gone by now. Putting
    // an empty function in its place keeps a later test from calling it.
    detail::set_clock({});
  }
  bool color_ = false, interactive_ = false;
};

// Run by the start-up tests in a child process: reports the start-up decisions.
TEST(DisplayProbe, Report) {
  // In a normal run of the whole suite the variable is unset and the test skips itself; only the
  // helpers that start a child set it.
  if (std::getenv("VARNAK_DISPLAY_PROBE") == nullptr) GTEST_SKIP() << "only run as a child";
  // The line has a fixed form that the parent compares as a whole: bools print as 1 or 0, and BOLD
  // shows whether the style texts were filled in at start-up.
  std::cout << "PROBE color=" << color_enabled() << " interactive=" << interactive()
            << " bold=" << (BOLD.empty() ? "empty" : "set") << std::endl;
}

// Resolves the link to the binary that is running now, so the child is this same test program
// wherever it was built or started from.
std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

// Runs the probe with standard output on a pseudo-terminal.
std::string probe_on_terminal(const char* no_color) {
  // A null no_color leaves NO_COLOR out of the child's environment, while an empty string passes
  // it as set but empty; the start-up test needs to tell these two apart.
  std::vector<std::string> env = {"VARNAK_DISPLAY_PROBE=1"};
  if (no_color) env.push_back(std::string("NO_COLOR=") + no_color);
  // The -u drops a NO_COLOR inherited from whoever runs the tests, which would otherwise decide
  // the result of the null case.
  std::vector<std::string> argv = {"/usr/bin/env", "-u", "NO_COLOR"};
  argv.insert(argv.end(), env.begin(), env.end());
  // The program must come after the assignments, because env takes the first word without an
  // equals sign as the command to run.
  argv.insert(argv.end(), {self_path(), "--gtest_filter=DisplayProbe.Report"});
  const std::string out = varnak::testing::run_on_terminal(argv, 80).out;
  const size_t at = out.find("PROBE ");
  // GoogleTest prints its own lines around the report, so only the stretch from PROBE to the end
  // of that line is kept. A terminal turns a newline into carriage return and newline, hence the
  // search for either. Where the report is missing the whole output is returned, so the failed
  // comparison shows what the child printed.
  return at == std::string::npos ? out : out.substr(at, out.find_first_of("\r\n", at) - at);
}

TEST(DisplayStartup, ColoursOnlyOnTerminalWithoutNoColor) {
  EXPECT_EQ(probe_on_terminal(nullptr), "PROBE color=1 interactive=1 bold=set");
  EXPECT_EQ(probe_on_terminal("1"), "PROBE color=0 interactive=1 bold=empty");
  EXPECT_EQ(probe_on_terminal(""), "PROBE color=1 interactive=1 bold=set");  // empty = unset

  // Here the child's output is captured without a terminal. NO_COLOR need not be removed, because
  // color=0 is expected with it and without it.
  const auto res = varnak::testing::run_process({self_path(), "--gtest_filter=DisplayProbe.Report"},
                                                {"VARNAK_DISPLAY_PROBE=1"});
  EXPECT_NE(res.out.find("PROBE color=0 interactive=0 bold=empty"), std::string::npos) << res.out;
}

TEST_F(Display, StyleTextsFollowTheSwitch) {
  set_color_enabled(true);
  EXPECT_EQ(BOLD, "\033[1m");
  EXPECT_EQ(RESET, "\033[0m");
  // Pointers are used so that the loop reads the style strings themselves as they stand after the
  // switch, with no copies made.
  for (const std::string* s : {&GRAY, &GREEN, &YELLOW, &RED, &CYAN, &MAGENTA}) EXPECT_FALSE(s->empty());
  EXPECT_EQ(_c("0.7000", GREEN), GREEN + "0.7000" + RESET);
  set_color_enabled(false);
  for (const std::string* s : {&BOLD, &RESET, &GRAY, &GREEN, &YELLOW, &RED, &CYAN, &MAGENTA}) {
    EXPECT_TRUE(s->empty());
  }
  EXPECT_EQ(_c("0.7000", GREEN), "0.7000");
}

TEST_F(Display, DisplayWidth) {
  // Bytes and columns differ in most rows: the second text has 8 bytes in 3 columns, a wide
  // character takes 2 columns, the combining accent after the e takes none, and neither do the
  // escape sequences. The lightning sign counts 2, so with a space and two letters the text is 5
  // wide.
  const std::vector<std::pair<std::string, size_t>> table = {
      {"abc", 3},  {"│é—", 3},          {"\033[1mab\033[0m", 2}, {"日本", 4},
      {"e\xcc\x81", 1}, {"⚡ go", 5}, {"", 0},                 {"\033[90m│\033[0m", 1}};
  for (const auto& [text, width] : table) EXPECT_EQ(display_width(text), width) << text;
}

// Cut by display columns, not bytes: multi-byte symbols stay whole, wide ones count twice, and
// styles are kept (also the one that ends a span after the cut).
TEST_F(Display, CutToWidth) {
  struct Case {
    std::string text;
    size_t columns;
    std::string expect;
  };
  // The ellipsis takes one of the columns: 5 columns leave 4 for letters of abcdef, and 0 columns
  // leave no room even for the ellipsis. The accented text is written as three adjacent literals
  // because a hex escape takes as many hex digits as follow it, and the letter e is one.
  const std::vector<Case> cases = {
      {"abcdef", 6, "abcdef"},
      {"abcdef", 5, "abcd…"},
      {"abcdef", 1, "…"},
      {"abcdef", 0, ""},
      {"node · a · b", 8, "node · …"},
      {"日本語", 4, "日…"},  // a wide character does not fit the column before the ellipsis
      {"日本語", 5, "日本…"},
      {"\033[90mgray text\033[0m", 5, "\033[90mgray…\033[0m"},
      {"e\xcc\x81"
       "e\xcc\x81"
       "e\xcc\x81",
       2, "e\xcc\x81…"},  // combining marks: 0 columns
  };
  for (const Case& c : cases) {
    const std::string cut = cut_to_width(c.text, c.columns);
    EXPECT_EQ(cut, c.expect) << c.text << " in " << c.columns;
    // At most, not exactly: the three wide characters cut to 4 columns give 2 + 1 = 3, because
    // half a character cannot fill the last column.
    EXPECT_LE(display_width(cut), c.columns) << c.text << " in " << c.columns;
  }
}

// With a width, the progress text fits it, the members' part cut first; the log lines (no
// width) stay whole.
TEST_F(Display, MembersProgressFitsAWidth) {
  const std::vector<RunningMember> five = {{0, 120}, {1, 118}, {2, 117}, {3, 116}, {4, 115}};
  const std::string whole = members_progress_text("root", five, 5, 400, 0.71234);
  // 14 columns for the node's name and separator, 5 members of 24 with 4 separators of 2, and 23
  // for the score: 14 + 128 + 23 = 165. A width of exactly 165 must therefore change nothing.
  EXPECT_EQ(display_width(whole), 165u) << whole;
  EXPECT_EQ(members_progress_text("root", five, 5, 400, 0.71234, 165), whole);
  // The name and the score need 14 + 23 = 37 columns, which leaves 23 for the members: 22
  // characters and the ellipsis.
  EXPECT_EQ(members_progress_text("root", five, 5, 400, 0.71234, 60),
            "node 'root' · Forest 1/5 epoch 120/4… · best val mIoU 0.7123");
  // 30 columns are fewer than the 37 that the name and score need, so the score goes too and the
  // text is simply cut at its end.
  EXPECT_EQ(members_progress_text("root", five, 5, 400, 0.71234, 30),
            "node 'root' · Forest 1/5 epoc…");
  // The range runs from no room at all to more than the full text, which is 14 + 128 + 20 = 162
  // columns here. Name and closing part together need 34, so from 40 on the closing part must be
  // present.
  for (size_t columns = 0; columns < 170; ++columns) {
    const std::string text = members_progress_text("root", five, 5, 400, std::nullopt, columns);
    EXPECT_LE(display_width(text), columns) << text;
    if (columns >= 40) EXPECT_NE(text.find("no validation yet"), std::string::npos) << text;
  }
}

// Where the window size cannot be read (no terminal), COLUMNS, then 80.
TEST(TerminalColumns, FromTheWindowSizeOrColumns) {
  const char* before = std::getenv("COLUMNS");
  // Copied because the setenv calls below may change the storage that getenv's pointer refers to.
  const std::string saved = before ? before : "";
  // The null device opens like a file but has no window size, which forces the fallback even when
  // the tests themselves run on a terminal.
  const int fd = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(fd, 0);
  setenv("COLUMNS", "57", 1);
  EXPECT_EQ(terminal_columns(fd), 57u);
  setenv("COLUMNS", "wide", 1);
  EXPECT_EQ(terminal_columns(fd), 80u);
  unsetenv("COLUMNS");
  EXPECT_EQ(terminal_columns(fd), 80u);
  ::close(fd);
  // Nothing is needed where COLUMNS was unset before, since the last step above has already
  // removed it.
  if (before) setenv("COLUMNS", saved.c_str(), 1);
}

TEST_F(Display, BoxesAreAlignedWithAndWithoutColour) {
  // With colour on, the lines hold escape sequences that add bytes but no columns; padding counted
  // in bytes would pass one round and break the other.
  for (const bool colour : {false, true}) {
    set_color_enabled(colour);
    {
      CoutCapture cap;
      print_config_box("VARNAK ZURI Training",
                       {{"Device", "cpu"}, {"Loss", "focal (gamma=2.0)"}, {"Train pixels", "1,234 (16 classes)"},
                        {"Output", "/tmp/a very long output directory name — with ünïcödé and 日本 in it/run"}});
      expect_aligned_box(cap.text());
      EXPECT_NE(cap.text().find("Train pixels"), std::string::npos);
    }
    {
      CoutCapture cap;
      print_results_box({{"OA", 0.87314}, {"mIoU", 0.6412}, {"Dice", 0.752}, {"Precision", 0.7811},
                         {"Recall", 0.7699}, {"AA", 0.8104}, {"kappa", -0.0125}},
                        std::string("hybrid"));
      expect_aligned_box(cap.text());
      EXPECT_NE(cap.text().find("hybrid"), std::string::npos);
    }
    {
      CoutCapture cap;
      // Class 16 has a score but no entry in the pixel counts, and its score is 0, so the box must
      // stay aligned with that count missing.
      print_per_class_iou({{1, 0.9}, {2, 0.5}, {16, 0.0}}, std::map<int64_t, int64_t>{{1, 1234567}, {2, 5}});
      expect_aligned_box(cap.text());
      EXPECT_NE(cap.text().find("1,234,567"), std::string::npos);
      EXPECT_NE(cap.text().find("0.9000"), std::string::npos);
    }
    {
      CoutCapture cap;
      // No classes and no counts: what is printed must still be a box of at least 4 lines.
      print_per_class_iou({});
      expect_aligned_box(cap.text());
    }
  }
}

TEST_F(Display, ResultsBoxShowsTheSevenScoresWithFourDecimals) {
  CoutCapture cap;
  // Several values have a fifth decimal so that rounding shows: 0.64116 must become 0.6412 and
  // -0.01249 must become -0.0125, where cutting off would give 0.6411 and -0.0124.
  print_results_box({{"OA", 0.87314}, {"mIoU", 0.64116}, {"Dice", 0.752}, {"Precision", 0.78109},
                     {"Recall", 0.7699}, {"AA", 0.81044}, {"kappa", -0.01249}});
  const std::string text = cap.text();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"OA", "0.8731"}, {"mIoU", "0.6412"}, {"Dice", "0.7520"}, {"Precision", "0.7811"},
      {"Recall", "0.7699"}, {"AA", "0.8104"}, {"kappa", "-0.0125"}};
  size_t previous = 0;
  for (const auto& [key, value] : expected) {
    bool found = false;
    for (const auto& line : lines_of(text)) {
      // The spaces around the key keep a short one such as OA from matching inside a longer word,
      // and key and value must stand on the same line.
      if (line.find(" " + key + " ") != std::string::npos && line.find(value) != std::string::npos) found = true;
    }
    EXPECT_TRUE(found) << key << " " << value << "\n" << text;
    const size_t at = text.find(" " + key + " ");
    // Each key must first appear after the one before it, so the box has to keep the order of this
    // list.
    EXPECT_GT(at, previous) << key << " out of order";
    previous = at;
  }
}

TEST_F(Display, EpochBarLogsOnlyValidationAndLastEpochs) {
  CoutCapture cap;
  for (int64_t epoch = 1; epoch <= 25; ++epoch) {
    EpochBarOptions opts;
    opts.interval = 10;
    // Scores are set at epochs 10 and 20 only. Three lines are then expected out of 25 calls:
    // those two and the last epoch, whose line has a loss but no mIoU.
    if (epoch % 10 == 0) {
      opts.val_loss = 0.5;
      opts.oa = 0.87314;
      opts.miou = 0.6412;
      opts.aa = 0.75;
      opts.kappa = 0.8;
    }
    epoch_bar(epoch, 25, 1.0 / static_cast<double>(epoch), opts);
  }
  const auto lines = lines_of(cap.text());
  ASSERT_EQ(lines.size(), 3u) << cap.text();
  EXPECT_NE(lines[0].find("10/25"), std::string::npos);
  // The loss passed is 1/epoch, so 0.1000 proves that the line was written with the values of
  // epoch 10 and not with those of a neighbour.
  EXPECT_NE(lines[0].find("loss 0.1000"), std::string::npos);
  EXPECT_NE(lines[0].find("mIoU 0.6412"), std::string::npos);
  EXPECT_NE(lines[0].find("OA 0.8731"), std::string::npos);
  EXPECT_NE(lines[0].find("kappa 0.8000"), std::string::npos);
  EXPECT_NE(lines[1].find("20/25"), std::string::npos);
  EXPECT_NE(lines[2].find("25/25"), std::string::npos);
  EXPECT_EQ(lines[2].find("mIoU"), std::string::npos);
  EXPECT_EQ(cap.text().find('\r'), std::string::npos);
}

TEST_F(Display, EpochBarRedrawsOnTerminal) {
  set_interactive(true);
  CoutCapture cap;
  for (int64_t epoch = 1; epoch <= 12; ++epoch) {
    EpochBarOptions opts;
    if (epoch == 10) opts.miou = 0.5;
    epoch_bar(epoch, 12, 0.5, opts);
  }
  const std::string text = cap.text();
  // On a terminal each of the 12 calls returns to the start of the row and draws over it. A
  // newline leaves the row standing, so epoch 11 begins below the scores of epoch 10.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 12);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);  // after epoch 10 and epoch 12
  EXPECT_EQ(text.back(), '\n');
}

// A redirection holds for its own thread only: the thread's console text goes to its stream
// and is written as for a log, while another thread, and this one afterwards, use std::cout
// and the process-wide terminal setting.
TEST_F(Display, ConsoleRedirectIsPerThread) {
  set_interactive(true);
  CoutCapture cap;
  std::ostringstream own;
  // Run once by each thread with no validation scores: as redraws this gives three carriage
  // returns, as a log only the line of epoch 3.
  auto bars = [] {
    for (int64_t epoch = 1; epoch <= 3; ++epoch) epoch_bar(epoch, 3, 0.5);
  };
  {
    ConsoleRedirect redirect(own);
    EXPECT_FALSE(interactive());
    EXPECT_EQ(&console(), &own);
    std::thread other([&bars] { bars(); });  // redraws on std::cout meanwhile
    // Joined inside the redirection's scope, so the other thread draws while this one is
    // redirected, and before this thread goes on to its own bars.
    other.join();
    bars();
    console() << "member line\n";
  }
  EXPECT_TRUE(interactive());
  EXPECT_EQ(&console(), &std::cout);
  const std::string text = cap.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 3) << text;
  EXPECT_EQ(text.find("member line"), std::string::npos);
  const auto lines = lines_of(own.str());
  // The log form of the three epochs is one line, and the line written directly through console()
  // is the second.
  ASSERT_EQ(lines.size(), 2u) << own.str();
  EXPECT_NE(lines[0].find("3/3"), std::string::npos);
  EXPECT_EQ(lines[1], "member line");
  EXPECT_EQ(own.str().find('\r'), std::string::npos);
}

TEST_F(Display, EpochBarTimesFromMeanEpochTime) {
  double now = 100.0;
  // The lambda holds a reference, so advancing now in the loops below is what makes time pass for
  // the bar.
  detail::set_clock([&now] { return now; });
  CoutCapture cap;
  for (int64_t epoch = 1; epoch <= 10; ++epoch, now += 10.0) epoch_bar(epoch, 25, 0.5, {});
  // First call at t=100, epoch 10 at t=190: 9 epochs in 90 s, 15 left -> 150 s.
  EXPECT_NE(cap.text().find("01:30 elapsed, 02:30 left"), std::string::npos) << cap.text();

  // Epoch 1 starts a new run: the estimate comes from the new run's epochs only.
  CoutCapture cap2;
  // The clock stands at 200 when epoch 1 comes and at 3200 at epoch 4: 3000 s, or 50:00. Counted
  // from the first run's start at 100 it would read 51:40. While cap2 lives it takes the output in
  // place of cap.
  for (int64_t epoch = 1; epoch <= 4; ++epoch, now += 1000.0) epoch_bar(epoch, 4, 0.5, {});
  EXPECT_NE(cap2.text().find("50:00 elapsed, 00:00 left"), std::string::npos) << cap2.text();
}

TEST_F(Display, BannersAndDoneLines) {
  const std::string node = node_banner("root_L", {1, 5, 7}, 4, 400, 3, "focal", 2.0, 1234, 567);
  EXPECT_NE(node.find("root_L"), std::string::npos);
  EXPECT_NE(node.find("[1, 5, 7]"), std::string::npos);
  EXPECT_NE(node.find("gamma=2.0"), std::string::npos);
  EXPECT_NE(node.find("1,234"), std::string::npos);
  EXPECT_NE(node.find("400 epochs"), std::string::npos);
  // The same gamma argument is passed, but with the loss "ce" it must not be shown.
  EXPECT_EQ(node_banner("root", {1, 2}, 3, 10, 1, "ce", 2.0, 5, 6).find("gamma"), std::string::npos);
  EXPECT_NE(node.back(), '\n');  // the caller ends the line

  // Member numbers are passed from 0 and shown from 1: index 0 of 3 reads as Forest 1/3, and index
  // 1 below as Forest 2/3.
  const std::string banner = forest_banner(0, 3, 42, "root");
  EXPECT_NE(banner.find("Forest 1/3"), std::string::npos);
  EXPECT_NE(banner.find("seed 42"), std::string::npos);

  const std::string done = forest_done_line(1, 3, 0.81234, 120, 0.9, 0.85, 0.88, "0h 12m 03s");
  EXPECT_NE(done.find("Forest 2/3"), std::string::npos);
  EXPECT_NE(done.find("0.8123"), std::string::npos);
  EXPECT_NE(done.find("epoch 120"), std::string::npos);
  EXPECT_NE(done.find("0h 12m 03s"), std::string::npos);
}

TEST_F(Display, StartAndDoneLines) {
  double now = 10.0;
  detail::set_clock([&now] { return now; });
  CoutCapture cap;
  print_training_start();
  // The start call comes at 10 and the done call at 135, so the 125 s between them must read
  // 02:05; the start has to be printed first for this time to exist.
  now += 125.0;
  print_training_done();
  print_predict_start();
  EXPECT_NE(cap.text().find("Training started"), std::string::npos);
  EXPECT_NE(cap.text().find("Finished in 02:05"), std::string::npos) << cap.text();
  EXPECT_NE(cap.text().find("Prediction started"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Texts of the tree trainer

TEST_F(Display, ElapsedStr) {
  struct Case {
    double seconds;
    const char* text;
  };
  // Seconds are cut, not rounded: 59.99 stays 59s and does not become 60s or 1m 0s. Once a larger
  // unit appears the smaller ones are shown even at 0, and hours run on past 24 instead of turning
  // into days.
  for (const Case& c : {Case{0.4, "0s"}, Case{59.99, "59s"}, Case{60, "1m 0s"},
                        Case{59 * 60 + 59.9, "59m 59s"}, Case{3600, "1h 0m 0s"},
                        Case{3661.5, "1h 1m 1s"}, Case{25 * 3600 + 61, "25h 1m 1s"}}) {
    EXPECT_EQ(_elapsed_str(1000.0, 1000.0 + c.seconds), c.text) << c.seconds;
  }
  // The default end is wall_time(), the clock that tests can replace.
  detail::set_clock([] { return 5000.0; });
  EXPECT_EQ(_elapsed_str(5000.0 - 59.99), "59s");
  EXPECT_EQ(wall_time(), 5000.0);
}

TEST_F(Display, ColorizeMetric) {
  set_color_enabled(true);
  EXPECT_EQ(_colorize_metric("mIoU", 0.91234), GREEN + "mIoU 0.9123" + RESET);
  EXPECT_EQ(_colorize_metric("OA", 0.9), GREEN + "OA 0.9000" + RESET);
  EXPECT_EQ(_colorize_metric("OA", 0.7), YELLOW + "OA 0.7000" + RESET);
  EXPECT_EQ(_colorize_metric("OA", 0.6999), RED + "OA 0.6999" + RESET);
  // Ordered comparisons with NaN are false, so it reaches no limit for a better colour; red marks
  // it along with the low scores.
  EXPECT_EQ(_colorize_metric("kappa", std::nan("")), RED + "kappa nan" + RESET);
}

TEST_F(Display, NodeSummary) {
  set_color_enabled(true);
  auto c = [](const std::string& v, const std::string& style) { return _c(v, style); };
  struct Case {
    std::vector<double> mious;
    int64_t early_stops;
    std::vector<std::string> lines;
  };
  // The spread divides by the number of members, not by one less: for 0.7, 0.5 and 0.3 it is the
  // root of 0.08 / 3, which is 0.1633, where dividing by 2 would give 0.2000. The colour limits
  // are not those of _colorize_metric: 0.7 is green here and yellow there.
  const std::vector<Case> cases = {
      {{0.7, 0.5, 0.3}, 2,
       {"\n  " + BOLD + "Node 'root_L'" + RESET + " — 3 forests trained in 1m 5s",
        "  mIoU  " + c("0.7000", GREEN) + "  " + c("0.5000", YELLOW) + "  " + c("0.3000", RED) +
            "   " + GRAY + "mean 0.5000 ± 0.1633" + RESET,
        "  " + GREEN + "Best" + RESET + ": Forest 1 (0.7000)  " + RED + "Worst" + RESET +
            ": Forest 3 (0.3000)  " + GRAY + "Early stops: 2/3" + RESET + "\n"}},
      {{0.82, 0.79}, 0,
       {"\n  " + BOLD + "Node 'root_L'" + RESET + " — 2 forests trained in 1m 5s",
        "  mIoU  " + c("0.8200", GREEN) + "  " + c("0.7900", GREEN) + "   " + GRAY +
            "mean 0.8050 ± 0.0150" + RESET,
        "  " + GREEN + "Best" + RESET + ": Forest 1 (0.8200)  " + RED + "Worst" + RESET +
            ": Forest 2 (0.7900)  " + GRAY + "Early stops: 0/2" + RESET + "\n"}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(node_summary_lines("root_L", k.mious, k.early_stops, "1m 5s"), k.lines);
  }
  // One member; ties; the thresholds on the value, not on its text.
  auto one = node_summary_lines("root", {0.64996}, 1, "3s");
  // 0.64996 prints as 0.6500 yet stays yellow, while a true 0.65 below is green. A single member
  // has a spread of 0 and is both best and worst.
  EXPECT_NE(one[1].find(c("0.6500", YELLOW)), std::string::npos) << one[1];
  EXPECT_NE(one[1].find("mean 0.6500 ± 0.0000"), std::string::npos) << one[1];
  EXPECT_NE(one[2].find("Forest 1 (0.6500)  " + RED + "Worst" + RESET + ": Forest 1"),
            std::string::npos);
  auto ties = node_summary_lines("root", {0.6, 0.6, 0.45, 0.65}, 0, "3s");
  EXPECT_NE(ties[1].find(c("0.4500", YELLOW) + "  " + c("0.6500", GREEN)), std::string::npos);
  EXPECT_NE(ties[2].find(": Forest 4 (0.6500)"), std::string::npos) << ties[2];
  EXPECT_NE(ties[2].find(": Forest 3 (0.4500)"), std::string::npos) << ties[2];
  auto equal = node_summary_lines("root", {0.6, 0.6}, 0, "3s");
  // On equal scores the first member is named for best and for worst alike.
  EXPECT_NE(equal[2].find("Best" + RESET + ": Forest 1"), std::string::npos);
  EXPECT_NE(equal[2].find("Worst" + RESET + ": Forest 1"), std::string::npos);
  // With no members there is no mean, best or worst to give, so no lines come back.
  EXPECT_TRUE(node_summary_lines("root", {}, 0, "3s").empty());
}

TEST_F(Display, MembersProgressAndMemoryWarning) {
  // The first number of a member is its place counted from 0 and need not be consecutive: 0 and 2
  // read as Forest 1/5 and Forest 3/5.
  EXPECT_EQ(members_progress_text("root", {{0, 120}, {2, 118}}, 5, 400, 0.71234),
            "node 'root' · Forest 1/5 epoch 120/400, Forest 3/5 epoch 118/400 · best val mIoU "
            "0.7123");
  EXPECT_EQ(members_progress_text("root_L", {{1, 3}}, 3, 200, std::nullopt),
            "node 'root_L' · Forest 2/3 epoch 3/200 · no validation yet");
  EXPECT_EQ(members_progress_text("root", {}, 3, 200, 0.5),
            "node 'root' · waiting · best val mIoU 0.5000");

  constexpr int64_t GiB = int64_t{1} << 30;
  const std::string warning = memory_warning(12 * GiB + GiB / 2, 4 * GiB);
  // Searching backwards from position 0 can match only at the very start, so this checks the
  // prefix.
  EXPECT_EQ(warning.rfind("warning: ", 0), 0u) << warning;
  for (const char* piece : {"12.5 GiB", "4.0 GiB", "--num_filters", "--num_blocks",
                            "--base_filters"}) {
    EXPECT_NE(warning.find(piece), std::string::npos) << piece << " in " << warning;
  }
  EXPECT_EQ(warning.find('\n'), std::string::npos);  // one line
  // A need equal to the available memory gives no warning, and neither does an unknown amount of
  // available memory.
  EXPECT_EQ(memory_warning(4 * GiB, 4 * GiB), "");
  EXPECT_EQ(memory_warning(12 * GiB, std::nullopt), "");
}

TEST_F(Display, SaveAndNextShowsFileAndCommand) {
  varnak::testing::TempDir dir;
  // The space in the name forces quoting, so the commands checked below must stay usable when
  // pasted into a shell.
  const fs::path out = dir / "my run";
  fs::create_directories(out);
  varnak::testing::write_text(out / "best_model.pth", "x");
  {
    CoutCapture cap;
    print_save_and_next({out.string(), "best_model.pth", SavedFile::weights, "scene.mat",
                         "scene_gt.mat", 0.2, 0.1});
    const std::string text = cap.text();
    EXPECT_NE(text.find("Saved: " + (out / "best_model.pth").string()), std::string::npos) << text;
    // The path is quoted for Python inside a word quoted for the shell.
    EXPECT_NE(text.find("python3 -c 'import torch; sd = torch.load('\\''" +
                        (out / "best_model.pth").string() + "'\\'', weights_only=True)'"),
              std::string::npos)
        << text;
  }
  {
    CoutCapture cap;
    // Only best_model.pth was written above, so this archive is reported as not saved, and the
    // command is still shown. The data path has a space and is quoted; gt.mat needs no quotes and
    // gets none.
    print_save_and_next(
        {out.string(), "zuri_models.pkl", SavedFile::archive, "a b.mat", "gt.mat", 0.5, 0.25});
    const std::string text = cap.text();
    EXPECT_NE(text.find("Not saved"), std::string::npos) << text;
    EXPECT_NE(text.find("varnak-predict --model '" + (out / "zuri_models.pkl").string() +
                        "' --data 'a b.mat' --gt gt.mat --train_ratio 0.5 --val_ratio 0.25"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("--seed"), std::string::npos) << text;  // the default seed goes unsaid
  }
  {
    // Another seed must be named, or the command would score other test pixels.
    CoutCapture cap;
    print_save_and_next(
        {out.string(), "zuri_models.pkl", SavedFile::archive, "a.mat", "gt.mat", 0.2, 0.1, 7});
    const std::string text = cap.text();
    EXPECT_NE(text.find("--val_ratio 0.1 --out-dir '" + out.string() + "' --seed 7"),
              std::string::npos)
        << text;
  }
}

// The closing hint names the prediction program as the user can run it, after the way they
// started the running program: by its path (relative or not) where the program is beside it, by
// its name where the PATH found the running one and finds the program, and otherwise by the
// path beside this program's file or, where there is none, the bare name.
TEST(SiblingProgram, NamedAsTheRunningProgramWasStarted) {
  varnak::testing::TempDir dir;
  for (const char* folder : {"bin", "lone", "path"}) fs::create_directories(dir / folder);
  for (const fs::path& file :
       {dir / "bin" / "varnak-cascadelearn", dir / "bin" / "varnak-predict",
        dir / "lone" / "varnak-cascadelearn", dir / "path" / "varnak-predict"}) {
    varnak::testing::write_text(file, "#!/bin/sh\n");
    // The execute permission matters: not-runnable, written below without it, lies in the same
    // folder and must not be offered by its path.
    fs::permissions(file, fs::perms::owner_all);
  }
  varnak::testing::write_text(dir / "bin" / "not-runnable", "");
  const fs::path here = fs::current_path();
  const std::string relative = fs::relative(dir / "bin" / "varnak-cascadelearn", here).string();
  // A name without a slash would be looked up on the PATH, and the expected values below are cut
  // at the last slash, so the relative path must have one.
  ASSERT_NE(relative.find('/'), std::string::npos);
  const char* path = std::getenv("PATH");
  const std::string saved_path = path != nullptr ? path : "";
  struct Case {
    std::string invoked_as, path, name, expected;
  };
  const Case cases[] = {
      {(dir / "bin" / "varnak-cascadelearn").string(), saved_path, "varnak-predict",
       (dir / "bin" / "varnak-predict").string()},
      {relative, saved_path, "varnak-predict",
       relative.substr(0, relative.rfind('/')) + "/varnak-predict"},
      {"./" + relative, saved_path, "varnak-predict",
       "./" + relative.substr(0, relative.rfind('/')) + "/varnak-predict"},
      {"varnak-cascadelearn", (dir / "lone").string() + ":" + (dir / "path").string(),
       "varnak-predict", "varnak-predict"},
      // Nothing beside it, nothing on the PATH, nothing beside this test's own file.
      {(dir / "lone" / "varnak-cascadelearn").string(), saved_path, "varnak-predict",
       "varnak-predict"},
      {"varnak-cascadelearn", (dir / "lone").string(), "varnak-predict", "varnak-predict"},
      {(dir / "bin" / "varnak-cascadelearn").string(), saved_path, "not-runnable",
       "not-runnable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.invoked_as + " with PATH " + c.path);
    ::setenv("PATH", c.path.c_str(), 1);
    // The expected text keeps the form the user typed, down to a leading "./", and is not turned
    // into an absolute path where the program was found beside the running one.
    EXPECT_EQ(sibling_program(c.invoked_as, c.name), c.expected);
  }
  // Beside this program's own file (this test's): its absolute path, also where the PATH finds
  // another program of that name first.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string self_name = self.filename().string();
  // A decoy with this test's own file name; the two checks below must not pick it.
  varnak::testing::write_text(dir / "path" / self_name, "#!/bin/sh\n");
  fs::permissions(dir / "path" / self_name, fs::perms::owner_all);
  EXPECT_EQ(sibling_program("gone/varnak-cascadelearn", self_name), self.string());
  ::setenv("PATH", (dir / "path").c_str(), 1);
  // The PATH now finds the decoy but not varnak-cascadelearn, so the bare name is no proof that
  // the user reaches the right program, and the absolute path is given.
  EXPECT_EQ(sibling_program("varnak-cascadelearn", self_name), self.string());
  ::setenv("PATH", saved_path.c_str(), 1);
}

// The hint follows the kind of file the program saved, not its name: an archive under any name
// is evaluated with varnak-predict (torch.load would fail on it), weights under any name are
// opened with torch.load.
TEST_F(Display, SaveAndNextHintFollowsTheSavedKindNotTheName) {
  varnak::testing::TempDir dir;
  const std::string out = dir.path().string();
  struct Case {
    std::string file;
    SavedFile kind;
    bool predict_hint;
  };
  // Names and kinds are crossed on purpose: an archive without the .pkl ending, and weights that
  // have it. No files are written, so the hint cannot come from looking at their content.
  for (const Case& c : std::vector<Case>{{"model.pickle", SavedFile::archive, true},
                                         {"zuri_models", SavedFile::archive, true},
                                         {"weights.pkl", SavedFile::weights, false},
                                         {"best_model.pth", SavedFile::weights, false}}) {
    CoutCapture cap;
    print_save_and_next({out, c.file, c.kind, "a.mat", "gt.mat", 0.2, 0.1});
    const std::string text = cap.text();
    const std::string saved = (dir.path() / c.file).string();
    const bool predict = text.find("varnak-predict --model " + saved) != std::string::npos;
    const bool python = text.find("torch.load(") != std::string::npos;
    // The two checks together demand exactly one hint for each file: the prediction command or the
    // torch.load line, not both and not neither.
    EXPECT_EQ(predict, c.predict_hint) << c.file << "\n" << text;
    EXPECT_EQ(python, !c.predict_hint) << c.file << "\n" << text;
  }
}

}  // namespace
