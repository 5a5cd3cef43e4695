/*
 * Checks the parser's limits, its error texts and the way JSON is written back. The nested_*
 * helpers build texts of a chosen depth, which the tests use just inside and just past a limit,
 * and at depths of 50000 and more to show that depth is handled without exhausting the stack.
 * Expected errors are matched by fragments of the message, so a change of wording in the parser
 * must be repeated here.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace tw {
namespace {

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Depth 2 gives {"a":{"a":1}}; the innermost value is a scalar and adds no depth.
std::string nested_objects(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

TEST(ParseJson, AcceptsOneValueWithSurroundingWhiteSpace) {
  auto v = parse_json(" \n{\"b\":[1,2.5,\"x\",true,null],\"a\":{}}\t ");
  ASSERT_OK(v);
  EXPECT_EQ((*v)["b"][1].get<double>(), 2.5);
  EXPECT_TRUE((*v)["a"].is_object());
  // The last number is the largest unsigned 64-bit value.
  for (const char* scalar : {"0", "-1", "\"s\"", "true", "null", "1e3", "18446744073709551615"}) {
    EXPECT_OK(parse_json(scalar));
  }
}

TEST(ParseJson, DepthLimitCountsContainers) {
  EXPECT_OK(parse_json(nested_arrays(64)));
  EXPECT_OK(parse_json(nested_objects(64)));
  // The default limit is 64, so 65 is the first depth to fail; the last text is far deeper and
  // must be refused in the same way.
  for (const std::string& deep : {nested_arrays(65), nested_objects(65), nested_arrays(100000)}) {
    auto r = parse_json(deep);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("嵌套超过 64 层"), std::string::npos) << r.error().text;
  }
  EXPECT_OK(parse_json(nested_arrays(3), {.max_depth = 3}));
  EXPECT_FALSE(parse_json(nested_arrays(4), {.max_depth = 3}));
  EXPECT_FALSE(parse_json("[]", {.max_depth = 0}));
  // A scalar opens no container, so it passes even where "[]" is too deep.
  EXPECT_OK(parse_json("7", {.max_depth = 0}));
  // A deep document inside a string is not deep.
  EXPECT_OK(parse_json("\"" + nested_arrays(200) + "\""));
}

TEST(ParseJson, DepthsBelowTheKeptDepthAreCheckedButNotKept) {
  constexpr JsonLimits kShallow{.max_depth = SIZE_MAX, .keep_depth = 2};
  auto v = parse_json(R"({"a":{"b":[1],"c":2},"d":[[{"e":[]}],3],"f":"g"})", kShallow);
  ASSERT_OK(v);
  // The root object is depth 1 and the values of "a" and "d" are depth 2, so the arrays inside
  // them are the first containers to turn into null. Scalars beside them, 2 and 3, stay.
  EXPECT_EQ(*v, Json::parse(R"({"a":{"b":null,"c":2},"d":[null,3],"f":"g"})"));
  auto deep = parse_json("[" + nested_objects(100000) + ",7]", kShallow);
  ASSERT_OK(deep);
  // The outer array and the first object use up the two kept levels; the 7 shows that building
  // resumes properly once all the dropped containers have closed.
  EXPECT_EQ(*deep, Json::parse(R"([{"a":null},7])"));
  EXPECT_EQ(*parse_json(nested_arrays(5), {.keep_depth = 0}), Json(nullptr));
  // What is not kept must still be valid, and still counts towards the depth limit.
  const std::vector<std::string> bad_texts = {R"({"a":{"b":[1,]}})", "[" + nested_arrays(50000) + "}",
                                              R"({"a":{"b":{"c" 1}}})", R"({"a":{"b":[]}} [])"};
  for (const std::string& bad : bad_texts) {
    EXPECT_FALSE(parse_json(bad, kShallow)) << bad.substr(0, 40);
  }
  // Two kept and six dropped containers add up to exactly 8; a ninth goes over the limit although
  // it would not have been kept.
  EXPECT_OK(parse_json(nested_arrays(8), {.max_depth = 8, .keep_depth = 2}));
  EXPECT_FALSE(parse_json(nested_arrays(9), {.max_depth = 8, .keep_depth = 2}));
}

TEST(ParseJson, DuplicateNamesRefusedOnlyWhenAsked) {
  const JsonLimits strict{.reject_duplicate_keys = true};
  struct Row {
    const char* text;
    bool has_duplicate;
  };
  const Row rows[] = {
      {R"({"a":1,"a":2})", true},
      {R"({"x":{"a":1,"b":2,"a":3}})", true},
      {R"([{"a":1},{"a":2}])", false},
      {R"({"x":{"a":1},"y":{"a":1}})", false},
      {R"({"a":{"a":{"a":1}}})", false},
      {R"({"a":1,"A":2})", false},
      {R"({"\u0061":1,"a":2})", true},  // the same name once unescaped
  };
  for (const Row& row : rows) {
    auto r = parse_json(row.text, strict);
    // Names are compared within one object, so equal names in sibling or nested objects are no
    // duplicates, and case matters.
    EXPECT_EQ(!r.has_value(), row.has_duplicate) << row.text;
    if (!r) {
      EXPECT_NE(r.error().text.find("对象成员名重复"), std::string::npos);
    }
    auto o = parse_ordered_json(row.text, strict);
    EXPECT_EQ(!o.has_value(), row.has_duplicate) << row.text;
    EXPECT_OK(parse_json(row.text));
  }
  // Allowed duplicates: the last value wins.
  EXPECT_EQ((*parse_json(R"({"a":1,"a":2})"))["a"], 2);
  // "a" keeps its place before "b" but holds the later value, 2.
  EXPECT_EQ(parse_ordered_json(R"({"a":1,"b":0,"a":2})")->dump(), R"({"a":2,"b":0})");
}

TEST(ParseJson, RefusesTextAfterTheValueAndOtherSyntaxFaults) {
  struct Row {
    const char* text;
    const char* fault;
  };
  // What matters is whether a complete value came first. "01" is the number 0 followed by extra
  // text, and "null," likewise, whereas an empty text has no value at all and is a syntax error.
  const Row rows[] = {
      {"{} x", "多余内容"},      {"1 2", "多余内容"},       {"{}}", "多余内容"},
      {"[1] [2]", "多余内容"},   {"null,", "多余内容"},     {"", "语法错误"},
      {"   ", "语法错误"},       {"[1,]", "语法错误"},      {"{\"a\" 1}", "语法错误"},
      {"{'a':1}", "语法错误"},   {"01", "多余内容"},        {"NaN", "语法错误"},
      {"[1 /*c*/]", "语法错误"}, {"\"\xff\"", "语法错误"}, {"\"a\tb\"", "语法错误"},
      {"{\"a\":1,}", "语法错误"},
  };
  for (const Row& row : rows) {
    auto r = parse_json(row.text);
    ASSERT_FALSE(r) << row.text;
    EXPECT_NE(r.error().text.find(row.fault), std::string::npos) << row.text << " -> " << r.error().text;
    EXPECT_TRUE(r.error().text.starts_with("JSON 解析失败：第 ")) << r.error().text;
  }
}

TEST(ParseJson, ErrorsNameTheOffsetButNeverQuoteTheInput) {
  const std::string secret = "sk-live-7f3a9c";
  // The three texts fail in different ways: a stray word after a value, an unquoted value, and a
  // repeated member name that is itself the sensitive text.
  for (const std::string& text : {R"({"token":")" + secret + R"(" x})", R"({"token": )" + secret + "}",
                                  R"({")" + secret + R"(":1,")" + secret + R"(":2})"}) {
    auto r = parse_json(text, {.reject_duplicate_keys = true});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text.find(secret), std::string::npos) << r.error().text;
    EXPECT_EQ(r.error().text.find("sk-"), std::string::npos) << r.error().text;
  }
  auto r = parse_json("[1,]");
  ASSERT_FALSE(r);
  // The closing bracket, where a value was expected, is the fourth byte.
  EXPECT_NE(r.error().text.find("第 4 字节处"), std::string::npos) << r.error().text;
  r = parse_json(R"({"a":1,"a":2})", {.reject_duplicate_keys = true});
  ASSERT_FALSE(r);
  // The second "a" ends with its closing quote at byte 10, where the builder refuses the name.
  EXPECT_NE(r.error().text.find("第 10 字节处"), std::string::npos) << r.error().text;
}

TEST(ParseOrderedJson, KeepsMemberOrder) {
  auto v = parse_ordered_json(R"({"z":1,"a":{"y":2,"b":3}})");
  ASSERT_OK(v);
  EXPECT_EQ(dump_json(*v), R"({"z":1,"a":{"y":2,"b":3}})");
  // The unordered type sorts its members by name, unlike the ordered one above.
  EXPECT_EQ(dump_json(*parse_json(R"({"z":1,"a":2})")), R"({"a":2,"z":1})");
}

TEST(DumpJson, ReplacesInvalidUtf8InsteadOfThrowing) {
  // The literal is split after \xff because a hex escape would otherwise take in the following b
  // as a digit.
  Json j = {{"k", std::string("a\xff" "b")}, {std::string("\xc3"), 1}};
  const std::string out = dump_json(j);
  EXPECT_EQ(out, "{\"k\":\"a\xef\xbf\xbd" "b\",\"\xef\xbf\xbd\":1}");
  EXPECT_TRUE(parse_json(out));
  OrderedJson o = {{"k", std::string("\xe4\xb8")}};
  // The first two bytes of a three-byte character together give a single U+FFFD.
  EXPECT_EQ(dump_json(o), "{\"k\":\"\xef\xbf\xbd\"}");
  EXPECT_EQ(dump_json(Json{{"a", 1}}, 2), "{\n  \"a\": 1\n}");
}

TEST(FindMember, ReturnsTheMemberOrNothing) {
  const Json j = *parse_json(R"({"a":{"b":1},"n":null})");
  ASSERT_NE(find_member(j, "a"), nullptr);
  EXPECT_EQ(*find_member(*find_member(j, "a"), "b"), 1);
  ASSERT_NE(find_member(j, "n"), nullptr);
  EXPECT_TRUE(find_member(j, "n")->is_null());
  EXPECT_EQ(find_member(j, "missing"), nullptr);
  EXPECT_EQ(find_member(Json::array({1}), "a"), nullptr);
  EXPECT_EQ(find_member(Json("a"), "a"), nullptr);
}

}  // namespace
}  // namespace tw
