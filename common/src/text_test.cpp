#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::text {
namespace {

struct TrimRow {
  std::string in, both, start, end;
};

TEST(Trim, UsesTheUnicodeWhiteSpaceProperty) {
  const std::vector<TrimRow> rows = {
      {"  abc  ", "abc", "abc  ", "  abc"},
      {"\t\n\v\f\r x \r\n", "x", "x \r\n", "\t\n\v\f\r x"},
      {"\u3000中文\u3000", "中文", "中文\u3000", "\u3000中文"},        // ideographic space
      {"\u00a0\u2028\u0085a b\u2029\u202f", "a b", "a b\u2029\u202f", "\u00a0\u2028\u0085a b"},
      {"\u200bx\ufeff", "\u200bx\ufeff", "\u200bx\ufeff", "\u200bx\ufeff"},  // not White_Space
      {"", "", "", ""},
      {" \u3000 ", "", "", ""},
      // An invalid byte is not white space and stops the trim; ones behind it stay.
      {" \xff ", "\xff", "\xff ", " \xff"},
      {"\xe3\x80 ", "\xe3\x80", "\xe3\x80 ", "\xe3\x80"},  // a cut-off U+3000 is not a blank
      {" \xe2\x80\xa8", "", "", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(trim(r.in), r.both) << r.in;
    EXPECT_EQ(trim_start(r.in), r.start) << r.in;
    EXPECT_EQ(trim_end(r.in), r.end) << r.in;
    EXPECT_EQ(is_blank(r.in), r.both.empty()) << r.in;
  }
  EXPECT_TRUE(is_white_space(U'\u3000'));
  EXPECT_TRUE(is_white_space(U' '));
  EXPECT_FALSE(is_white_space(U'\u200b'));
  EXPECT_FALSE(is_white_space(U'\u180e'));
}

struct CountRow {
  std::string in;
  std::size_t count;
};

TEST(CharCount, CountsCodePointsAndEachIllFormedUnitOnce) {
  const std::vector<CountRow> rows = {
      {"", 0},
      {"abc", 3},
      {"中文字", 3},
      {"ǅ", 1},
      {"e\u0301", 2},  // code points, not grapheme clusters
      {"😀", 1},
      {"\xff\xfe", 2},
      {"\xe4\xb8", 1},              // a cut-off character is one unit, as sanitize_utf8 replaces it
      {"\xe4\xb8" "a", 2},
      {"\xed\xa0\x80", 3},          // a surrogate is three invalid bytes
      {"\xc0\x80", 2},              // overlong
      {"\xf4\x90\x80\x80", 4},      // above U+10FFFF
      {"a\x80" "b", 3},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(char_count(r.in), r.count) << r.in;
    EXPECT_EQ(char_count(sanitize_utf8(r.in)), r.count) << r.in;
  }
}

TEST(TakeChars, CutsAtCodePointBoundaries) {
  struct Row {
    std::string in;
    std::size_t n;
    std::string out;
  };
  const std::vector<Row> rows = {
      {"中文字", 2, "中文"}, {"ab", 5, "ab"},          {"a😀b", 2, "a😀"}, {"abc", 0, ""},
      {"", 3, ""},          {"\xe4\xb8" "ab", 2, "\xe4\xb8" "a"}, {"ǅx", 1, "ǅ"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(take_chars(r.in, r.n), r.out) << r.in << " " << r.n;
  }
  // Five Chinese characters are fifteen bytes and exactly five characters.
  const std::string five = "一二三四五";
  EXPECT_EQ(five.size(), 15u);
  EXPECT_EQ(take_chars(five, 5), five);
  EXPECT_EQ(take_chars(five, 4).size(), 12u);
}

TEST(ToLower, FullUnicodeLowerCasing) {
  struct Row {
    std::string in, out;
  };
  const std::vector<Row> rows = {
      {"ABC", "abc"},
      {"ǅ", "ǆ"},
      {"Ǆ", "ǆ"},
      {"İ", "i\u0307"},  // full mapping: one character becomes two
      {"ΟΔΟΣ", "οδος"},  // final sigma
      {"ÀÉÎ", "àéî"},
      {"中文 ABC", "中文 abc"},
      {"ＡＢ", "ａｂ"},
      {"a\xff" "B", "a\ufffd" "b"},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(to_lower(r.in), r.out) << r.in;
  EXPECT_EQ(ascii_lower("ÀBc_İ"), "Àbc_İ");
  EXPECT_EQ(ascii_upper("àbC_1"), "àBC_1");
}

TEST(Utf8, ValidityAndSanitising) {
  struct Row {
    std::string in;
    bool valid;
    std::string sanitized;
  };
  const std::vector<Row> rows = {
      {"plain", true, "plain"},
      {"中文😀", true, "中文😀"},
      {"\xef\xbf\xbf", true, "\xef\xbf\xbf"},  // a noncharacter is still well formed
      {"a\xff" "b", false, "a\ufffd" "b"},
      {"\xe4\xb8", false, "\ufffd"},
      {"\xe4\xb8" "a", false, "\ufffd" "a"},
      {"\xc0\x80", false, "\ufffd\ufffd"},
      {"\xed\xa0\x80", false, "\ufffd\ufffd\ufffd"},
      {"\xf4\x90\x80\x80", false, "\ufffd\ufffd\ufffd\ufffd"},
      {"\xf0\x9f\x98", false, "\ufffd"},
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(is_valid_utf8(r.in), r.valid) << r.in;
    EXPECT_EQ(sanitize_utf8(r.in), r.sanitized) << r.in;
    EXPECT_TRUE(is_valid_utf8(sanitize_utf8(r.in)));
  }
  EXPECT_TRUE(starts_with("中文abc", "中文"));
  EXPECT_FALSE(starts_with("ab", "abc"));
  EXPECT_TRUE(ends_with("abc中", "c中"));
}

}  // namespace
}  // namespace tw::text
