/*
 * Checks the steps of text processing and reply reading that need no network, so no service,
 * client or clock is set up here. The text filters run as parameterized suites whose rows pair an
 * input with its exact result, and the remaining functions use plain tests with small tables. The
 * rows sit mostly at boundaries: a number next to its unit, a length one below the floor, padding
 * in the wrong place.
 */
#include "sidecar_service/app/model_service.hpp"

#include <gtest/gtest.h>

namespace tw::sidecar_service {
namespace {

struct StripCase {
  std::string model_text;
  std::string kept;
};

// GoogleTest finds this overload by argument-dependent lookup and names a failing row by its input
// instead of dumping the struct's bytes.
void PrintTo(const StripCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.model_text); }

class MetadataLeak : public ::testing::TestWithParam<StripCase> {};

TEST_P(MetadataLeak, KeepsOnlyTheRealText) {
  EXPECT_EQ(strip_text_process_metadata_leak(GetParam().model_text), GetParam().kept);
}

// The rows cover a value followed by real text, a value alone, and a label outside the list, which
// stays. In "词典：x y z" just x goes, since the cut is at the first space. The third line's
// indentation survives inside the text, while its trailing blanks fall to the final trim.
INSTANTIATE_TEST_SUITE_P(
    Lines, MetadataLeak,
    ::testing::Values(StripCase{"词典：苹果 明天去买苹果。", "明天去买苹果。"},
                      StripCase{"风格要求：正式\n明天开会。", "明天开会。"},
                      StripCase{"原文：明天开会。", "原文：明天开会。"},
                      StripCase{"  上下文应用：微信   你好  \n其余", "你好\n其余"},
                      StripCase{"词典： 苹果", ""},
                      StripCase{"第一行\n词典：x y z\n  第三行  ", "第一行\ny z\n  第三行"},
                      StripCase{"a\r\nb\rc", "a\nb\nc"},
                      // The first prefix that matches decides, even when a later one would too.
                      StripCase{"词典：风格要求：x 保留", "保留"},
                      StripCase{"  \n正文\n  ", "正文"}));

// The expected tokens are a set, so a row cannot state their order or how often one occurs.
struct TokenCase {
  std::string text;
  std::set<std::string> tokens;
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class CriticalTokens : public ::testing::TestWithParam<TokenCase> {};

TEST_P(CriticalTokens, MatchesAsWritten) { EXPECT_EQ(critical_text_tokens(GetParam().text), GetParam().tokens); }

// In "3分" the unit list has just 分钟, so the bare "3" remains. Full-width and Arabic-Indic digits
// count as digits, and "1/2-3:4" shows that different separators may mix within one token.
INSTANTIATE_TEST_SUITE_P(
    Texts, CriticalTokens,
    ::testing::Values(TokenCase{"占用 3.5GB 空间", {"3.5GB"}}, TokenCase{"占用 3.5 GB 空间", {"3.5"}},
                      TokenCase{"延迟 10ms，超时 10MS", {"10ms", "10MS"}}, TokenCase{"等 5s 或 5秒", {"5s", "5秒"}},
                      TokenCase{"2026-08-12 12:30 开会", {"2026-08-12", "12:30"}},
                      TokenCase{"共 1,000元，涨 50% 和 50％", {"1,000元", "50%", "50％"}},
                      TokenCase{"版本 v1.2.3.", {"1.2.3"}}, TokenCase{"３分钟后，第٣项", {"３分钟", "٣"}},
                      TokenCase{"3分 3小时 3天 3块 3万 3亿", {"3", "3小时", "3天", "3块", "3万", "3亿"}},
                      TokenCase{"5kb 与 5MB", {"5kb", "5MB"}}, TokenCase{"没有数字", {}},
                      TokenCase{"1/2-3:4", {"1/2-3:4"}}, TokenCase{"7-", {"7"}}));

struct FidelityCase {
  std::string source;
  std::string result;
  bool fall_back;
};

void PrintTo(const FidelityCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.source) << " -> " << ::testing::PrintToString(c.result);
}

class Fidelity : public ::testing::TestWithParam<FidelityCase> {};

TEST_P(Fidelity, FallsBackExactlyWhenMeaningIsAtRisk) {
  EXPECT_EQ(should_fallback_to_original_text(GetParam().source, GetParam().result), GetParam().fall_back);
}

// Forty characters without a decimal digit, since Chinese numerals are not tokens. The length rule
// alone therefore decides the rows that use it.
const std::string k40 = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";

// The short sentence may shrink to one character because it has under 30 and no digits. 3点 to 三点
// loses the token "3", and the last row shows that swapping the numbers is accepted.
INSTANTIATE_TEST_SUITE_P(
    Pairs, Fidelity,
    ::testing::Values(
        FidelityCase{k40, "一二三四五六七八九十一二三四五六七八九十一", true},     // 21 < floor(40 × 0.55)
        FidelityCase{k40, "一二三四五六七八九十一二三四五六七八九十一二", false},  // 22 stays
        FidelityCase{"文件有 3.5GB", "文件有 3.5 GB", true}, FidelityCase{"短句", "  ", true},
        FidelityCase{"十个字的一句话而已。", "嗯", false},
        FidelityCase{"开会时间是3点", "开会时间是三点", true},
        FidelityCase{"  下午3点和5点  ", "5点，3点", false}));

// An empty text is valid with length 0; transcribe turns that into its own error. The refused rows
// cover missing padding, padding inside the text, a line break, a space and the URL variant of the
// alphabet.
TEST(StrictBase64, AcceptsOnlyPaddedStandardAlphabet) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> bytes;
  };
  const Case cases[] = {{"", 0},           {"YQ==", 1},         {"YWI=", 2},         {"YWJj", 3},
                        {"+/+/", 3},       {"YQ", std::nullopt}, {"YQ=", std::nullopt}, {"Y\nQ==", std::nullopt},
                        {"YQ==YQ==", std::nullopt}, {"Y===", std::nullopt}, {"-_-_", std::nullopt},
                        {"YW J", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(strict_base64_length(c.text), c.bytes) << c.text;
}

TEST(CompletionTokens, ScaleWithTheTextWithinBounds) {
  // Ten characters would give 30, so the lower bound applies; 100 give 300 unchanged, and 2000
  // would give 6000, above the ceiling.
  EXPECT_EQ(max_completion_tokens("十个字的一句话而已。"), 256);
  EXPECT_EQ(max_completion_tokens(std::string(100, 'a')), 300);
  std::string long_text;
  for (int i = 0; i < 2000; ++i) long_text += "字";
  EXPECT_EQ(max_completion_tokens(long_text), 4096);
}

// A context of blanks counts as absent, and the second call shows values trimmed before they join
// their label.
TEST(UserContent, AddsOnlyTheLinesThatHaveContent) {
  EXPECT_EQ(text_process_user_content("明天开会", {}, "  ", ""), "原文：明天开会");
  EXPECT_EQ(text_process_user_content("明天开会", {"Tidewell", "Codex"}, " 微信 ", " 正式一点 "),
            "原文：明天开会\n词典：Tidewell、Codex\n当前输入应用仅供语境参考，禁止输出：微信\n风格要求：正式一点");
}

TEST(MessageText, TellsAMissingChoiceFromAnEmptyOne) {
  struct Case {
    const char* response;
    const char* code;  // empty: success
    const char* text;
  };
  // The first row alone succeeds. The rows for a missing, empty or non-array list and a non-object
  // choice expect the invalid response; those with an object as the choice but no usable text
  // expect the empty result.
  const Case cases[] = {
      {R"({"choices":[{"message":{"content":"  你好 "}}]})", "", "你好"},
      {R"({})", "UPSTREAM_INVALID_RESPONSE", "模型服务未返回有效结果。"},
      {R"({"choices":[]})", "UPSTREAM_INVALID_RESPONSE", "模型服务未返回有效结果。"},
      {R"({"choices":[1]})", "UPSTREAM_INVALID_RESPONSE", "模型服务未返回有效结果。"},
      {R"({"choices":{"message":{}}})", "UPSTREAM_INVALID_RESPONSE", "模型服务未返回有效结果。"},
      {R"({"choices":[{}]})", "UPSTREAM_EMPTY_RESULT", "模型服务返回空结果。"},
      {R"({"choices":[{"message":{"content":" \n "}}]})", "UPSTREAM_EMPTY_RESULT", "模型服务返回空结果。"},
      {R"({"choices":[{"message":{"content":null}}]})", "UPSTREAM_EMPTY_RESULT", "模型服务返回空结果。"},
      {R"({"choices":[{"message":"text"}]})", "UPSTREAM_EMPTY_RESULT", "模型服务返回空结果。"},
  };
  for (const auto& c : cases) {
    const auto r = message_text(Json::parse(c.response));
    if (std::string(c.code).empty()) {
      // ASSERT leaves the test at once, which keeps the next line from reading a value that is not
      // there.
      ASSERT_TRUE(r.has_value()) << c.response;
      EXPECT_EQ(*r, c.text);
    } else {
      ASSERT_FALSE(r.has_value()) << c.response;
      EXPECT_EQ(r.error().status, 502);
      EXPECT_EQ(r.error().code, c.code);
      EXPECT_EQ(r.error().message, c.text);
    }
  }
}

}  // namespace
}  // namespace tw::sidecar_service
