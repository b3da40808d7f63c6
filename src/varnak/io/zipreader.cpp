/*
 * Checks the directory of an uncompressed zip archive and hands out record bytes at the positions
 * that directory gives, from a file or from memory. The ZipDirectory constructor runs three steps
 * whose order matters: the end record is located, its fields are reconciled with the zip64 one,
 * and the entries then fill the record map and the folder prefix. Later lookups go through that
 * map, and a read checks the record's local header before touching its data. ZipDirectory holds
 * references to its source and source name, so both must outlive it.
 */
#include "varnak/io/zipreader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include "varnak/utils/inputfile.h"

namespace varnak::io {
namespace {

[[noreturn]] void fail(const std::string& source, const std::string& what) {
  throw utils::InputFileError(source, what);
}

// Little-endian value of n bytes, n at most 8; the caller has checked that they exist. The bytes
// 50 4b 05 06 give 0x06054b50.
uint64_t le_at(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int b = 0; b < n; ++b) v |= static_cast<uint64_t>(p[b]) << (8 * b);
  return v;
}

// Folds ASCII letters only, whatever the locale; other bytes of a name stay as they are.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

FileSource::FileSource(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) fail(path_, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    // close may overwrite errno, so it is saved first. The destructor does not run when a
    // constructor throws, hence the close here.
    const int err = errno;
    ::close(fd_);
    fail(path_, std::strerror(err));
  }
  size_ = static_cast<uint64_t>(st.st_size);
}

FileSource::~FileSource() { ::close(fd_); }

std::string_view FileSource::read(uint64_t pos, uint64_t n, std::string& scratch) const {
  // The returned view points into `scratch` and lasts only until that string changes, so two views
  // needed together take two scratch strings.
  scratch.resize(n);
  copy(pos, n, scratch.data());
  return scratch;
}

void FileSource::copy(uint64_t pos, uint64_t n, void* out) const {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    // pread takes its own offset and leaves no file position behind, so reads do not depend on
    // each other. One call may deliver less than asked, and the loop fetches the rest.
    const ssize_t got = ::pread(fd_, p, std::min<uint64_t>(n, uint64_t(1) << 30),
                                static_cast<off_t>(pos));
    if (got < 0 && errno == EINTR) continue;
    // Zero means the end of the file came before n bytes did; errno has a meaning only for a
    // negative result.
    if (got <= 0) fail(path_, got < 0 ? std::string("read error (") + std::strerror(errno) + ")"
                                      : std::string("read error (the file became shorter)"));
    p += got;
    pos += static_cast<uint64_t>(got);
    n -= static_cast<uint64_t>(got);
  }
}

ZipDirectory::ZipDirectory(const ByteSource& in, const std::string& source)
    : in_(in), source_(source) {
  Ends ends = end_record();
  zip64_end_record(ends);
  directory_entries(ends);
}

ZipDirectory::Ends ZipDirectory::end_record() const {
  const uint64_t size = in_.size();
  constexpr uint64_t kEnd = 22, kMaxComment = 0xffff;
  if (size < kEnd) not_zip("too short for a zip archive");
  // The end record sits last unless the archive has a comment (torch.save writes none).
  std::string scratch;
  uint64_t tail_size = kEnd;
  std::string_view tail_bytes = in_.read(size - tail_size, tail_size, scratch);
  if (le_at(bytes(tail_bytes), 4) != 0x06054b50) {
    // At most 22 + 65535 = 65557 bytes can hold the record and its comment; the minimum keeps size
    // - tail_size from wrapping on smaller data.
    tail_size = std::min<uint64_t>(size, kEnd + kMaxComment);
    tail_bytes = in_.read(size - tail_size, tail_size, scratch);
  }
  const uint8_t* tail = bytes(tail_bytes);
  // Starts one past the last possible position, as the loop decrements first. With a tail of 100
  // bytes the first position tested is 78, where exactly 22 bytes remain, so every field read
  // below lies inside the tail.
  uint64_t end = tail_size - kEnd + 1;
  do {
    --end;
  } while (end > 0 && le_at(&tail[end], 4) != 0x06054b50);
  // The loop also stops at position 0 without a match, so the signature is tested again.
  if (le_at(&tail[end], 4) != 0x06054b50) not_zip("no end of central directory");
  const uint64_t end_pos = size - tail_size + end;
  if (end_pos + kEnd + le_at(&tail[end + 20], 2) != size)
    not_zip("the end of central directory does not end the data");
  return {{le_at(&tail[end + 4], 2), le_at(&tail[end + 6], 2), le_at(&tail[end + 8], 2),
           le_at(&tail[end + 10], 2), le_at(&tail[end + 12], 4), le_at(&tail[end + 16], 4)},
          end_pos,
          end_pos};
}

void ZipDirectory::zip64_end_record(Ends& ends) const {
  const uint64_t all_ones[] = {0xffff, 0xffff, 0xffff, 0xffff, 0xffffffff, 0xffffffff};
  bool overflows = false;
  // A field of all ones means its value is held in the zip64 record, which then has to exist.
  for (int f = 0; f < 6; ++f) overflows = overflows || ends.fields[f] == all_ones[f];
  const uint64_t end_pos = ends.end_pos;
  constexpr uint64_t kLocator = 20, kEnd64 = 56;
  std::string locator_scratch;
  const std::string_view locator_bytes =
      end_pos >= kLocator ? in_.read(end_pos - kLocator, kLocator, locator_scratch)
                          : std::string_view();
  const uint8_t* locator = bytes(locator_bytes);
  if (!locator || le_at(locator, 4) != 0x07064b50) {
    if (overflows) not_zip("no zip64 end of central directory");
    return;
  }
  const uint64_t end64_pos = le_at(&locator[8], 8);
  // The comparison with end_pos - kLocator comes before the subtraction that relies on it; the 56
  // bytes must fit ahead of the locator.
  if (le_at(&locator[4], 4) != 0 || le_at(&locator[16], 4) != 1 ||
      end64_pos > end_pos - kLocator || end_pos - kLocator - end64_pos < kEnd64)
    not_zip("bad zip64 end of central directory");
  std::string end64_scratch;
  const uint8_t* end64 = bytes(in_.read(end64_pos, kEnd64, end64_scratch));
  if (le_at(end64, 4) != 0x06064b50) not_zip("bad zip64 end of central directory");
  const uint64_t fields64[] = {le_at(&end64[16], 4), le_at(&end64[20], 4),
                               le_at(&end64[24], 8), le_at(&end64[32], 8),
                               le_at(&end64[40], 8), le_at(&end64[48], 8)};
  static const char* const kFields[] = {"number of this disk", "disk of the directory",
                                        "records on this disk", "records",
                                        "size of the directory", "offset of the directory"};
  for (int f = 0; f < 6; ++f) {
    // A count of 3 passes only if the zip64 count is 3 too, while 0xffff accepts any zip64 count,
    // such as 70000.
    if (ends.fields[f] != all_ones[f] && ends.fields[f] != fields64[f])
      fail(source_, "its zip64 end of central directory and its end of central directory "
                    "disagree on the " + std::string(kFields[f]) + " (" +
                    std::to_string(fields64[f]) + " and " + std::to_string(ends.fields[f]) +
                    "); not a torch.save zip archive");
    ends.fields[f] = fields64[f];
  }
  // The directory must now end before the zip64 record, a tighter limit than the end record.
  ends.records_end = end64_pos;
}

void ZipDirectory::directory_entries(const Ends& ends) {
  const uint64_t count = ends.fields[3], dir_size = ends.fields[4], dir_pos = ends.fields[5];
  if (ends.fields[0] != 0 || ends.fields[1] != 0 || ends.fields[2] != count)
    not_zip("an archive of several disks");
  // Written as a subtraction because dir_pos + dir_size could wrap with 64-bit values from the
  // file.
  if (dir_pos > ends.records_end || dir_size > ends.records_end - dir_pos)
    not_zip("central directory out of bounds");
  if (count == 0) not_zip("no records");
  std::string dir_scratch;
  const uint8_t* dir = bytes(in_.read(dir_pos, dir_size, dir_scratch));
  uint64_t pos = 0;
  for (uint64_t k = 0; k < count; ++k) {
    const std::string& name = directory_entry(dir + pos, dir_size - pos, pos);
    // The map sorts by lowercased name, so the first entry in directory order has to be kept
    // apart.
    if (k == 0) first_ = name;
  }
  if (pos != dir_size) not_zip("the central directory holds more than its records");
  // A first record "model/data.pkl" gives the prefix "model/".
  prefix_ = first_.substr(0, first_.find('/')) + "/";
}

const std::string& ZipDirectory::directory_entry(const uint8_t* h, uint64_t room, uint64_t& pos) {
  constexpr uint64_t kHeader = 46;
  if (room < kHeader || le_at(h, 4) != 0x02014b50) not_zip("bad central directory");
  const uint64_t flags = le_at(h + 8, 2), method = le_at(h + 10, 2);
  uint64_t packed = le_at(h + 20, 4), unpacked = le_at(h + 24, 4);
  const uint64_t name_len = le_at(h + 28, 2), extra_len = le_at(h + 30, 2),
                 comment_len = le_at(h + 32, 2);
  uint64_t local = le_at(h + 42, 4);
  if (room - kHeader < name_len + extra_len + comment_len) not_zip("bad central directory");
  const std::string name(reinterpret_cast<const char*>(h + kHeader), name_len);
  // The zip64 extra field holds, in this order, the sizes and the offset whose 32-bit fields
  // are all ones.
  for (uint64_t e = 0; e + 4 <= extra_len;) {
    const uint8_t* x = h + kHeader + name_len + e;
    const uint64_t id = le_at(x, 2), len = le_at(x + 2, 2);
    if (e + 4 + len > extra_len) break;
    if (id == 1) {
      uint64_t at = 4;
      // Only overflowing fields take up space here: if `local` alone is all ones, its 8 bytes come
      // first, at x + 4.
      for (uint64_t* field : {&unpacked, &packed, &local}) {
        if (*field != 0xffffffff) continue;
        if (at + 8 > 4 + len) not_zip("bad zip64 field of record '" + name + "'");
        *field = le_at(x + at, 8);
        at += 8;
      }
    }
    e += 4 + len;
  }
  const uint64_t size = in_.size();
  if (method != 0)
    fail(source_, "record '" + name + "' is compressed; torch.save stores its records " +
                      "uncompressed, so this is not a torch.save file");
  if (flags & 1) fail(source_, "record '" + name + "' is encrypted");
  // zipfile and torch.load refuse these two as well; torch.save sets neither.
  const std::string record = "record '" + name + "'";
  if (flags & (1 << 6))
    throw utils::InputFileError(source_, record,
                                "its strong-encryption flag (general-purpose bit 6) is set");
  if (flags & (1 << 5))
    throw utils::InputFileError(source_, record,
                                "its patched-data flag (general-purpose bit 5) is set");
  if (packed != unpacked)
    fail(source_, "record '" + name + "' declares " + std::to_string(unpacked) +
                      " bytes but stores " + std::to_string(packed));
  // Each test keeps the next subtraction from wrapping. The local name and extra lengths are not
  // known yet, so data_of checks the bounds again with the real start.
  if (local > size || size - local < kLocalHeader || size - local - kLocalHeader < packed)
    fail(source_, "record '" + name + "' reaches past the end of the data");
  // The key is lowercased for lookup while the record keeps its spelling, which data_of compares
  // with the local header.
  const auto [it, added] = records_.emplace(lower(name), Record{name, local, unpacked});
  if (!added) fail(source_, "record '" + name + "' appears twice");
  pos += kHeader + name_len + extra_len + comment_len;
  // Map nodes do not move, so this reference survives later insertions.
  return it->second.name;
}

const uint64_t* ZipDirectory::record_size(const std::string& name) const {
  const Record* r = find(name);
  return r ? &r->size : nullptr;
}

std::string_view ZipDirectory::read(const std::string& name, std::string& scratch) const {
  const auto [pos, n] = data_of(name);
  return in_.read(pos, n, scratch);
}

void ZipDirectory::copy(const std::string& name, void* out) const {
  const auto [pos, n] = data_of(name);
  in_.copy(pos, n, out);
}

const ZipDirectory::Record* ZipDirectory::find(const std::string& name) const {
  const auto it = records_.find(lower(prefix_ + name));
  return it == records_.end() ? nullptr : &it->second;
}

std::pair<uint64_t, uint64_t> ZipDirectory::data_of(const std::string& name) const {
  const Record* r = find(name);
  if (!r) fail(source_, "missing record '" + prefix_ + name + "'");
  std::string scratch;
  const uint8_t* h = bytes(in_.read(r->local, kLocalHeader, scratch));
  const uint64_t name_len = le_at(h + 26, 2), extra_len = le_at(h + 28, 2);
  // The local extra field may differ in length from the directory's, so the start comes from the
  // local header: offset 0, a 14-byte name and 6 extra bytes give 30 + 14 + 6 = 50.
  const uint64_t size = in_.size(), start = r->local + kLocalHeader + name_len + extra_len;
  const std::string disagrees =
      "record '" + r->name + "' has a local header that disagrees with the central directory";
  if (le_at(h, 4) != 0x04034b50 || le_at(h + 8, 2) != 0 || name_len != r->name.size())
    fail(source_, disagrees);
  // Comes before the name is read, since start <= size also proves that the name lies inside the
  // data.
  if (start > size || size - start < r->size)
    fail(source_, "record '" + r->name + "' reaches past the end of the data");
  std::string name_scratch;
  if (in_.read(r->local + kLocalHeader, name_len, name_scratch) != r->name)
    fail(source_, disagrees);
  return {start, r->size};
}

void ZipDirectory::not_zip(const std::string& why) const {
  fail(source_, "not a torch.save zip archive (" + why + ")");
}

bool is_torch_zip(std::string_view bytes) {
  try {
    const MemorySource in(bytes);
    // A named local, because ZipDirectory keeps a reference to it; the error text it would appear
    // in is dropped below.
    const std::string source;
    return ZipDirectory(in, source).record_size("data.pkl") != nullptr;
  } catch (const utils::InputFileError&) {
    return false;
  }
}

}  // namespace varnak::io
