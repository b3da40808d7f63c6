#include "varnak/utils/cliapp.h"

#include <c10/util/Exception.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>

namespace varnak::utils {
namespace {

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  // `last` is the index of a kept character, hence the + 1: " 42 " has first 1 and last 2, giving
  // length 2.
  return text.substr(first, last - first + 1);
}

template <class T, class Parse>
CLI::Option* add_converted(CLI::App& app, const std::string& name, T& target,
                           const std::string& help, const char* type_name, Parse parse) {
  // The callback runs later, during app.parse, so it copies the name and the parser and refers
  // only to the target.
  CLI::Option* opt = app.add_option_function<std::string>(
      name,
      [&target, name, parse, type_name](const std::string& value) {
        try {
          // The assignment follows a successful parse, so a refused value leaves the target's
          // default in place.
          target = parse(value);
        } catch (const std::invalid_argument&) {
          throw CLI::ConversionError("invalid " + std::string(type_name) + " value: '" + value +
                                     "' for " + name);
        }
      },
      help);
  opt->type_name(type_name)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  return opt;
}

// A check of an option's value: the number `parse` reads must satisfy `accepted`, or the value is
// refused as not `limit`. Text that is not a number passes, for the option's conversion to report.
template <class Parse, class Accepted>
CLI::Validator value_check(Parse parse, Accepted accepted, const std::string& limit) {
  return CLI::Validator(
      [parse, accepted, limit](std::string& value) -> std::string {
        try {
          if (accepted(parse(value))) return {};
        } catch (const std::invalid_argument&) {
          return {};
        }
        return "must be " + limit + ", got " + value;
      },
      "");
}

[[noreturn]] void exit_with_usage(CLI::App& app, const CLI::Error& e) {
  std::cerr << CLI::Formatter().make_usage(&app, app.get_name()) << app.get_name()
            << ": error: " << e.what() << "\n";
  // std::exit does not unwind the stack: destructors of the callers' local objects do not run.
  std::exit(2);
}

}  // namespace

int64_t parse_int(const std::string& text) {
  const std::string t = trimmed(text);
  const char* begin = t.data();
  const char* end = t.data() + t.size();
  // from_chars accepts a leading minus but no plus, so "+7" is read from the "7".
  if (begin != end && *begin == '+') ++begin;
  int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, value, 10);
  // A lone "+" leaves nothing to read, a number beyond int64 sets ec, and "12.5" stops at the
  // point, short of the end.
  if (begin == end || ec != std::errc() || ptr != end)
    throw std::invalid_argument("not an integer: '" + text + "'");
  return value;
}

double parse_real(const std::string& text) {
  const std::string t = trimmed(text);
  // strtod would accept "0x1p3" as 8; no decimal number, "inf" or "nan" contains an x or a p.
  if (t.empty() || t.find_first_of("xXpP") != std::string::npos)
    throw std::invalid_argument("not a real number: '" + text + "'");
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(t.c_str(), &end);
  // Overflow gives +-inf as in Python; underflow to zero or a subnormal is fine too.
  if (end != t.c_str() + t.size()) throw std::invalid_argument("not a real number: '" + text + "'");
  return value;
}

CLI::Validator at_least_one() {
  return value_check(
      parse_int, [](int64_t number) { return number >= 1; }, "at least 1");
}

CLI::Validator at_least_zero() {
  return value_check(
      parse_int, [](int64_t number) { return number >= 0; }, "at least 0");
}

CLI::Validator seed_range() {
  return value_check(
      parse_int, [](int64_t number) { return number >= 0 && number <= int64_t{0xFFFFFFFF}; },
      "from 0 to 4294967295");
}

CLI::Validator zero_to_one() {
  return value_check(
      parse_real, [](double number) { return number >= 0.0 && number <= 1.0; }, "from 0 to 1");
}

CLI::Validator above_zero() {
  return value_check(
      parse_real, [](double number) { return std::isfinite(number) && number > 0.0; },
      "finite and above 0");
}

CLI::Validator finite_at_least_zero() {
  return value_check(
      parse_real, [](double number) { return std::isfinite(number) && number >= 0.0; },
      "finite and at least 0");
}

CLI::Option* add_int_option(CLI::App& app, const std::string& name, int64_t& target,
                            const std::string& help) {
  return add_converted(app, name, target, help, "INT", parse_int);
}

CLI::Option* add_real_option(CLI::App& app, const std::string& name, double& target,
                             const std::string& help) {
  return add_converted(app, name, target, help, "FLOAT", parse_real);
}

CLI::Option* add_text_option(CLI::App& app, const std::string& name, std::string& target,
                             const std::string& help) {
  return app.add_option(name, target, help)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

CLI::Option* add_flag_option(CLI::App& app, const std::string& name, bool& target,
                             const std::string& help) {
  return app.add_flag(name, target, help)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

void parse_command_line(CLI::App& app, int argc, char** argv) {
  try {
    // CallForHelp derives from ParseError, so its handler must come first, or --help would exit
    // with 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    std::exit(0);
  } catch (const CLI::ParseError& e) {
    exit_with_usage(app, e);
  }
}

void check_command_line(CLI::App& app, const std::function<void()>& check) {
  try {
    check();
  } catch (const CLI::Error& e) {
    exit_with_usage(app, e);
  }
}

// c10::Error is also a std::exception, so it is caught first to keep its backtrace out of the
// message.
int run_main(const std::function<void()>& body) {
  try {
    body();
    return 0;
  } catch (const c10::Error& e) {
    // Flushing first puts the buffered normal output ahead of the error when both streams share a
    // terminal or log.
    std::cout.flush();
    std::cerr << "error: " << e.what_without_backtrace() << "\n";
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "error: " << e.what() << "\n";
  }
  return 1;
}

}  // namespace varnak::utils
