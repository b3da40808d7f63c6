#include "varnak/utils/pytext.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace varnak::utils {

std::string py_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // Shortest round-trip digits in scientific form, e.g. "-1.2345e-05".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (res.ec != std::errc()) throw std::runtime_error("py_float: cannot format number");
  const std::string sci(buf, res.ptr);

  const bool negative = sci[0] == '-';
  const size_t e_pos = sci.find('e');
  // atoi reads the sign too: the text after the e is "-05" or "+16", giving -5 or 16.
  const int exponent = std::atoi(sci.c_str() + e_pos + 1);
  std::string digits;
  for (size_t i = negative ? 1 : 0; i < e_pos; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  const std::string sign = negative ? "-" : "";

  // Python switches to the exponent form when the decimal exponent is below -4 or 16 and up.
  if (exponent < -4 || exponent >= 16) {
    std::string mantissa = digits.substr(0, 1);
    if (digits.size() > 1) mantissa += "." + digits.substr(1);
    // The exponent has at least two digits: 1e-05, but 1e+100.
    return fmt::format("{}{}e{}{:02d}", sign, mantissa, exponent < 0 ? '-' : '+', std::abs(exponent));
  }
  const int point = exponent + 1;  // digits before the decimal point
  // 0.00012 has digits "12" and exponent -4, so point is -3 and three zeros go in front of the
  // digits.
  if (point <= 0) return sign + "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  // 1200.0 has digits "12" and point 4, so two zeros fill the gap before ".0".
  if (static_cast<size_t>(point) >= digits.size()) {
    return sign + digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
  }
  return sign + digits.substr(0, static_cast<size_t>(point)) + "." +
         digits.substr(static_cast<size_t>(point));
}

std::string thousands(int64_t value) {
  // Work on the magnitude as unsigned so that INT64_MIN is fine.
  const bool negative = value < 0;
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  const std::string digits = std::to_string(magnitude);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes wherever the digits still to come are a multiple of three: seven digits get one
    // before index 1 and one before index 4.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return negative ? "-" + out : out;
}

std::string fixed(double value, int decimals) {
  if (decimals < 0) throw std::invalid_argument("fixed: decimals must not be negative");
  // Handled apart because fmt writes a minus for a NaN whose sign bit is set, while Python prints
  // plain nan.
  if (std::isnan(value)) return "nan";
  return fmt::format("{:.{}f}", value, decimals);
}

namespace {

// The length of the UTF-8 sequence at text[i] and its code point; 0 when the bytes there are
// not one (a stray continuation byte, a cut or overlong sequence, a surrogate).
size_t utf8_sequence(std::string_view text, size_t i, uint32_t& code) {
  const auto lead = static_cast<unsigned char>(text[i]);
  size_t length = 0;
  uint32_t least = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3F);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// Code points above ASCII that Python's repr escapes and that a terminal would act on or hide:
// the C1 controls, the no-break space and soft hyphen, and the spaces, joiners, direction marks
// and separators of U+2000..U+206F, U+3000 and U+FEFF.
bool escaped_code_point(uint32_t code) {
  return code <= 0xA0 || code == 0xAD || (code >= 0x2000 && code <= 0x200F) ||
         (code >= 0x2028 && code <= 0x202F) || (code >= 0x205F && code <= 0x206F) ||
         code == 0x3000 || code == 0xFEFF;
}

}  // namespace

std::string py_str_repr(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == quote || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else if (byte < 0x80) {
      out += ch;
    } else {
      // UTF-8 sequences stay as they are, but for the code points Python escapes; a byte that
      // is not part of one is escaped as Python escapes a byte.
      uint32_t code = 0;
      const size_t length = utf8_sequence(text, i, code);
      if (length == 0) {
        out += fmt::format("\\x{:02x}", byte);
      } else if (escaped_code_point(code)) {
        out += code <= 0xFF ? fmt::format("\\x{:02x}", code) : fmt::format("\\u{:04x}", code);
        i += length - 1;
      } else {
        out.append(text.substr(i, length));
        i += length - 1;
      }
    }
  }
  return out + quote;
}

}  // namespace varnak::utils
