#include "varnak/datasets/matelements.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace varnak::datasets::detail {

namespace {

constexpr uint32_t kMatrix = 14, kCompressed = 15;
// Limits of the walk: longer dimension lists or names are left to matio.
constexpr uint64_t kMaxDimsBytes = 4 * 1024, kMaxNameBytes = 1 << 16;

uint32_t load32(const unsigned char* p, bool swapped) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return swapped ? __builtin_bswap32(v) : v;
}

uint64_t mul_sat(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Bytes per element of a stored numeric type; 0 for the other types.
uint64_t stored_size(uint32_t type) {
  switch (type) {
    case 1:  // int8
    case 2:  // uint8
      return 1;
    case 3:  // int16
    case 4:  // uint16
      return 2;
    case 5:  // int32
    case 6:  // uint32
    case 7:  // single
      return 4;
    case 9:   // double
    case 12:  // int64
    case 13:  // uint64
      return 8;
    default:
      return 0;
  }
}

// Bytes per element of a numeric array class (double .. uint64); 0 for the other classes.
uint64_t class_size(uint32_t cls) {
  switch (cls) {
    case 6:   // double
    case 14:  // int64
    case 15:  // uint64
      return 8;
    case 7:   // single
    case 12:  // int32
    case 13:  // uint32
      return 4;
    case 10:  // int16
    case 11:  // uint16
      return 2;
    case 8:  // int8
    case 9:  // uint8 (and logical)
      return 1;
    default:
      return 0;
  }
}

// The bytes of one element in order: a stretch of the file, or an inflated stream.
class Source {
 public:
  virtual ~Source() = default;
  // The next n bytes into `out`, or past them when `out` is null; false when they are not all
  // there.
  virtual bool take(unsigned char* out, uint64_t n) = 0;
};

class FileSource : public Source {
 public:
  FileSource(int fd, uint64_t begin, uint64_t end) : fd_(fd), at_(begin), end_(end) {}
  bool take(unsigned char* out, uint64_t n) override {
    if (n > end_ - at_) return false;
    if (out != nullptr &&
        ::pread(fd_, out, n, static_cast<off_t>(at_)) != static_cast<ssize_t>(n)) {
      return false;
    }
    at_ += n;
    return true;
  }

 private:
  int fd_;
  uint64_t at_, end_;
};

class InflateSource : public Source {
 public:
  InflateSource(int fd, uint64_t begin, uint64_t end) : fd_(fd), at_(begin), end_(end) {
    ok_ = inflateInit(&z_) == Z_OK;
  }
  ~InflateSource() override {
    if (ok_) inflateEnd(&z_);
  }
  InflateSource(const InflateSource&) = delete;
  InflateSource& operator=(const InflateSource&) = delete;

  bool take(unsigned char* out, uint64_t n) override {
    unsigned char scratch[kChunk];
    while (n > 0 && ok_) {
      const uint64_t step = std::min<uint64_t>(n, out != nullptr ? uint64_t{1} << 30 : kChunk);
      z_.next_out = out != nullptr ? out : scratch;
      z_.avail_out = static_cast<uInt>(step);
      while (z_.avail_out > 0 && ok_) {
        if (z_.avail_in == 0 && !refill()) return failed();
        const int rc = inflate(&z_, Z_NO_FLUSH);
        if (rc == Z_STREAM_END && z_.avail_out > 0) return failed();
        if (rc != Z_OK && rc != Z_STREAM_END) return failed();
      }
      n -= step;
      if (out != nullptr) out += step;
    }
    return ok_;
  }

 private:
  static constexpr uint64_t kChunk = 16 * 1024;
  bool refill() {
    const uint64_t want = std::min<uint64_t>(kChunk, end_ - at_);
    if (want == 0) return false;
    const ssize_t got = ::pread(fd_, input_, want, static_cast<off_t>(at_));
    if (got <= 0) return false;
    at_ += static_cast<uint64_t>(got);
    z_.next_in = input_;
    z_.avail_in = static_cast<uInt>(got);
    return true;
  }
  bool failed() {
    inflateEnd(&z_);
    ok_ = false;
    return false;
  }

  int fd_;
  uint64_t at_, end_;
  z_stream z_{};
  bool ok_ = false;
  unsigned char input_[kChunk];
};

struct Tag {
  uint32_t type = 0;
  uint64_t bytes = 0;
  bool small = false;
  unsigned char packed[4] = {};  // a small element's bytes
};

// The elements inside one matrix element of `body` bytes.
class MatrixWalk {
 public:
  MatrixWalk(Source& in, bool swapped, uint64_t body) : in_(in), swapped_(swapped), body_(body) {}

  // Room for another tag inside the matrix element.
  bool more() const { return body_ - pos_ >= 8; }
  // The bytes left in the matrix element after what has been read.
  uint64_t left() const { return body_ - pos_; }

  bool tag(Tag& tag) {
    unsigned char raw[8];
    if (!more() || !in_.take(raw, 8)) return false;
    pos_ += 8;
    const uint32_t first = load32(raw, swapped_);
    tag.small = (first >> 16) != 0;
    if (tag.small) {
      tag.type = first & 0xFFFF;
      tag.bytes = first >> 16;
      std::memcpy(tag.packed, raw + 4, 4);
      return tag.bytes <= 4;
    }
    tag.type = first;
    tag.bytes = load32(raw + 4, swapped_);
    return true;
  }

  // The bytes of an element whose tag has just been read (at most `max` of them), and past
  // its padding.
  bool content(const Tag& tag, std::string& out, uint64_t max) {
    if (tag.bytes > max) return false;
    if (tag.small) {
      out.assign(reinterpret_cast<const char*>(tag.packed), tag.bytes);
      return true;
    }
    out.resize(tag.bytes);
    if (!read(reinterpret_cast<unsigned char*>(out.data()), tag.bytes)) return false;
    return skip((8 - tag.bytes % 8) % 8);
  }

  // Past the bytes and padding of an element whose tag has just been read.
  bool skip_content(const Tag& tag) { return tag.small || skip((tag.bytes + 7) / 8 * 8); }

 private:
  bool read(unsigned char* out, uint64_t n) {
    if (n > left() || !in_.take(out, n)) return false;
    pos_ += n;
    return true;
  }
  bool skip(uint64_t n) { return read(nullptr, n); }

  Source& in_;
  bool swapped_;
  uint64_t body_;
  uint64_t pos_ = 0;
};

std::optional<ShortData> walk_matrix(Source& in, bool swapped, uint64_t body) {
  MatrixWalk walk(in, swapped, body);
  Tag tag;
  std::string flags, dims, name;
  if (!walk.tag(tag) || !walk.content(tag, flags, 64) || flags.size() < 8) return std::nullopt;
  const uint32_t flag_word = load32(reinterpret_cast<const unsigned char*>(flags.data()), swapped);
  const uint64_t elem = class_size(flag_word & 0xFF);
  const bool complex = (flag_word & 0x0800) != 0;
  if (elem == 0) return std::nullopt;
  if (!walk.tag(tag) || !walk.content(tag, dims, kMaxDimsBytes) || dims.size() % 4 != 0) {
    return std::nullopt;
  }
  uint64_t count = 1;
  for (size_t k = 0; k < dims.size(); k += 4) {
    const auto d = static_cast<int32_t>(
        load32(reinterpret_cast<const unsigned char*>(dims.data()) + k, swapped));
    if (d < 0) return std::nullopt;
    count = mul_sat(count, static_cast<uint64_t>(d));
  }
  if (!walk.tag(tag) || !walk.content(tag, name, kMaxNameBytes)) return std::nullopt;
  name = name.substr(0, name.find('\0'));
  if (count == 0) return std::nullopt;

  for (bool imaginary : {false, true}) {
    ShortData part{name, imaginary, 0, mul_sat(count, elem)};
    // A matrix element that ends before the part holds none of it.
    if (!walk.more()) return part;
    if (!walk.tag(tag)) return std::nullopt;
    const uint64_t size = stored_size(tag.type);
    if (size == 0) return std::nullopt;
    part.needed = mul_sat(count, size);
    part.held = tag.small ? tag.bytes : std::min(tag.bytes, walk.left());
    if (part.held < part.needed) return part;
    // Only a complex variable's data are passed over (for a compressed one, inflated).
    if (!complex || imaginary || !walk.skip_content(tag)) break;
  }
  return std::nullopt;
}

}  // namespace

MatElements read_mat_elements(int fd, uint64_t file_size) {
  MatElements out;
  unsigned char header[128];
  if (::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return out;
  out.swapped = header[126] == 'M' && header[127] == 'I';
  uint64_t offset = 128;
  unsigned char tag[8];
  while (offset + 8 <= file_size && ::pread(fd, tag, 8, static_cast<off_t>(offset)) == 8) {
    const uint32_t type = load32(tag, out.swapped), bytes = load32(tag + 4, out.swapped);
    if ((type >> 16) != 0) {  // a small element, 8 bytes in all
      offset += 8;
      continue;
    }
    if (type == kMatrix || type == kCompressed) {
      out.list.push_back({type == kCompressed, offset, bytes});
    }
    uint64_t size = 8 + uint64_t{bytes};
    if (type != kCompressed) size = (size + 7) / 8 * 8;
    offset += size;
  }
  return out;
}

std::optional<ShortData> find_short_data(int fd, uint64_t file_size, bool swapped,
                                         const MatElement& element) {
  const uint64_t begin = element.offset + 8;
  if (begin > file_size || element.bytes > file_size - begin) return std::nullopt;
  const uint64_t end = begin + element.bytes;
  if (!element.compressed) {
    FileSource in(fd, begin, end);
    return walk_matrix(in, swapped, element.bytes);
  }
  InflateSource in(fd, begin, end);
  unsigned char raw[8];
  if (!in.take(raw, 8) || load32(raw, swapped) != kMatrix) return std::nullopt;
  return walk_matrix(in, swapped, load32(raw + 4, swapped));
}

}  // namespace varnak::datasets::detail
