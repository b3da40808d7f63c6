#include "varnak/datasets/mat/v5reader.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "varnak/datasets/mat/bytecounts.h"
#include "varnak/utils/pytext.h"

namespace varnak::datasets::detail {

namespace {

constexpr uint32_t kMiInt8 = 1, kMiInt32 = 5, kMiUInt32 = 6, kMiMatrix = 14, kMiCompressed = 15,
                   kMiUtf8 = 16;
// The bytes of a name that are kept (the reader passes no longer one on); the rest are passed
// over.
constexpr uint64_t kMaxNameBytes = 1 << 16;
// NumPy's limit, and SciPy's: a dimensions element of at most 32 values.
constexpr uint64_t kMaxDims = 32;

uint32_t load32(const unsigned char* p, bool swapped) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return swapped ? __builtin_bswap32(v) : v;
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
    case kMxDouble:
    case kMxInt64:
    case kMxUInt64:
      return 8;
    case kMxSingle:
    case kMxInt32:
    case kMxUInt32:
      return 4;
    case kMxInt16:
    case kMxUInt16:
      return 2;
    case kMxInt8:
    case kMxUInt8:
      return 1;
    default:
      return 0;
  }
}

// The stored type that holds a numeric class's values as they are.
uint32_t stored_type_of(uint32_t cls) {
  switch (cls) {
    case kMxDouble:
      return 9;
    case kMxSingle:
      return 7;
    case kMxInt64:
      return 12;
    case kMxUInt64:
      return 13;
    default:
      return cls - 7;  // int8 (1) .. uint32 (6)
  }
}

bool listed_class(uint32_t cls) {
  return (cls >= kMxCell && cls <= kMxSparse) || cls == kMxFunction || cls == kMxOpaque;
}

uint64_t padded(uint64_t bytes) {
  return bytes > UINT64_MAX - 7 ? UINT64_MAX : (bytes + 7) / 8 * 8;
}

// ----- stored types and classes -----

// Calls f(T{}) with the C++ type of a stored numeric type.
template <typename F>
void with_stored_type(uint32_t type, F&& f) {
  switch (type) {
    case 1:
      return f(int8_t{});
    case 2:
      return f(uint8_t{});
    case 3:
      return f(int16_t{});
    case 4:
      return f(uint16_t{});
    case 5:
      return f(int32_t{});
    case 6:
      return f(uint32_t{});
    case 7:
      return f(float{});
    case 9:
      return f(double{});
    case 12:
      return f(int64_t{});
    default:
      return f(uint64_t{});
  }
}

// Calls f(T{}) with the C++ type of a numeric class.
template <typename F>
void with_class_type(uint32_t cls, F&& f) {
  switch (cls) {
    case kMxDouble:
      return f(double{});
    case kMxSingle:
      return f(float{});
    case kMxInt8:
      return f(int8_t{});
    case kMxUInt8:
      return f(uint8_t{});
    case kMxInt16:
      return f(int16_t{});
    case kMxUInt16:
      return f(uint16_t{});
    case kMxInt32:
      return f(int32_t{});
    case kMxUInt32:
      return f(uint32_t{});
    case kMxInt64:
      return f(int64_t{});
    default:
      return f(uint64_t{});
  }
}

template <typename T>
T load_value(const unsigned char* p, bool swapped) {
  if constexpr (sizeof(T) == 1) {
    T v;
    std::memcpy(&v, p, 1);
    return v;
  } else {
    using Bits = std::conditional_t<sizeof(T) == 2, uint16_t,
                                    std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;
    Bits bits;
    std::memcpy(&bits, p, sizeof bits);
    if (swapped) {
      if constexpr (sizeof(T) == 2) bits = __builtin_bswap16(bits);
      if constexpr (sizeof(T) == 4) bits = __builtin_bswap32(bits);
      if constexpr (sizeof(T) == 8) bits = __builtin_bswap64(bits);
    }
    T v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
}

// Whether a floating-point value truncated toward zero fits the integer type D.
template <typename D>
bool fits(long double v) {
  const long double top = std::ldexp(1.0L, std::numeric_limits<D>::digits);
  const long double below = std::is_signed_v<D> ? -top - 1.0L : -1.0L;
  return v > below && v < top;  // false for NaN
}

// The `count` values stored as `type` at `src` in the class's type at `dst`, converted as NumPy
// converts (integers wrap, floating-point values are cut toward zero; logical: not zero). False
// when a floating-point value has no counterpart in an integer class (NaN, out of range).
bool convert_values(const unsigned char* src, uint64_t count, uint32_t type, bool swapped,
                    uint32_t cls, bool logical, unsigned char* dst) {
  bool ok = true;
  with_stored_type(type, [&](auto stored) {
    using S = decltype(stored);
    if (logical) {
      for (uint64_t i = 0; i < count; ++i) {
        dst[i] = load_value<S>(src + i * sizeof(S), swapped) != 0 ? 1 : 0;
      }
      return;
    }
    with_class_type(cls, [&](auto cls_value) {
      using D = decltype(cls_value);
      for (uint64_t i = 0; i < count; ++i) {
        const S v = load_value<S>(src + i * sizeof(S), swapped);
        D d;
        if constexpr (std::is_floating_point_v<S> && std::is_integral_v<D>) {
          if (!fits<D>(v)) {
            ok = false;
            return;
          }
        }
        d = static_cast<D>(v);
        std::memcpy(dst + i * sizeof(D), &d, sizeof d);
      }
    });
  });
  return ok;
}

// ----- the bytes of one element -----

// The bytes of one element in order: a stretch of the file, or an inflated stream. The stretch
// ends where the element does or, in a truncated file, at the end of the file.
class Source {
 public:
  virtual ~Source() = default;
  // The next n bytes into `out`, or past them when `out` is null; false when they are not all
  // there (those that are have been taken).
  virtual bool take(unsigned char* out, uint64_t n) = 0;
  // How many more bytes there are at most.
  virtual uint64_t available() const = 0;
  // How many more bytes the bytes left can give at most (a compressed stream: what they can
  // inflate to); a buffer for more than this would never be filled.
  virtual uint64_t can_give() const = 0;
  // Whether take has failed because a compressed stream ended where it should, checksum and all
  // still to be verified by its finish(), rather than damaged or cut.
  virtual bool ended_cleanly() const { return false; }
  // The bytes taken so far.
  uint64_t given() const { return given_; }
  // Once take has failed, why the bytes end ("the file is truncated there"); "" before.
  const char* end() const { return end_.c_str(); }

 protected:
  uint64_t given_ = 0;
  std::string end_;
};

class FileSource : public Source {
 public:
  FileSource(int fd, uint64_t begin, uint64_t end) : fd_(fd), at_(begin), end_at_(end) {}
  bool take(unsigned char* out, uint64_t n) override {
    uint64_t got = std::min(n, end_at_ - at_);
    if (out != nullptr) {
      uint64_t done = 0;
      while (done < got) {
        const ssize_t read =
            ::pread(fd_, out + done, std::min<uint64_t>(got - done, uint64_t{1} << 30),
                    static_cast<off_t>(at_ + done));
        if (read <= 0) break;
        done += static_cast<uint64_t>(read);
      }
      got = done;
    }
    at_ += got;
    given_ += got;
    if (got == n) return true;
    end_ = "the file is truncated there";
    return false;
  }
  uint64_t available() const override { return end_at_ - at_; }
  uint64_t can_give() const override { return end_at_ - at_; }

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
      if (!ok_ || stream_end_) {
        if (ok_) end_ = "its compressed stream ends there";
        return false;
      }
      const uint64_t step = std::min<uint64_t>(n, out != nullptr ? uint64_t{1} << 30 : kChunk);
      z_.next_out = out != nullptr ? out : scratch;
      z_.avail_out = static_cast<uInt>(step);
      while (z_.avail_out > 0) {
        const char* ended = nullptr;
        if (z_.avail_in == 0 && !refill()) {
          ended = truncated_ ? "the file is truncated there" : "its compressed bytes end there";
        } else {
          const int rc = inflate(&z_, Z_NO_FLUSH);
          if (rc == Z_STREAM_END) {
            stream_end_ = true;
            if (z_.avail_out > 0) {
              // A clean end: what is left to check is that nothing but padding was missed.
              given_ += step - z_.avail_out;
              end_ = "its compressed stream ends there";
              return false;
            }
          } else if (rc != Z_OK) {
            // Damage found once all the bytes asked for are out (the checksum at the end of the
            // stream, say) is for finish() to report.
            if (z_.avail_out == 0) {
              damage_ = z_.msg != nullptr ? z_.msg : "damaged data";
              break;
            }
            damage_ = z_.msg != nullptr ? z_.msg : "damaged data";
            ended = "its compressed stream is damaged there";
          }
        }
        if (ended != nullptr) {
          given_ += step - z_.avail_out;
          return failed(damage_.empty() ? std::string(ended)
                                        : std::string(ended) + " (" + damage_ + ")");
        }
      }
      given_ += step;
      n -= step;
      if (out != nullptr) out += step;
      if (!damage_.empty()) return n == 0 || failed("its compressed stream is damaged there");
    }
    return true;
  }
  // Nothing once the stream has ended.
  uint64_t available() const override { return stream_end_ ? 0 : UINT64_MAX; }
  // The compressed bytes not yet inflated, and the few that inflate's bit buffer and a pending
  // match may still hold, at deflate's largest ratio.
  uint64_t can_give() const override {
    if (stream_end_ || !ok_) return 0;
    return mul_sat(add_sat(end_at_ - at_, uint64_t{z_.avail_in} + 16), kDeflateMaxRatio);
  }
  bool ended_cleanly() const override { return ok_ && stream_end_ && damage_.empty(); }

  // After the last byte of the matrix element: "" when the stream ends there with its checksum
  // verified, else why not.
  std::string finish() {
    if (!damage_.empty()) return "has a damaged compressed stream (" + damage_ + ")";
    unsigned char byte = 0;
    while (ok_ && !stream_end_) {
      z_.next_out = &byte;
      z_.avail_out = 1;
      if (z_.avail_in == 0 && !refill()) {
        return truncated_ ? "ends before its compressed stream does (the file is truncated there)"
                          : "has a compressed stream that does not end where its bytes do";
      }
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (z_.avail_out == 0) {
        return "has more data in its compressed stream than its matrix element holds";
      }
      if (rc == Z_STREAM_END) {
        stream_end_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return std::string("has a damaged compressed stream (") +
               (z_.msg != nullptr ? z_.msg : "damaged data") + ")";
      }
    }
    return ok_ ? "" : std::string("has a compressed stream that cannot be inflated (") + end_ + ")";
  }

 private:
  static constexpr uint64_t kChunk = 16 * 1024;
  bool refill() {
    const uint64_t want = std::min<uint64_t>(sizeof input_, end_at_ - at_);
    if (want == 0) return false;
    const ssize_t got = ::pread(fd_, input_, want, static_cast<off_t>(at_));
    if (got <= 0) return false;
    at_ += static_cast<uint64_t>(got);
    z_.next_in = input_;
    z_.avail_in = static_cast<uInt>(got);
    return true;
  }
  bool failed(const std::string& why) {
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
  bool stream_end_ = false;
  std::string damage_;
  unsigned char input_[4 * kChunk];
};

struct Tag {
  uint32_t first = 0;  // the tag's first 4 bytes as a number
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
    tag.first = load32(raw, swapped_);
    tag.small = (tag.first >> 16) != 0;
    if (tag.small) {
      tag.type = tag.first & 0xFFFF;
      tag.bytes = tag.first >> 16;
      std::memcpy(tag.packed, raw + 4, 4);
    } else {
      tag.type = tag.first;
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

// The elements that SciPy's loadmat reads of a variable of a listed class after its name, read
// as it reads them: one after the other, a nested matrix element (a cell's or a field's value)
// as far as its own elements go, whatever its byte count says. Octave, for one, counts a small
// element of four characters as 16 bytes, and the elements that follow it in the file come 4
// bytes earlier than the count says.
class ListedElements {
 public:
  ListedElements(MatrixWalk& walk, bool swapped) : walk_(walk), swapped_(swapped) {}

  // The elements of a variable of class `cls` with `count` elements, after its name; false
  // when the matrix element or its source ends before them, or they are not what SciPy reads.
  bool content(uint32_t cls, bool complex, uint64_t count, int depth = 0) {
    if (class_size(cls) != 0) return element() && (!complex || element());
    switch (cls) {
      case kMxChar:
        return element();
      case kMxSparse:  // row indices, column starts, the values and the imaginary values
        return element() && element() && element() && (!complex || element());
      case kMxCell:
        for (uint64_t i = 0; i < count; ++i) {
          if (!matrix(depth + 1)) return false;
        }
        return true;
      case kMxObject:  // the class name, then the fields as a struct's
        return element() && fields(count, depth);
      case kMxStruct:
        return fields(count, depth);
      case kMxFunction:
        return matrix(depth + 1);
      default:  // a classdef object inside a cell: what only MATLAB reads
        return false;
    }
  }

 private:
  // Deeper values than this are not followed (such a variable is read by its byte counts).
  static constexpr int kMaxDepth = 64;
  // The bytes of an element whose content is needed (array flags, dimensions, name length).
  static constexpr uint64_t kMaxKept = kMaxDims * 4;

  // One element, small or not, and its padding; its bytes into `kept` when given.
  bool element(std::string* kept = nullptr, uint64_t* bytes = nullptr) {
    Tag tag;
    if (!walk_.tag(tag)) return false;
    if (bytes != nullptr) *bytes = tag.bytes;
    if (tag.small) {
      if (tag.bytes > 4) return false;
      if (kept != nullptr) kept->assign(reinterpret_cast<const char*>(tag.packed), tag.bytes);
      return true;
    }
    if (padded(tag.bytes) > walk_.left()) return false;
    if (kept == nullptr) return walk_.take(nullptr, padded(tag.bytes));
    return tag.bytes <= kMaxKept && walk_.content(tag, *kept, kMaxKept);
  }

  // A nested matrix element: its tag, array flags, dimensions, name and content.
  bool matrix(int depth) {
    Tag tag;
    if (depth > kMaxDepth || !walk_.tag(tag) || tag.small || tag.type != kMiMatrix) return false;
    if (tag.bytes == 0) return true;  // an empty array
    std::string flags, dims;
    if (!element(&flags) || flags.size() != 8 || !element(&dims) || dims.size() % 4 != 0 ||
        !element()) {
      return false;
    }
    const uint32_t flag_word =
        load32(reinterpret_cast<const unsigned char*>(flags.data()), swapped_);
    uint64_t count = 1;
    for (size_t k = 0; k < dims.size(); k += 4) {
      const int32_t d = static_cast<int32_t>(
          load32(reinterpret_cast<const unsigned char*>(dims.data()) + k, swapped_));
      count = mul_sat(count, static_cast<uint64_t>(std::max<int32_t>(d, 0)));
    }
    return content(flag_word & 0xFF, (flag_word & 0x0800) != 0, count, depth);
  }

  // A struct's field name length, its field names and each element's value of each field.
  bool fields(uint64_t count, int depth) {
    std::string length_bytes;
    uint64_t names = 0;
    if (!element(&length_bytes) || length_bytes.size() != 4 || !element(nullptr, &names)) {
      return false;
    }
    const uint32_t length =
        load32(reinterpret_cast<const unsigned char*>(length_bytes.data()), swapped_);
    const uint64_t values = length == 0 ? 0 : mul_sat(count, names / length);
    for (uint64_t i = 0; i < values; ++i) {
      if (!matrix(depth + 1)) return false;
    }
    return true;
  }

  MatrixWalk& walk_;
  bool swapped_;
};

// Reads the matrix element of `body` bytes that `in` holds into `var` (only as far as its name
// when `header_only`); returns what is wrong with it. `subject` names the variable until its
// name is read.
std::optional<std::string> read_matrix(Source& in, bool swapped, uint64_t body, bool header_only,
                                       std::string subject, V5Variable& var) {
  MatrixWalk walk(in, swapped, body);
  Tag tag;
  // Why the bytes ended when the source ended them; nothing when the matrix element did.
  auto source_end = [&] { return *in.end() != '\0' ? std::string(" (") + in.end() + ")" : ""; };
  auto small_claims = [&](const std::string& what) {
    return subject + " has a small " + what + " element that claims " + count_text(tag.bytes) +
           " bytes (at most 4 fit)";
  };

  // The array flags: 8 bytes in a uint32 element.
  if (!walk.tag(tag)) return subject + " ends before its array flags" + source_end();
  if (tag.small || tag.type != kMiUInt32) {
    return subject + " stores its array flags as type " + std::to_string(tag.first) +
           ", not as type 6";
  }
  if (tag.bytes != 8) {
    return subject + " has an array flags element of " + count_text(tag.bytes) + " bytes, not 8";
  }
  unsigned char flags[8];
  if (!walk.take(flags, 8)) return subject + " ends inside its array flags" + source_end();
  const uint32_t flag_word = load32(flags, swapped);
  var.mx_class = flag_word & 0xFF;
  var.complex = (flag_word & 0x0800) != 0;
  var.logical = (flag_word & 0x0200) != 0;

  // The name: int8 text, or UTF-8 text that is ASCII.
  auto read_name = [&]() -> std::optional<std::string> {
    if (!walk.tag(tag)) return subject + " ends before its name" + source_end();
    if (tag.small && tag.bytes > 4) return small_claims("name");
    if (tag.type != kMiInt8 && tag.type != kMiUtf8) {
      return subject + " stores its name as type " + std::to_string(tag.type) +
             ", which is not text";
    }
    std::string name;
    if (tag.small) {
      name.assign(reinterpret_cast<const char*>(tag.packed), tag.bytes);
    } else if (!walk.content(tag, name, kMaxNameBytes)) {
      return subject + " ends inside its name" + source_end();
    }
    if (tag.type == kMiUtf8 &&
        std::any_of(name.begin(), name.end(), [](char c) { return (c & 0x80) != 0; })) {
      return subject + " has a name that is not ASCII";
    }
    var.name = name.substr(0, name.find('\0'));
    if (var.name.empty()) var.name = "__function_workspace__";
    subject = "variable '" + var.name + "'";
    return std::nullopt;
  };

  // Past the rest of the matrix element (as far as the file holds it).
  auto skip_rest = [&]() -> std::optional<std::string> {
    const uint64_t rest = std::min(walk.left(), in.available());
    if (!walk.take(nullptr, rest)) {
      return subject + " ends before its matrix element does" + source_end();
    }
    return std::nullopt;
  };

  if (var.mx_class == kMxOpaque) {  // a name, then what only MATLAB reads
    if (auto problem = read_name()) return problem;
    var.dims = {1};
    if (header_only) return std::nullopt;
    return skip_rest();
  }

  // The dimensions.
  if (!walk.tag(tag)) return subject + " ends before its dimensions" + source_end();
  if (tag.small && tag.bytes > 4) return small_claims("dimensions");
  if (tag.type != kMiInt32 && tag.type != kMiUInt32) {
    return subject + " stores its dimensions as type " + std::to_string(tag.type) +
           ", not as type 5 or 6";
  }
  std::string problem;  // reported once the name is known
  if (tag.bytes % 4 != 0) {
    problem = " has a dimensions element of " + count_text(tag.bytes) +
              " bytes, not a whole number of 4-byte dimensions";
  }
  if (tag.bytes > kMaxDims * 4) {
    return subject + " has a dimensions element of " + count_text(tag.bytes) + " bytes (at most " +
           std::to_string(kMaxDims) + " dimensions are read)";
  }
  unsigned char dim_bytes[kMaxDims * 4];
  if (tag.small) {
    std::memcpy(dim_bytes, tag.packed, 4);
  } else if (!walk.take(dim_bytes, tag.bytes) ||
             !walk.take(nullptr, padded(tag.bytes) - tag.bytes)) {
    return subject + " ends inside its dimensions" + source_end();
  }
  uint64_t count = 1;
  var.dims.clear();
  for (uint64_t k = 0; k + 4 <= tag.bytes; k += 4) {
    const uint32_t raw = load32(dim_bytes + k, swapped);
    const int64_t d = tag.type == kMiInt32 ? int64_t{static_cast<int32_t>(raw)} : int64_t{raw};
    if ((d < 0 || d > INT32_MAX) && problem.empty()) {
      problem = " has a dimension of " + std::to_string(d) + ", which no array can have";
    }
    var.dims.push_back(d);
    count = mul_sat(count, static_cast<uint64_t>(std::max<int64_t>(d, 0)));
  }

  if (auto name_problem = read_name()) return name_problem;
  if (!problem.empty()) return subject + problem;
  const uint64_t elem = class_size(var.mx_class);
  if (elem == 0 && !listed_class(var.mx_class)) {
    return subject + " has class " + std::to_string(var.mx_class) + ", which is not a MATLAB class";
  }
  if (var.logical && elem != 0 && var.mx_class != kMxUInt8) {
    return subject + " is marked logical, which only a uint8 array can be";
  }
  if (header_only) return std::nullopt;
  if (elem == 0) {
    // The elements SciPy reads, then past the rest (as far as the file holds it). A compressed
    // stream that ends short of the byte count is read only when it holds those elements.
    const uint64_t rest = in.ended_cleanly() ? walk.left() : std::min(walk.left(), in.available());
    const uint64_t before = walk.left();
    const bool complete = ListedElements(walk, swapped).content(var.mx_class, var.complex, count);
    const uint64_t taken = before - walk.left();
    if (taken <= rest && walk.take(nullptr, rest - taken)) return std::nullopt;
    if (complete && in.ended_cleanly()) return std::nullopt;
    return subject + " ends before its matrix element does" + source_end();
  }

  // The real part, then the imaginary part of a complex array. Only a real array's values are
  // kept; a complex array's parts are checked and passed over.
  bool last_small = true;
  uint64_t last_bytes = 0;
  for (bool imaginary : {false, true}) {
    if (imaginary && !var.complex) break;
    const std::string data = imaginary ? "imaginary data" : "data";
    auto holds = [&](uint64_t held, uint64_t needed) {
      return subject + " holds " + count_text(held) + " bytes of " + data +
             " where its dimensions need " + count_text(needed);
    };
    // An empty array may end without its parts.
    if (count == 0 && !walk.more()) break;
    // A matrix element that ends before the part holds none of it.
    if (!walk.tag(tag)) return holds(0, mul_sat(count, elem)) + source_end();
    if (tag.small && tag.bytes > 4) return small_claims(data);
    const uint64_t size = stored_size(tag.type);
    if (size == 0) {
      return subject + " stores its " + data + " as type " + std::to_string(tag.type) +
             ", which is not a numeric type";
    }
    const uint64_t needed = mul_sat(count, size);
    const uint64_t held = tag.small ? tag.bytes : std::min(tag.bytes, walk.left());
    if (held < needed) return holds(held, needed);
    const bool real_of_complex = var.complex && !imaginary;
    if (!tag.small && real_of_complex && padded(tag.bytes) > walk.left()) {
      return subject + " claims " + count_text(tag.bytes) + " bytes for its real data where " +
             count_text(held) + " are left: its imaginary data cannot be reached";
    }
    if (!tag.small && tag.bytes > walk.left()) {
      return subject + " claims " + count_text(tag.bytes) + " bytes for its " + data + " where " +
             count_text(walk.left()) + " are left";
    }
    if (tag.bytes > needed) {
      // SciPy reads both parts of a complex array before it looks at their sizes: a real part
      // whose bytes leave no room for an imaginary one (an element takes at least 8) is refused
      // for that, as one whose bytes run past the matrix element is.
      if (real_of_complex && walk.left() - (tag.small ? 0 : padded(tag.bytes)) < 8) {
        return subject + " holds 0 bytes of imaginary data where its dimensions need " +
               count_text(mul_sat(count, elem));
      }
      return holds(tag.bytes, needed);
    }
    last_small = tag.small;
    last_bytes = tag.bytes;

    std::vector<unsigned char> raw;
    const unsigned char* values = tag.packed;
    if (!tag.small) {
      // Room for the values only when the bytes left can give them: a stream that claims more
      // than it can inflate to is read through without a buffer, to say how much it holds.
      const bool keep = !var.complex && needed <= in.can_give();
      if (keep) raw.resize(needed);
      const uint64_t start = in.given();
      if (!walk.take(keep ? raw.data() : nullptr, needed)) {
        return holds(in.given() - start, needed) + source_end();
      }
      if (!keep && !var.complex) {
        return subject + " holds more bytes of " + data + " than its stream can give";
      }
      values = raw.data();
      if (real_of_complex && !walk.take(nullptr, padded(tag.bytes) - needed)) {
        return subject + " holds 0 bytes of imaginary data where its dimensions need " +
               count_text(mul_sat(count, elem)) + source_end();
      }
    }
    if (var.complex) continue;
    if (tag.type == stored_type_of(var.mx_class) && !swapped && !var.logical && !raw.empty()) {
      var.data = std::move(raw);
    } else {
      var.data.resize(count * elem);
      if (!convert_values(values, count, tag.type, swapped, var.mx_class, var.logical,
                          var.data.data())) {
        return subject + " holds a value (stored as type " + std::to_string(tag.type) +
               ") that its integer class cannot hold";
      }
    }
  }
  // The last part's padding, as far as the matrix element reaches; then nothing may follow.
  if (!last_small) {
    const uint64_t pad = std::min(padded(last_bytes) - last_bytes, walk.left());
    // SciPy reads a stream or a file that ends inside this padding, and so does this reader.
    if (!walk.take(nullptr, pad) && in.available() != 0) {
      return subject + " ends inside its padding" + source_end();
    }
  }
  const uint64_t rest = std::min(walk.left(), in.available());
  if (rest > 0) return subject + " has " + count_text(rest) + " bytes after its data";
  return std::nullopt;
}

// Reads the file's variables in order, each into `sink` (only as far as its name when
// `header_only`); returns what is wrong with the file.
std::optional<std::string> read_elements(int fd, uint64_t file_size, bool header_only,
                                         const std::function<void(V5Variable&)>& sink) {
  const bool swapped = v5_swapped(fd);
  uint64_t offset = 128;
  while (offset < file_size) {
    const std::string at = " at byte " + count_text(offset);
    unsigned char raw[8];
    if (file_size - offset < 8 || ::pread(fd, raw, 8, static_cast<off_t>(offset)) != 8) {
      return "the file ends inside the element tag" + at;
    }
    const uint32_t type = load32(raw, swapped);
    const uint64_t bytes = load32(raw + 4, swapped);
    if (type != kMiMatrix && type != kMiCompressed) {
      return "the element" + at + " is of type " + std::to_string(type) +
             ", which is not a variable";
    }
    if (bytes == 0) return "the element" + at + " is empty";
    const uint64_t begin = offset + 8;
    const uint64_t end = begin + std::min(bytes, file_size - std::min(begin, file_size));
    const bool truncated = end - begin < bytes;
    V5Variable var;
    var.compressed = type == kMiCompressed;
    var.stored = bytes;
    std::optional<std::string> problem;
    if (!var.compressed) {
      FileSource in(fd, begin, end);
      problem = read_matrix(in, swapped, bytes, header_only, "the variable" + at, var);
    } else {
      const std::string subject = "the compressed variable" + at;
      InflateSource in(fd, begin, end, truncated);
      unsigned char inner[8];
      if (!in.take(inner, 8)) return subject + " ends before its matrix element (" + in.end() + ")";
      if (load32(inner, swapped) != kMiMatrix) {
        return subject + " holds an element of type " + std::to_string(load32(inner, swapped)) +
               ", which is not a variable";
      }
      problem = read_matrix(in, swapped, load32(inner + 4, swapped), header_only, subject, var);
      if (!problem && !header_only) {
        const std::string end_problem = in.finish();
        if (!end_problem.empty()) return "variable '" + var.name + "' " + end_problem;
        if (truncated) {
          return "variable '" + var.name +
                 "' ends before its compressed element does (the file "
                 "is truncated there)";
        }
      }
    }
    if (problem) return problem;
    sink(var);
    offset = begin + bytes;
  }
  return std::nullopt;
}

}  // namespace

bool v5_swapped(int fd) {
  unsigned char mark[2] = {};
  return ::pread(fd, mark, 2, 126) == 2 && mark[0] == 'M' && mark[1] == 'I';
}

std::vector<V5Variable> read_v5_headers(int fd, uint64_t file_size) {
  std::vector<V5Variable> out;
  read_elements(fd, file_size, /*header_only=*/true,
                [&](V5Variable& var) { out.push_back(std::move(var)); });
  return out;
}

std::optional<std::string> read_v5(int fd, uint64_t file_size,
                                   const std::function<void(V5Variable&)>& sink) {
  return read_elements(fd, file_size, /*header_only=*/false, sink);
}

MatClass class_of_v5(const V5Variable& var) {
  switch (var.mx_class) {
    case kMxCell:
      return MatClass::Cell;
    case kMxStruct:
      return MatClass::Struct;
    case kMxChar:
      return MatClass::Char;
    case kMxSparse:
      return MatClass::Sparse;
    case kMxDouble:
      return MatClass::Double;
    case kMxSingle:
      return MatClass::Single;
    case kMxInt8:
      return MatClass::Int8;
    case kMxUInt8:
      return var.logical ? MatClass::Logical : MatClass::UInt8;
    case kMxInt16:
      return MatClass::Int16;
    case kMxUInt16:
      return MatClass::UInt16;
    case kMxInt32:
      return MatClass::Int32;
    case kMxUInt32:
      return MatClass::UInt32;
    case kMxInt64:
      return MatClass::Int64;
    case kMxUInt64:
      return MatClass::UInt64;
    default:
      return MatClass::Object;  // objects, function handles
  }
}

bool convert_stored_values(const unsigned char* src, uint64_t count, uint32_t type,
                           uint32_t mx_class, bool logical, unsigned char* dst) {
  return convert_values(src, count, type, /*swapped=*/false, mx_class, logical, dst);
}

}  // namespace varnak::datasets::detail
