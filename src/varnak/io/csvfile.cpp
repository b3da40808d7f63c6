/*
 * Formats rows as CSV text and writes them by two routes. CsvWriter streams row by row into the
 * destination itself, so a reader can meet a half-written file, while write_csv_atomically joins
 * the rows in memory and replaces the file in one step. Both take their text from csv_row_text,
 * and check_csv_destination tests a path for the streaming route beforehand.
 */
#include "varnak/io/csvfile.h"

#include "varnak/io/atomicfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace varnak::io {
namespace fs = std::filesystem;

namespace {

std::string quoted_path(const fs::path& path) { return "'" + path.string() + "'"; }

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
  std::string msg = "cannot " + what + " " + quoted_path(path);
  if (error != 0) msg += ": " + std::string(std::strerror(error));
  throw std::runtime_error(msg);
}

}  // namespace

std::string csv_row_text(const CsvRow& row) {
  std::string out;
  for (size_t i = 0; i < row.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& field = row[i];
    // A lone empty field is quoted because a bare line end would read back as a row without
    // fields.
    const bool quote = field.find_first_of(",\"\r\n") != std::string::npos ||
                       (row.size() == 1 && field.empty());
    if (!quote) {
      out += field;
      continue;
    }
    out += '"';
    for (const char ch : field) {
      if (ch == '"') out += '"';
      out += ch;
    }
    out += '"';
  }
  return out + "\r\n";
}

CsvWriter::CsvWriter(const fs::path& path, Mode mode) : path_(path) {
  // Cleared first: the stream reports only that it failed, and fail() leaves the reason out when
  // errno is 0.
  errno = 0;
  out_.open(path, std::ios::binary | (mode == Mode::append ? std::ios::app : std::ios::trunc));
  if (!out_.is_open()) fail("open", path, errno);
}

CsvWriter::~CsvWriter() {
  if (out_.is_open()) out_.close();
}

void CsvWriter::write_row(const CsvRow& row) {
  if (!out_.is_open()) throw std::runtime_error("cannot write to " + quoted_path(path_) + ": file is closed");
  errno = 0;
  out_ << csv_row_text(row);
  if (!out_) fail("write to", path_, errno);
}

void CsvWriter::close() {
  if (!out_.is_open()) return;
  errno = 0;
  // Flushed apart from the close so that errno is saved before close() can change it.
  out_.flush();
  const bool flushed = static_cast<bool>(out_);
  const int error = errno;
  out_.close();
  if (!flushed || out_.fail()) fail("write to", path_, error);
}

void check_csv_destination(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);  // through links, as the writer opens it
  if (!fs::exists(status)) {
    check_replaceable(path);
    return;
  }
  if (fs::is_directory(status)) fail("open", path, EISDIR);
  // Not opened as a test, since opening a FIFO for writing waits until it has a reader.
  if (!fs::is_regular_file(status)) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) fail("open", path, errno);
  ::close(fd);
}

void write_csv_atomically(const fs::path& path, const std::vector<CsvRow>& rows) {
  std::string content;
  for (const auto& row : rows) content += csv_row_text(row);
  write_file_atomically(path, [&](const ByteSink& sink) { sink(content.data(), content.size()); });
}

}  // namespace varnak::io
