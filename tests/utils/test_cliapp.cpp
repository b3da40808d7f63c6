#include <gtest/gtest.h>

#include <cmath>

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

}  // namespace
