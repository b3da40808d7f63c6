// The zip reader of torch.save files, for files and embedded bytes alike: the zip directory is
// checked first (its end records must agree), and every record is then read from the offset and
// size that this directory gives. Errors throw utils::InputFileError naming the source (the file
// read, or the file that holds the bytes).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace varnak::io {

// Bytes that a zip archive is read from: a file or bytes in memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t size() const = 0;
  // The n bytes at pos (pos + n <= size()): a view into the source's own bytes, or `scratch`
  // filled with them.
  virtual std::string_view read(uint64_t pos, uint64_t n, std::string& scratch) const = 0;
  // Copies the n bytes at pos (pos + n <= size()) to `out`.
  virtual void copy(uint64_t pos, uint64_t n, void* out) const = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  uint64_t size() const override { return data_.size(); }
  std::string_view read(uint64_t pos, uint64_t n, std::string& /*scratch*/) const override {
    return data_.substr(pos, n);
  }
  void copy(uint64_t pos, uint64_t n, void* out) const override {
    if (n > 0) std::memcpy(out, data_.data() + pos, n);
  }

 private:
  std::string_view data_;
};

class FileSource final : public ByteSource {
 public:
  explicit FileSource(const std::string& path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  uint64_t size() const override { return size_; }
  std::string_view read(uint64_t pos, uint64_t n, std::string& scratch) const override;
  void copy(uint64_t pos, uint64_t n, void* out) const override;

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// The central directory of a torch.save zip archive, checked before any record is read, and the
// one place records are read from: by the offset and size that this directory gives, never
// through another reading of the file. The end of directory is the record at the very end of
// the data (after its comment); where a zip64 end of directory precedes it (torch.save always
// writes one), every field of the two must agree, the 32-bit ones being all ones where they
// overflow. torch.save stores every record as it is, so a compressed or encrypted record (or one
// flagged as strongly encrypted or as patched data), a record whose two sizes differ or that
// reaches past the end of the data, two records of one name (names compared without regard to
// case, as LibTorch does), and a directory that is not exactly its records are refused here.
// Records are looked up in the folder of the first one.
class ZipDirectory {
 public:
  ZipDirectory(const ByteSource& in, const std::string& source);

  // The size of record `name` of the archive's folder, or nullptr when there is none; one
  // address for each record, whichever name (names differ in case) finds it.
  const uint64_t* record_size(const std::string& name) const;

  // The bytes of record `name` (record_size(name) of them): a view into bytes in memory, or
  // `scratch` filled from the file.
  std::string_view read(const std::string& name, std::string& scratch) const;
  // Copies the bytes of record `name` to `out`, which has room for record_size(name) bytes.
  void copy(const std::string& name, void* out) const;

 private:
  static constexpr uint64_t kLocalHeader = 30;
  struct Record {
    std::string name;
    uint64_t local;  // offset of its local header
    uint64_t size;
  };

  // What the end records say: the six fields of the end of central directory (this disk's
  // number, the directory's disk, records on this disk, records, the directory's size and its
  // offset), where that record lies, and where the directory must end by.
  struct Ends {
    std::array<uint64_t, 6> fields;
    uint64_t end_pos;
    uint64_t records_end;
  };
  // The construction's steps. The end of central directory, the record at the very end of the
  // data (after its comment).
  Ends end_record() const;
  // The zip64 end of central directory where one precedes it: every field of the two must
  // agree (the 32-bit ones all ones where they overflow), and the zip64 one's are taken.
  void zip64_end_record(Ends& ends) const;
  // The directory's entries, each checked (directory_entry), and nothing besides them.
  void directory_entries(const Ends& ends);
  // The entry at `h`, `room` bytes before the directory ends: its record, checked and added
  // to the records; `pos` moves past it. Returns the record's name.
  const std::string& directory_entry(const uint8_t* h, uint64_t room, uint64_t& pos);

  static const uint8_t* bytes(std::string_view s) {
    return reinterpret_cast<const uint8_t*>(s.data());
  }
  const Record* find(const std::string& name) const;
  // Where the data of record `name` lies: after its local header, which must name it and store
  // it as the directory says.
  std::pair<uint64_t, uint64_t> data_of(const std::string& name) const;

  [[noreturn]] void not_zip(const std::string& why) const;

  const ByteSource& in_;
  const std::string& source_;
  std::map<std::string, Record> records_;  // a tree: names from the file cannot flood it
  std::string first_, prefix_;
};

// Whether `bytes` hold a zip archive laid out as torch.save writes it (a data.pkl record in the
// folder of the first record). Only the zip directory is read.
bool is_torch_zip(std::string_view bytes);

}  // namespace varnak::io
