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
    for (int b = 7; b >= 0; --b) put(static_cast<char>((bits >> (8 * b)) & 0xff));
  }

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

  const ByteSink& sink_;
  std::string buffer_;
  bool global_memo_ = false;
};

}  // namespace

void write_pickle(const PyValue& value, const ByteSink& sink) { Writer(sink).write(value); }

std::string pickle_bytes(const PyValue& value) {
  std::string out;
  write_pickle(value, [&](const char* data, size_t size) { out.append(data, size); });
  return out;
}

}  // namespace varnak::io
