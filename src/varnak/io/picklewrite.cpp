#include "varnak/io/picklewrite.h"

#include "varnak/io/pickleops.h"
#include "varnak/io/weightfile.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace varnak::io {
namespace {

namespace op = pickleops::op;

// Python's pickler puts at most this many items between a MARK and APPENDS / SETITEMS.
constexpr size_t kBatch = 1000;

class Writer {
 public:
  explicit Writer(const ByteSink& sink) : sink_(sink) {}

  void write(const PyValue& value) {
    put(op::PROTO);
    put('\x04');
    value_(value);
    put(op::STOP);
    flush();
  }

 private:
  void put(char c) { buffer_ += c; }
  void put(const char* data, size_t size) { buffer_.append(data, size); }
  void put_le(uint64_t v, int n) { pickleops::put_le(buffer_, v, n); }
  void flush() {
    if (!buffer_.empty()) sink_(buffer_.data(), buffer_.size());
    buffer_.clear();
  }

  void int_(int64_t v) { pickleops::put_int(buffer_, v, pickleops::LongForm::shortest); }

  void float_(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    put(op::BINFLOAT);
    // BINFLOAT is big endian, unlike the integers and lengths: 1.0 starts with 3F F0.
    for (int b = 7; b >= 0; --b) put(static_cast<char>((bits >> (8 * b)) & 0xff));
  }

  // Writes a string or byte string behind the opcode whose length field fits: one byte up to 255,
  // four up to UINT32_MAX, else eight. The length counts bytes, not characters.
  void text(const std::string& s, char short_op, char op4, char op8) {
    if (s.size() < 256) {
      put(short_op);
      put_le(s.size(), 1);
    } else if (s.size() <= UINT32_MAX) {
      put(op4);
      put_le(s.size(), 4);
    } else {
      put(op8);
      put_le(s.size(), 8);
    }
    if (s.size() < 4096) {
      put(s.data(), s.size());
    } else {  // large payloads (tensor data) go to the sink directly
      flush();
      sink_(s.data(), s.size());
    }
  }

  // Stores a tensor as a call the loader makes: the function, its serialised bytes wrapped in a
  // one-element tuple, then REDUCE, which replaces both with the result.
  void tensor(const at::Tensor& t) {
    if (global_memo_) {  // the callable, fetched back from the memo after its first use
      put(op::BINGET);
      put('\0');
    } else {
      text("torch.storage", op::SHORT_BINUNICODE, op::BINUNICODE, op::BINUNICODE8);
      text("_load_from_bytes", op::SHORT_BINUNICODE, op::BINUNICODE, op::BINUNICODE8);
      put(op::STACK_GLOBAL);
      put(op::MEMOIZE);  // memo entry 0: nothing else is memoized
      global_memo_ = true;
    }
    text(tensor_to_bytes(t), op::SHORT_BINBYTES, op::BINBYTES, op::BINBYTES8);
    put(op::TUPLE1);
    put(op::REDUCE);
  }

  void value_(const PyValue& v) {
    switch (v.kind()) {
      case PyValue::Kind::None: put(op::NONE); break;
      case PyValue::Kind::Bool: put(v.as_bool() ? op::NEWTRUE : op::NEWFALSE); break;
      case PyValue::Kind::Int: int_(v.as_int()); break;
      case PyValue::Kind::Float: float_(v.as_float()); break;
      case PyValue::Kind::Str:
        text(v.as_str(), op::SHORT_BINUNICODE, op::BINUNICODE, op::BINUNICODE8);
        break;
      case PyValue::Kind::Bytes:
        text(v.as_bytes(), op::SHORT_BINBYTES, op::BINBYTES, op::BINBYTES8);
        break;
      case PyValue::Kind::Tensor: tensor(v.as_tensor()); break;
      case PyValue::Kind::Tuple: {
        const auto& items = v.items();
        if (items.empty()) {
          put(op::EMPTY_TUPLE);
          break;
        }
        // Tuples of one to three items have opcodes that take a fixed number of values off the
        // stack; longer ones need the MARK to show where they begin.
        if (items.size() > 3) put(op::MARK);
        for (const auto& item : items) value_(item);
        put(items.size() == 1   ? op::TUPLE1
            : items.size() == 2 ? op::TUPLE2
            : items.size() == 3 ? op::TUPLE3
                                : op::TUPLE);
        break;
      }
      case PyValue::Kind::List: {
        put(op::EMPTY_LIST);
        const auto& items = v.items();
        // 2500 items become groups of 1000, 1000 and 500, each added to the list already on the
        // stack; an empty list gets no group.
        for (size_t start = 0; start < items.size(); start += kBatch) {
          put(op::MARK);
          for (size_t k = start; k < std::min(items.size(), start + kBatch); ++k)
            value_(items[k]);
          put(op::APPENDS);
        }
        break;
      }
      case PyValue::Kind::Dict: {
        put(op::EMPTY_DICT);
        const auto& entries = v.entries();
        for (size_t start = 0; start < entries.size(); start += kBatch) {
          put(op::MARK);
          for (size_t k = start; k < std::min(entries.size(), start + kBatch); ++k) {
            // Key and value alternate on the stack, as SETITEMS expects. Entries keep their order,
            // and a repeated key loads with its last value.
            value_(entries[k].first);
            value_(entries[k].second);
          }
          put(op::SETITEMS);
        }
        break;
      }
    }
    if (buffer_.size() >= (size_t(1) << 16)) flush();
  }

  // Held by reference, so the sink must outlive the Writer.
  const ByteSink& sink_;
  std::string buffer_;
  bool global_memo_ = false;
};

// What the reader takes of its limits for the stream Writer writes, and for Python's re-dump of
// it (PickleExtent): the reader makes one value per value written but for None, the bools, the
// ints 0 to 255 and the empty tuple, made once each; a tensor makes three (its bytes, their tuple
// and the call's result) and its callable, the first time, three more. Each value written takes
// an opcode of a byte or more, str and bytes values their text besides, a tensor six bytes of
// opcodes and its data.
class ExtentCounter {
 public:
  PickleExtent extent;

  ExtentCounter() { extent.bytes = 3; }  // PROTO 4 and STOP

  PickleExtent finished() const {
    PickleExtent out = extent;
    out.made = std::max(out.made, embedded_made_);
    return out;
  }

  void value(const PyValue& v, uint64_t depth) {
    ++extent.values;
    ++extent.bytes;
    nested(depth);
    switch (v.kind()) {
      case PyValue::Kind::None: shared(0); break;
      case PyValue::Kind::Bool: shared(v.as_bool() ? 2 : 1); break;
      case PyValue::Kind::Int:
        if (v.as_int() >= 0 && v.as_int() <= 0xff) {
          shared(4 + static_cast<size_t>(v.as_int()));
        } else {
          ++extent.made;
        }
        break;
      case PyValue::Kind::Float: ++extent.made; break;
      case PyValue::Kind::Str:
        text(v.as_str().size(), v.as_str().size());
        break;
      case PyValue::Kind::Bytes:
        text(v.as_bytes().size(), 2 * v.as_bytes().size());
        break;
      case PyValue::Kind::Tensor: {
        if (!callable_) extent.made += 3;
        callable_ = true;
        extent.made += 2;
        const at::Tensor& t = v.as_tensor();
        // The reader of its torch.save bytes, which counts its own values: fifteen objects (the
        // storage, its persistent id and what that names, the call, its arguments and what
        // they hold), and at most one for each int (the storage's size, the offset, the sizes
        // and the strides).
        embedded_made_ =
            std::max<uint64_t>(embedded_made_, 17 + 2 * static_cast<uint64_t>(t.dim()));
        const uint64_t data = static_cast<uint64_t>(t.numel()) * t.element_size();
        text(data, 2 * (data + (uint64_t(64) << 10)));
        extent.bytes += 5;  // the callable fetched back, the bytes' length, TUPLE1 and REDUCE
        nested(depth + (t.dim() > 3 ? 2 : 1));  // Python's MARKs of its call and its sizes
        break;
      }
      case PyValue::Kind::Tuple:
        if (v.items().empty()) {
          shared(3);
          break;
        }
        items(v.items(), depth);
        break;
      case PyValue::Kind::List: items(v.items(), depth); break;
      case PyValue::Kind::Dict:
        ++extent.made;
        for (const auto& [key, item] : v.entries()) {
          value(key, depth + 1);
          value(item, depth + 1);
        }
        break;
    }
  }

 private:
  void nested(uint64_t depth) { extent.depth = std::max(extent.depth, depth); }
  void shared(size_t slot) {
    if (!seen_[slot]) ++extent.made;
    seen_[slot] = true;
  }
  // A str or bytes value of `size` bytes, which a stream of another protocol may write as a
  // text of up to `longest` bytes.
  void text(uint64_t size, uint64_t longest) {
    ++extent.made;
    extent.bytes += size;
    extent.longest_text = std::max(extent.longest_text, longest);
  }
  void items(const PyValue::List& items, uint64_t depth) {
    ++extent.made;
    for (const auto& item : items) value(item, depth + 1);
  }

  bool seen_[4 + 256] = {};  // None, False, True, the empty tuple, the ints 0 to 255
  bool callable_ = false;
  uint64_t embedded_made_ = 0;  // by the reader of one tensor's bytes, at most
};

}  // namespace

void write_pickle(const PyValue& value, const ByteSink& sink) { Writer(sink).write(value); }

std::string pickle_bytes(const PyValue& value) {
  std::string out;
  write_pickle(value, [&](const char* data, size_t size) { out.append(data, size); });
  return out;
}

PickleExtent pickle_extent(const PyValue& value) {
  ExtentCounter counter;
  counter.value(value, 0);
  return counter.finished();
}

std::string beyond_read_limits(const PickleExtent& extent, const UnpickleLimits& limits) {
  const std::string values_limit_text =
      std::to_string(values_limit(limits, extent.bytes)) +
      ", the reader's limit for one pickle stream (" +
      std::to_string(limits.values_per_input_byte) + " per input byte plus " +
      std::to_string(limits.max_values) + ", for its stream of at least " +
      std::to_string(extent.bytes) + " bytes)";
  if (extent.made > values_limit(limits, extent.bytes))
    return "its pickle data would make " + std::to_string(extent.made) + " values, more than " +
           values_limit_text;
  if (extent.values > values_limit(limits, extent.bytes))
    return "its value would hold " + std::to_string(extent.values) + " values, more than " +
           values_limit_text;
  if (extent.depth > limits.max_depth)
    return "its values would nest " + std::to_string(extent.depth) + " levels deep, more than " +
           std::to_string(limits.max_depth) + ", the reader's limit of nesting";
  if (extent.longest_text > limits.max_text)
    return "it would hold a str or bytes value of up to " + std::to_string(extent.longest_text) +
           " bytes (a tensor's bytes among them, as the text of protocol 2), more than " +
           std::to_string(limits.max_text) + ", the reader's limit for one str or bytes value";
  return "";
}
}  // namespace varnak::io
