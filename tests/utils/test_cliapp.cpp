#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "varnak/utils/cliapp.h"

namespace {

using varnak::utils::parse_int;
using varnak::utils::parse_real;

// Integers as Python's int() reads them: base 10 only, so a leading zero is no octal prefix.
TEST(CliApp, IntegersAreDecimal) {
  const std::pair<const char*, int64_t> good[] = {
      {"12", 12}, {"012", 12}, {"+7", 7}, {"-3", -3}, {" 42 ", 42}, {"9223372036854775807", INT64_MAX}};
  for (const auto& [text, value] : good) EXPECT_EQ(parse_int(text), value) << text;
  for (const char* bad : {"0x2A", "1.5", "1e3", "", "12a", "--1", "9223372036854775808"})
    EXPECT_THROW(parse_int(bad), std::invalid_argument) << bad;
}

// Reals exactly rounded as Python's float() gives them (CLI11's own conversion rounds twice).
TEST(CliApp, RealsAreExactlyRounded) {
  EXPECT_EQ(parse_real("2877e-6"), 0.002877);
  EXPECT_EQ(parse_real("1e-4"), 0.0001);
  EXPECT_EQ(parse_real(" 2 "), 2.0);
  EXPECT_TRUE(std::isnan(parse_real("nan")));
  EXPECT_TRUE(std::isinf(parse_real("inf")));
  for (const char* bad : {"0x1p3", "", "1,5", "two"})
    EXPECT_THROW(parse_real(bad), std::invalid_argument) << bad;
}

TEST(CliApp, RepeatedOptionKeepsTheLastValue) {
  CLI::App app;
  int64_t epochs = 0;
  double lr = 0;
  varnak::utils::add_int_option(app, "--epochs", epochs, "");
  varnak::utils::add_real_option(app, "--lr", lr, "");
  app.parse("--lr 0.5 --epochs 3 --epochs 012", /*program_name_included=*/false);
  EXPECT_EQ(epochs, 12);
  EXPECT_EQ(lr, 0.5);
  EXPECT_THROW(app.parse("--epochs 0x2A", false), CLI::ConversionError);
}

// The value checks at the edges of their ranges: what each takes and what it refuses, with the
// message that names the limit. Text that is not a number is left to the option's conversion.
TEST(CliApp, ValueChecksTakeTheirRangeAndNothingElse) {
  struct Case {
    const char* check;
    CLI::Validator validator;
    std::vector<std::string> taken, refused;
    std::string limit;
  };
  const Case cases[] = {
      {"at_least_one", varnak::utils::at_least_one(), {"1", "012"}, {"0", "-1"}, "at least 1"},
      {"at_least_zero", varnak::utils::at_least_zero(), {"0", "+0", "7"}, {"-1", "-5"},
       "at least 0"},
      {"seed_range", varnak::utils::seed_range(), {"0", "4294967295"}, {"-1", "4294967296"},
       "from 0 to 4294967295"},
      {"zero_to_one", varnak::utils::zero_to_one(), {"0", "1", "0.5"}, {"-0.2", "1.5", "nan"},
       "from 0 to 1"},
      {"above_zero", varnak::utils::above_zero(), {"1e-300", "0.5", "1e10"},
       {"0", "-0", "-1", "nan", "inf", "1e400"}, "finite and above 0"},
      {"finite_at_least_zero", varnak::utils::finite_at_least_zero(), {"0", "-0", "2.5"},
       {"-1e-9", "nan", "inf", "-inf"}, "finite and at least 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.check);
    for (std::string value : c.taken) EXPECT_EQ(c.validator(value), "") << value;
    for (std::string value : c.refused)
      EXPECT_EQ(c.validator(value), "must be " + c.limit + ", got " + value) << value;
    std::string not_a_number = "two";
    EXPECT_EQ(c.validator(not_a_number), "");
  }
}

}  // namespace
