#include "varnak/datasets/matelements.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "varnak/utils/pytext.h"

namespace varnak::datasets::detail {

namespace {

constexpr uint32_t kMatrix = 14, kCompressed = 15;
// The bytes of a name that are kept (the reader passes no longer one on); the rest are passed
// over.
constexpr uint64_t kMaxNameBytes = 1 << 16;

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

uint64_t padded(uint64_t bytes) {
  return bytes > UINT64_MAX - 7 ? UINT64_MAX : (bytes + 7) / 8 * 8;
}

using utils::thousands;
std::string count_text(uint64_t n) {
  return thousands(static_cast<int64_t>(std::min<uint64_t>(n, INT64_MAX)));
}

// The bytes of one element in order: a stretch of the file, or an inflated stream. The stretch
// ends where the element does or, in a truncated file, at the end of the file.
class Source {
 public:
  virtual ~Source() = default;
  // The next n bytes into `out`, or past them when `out` is null; false when they are not all
  // there (those that are have been taken).
  virtual bool take(unsigned char* out, uint64_t n) = 0;
  // The bytes taken so far.
  uint64_t given() const { return given_; }
  // Once take has failed, why the bytes end ("the file is truncated there"); "" before.
  const char* end() const { return end_; }
  virtual bool compressed() const = 0;

 protected:
  uint64_t given_ = 0;
  const char* end_ = "";
};

class FileSource : public Source {
 public:
  FileSource(int fd, uint64_t begin, uint64_t end) : fd_(fd), at_(begin), end_at_(end) {}
  bool take(unsigned char* out, uint64_t n) override {
    uint64_t got = std::min(n, end_at_ - at_);
    if (out != nullptr && got > 0) {
      const ssize_t read = ::pread(fd_, out, got, static_cast<off_t>(at_));
      got = read > 0 ? static_cast<uint64_t>(read) : 0;
    }
    at_ += got;
    given_ += got;
    if (got == n) return true;
    end_ = "the file is truncated there";
    return false;
  }
  bool compressed() const override { return false; }

 private:
  int fd_;
  uint64_t at_, end_at_;
};

class InflateSource : public Source {
 public:
  // `truncated`: the file ends before the element does.
  InflateSource(int fd, uint64_t begin, uint64_t end, bool truncated)
      : fd_(fd), at_(begin), end_at_(end), truncated_(truncated) {
    ok_ = inflateInit(&z_) == Z_OK;
    if (!ok_) end_ = "its compressed stream cannot be inflated";
  }
  ~InflateSource() override {
    if (ok_) inflateEnd(&z_);
  }
  InflateSource(const InflateSource&) = delete;
  InflateSource& operator=(const InflateSource&) = delete;

  bool take(unsigned char* out, uint64_t n) override {
    unsigned char scratch[kChunk];
    while (n > 0) {
      if (!ok_) return false;
      const uint64_t step = std::min<uint64_t>(n, out != nullptr ? uint64_t{1} << 30 : kChunk);
      z_.next_out = out != nullptr ? out : scratch;
      z_.avail_out = static_cast<uInt>(step);
      while (z_.avail_out > 0) {
        const char* ended = nullptr;
        if (z_.avail_in == 0 && !refill()) {
          ended = truncated_ ? "the file is truncated there" : "its compressed bytes end there";
        } else {
          const int rc = inflate(&z_, Z_NO_FLUSH);
          if (rc == Z_STREAM_END && z_.avail_out > 0) ended = "its compressed stream ends there";
          if (rc != Z_OK && rc != Z_STREAM_END) ended = "its compressed stream is damaged there";
        }
        if (ended != nullptr) {
          given_ += step - z_.avail_out;
          return failed(ended);
        }
      }
      given_ += step;
      n -= step;
      if (out != nullptr) out += step;
    }
    return true;
  }
  bool compressed() const override { return true; }

 private:
  static constexpr uint64_t kChunk = 16 * 1024;
  bool refill() {
    const uint64_t want = std::min<uint64_t>(kChunk, end_at_ - at_);
    if (want == 0) return false;
    const ssize_t got = ::pread(fd_, input_, want, static_cast<off_t>(at_));
    if (got <= 0) return false;
    at_ += static_cast<uint64_t>(got);
    z_.next_in = input_;
    z_.avail_in = static_cast<uInt>(got);
    return true;
  }
  bool failed(const char* why) {
    inflateEnd(&z_);
    ok_ = false;
    end_ = why;
    return false;
  }

  int fd_;
  uint64_t at_, end_at_;
  bool truncated_;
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
  bool more() const { return left() >= 8; }
  // The bytes left in the matrix element after what has been taken.
  uint64_t left() const { return body_ - pos_; }

  // The next tag; false when there is no room for it or the source ends first.
  bool tag(Tag& tag) {
    unsigned char raw[8];
    if (!more() || !take(raw, 8)) return false;
    const uint32_t first = load32(raw, swapped_);
    tag.small = (first >> 16) != 0;
    if (tag.small) {
      tag.type = first & 0xFFFF;
      tag.bytes = first >> 16;
      std::memcpy(tag.packed, raw + 4, 4);
    } else {
      tag.type = first;
      tag.bytes = load32(raw + 4, swapped_);
    }
    return true;
  }

  // The next n bytes of the matrix element into `out`, or past them when `out` is null; false
  // when they run past the element or the source ends first.
  bool take(unsigned char* out, uint64_t n) {
    if (n > left()) return false;
    const uint64_t before = in_.given();
    const bool ok = in_.take(out, n);
    pos_ += in_.given() - before;
    return ok;
  }

  // The first `keep` bytes of an element whose (not small) tag has just been read into `out`,
  // and past the rest and the padding.
  bool content(const Tag& tag, std::string& out, uint64_t keep) {
    out.resize(std::min(keep, tag.bytes));
    return take(reinterpret_cast<unsigned char*>(out.data()), out.size()) &&
           take(nullptr, padded(tag.bytes) - out.size());
  }

 private:
  Source& in_;
  bool swapped_;
  uint64_t body_;
  uint64_t pos_ = 0;
};

// See find_unreadable_data; `subject` names the variable until its name is read.
std::optional<std::string> walk_matrix(Source& in, bool swapped, uint64_t body, bool inflate_data,
                                       std::string subject) {
  MatrixWalk walk(in, swapped, body);
  Tag tag;
  std::string flags, name;
  if (!walk.tag(tag) || tag.small || !walk.content(tag, flags, 8) || flags.size() < 8) {
    return std::nullopt;
  }
  const uint32_t flag_word = load32(reinterpret_cast<const unsigned char*>(flags.data()), swapped);
  const uint64_t elem = class_size(flag_word & 0xFF);
  const bool complex = (flag_word & 0x0800) != 0;
  if (elem == 0) return std::nullopt;

  // Why the bytes ended when the source ended them; nothing when the matrix element did.
  auto source_end = [&] { return *in.end() != '\0' ? std::string(" (") + in.end() + ")" : ""; };
  auto small_claims = [&](const char* what) {
    return subject + " has a small " + what + " element that claims " + count_text(tag.bytes) +
           " bytes (at most 4 fit)";
  };

  // The dimensions, multiplied out as they are read.
  if (!walk.tag(tag)) return subject + " ends before its dimensions" + source_end();
  if (tag.small && tag.bytes > 4) return small_claims("dimensions");
  uint64_t count = 1;
  std::string problem;
  if (tag.bytes % 4 != 0) {
    problem = " has a dimensions element of " + count_text(tag.bytes) +
              " bytes, not a whole number of 4-byte dimensions";
  }
  {
    uint64_t done = 0;
    unsigned char chunk[512];
    if (tag.small) std::memcpy(chunk, tag.packed, 4);
    while (done + 4 <= tag.bytes) {
      const uint64_t n = std::min<uint64_t>(sizeof chunk, tag.bytes / 4 * 4 - done);
      if (!tag.small && !walk.take(chunk, n)) {
        return subject + " ends inside its dimensions" + source_end();
      }
      for (uint64_t k = 0; k < n; k += 4) {
        const auto d = static_cast<int32_t>(load32(chunk + k, swapped));
        if (d < 0) return std::nullopt;  // refused for its declared size, or reported by matio
        count = mul_sat(count, static_cast<uint64_t>(d));
      }
      done += n;
    }
    if (!tag.small && !walk.take(nullptr, padded(tag.bytes) - done)) {
      return subject + " ends inside its dimensions" + source_end();
    }
  }

  // The name: the variable is named by it from here on.
  if (!walk.tag(tag)) return subject + " ends before its name" + source_end();
  if (tag.small && tag.bytes > 4) return small_claims("name");
  if (tag.small) {
    name.assign(reinterpret_cast<const char*>(tag.packed), tag.bytes);
  } else if (!walk.content(tag, name, kMaxNameBytes)) {
    return subject + " ends inside its name" + source_end();
  }
  subject = "variable '" + name.substr(0, name.find('\0')) + "'";
  if (!problem.empty()) return subject + problem;
  if (count == 0) return std::nullopt;

  for (bool imaginary : {false, true}) {
    const std::string data = imaginary ? "imaginary data" : "data";
    auto holds = [&](uint64_t held, uint64_t needed) {
      return subject + " holds " + count_text(held) + " bytes of " + data +
             " where its dimensions need " + count_text(needed);
    };
    // A matrix element that ends before the part holds none of it.
    if (!walk.tag(tag)) return holds(0, mul_sat(count, elem)) + source_end();
    if (tag.small && tag.bytes > 4) return small_claims(data.c_str());
    const uint64_t size = stored_size(tag.type);
    if (size == 0) {
      return subject + " stores its " + data + " as type " + std::to_string(tag.type) +
             ", which is not a numeric type";
    }
    const uint64_t needed = mul_sat(count, size);
    const uint64_t held = tag.small ? tag.bytes : std::min(tag.bytes, walk.left());
    if (held < needed) return holds(held, needed);
    const bool last = !complex || imaginary;
    if (tag.small) {
      if (last) break;
      continue;
    }
    // The bytes themselves: a file that ends before them; a compressed stream that does, when
    // asked to look, or on the way to the imaginary part.
    if (!in.compressed() || inflate_data || !last) {
      const uint64_t start = in.given();
      if (!walk.take(nullptr, needed)) return holds(in.given() - start, needed) + source_end();
    }
    if (last) break;
    // Past the rest of the real part and its padding, to the imaginary part.
    const uint64_t rest = padded(tag.bytes) - needed;
    if (rest > walk.left()) {
      return subject + " claims " + count_text(tag.bytes) + " bytes for its real data where " +
             count_text(held) + " are left: its imaginary data cannot be reached";
    }
    if (!walk.take(nullptr, rest)) {
      return subject + " holds 0 bytes of imaginary data where its dimensions need " +
             count_text(mul_sat(count, elem)) + source_end();
    }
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
    if (type != kMatrix && type != kCompressed) break;
    out.list.push_back({type == kCompressed, offset, bytes});
    offset += 8 + uint64_t{bytes};
  }
  return out;
}

std::optional<std::string> find_unreadable_data(int fd, uint64_t file_size, bool swapped,
                                                const MatElement& element, bool inflate_data) {
  const uint64_t begin = element.offset + 8;
  if (begin > file_size) return std::nullopt;
  const uint64_t end = begin + std::min(element.bytes, file_size - begin);
  const std::string at = " at byte " + count_text(element.offset);
  if (!element.compressed) {
    FileSource in(fd, begin, end);
    return walk_matrix(in, swapped, element.bytes, inflate_data, "the variable" + at);
  }
  InflateSource in(fd, begin, end, end - begin < element.bytes);
  unsigned char raw[8];
  if (!in.take(raw, 8) || load32(raw, swapped) != kMatrix) return std::nullopt;
  return walk_matrix(in, swapped, load32(raw + 4, swapped), inflate_data,
                     "the compressed variable" + at);
}

}  // namespace varnak::datasets::detail
