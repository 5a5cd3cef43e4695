/*
 * Runs a table of inputs through decode twice, once with its default handling of plus and once
 * with Plus::space.
 */
#include "common/percent.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::percent {
namespace {

TEST(PercentDecode, EscapesMalformedEscapesAndThePlusRule) {
  struct Row {
    std::string in;
    std::string path;   // Plus::literal
    std::string query;  // Plus::space
  };
  // Malformed escapes stay as they are: in "%%41" the first percent has no two hex digits after
  // it, so it is kept and %41 becomes A.
  const std::vector<Row> rows = {
      {"a%2Fb", "a/b", "a/b"},
      {"%2e%2E", "..", ".."},
      {"%e4%b8%ad", "\xe4\xb8\xad", "\xe4\xb8\xad"},
      {"a+b", "a+b", "a b"},
      {"%2B", "+", "+"},
      {"100%", "100%", "100%"},
      {"%4", "%4", "%4"},
      {"%zz", "%zz", "%zz"},
      {"%%41", "%A", "%A"},
      {"%00", std::string(1, '\0'), std::string(1, '\0')},
      {"", "", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(decode(r.in), r.path) << r.in;
    EXPECT_EQ(decode(r.in, Plus::space), r.query) << r.in;
  }
}

}  // namespace
}  // namespace tw::percent
