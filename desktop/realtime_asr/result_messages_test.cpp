/*
 * Tests the message readers and the text collector with small JSON messages shaped like those of
 * the providers. Helper functions build the messages as text and `j` parses them. The
 * parameterised suites keep their cases in tables: message sequences with their final and live
 * texts, finality rules, and error summaries. The plain tests cover search order, wrong shapes and
 * the length limit.
 */
#include "desktop/realtime_asr/detail/result_messages.hpp"

#include <gtest/gtest.h>

namespace tw::realtime_asr {
namespace {

// Json::parse throws on bad text, so a mistyped fixture fails its test and does not pass as an
// empty message.
Json j(const std::string& text) { return Json::parse(text); }

// An iFlytek result: the words of one sentence inside the text member `data`.
std::string iflytek(const std::vector<std::string>& words, const std::string& type) {
  Json cw = Json::array();
  for (const auto& w : words) cw.push_back({{"w", w}, {"wp", "n"}});
  // The additional braces round ws and cw make one-element arrays, the shape that
  // extract_iflytek_text walks.
  Json inner = {{"cn", {{"st", {{"bg", "0"}, {"type", type}, {"rt", {{{"ws", {{{"cw", cw}, {"wb", 1}}}}}}}}}}}};
  // dump turns the inner document into a text, so `data` is a string holding JSON and not an
  // object.
  return Json{{"action", "result"}, {"code", "0"}, {"data", inner.dump()}, {"desc", "success"}}.dump();
}

std::string aliyun(const std::string& text, bool end) {
  return Json{{"header", {{"event", "result-generated"}, {"task_id", "t"}}},
              {"payload", {{"output", {{"sentence", {{"text", text}, {"sentence_end", end}}}}}}}}
      .dump();
}

// A slice_type of 2 closes the sentence, and so does a `final` of 1 whatever the slice_type.
std::string tencent(const std::string& text, int slice_type, int final = 0) {
  return Json{{"code", 0},
              {"message", "success"},
              {"final", final},
              {"result", {{"slice_type", slice_type}, {"voice_text_str", text}}}}
      .dump();
}

struct Recorded {
  const char* name;
  std::vector<std::string> messages;
  std::string final_text;
  std::vector<std::string> live;  // what the live-text callback saw, in order
};
// GoogleTest finds this through argument-dependent lookup and prints the case name in place of raw
// bytes.
void PrintTo(const Recorded& row, std::ostream* out) { *out << row.name; }

class RecordedSequence : public ::testing::TestWithParam<Recorded> {};

TEST_P(RecordedSequence, GivesTheExactFinalTextAndLiveTexts) {
  const Recorded& r = GetParam();
  RealtimeTextCollector collector;
  std::vector<std::string> live;
  const LiveTextCallback callback = [&live](const std::string& t) { live.push_back(t); };
  for (const auto& m : r.messages) collector.accept(j(m), &callback);
  EXPECT_EQ(collector.final_text(), r.final_text);
  EXPECT_EQ(live, r.live);
}

// In the Aliyun case the finals do not reach the callback; the third live text is the first final
// plus the partial "我们". In the iFlytek case the last partial is shown live but left out of the
// final text, because a final exists. In the Tencent case the closing message is final but has no
// text, so it adds nothing. The last case has no final at all, so the trimmed partial becomes the
// result.
INSTANTIATE_TEST_SUITE_P(
    Providers, RecordedSequence,
    ::testing::Values(Recorded{"aliyunTwoSentences",
                               {R"({"header":{"event":"task-started","task_id":"t"},"payload":{}})",
                                aliyun("今天", false), aliyun("今天天气", false), aliyun("今天天气很好。", true),
                                aliyun("我们", false), aliyun("我们出去走走。", true),
                                R"({"header":{"event":"task-finished","task_id":"t"},"payload":{"output":{}}})"},
                               "今天天气很好。我们出去走走。",
                               {"今天", "今天天气", "今天天气很好。我们"}},
                      Recorded{"iflytekPartialsThenFinal",
                               {R"({"action":"started","code":"0","data":"","desc":"success"})", iflytek({"你"}, "1"),
                                iflytek({"你好"}, "1"), iflytek({"你好", "，", "世界"}, "0"), iflytek({" 再见 "}, "1")},
                               "你好，世界",
                               {"你", "你好", "你好，世界再见"}},
                      Recorded{"tencentSliceEnds",
                               {tencent("", 0), tencent("打开", 1), tencent("打开窗户", 2), tencent("关灯", 1),
                                tencent("关灯", 2), tencent("", 0, 1)},
                               "打开窗户关灯",
                               {"打开", "打开窗户关灯"}},
                      Recorded{"onlyPartialTrimmed", {tencent("  还没说完  ", 1)}, "还没说完", {"还没说完"}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(RealtimeTextCollector, StoresARepeatedFinalOnceUnlessAnotherFinalCameBetween) {
  RealtimeTextCollector collector;
  for (const char* t : {"A", "A", "B", "A"}) collector.accept(j(aliyun(t, true)), nullptr);
  EXPECT_EQ(collector.final_segments(), (std::vector<std::string>{"A", "B", "A"}));
  // Final by the rules but without text, so the segments stay as they are.
  collector.accept(j(R"({"final":1})"), nullptr);
  EXPECT_EQ(collector.final_text(), "ABA");
  // Once a segment exists, an open partial no longer counts toward the final text.
  collector.accept(j(aliyun("C", false)), nullptr);
  EXPECT_EQ(collector.final_text(), "ABA");
}

struct FinalCase {
  const char* name;
  std::string message;
  bool final;
};
void PrintTo(const FinalCase& row, std::ostream* out) { *out << row.name; }

class FinalMessage : public ::testing::TestWithParam<FinalCase> {};

TEST_P(FinalMessage, FollowsTheRulesInOrder) { EXPECT_EQ(is_final_message(j(GetParam().message)), GetParam().final); }

// finalHuge is 2^64 + 1: wrapped to 64 bits it would read as 1 and pass for final, so it must give
// no integer. finalFloat, finalText and finalTrue resemble 1 but have another JSON type. In
// finishedEndText the sentence_end is not a boolean and does not hold the finished task back,
// while finishedEndFalse does. iflytekNumericType is not final because the type has to be a text.
INSTANTIATE_TEST_SUITE_P(
    Rules, FinalMessage,
    ::testing::Values(
        FinalCase{"resultEnded",
                  R"({"header":{"event":"result-generated"},"payload":{"output":{"sentence":{"sentence_end":true}}}})",
                  true},
        FinalCase{"resultOpen",
                  R"({"header":{"event":"result-generated"},"payload":{"output":{"sentence":{"sentence_end":false}}}})",
                  false},
        FinalCase{"resultEndMissing", R"({"header":{"event":"result-generated"}})", false},
        FinalCase{"finishedNoSentence", R"({"header":{"event":"task-finished"}})", true},
        FinalCase{"finishedEndText",
                  R"({"header":{"event":"task-finished"},"payload":{"output":{"sentence":{"sentence_end":"no"}}}})",
                  true},
        FinalCase{"finishedEndFalse",
                  R"({"header":{"event":"task-finished"},"payload":{"output":{"sentence":{"sentence_end":false}}}})",
                  false},
        FinalCase{"finalOne", R"({"final":1})", true}, FinalCase{"finalFloat", R"({"final":1.0})", false},
        FinalCase{"finalText", R"({"final":"1"})", false}, FinalCase{"finalTrue", R"({"final":true})", false},
        FinalCase{"finalHuge", R"({"final":18446744073709551617})", false},
        FinalCase{"sliceTypeTwo", R"({"slice_type":2})", true},
        FinalCase{"resultSliceTypeTwo", R"({"result":{"slice_type":2}})", true},
        FinalCase{"resultSliceTypeOne", R"({"result":{"slice_type":1}})", false},
        FinalCase{"resultSliceTypeText", R"({"result":{"slice_type":"2"}})", false},
        FinalCase{"typeEnd", R"({"type":"end"})", true},
        FinalCase{"iflytekFinal", R"({"data":"{\"cn\":{\"st\":{\"type\":\"0\"}}}"})", true},
        FinalCase{"iflytekPartial", R"({"data":"{\"cn\":{\"st\":{\"type\":\"1\"}}}"})", false},
        FinalCase{"iflytekNumericType", R"({"data":"{\"cn\":{\"st\":{\"type\":0}}}"})", false},
        FinalCase{"dataNotJson", R"({"data":"not json"})", false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(FindTextByKey, OwnMembersFirstThenChildrenInNameOrder) {
  // Neither name is at the top level, so the children are searched, and a comes before b although
  // b is written first.
  EXPECT_EQ(find_text_by_key(j(R"({"b":{"voice_text_str":"from b"},"a":{"text":"from a"}})")), "from a");
  // The blank voice_text_str is passed over, the object's own `text` beats the child, and the
  // blanks round it are kept.
  EXPECT_EQ(find_text_by_key(j(R"({"voice_text_str":"   ","text":" own ","a":{"text":"child"}})")), " own ");
  // The number 1 is skipped, and the second element is searched to its full depth before the
  // third.
  EXPECT_EQ(find_text_by_key(j(R"([1,{"x":[{"text":"deep"}]},{"text":"later"}])")), "deep");
  EXPECT_EQ(find_text_by_key(j(R"({"text":5,"a":null})")), std::nullopt);
}

TEST(ExtractIflytekText, JoinsEveryWordAndSkipsWrongShapes) {
  // The number in w, the object in cw and the text in ws are each dropped alone; a, b and c around
  // them remain.
  EXPECT_EQ(
      extract_iflytek_text(j(
          R"({"cn":{"st":{"rt":[{"ws":[{"cw":[{"w":"a"},{"w":1}]},{"cw":{"w":"x"}},{"cw":[{"w":"b"}]}]},{"ws":"no"},{"ws":[{"cw":[{"w":"c"}]}]}]}}})")),
      "abc");
  EXPECT_EQ(extract_iflytek_text(j(R"({"cn":{"st":{"rt":"no"}}})")), "");
}

TEST(CandidateText, IflytekWordsComeBeforeOtherPlaces) {
  RealtimeTextCollector collector;
  collector.accept(
      j(R"({"text":"plain","data":"{\"cn\":{\"st\":{\"type\":\"1\",\"rt\":[{\"ws\":[{\"cw\":[{\"w\":\"词\"}]}]}]}}}"})"),
      nullptr);
  EXPECT_EQ(collector.partial_text(), "词");
  // The blank sentence text gives way to the output text, which comes before the top-level text.
  collector.accept(j(R"({"payload":{"output":{"sentence":{"text":"  "},"text":"out"}},"text":"top"})"), nullptr);
  EXPECT_EQ(collector.partial_text(), "out");
}

struct SummaryCase {
  const char* name;
  std::string message;
  std::string summary;
};
void PrintTo(const SummaryCase& row, std::ostream* out) { *out << row.name; }

class ErrorSummary : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(ErrorSummary, ListsTheKnownFieldsInOrder) {
  EXPECT_EQ(summarize_provider_error_message(j(GetParam().message)), GetParam().summary);
}

// In codeAndDesc the message has desc first, yet code leads, since the table sets the order. The
// case `nothing` has an unlisted name, a blank text, a null and an array, none of which makes an
// item. iflytekInner shows the outer and the inner code side by side under different names.
INSTANTIATE_TEST_SUITE_P(
    Fields, ErrorSummary,
    ::testing::Values(
        SummaryCase{"codeAndDesc", R"({"desc":"  bad audio ","code":10110})", "code=10110 desc=bad audio"},
        SummaryCase{"nothing", R"({"other":1,"message":"  ","error":null,"reason":[1]})", "provider_error=unknown"},
        SummaryCase{
            "aliyunHeader",
            R"({"header":{"event":"task-failed","error_code":"InvalidParameter","error_message":"bad\nmodel","status":400}})",
            "event=task-failed header_code=InvalidParameter header_message=bad model status=400"},
        SummaryCase{"allTopLevel",
                    R"({"action":"error","desc":"d","reason":"r","error":true,"message":"m","code":-1.5})",
                    "code=-1.5 message=m error=true reason=r desc=d action=error"},
        SummaryCase{
            "iflytekInner",
            R"({"code":"10800","data":"{\"code\":37005,\"desc\":\"x\",\"message\":\"y\",\"action\":\"error\"}"})",
            "code=10800 iflytek_code=37005 iflytek_desc=x iflytek_message=y iflytek_action=error"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ErrorSummary, LongValuesAreCutTo180Characters) {
  const std::string long_text(200, 'x');
  const std::string summary = summarize_provider_error_message(Json{{"message", long_text}});
  // The dots come on top of the limit: 180 characters plus three.
  EXPECT_EQ(summary, "message=" + std::string(180, 'x') + "...");
}

TEST(SanitizeDiagnosticValue, SpacesLineBreaksTrimsAndCutsByCharacters) {
  // Tab, CR and LF each become one space, hence the two spaces before c; the outer blanks go.
  EXPECT_EQ(sanitize_diagnostic_value(" a\tb\r\nc "), "a b  c");
  std::string chinese;
  // This character takes three bytes in UTF-8, so a limit counted in bytes would cut after 60 of
  // them.
  for (int i = 0; i < 181; ++i) chinese += "字";
  std::string expected;
  for (int i = 0; i < 180; ++i) expected += "字";
  EXPECT_EQ(sanitize_diagnostic_value(chinese), expected + "...");
  // Exactly 180 characters stay whole, with no dots.
  EXPECT_EQ(sanitize_diagnostic_value(expected), expected);
}

}  // namespace
}  // namespace tw::realtime_asr
