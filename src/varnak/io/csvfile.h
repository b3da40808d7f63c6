// CSV files as Python's csv module writes them by default: comma separator, minimal quoting,
// "\r\n" after every row.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace varnak::io {

using CsvRow = std::vector<std::string>;

// What a row of the programs' logs and reports takes at most (ids, counts and a dozen numbers
// of at most six decimals), for estimating a file's size before it is written.
inline constexpr uint64_t kCsvRowBytesBound = 256;

// One row as text, line end included. A field is quoted when it holds a comma, a double quote,
// "\r" or "\n" (quotes inside are doubled); a row made of one empty field is written as "".
std::string csv_row_text(const CsvRow& row);

// Writes rows to a file. Every failure (opening, writing, closing) throws std::runtime_error
// naming the path.
class CsvWriter {
 public:
  enum class Mode { truncate, append };

  // Opens `path` for writing: emptied (created when missing) or appended to.
  explicit CsvWriter(const std::filesystem::path& path, Mode mode = Mode::truncate);
  ~CsvWriter();  // closes without reporting errors; call close() to have them
  CsvWriter(const CsvWriter&) = delete;
  CsvWriter& operator=(const CsvWriter&) = delete;

  void write_row(const CsvRow& row);
  // Flushes and closes the file; further rows are an error.
  void close();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::ofstream out_;
};

// Throws, without changing anything, the error a CsvWriter opening `path` would meet now: a
// directory, an existing file that cannot be opened for writing, or (for a file not there yet)
// a folder that is missing or in which no file can be created. Other existing targets (a
// device, a FIFO) are written through by the writer and pass.
void check_csv_destination(const std::filesystem::path& path);

// The rows as one CSV text, written atomically: readers see the old file or the whole new one.
void write_csv_atomically(const std::filesystem::path& path, const std::vector<CsvRow>& rows);

}  // namespace varnak::io
