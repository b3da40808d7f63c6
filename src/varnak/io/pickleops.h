// The pieces the two pickle writers share: opcodes, little-endian fields and integers.
#pragma once

#include <cstdint>
#include <string>

namespace varnak::io::pickleops {

// The opcodes the writers emit (Python's pickle module has the same names).
namespace op {
constexpr char MARK = '(', STOP = '.', BININT = 'J', BININT1 = 'K', BININT2 = 'M', NONE = 'N',
               BINPERSID = 'Q', REDUCE = 'R', GLOBAL = 'c', APPENDS = 'e', BINGET = 'h',
               LONG_BINGET = 'j', BINPUT = 'q', LONG_BINPUT = 'r', EMPTY_LIST = ']',
               EMPTY_DICT = '}', SETITEMS = 'u', TUPLE = 't', EMPTY_TUPLE = ')', BINFLOAT = 'G',
               BINUNICODE = 'X', BINBYTES = 'B', SHORT_BINBYTES = 'C';
constexpr char PROTO = '\x80', TUPLE1 = '\x85', TUPLE2 = '\x86', TUPLE3 = '\x87',
               NEWTRUE = '\x88', NEWFALSE = '\x89', LONG1 = '\x8a', SHORT_BINUNICODE = '\x8c',
               BINUNICODE8 = '\x8d', BINBYTES8 = '\x8e', STACK_GLOBAL = '\x93',
               MEMOIZE = '\x94';
}  // namespace op

// The low `n` bytes of `v`, least significant first.
inline void put_le(std::string& out, uint64_t v, int n) {
  for (int b = 0; b < n; ++b) out += static_cast<char>((v >> (8 * b)) & 0xff);
}

// How an integer beyond 32 bits is written as LONG1: in the fewest bytes of two's complement
// that keep its sign (Python's pickler), or always in eight (LibTorch's).
enum class LongForm { shortest, eight_bytes };

// `v` as BININT1 (0..255), BININT2 (..65535), BININT (32-bit signed) or else LONG1.
inline void put_int(std::string& out, int64_t v, LongForm form) {
  if (v >= 0 && v <= 0xff) {
    out += op::BININT1;
    put_le(out, static_cast<uint64_t>(v), 1);
  } else if (v >= 0 && v <= 0xffff) {
    out += op::BININT2;
    put_le(out, static_cast<uint64_t>(v), 2);
  } else if (v >= INT32_MIN && v <= INT32_MAX) {
    out += op::BININT;
    put_le(out, static_cast<uint64_t>(v), 4);
  } else {
    const auto u = static_cast<uint64_t>(v);
    int n = 8;
    while (form == LongForm::shortest && n > 1) {
      const uint8_t top = (u >> (8 * (n - 1))) & 0xff;
      const bool next_negative = (u >> (8 * (n - 1) - 1)) & 1;
      if ((top == 0x00 && !next_negative) || (top == 0xff && next_negative)) {
        --n;
      } else {
        break;
      }
    }
    out += op::LONG1;
    out += static_cast<char>(n);
    put_le(out, u, n);
  }
}

}  // namespace varnak::io::pickleops
