/*
 * Runs both parsers over tables of text and expected result, where nullopt stands for refusal and
 * the text is printed when a row fails.
 */
#include "common/decimal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::decimal {
namespace {

TEST(DecimalInteger, AcceptsSignedDigitsAndRefusesEverythingElse) {
  // The limits are tried from both sides: ...807 fits and ...808 needs a minus sign, being one
  // more than the largest positive value. Twenty nines fail earlier, at the nineteenth digit,
  // before the product could overflow.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> rows = {
      {"0", 0},
      {"18080", 18080},
      {"+7", 7},
      {"-5", -5},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"1.5", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"+-1", std::nullopt},
      {"\xef\xbc\x91", std::nullopt},  // a full-width digit
  };
  for (const auto& [text, value] : rows) EXPECT_EQ(parse_integer(text), value) << text;
}

TEST(DecimalNumber, AcceptsFiniteDecimalNotationOnly) {
  // "1.2.3" passes the character filter and is refused only because strtod leaves ".3" unread;
  // "inf" and "0x1p3" never reach strtod.
  const std::vector<std::pair<std::string, std::optional<double>>> rows = {
      {"30.0", 30.0}, {"1", 1.0},        {".5", 0.5},           {"1e3", 1000.0},       {"-2.5", -2.5},
      {"+4", 4.0},    {"", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt}, {"0x1p3", std::nullopt},
      {"1e999", std::nullopt}, {"1.2.3", std::nullopt}, {"soon", std::nullopt}, {" 1", std::nullopt},
  };
  for (const auto& [text, value] : rows) EXPECT_EQ(parse_number(text), value) << text;
}

}  // namespace
}  // namespace tw::decimal
