/*
 * Formats single floats, integers and strings as Python text. py_float rearranges the shortest
 * digits from std::to_chars by Python's layout rules, and py_str_repr picks the quotes and
 * escapes. The py_repr templates in the header call both for values nested in containers.
 */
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

std::string py_str_repr(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (const char ch : text) {
    // Unsigned, since with a signed char the UTF-8 bytes from 0x80 up would be negative and fall
    // into the control-character escape below.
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
    } else {
      out += ch;  // printable ASCII and UTF-8 sequences stay as they are
    }
  }
  return out + quote;
}

}  // namespace varnak::utils
