/*
 * Checks the CSV writer by comparing whole files, byte for byte as text, with what Python's csv
 * module or a literal string gives. Each test works in its own TempDir, so the directory entry
 * counts in the last test see just the files that test made. Streaming through CsvWriter is
 * covered first, then the one-call atomic write, including how both fail.
 */
#include <gtest/gtest.h>

#include "support/testsupport.h"
#include "varnak/io/csvfile.h"

namespace {

using namespace varnak::io;
using varnak::testing::read_text;
using varnak::testing::TempDir;
namespace fs = std::filesystem;

// Comma, quote, LF and CR each force quoting. A lone empty field and a row with no fields must
// stay distinct: Python writes the first as "" and the second as a bare line end.
const std::vector<CsvRow> kRows = {
    {"epoch", "train_loss", "val_loss"},
    {"1", "0.8731", "-0.0125"},
    {"a,b", "say \"hi\"", "line\nbreak", "cr\rhere", "plain space", ""},
    {""},
    {},
    {"", ""},
    {"root_L", "em — dash", "'single'"},
};

TEST(CsvFile, QuotingAndLineEndsMatchPythonCsv) {
  TempDir dir;
  {
    CsvWriter writer(dir / "ours.csv");
    for (const auto& row : kRows) writer.write_row(row);
    writer.close();
  }
  // The same rows through Python's csv module (rows passed as one argument each, fields split
  // on a unit separator).
  std::vector<std::string> args = {(dir / "python.csv").string()};
  for (const auto& row : kRows) {
    std::string joined;
    for (size_t i = 0; i < row.size(); ++i) joined += (i ? "\x1f" : "") + row[i];
    // The count is needed because {} and {""} both join to an empty text: they become "0:" and
    // "1:", and the script turns a zero count into []. {"", ""} becomes "2:" plus one separator,
    // which splits back into two empty fields.
    args.push_back(std::to_string(row.size()) + ":" + joined);
  }
  const auto res = varnak::testing::run_python(
      "import csv, sys\n"
      "with open(sys.argv[1], 'w', newline='') as f:\n"
      "    w = csv.writer(f)\n"
      "    for a in sys.argv[2:]:\n"
      "        n, text = a.split(':', 1)\n"
      "        w.writerow(text.split('\\x1f') if int(n) else [])\n",
      args);
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(read_text(dir / "ours.csv"), read_text(dir / "python.csv"));
  EXPECT_EQ(csv_row_text({"a,b", "x\"y", "1"}), "\"a,b\",\"x\"\"y\",1\r\n");
}

TEST(CsvFile, TruncateAndAppend) {
  TempDir dir;
  const fs::path path = dir / "log.csv";
  varnak::testing::write_text(path, "old contents\n");
  {
    CsvWriter writer(path);  // empties the file
    // No close() here, so the row has to reach the file when the writer goes out of scope, before
    // the read below.
    writer.write_row({"epoch", "loss"});
  }
  EXPECT_EQ(read_text(path), "epoch,loss\r\n");
  // Each pass reopens the file, so a row survives only if append mode keeps the earlier ones.
  for (int epoch = 1; epoch <= 2; ++epoch) {
    CsvWriter writer(path, CsvWriter::Mode::append);
    writer.write_row({std::to_string(epoch), "0.5000"});
    writer.close();
  }
  EXPECT_EQ(read_text(path), "epoch,loss\r\n1,0.5000\r\n2,0.5000\r\n");
}

TEST(CsvFile, ErrorsNameThePath) {
  TempDir dir;
  const fs::path missing = dir / "no_such_dir" / "log.csv";
  varnak::testing::expect_error<std::runtime_error>([&] { CsvWriter writer(missing); },
                                                    missing.string());
  CsvWriter writer(dir / "closed.csv");
  writer.close();
  EXPECT_THROW(writer.write_row({"x"}), std::runtime_error);
}

TEST(CsvFile, AtomicWriteReplacesWholeFileOrNothing) {
  TempDir dir;
  const fs::path path = dir / "test_results.csv";
  varnak::testing::write_text(path, "previous\r\n");
  write_csv_atomically(path, {{"best_epoch", "test_oa"}, {"120", "0.8731"}});
  EXPECT_EQ(read_text(path), "best_epoch,test_oa\r\n120,0.8731\r\n");
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) (void)entry, ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind

  const fs::path bad = dir / "missing" / "x.csv";
  varnak::testing::expect_error<std::runtime_error>([&] { write_csv_atomically(bad, {{"data"}}); },
                                                    bad.string());
  // A target that cannot be replaced (a directory) keeps it and leaves no temporary file.
  fs::create_directory(dir / "adir");
  EXPECT_THROW(write_csv_atomically(dir / "adir", {{"data"}}), std::runtime_error);
  EXPECT_TRUE(fs::is_directory(dir / "adir"));
  entries = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) (void)entry, ++entries;
  // The two entries are test_results.csv and adir.
  EXPECT_EQ(entries, 2u);
}

}  // namespace
