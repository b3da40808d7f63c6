// Hand-made pickle streams for the unpickler and archive tests: opcodes with their arguments,
// and the two ways a tensor is embedded in a plain pickle (ours, and Python's own with the
// storage in torch.save's legacy format), with knobs to break each part.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varnak::testing::pickle {

inline std::string le(uint64_t v, int n) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int b = 0; b < n; ++b) s[static_cast<size_t>(b)] = static_cast<char>((v >> (8 * b)) & 0xff);
  return s;
}
inline std::string str(const std::string& s) { return "X" + le(s.size(), 4) + s; }
inline std::string bytes(const std::string& s) { return "B" + le(s.size(), 4) + s; }
inline std::string int32(int32_t v) { return "J" + le(static_cast<uint32_t>(v), 4); }
inline std::string int_tuple(const std::vector<int64_t>& v) {
  std::string s = "(";
  for (const int64_t x : v) s += int32(static_cast<int32_t>(x));
  return s + "t";
}

const std::string kProto2 = "\x80\x02";
const std::string kProto4 = std::string("\x80\x04", 2);
const std::string kLoadFromBytes = "ctorch.storage\n_load_from_bytes\n";
const std::string kRebuildTensor = "ctorch._utils\n_rebuild_tensor_v2\n";
const std::string kOrderedDict = "ccollections\nOrderedDict\n)R";

// torch.save(storage, f, _use_new_zipfile_serialization=False) of one storage, as Python 1.13
// writes it; the fields make broken variants.
struct LegacyStorage {
  std::string storage_class = "FloatStorage";
  std::string data;            // raw little-endian elements
  int64_t numel = 0;           // in the persistent id
  int64_t count = -1;          // the count before the data; -1: numel
  bool little_endian = true;
  std::string listed_key = "0";  // the key in the list of storage keys
  std::string trailing;          // bytes after the data

  std::string encode() const {
    std::string s("\x80\x02\x8a\x0a\x6c\xfc\x9c\x46\xf9\x20\x6a\xa8\x50\x19\x2e", 15);
    s += kProto2 + "M\xe9\x03.";
    s += kProto2 + "}(" + str("protocol_version") + "M\xe9\x03" + str("little_endian") +
         (little_endian ? "\x88" : "\x89") + str("type_sizes") + "}(" + str("short") +
         "K\x02" + str("int") + "K\x04" + str("long") + "K\x04" + "uu.";
    s += kProto2 + "(" + str("storage") + "ctorch\n" + storage_class + "\n" + str("0") +
         str("cpu") + int32(static_cast<int32_t>(numel)) + "NtQ.";
    s += kProto2 + "]" + str(listed_key) + "a.";
    s += le(static_cast<uint64_t>(count < 0 ? numel : count), 8) + data + trailing;
    return s;
  }
};

// The float32 elements 0, 1, ..., n - 1 as raw bytes.
inline std::string float_range(int n) {
  std::string s;
  for (int k = 0; k < n; ++k) {
    const float f = static_cast<float>(k);
    s.append(reinterpret_cast<const char*>(&f), sizeof f);
  }
  return s;
}

// Python's pickle of a tensor: _rebuild_tensor_v2(_load_from_bytes(b), offset, size, stride,
// False, OrderedDict()), as the opcodes of one value (no PROTO, no STOP).
inline std::string python_tensor(const LegacyStorage& storage, int64_t offset,
                                 const std::vector<int64_t>& size,
                                 const std::vector<int64_t>& stride) {
  return kRebuildTensor + "(" + kLoadFromBytes + bytes(storage.encode()) + "\x85R" +
         int32(static_cast<int32_t>(offset)) + int_tuple(size) + int_tuple(stride) + "\x89" +
         kOrderedDict + "tR";
}

}  // namespace varnak::testing::pickle
