// The fast record scan must decide exactly as the full parser would: same validity, same message,
// same status, on ordinary lines and on lines built to trip it. Lines it leaves to the parser cannot
// disagree, so each table also requires that the scan decided a good share of its lines.

#include <gtest/gtest.h>

#include <random>

#include "desktop/codex_reader/detail/record_scan.hpp"
#include "desktop/codex_reader/detail/session_messages.hpp"

namespace tw::codex {
namespace {

// What the full path concludes: is it a message, and the status after it (from "unknown").
std::pair<bool, std::string> full(std::string_view line) {
  std::string status = "unknown";
  auto record = parse_codex_session_record(line);
  if (!record) return {false, status};
  update_codex_session_status_from_event(*record, status);
  return {extract_codex_event_message(*record, "").has_value(), status};
}

struct Tally {
  int lines = 0;
  int parsed = 0;   // lines the full parser accepts
  int decided = 0;  // lines the scan decided (all of them among the parsed ones)
};

void check(const std::string& line, Tally& tally) {
  ++tally.lines;
  if (parse_codex_session_record(line)) ++tally.parsed;
  ScannedRecord r;
  if (scan_codex_record(line, r) != ScanResult::decided) return;  // the full parser decides these
  ++tally.decided;
  ASSERT_TRUE(parse_codex_session_record(line).has_value()) << line;
  std::string status = "unknown";
  update_status_from_scan(r, status);
  const auto [message, expected_status] = full(line);
  EXPECT_EQ(status, expected_status) << line;
  EXPECT_EQ(yields_message(r), message) << line;
}

TEST(RecordScan, AgreesWithTheFullParser) {
  Tally fixed;
  const std::vector<std::string> lines = {
      R"({"timestamp":"t","type":"event_msg","payload":{"type":"user_message","message":"hi 你好"}})",
      R"({"type":"event_msg","payload":{"type":"agent_message","phase":"final"},"type":"response_item"})",
      R"({"type":"event_msg","payload":{"type":"agent_message"},"payload":{"type":"token_count"}})",
      R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"a":[1,2.5e-3,-0,true,null]}]}})",
      R"({"type":"response_item","payload":{"type":"weird","status":"failed"}})",
      R"({"type":"response_item","payload":"text"})",
      R"({"type":"event_msg","payload":null})",
      R"([1,2,3])",
      R"("just a string")",
      R"({"type":"event_msg","payload":{"type":"task_started"}} trailing)",
      R"({"type":"event_msg","payload":{"type":"task_started"})",
      R"({"type":"event_msg","payload":{"type":"task_started",}})",
      R"({"type":"event\u005fmsg","payload":{"type":"task_started"}})",
      R"({"ty\u0070e":"event_msg","payload":{"type":"task_started"}})",
      R"({"type":"event_msg","payload":{"type":"user_message","message":"\ud83d\ude00"}})",
      R"({"type":"event_msg","payload":{"type":"user_message","message":"\ud83d"}})",
      "{\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\",\"message\":\"\xc3\x28\"}}",
      "{\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\",\"message\":\"\xed\xa0\x80\"}}",
      "{\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\",\"message\":\"tab\there\"}}",
      R"({"type":"event_msg","payload":{"type":"user_message","n":01}})",
      R"({"type":"event_msg","payload":{"type":"user_message","n":1.}})",
      R"({"type":"event_msg","payload":{"type":"user_message","n":-}})",
      R"({"type":"response_item","payload":{"type":"reasoning","summary":[]}})",
      R"({"type":"response_item","payload":{"type":"reasoning","summary":[{"type":"summary_text","text":" x "}]}})",
      R"({"type":"response_item","payload":{"type":"reasoning","summary":[{"type":"summary_text","text":"  "}]}})",
      R"({"type":"response_item","payload":{"type":"reasoning","summary":[{"text":"x","type":"other"},7,[]]}})",
      R"({"type":"response_item","payload":{"type":"reasoning","summary":[{"type":"summary_text","text":"x","text":" "}]}})",
      R"({"type":"response_item","payload":{"summary":[{"type":"summary_text","text":"x"}],"summary":{},"type":"reasoning"}})",
      R"({"type":"response_item","payload":{"type":"reasoning","summary":[{"type":"summary_text","text":"\u3000"}]}})",
      "{\"type\":\"response_item\",\"payload\":{\"type\":\"reasoning\",\"summary\":[{\"type\":\"summary_text\",\"text\":\"\xe3\x80\x80\"}]}}",
      R"(  {"type" : "event_msg" , "payload" : { "type" : "turn_aborted" } }  )",
  };
  for (const auto& l : lines) check(l, fixed);
  std::string deep = R"({"type":"event_msg","payload":{"type":"task_started","x":)";
  for (int i = 0; i < 70; ++i) deep += "[";
  for (int i = 0; i < 70; ++i) deep += "]";
  check(deep + "}}", fixed);
  EXPECT_GE(fixed.decided, 16) << "of " << fixed.parsed << " lines the parser accepts";

  // Random byte damage to valid records.
  Tally damaged;
  std::mt19937 rng(7);
  const std::string base =
      R"({"timestamp":"2025","type":"event_msg","payload":{"type":"agent_message","message":"a\"b\\c é","phase":"final_answer","n":[1,{"k":false}]}})";
  for (int i = 0; i < 20000; ++i) {
    std::string l = base;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % l.size();
      switch (rng() % 3) {
        case 0: l[at] = static_cast<char>(rng() % 256); break;
        case 1: l.erase(at, 1); break;
        default: l.insert(at, 1, "{}[]\",:\\ae0-"[rng() % 13]); break;
      }
    }
    check(l, damaged);
  }
  // Damage leaves a few thousand lines valid; nearly all of those the scan decides itself.
  EXPECT_GE(damaged.parsed, 2000);
  EXPECT_GE(damaged.decided * 10, damaged.parsed * 9) << damaged.decided << " of " << damaged.parsed;
}

// Numbers are valid JSON whatever their size, but the parser refuses those that overflow a double;
// the scan must leave every such line to it and still decide the ordinary ones.
TEST(RecordScan, NumbersThatMayOverflowAreLeftToTheParser) {
  const auto line = [](const std::string& number) {
    return R"({"type":"event_msg","payload":{"type":"user_message","message":"m","n":)" + number + "}}";
  };
  Tally fixed;
  for (const std::string n : {"1e400", "-1e400", "1E+309", "0.1e310", "1e308", "1.7976931348623157e308",
                              "1.7976931348623159e308", "17976931348623158e292", "1e-400", "-0.0e-99999999999",
                              "123456789012345678901234567890", "0e999", "1e0000000000000000000000308"}) {
    check(line(n), fixed);
  }
  check(line(std::string(400, '9')), fixed);
  check(line("0." + std::string(400, '0') + "1e700"), fixed);
  EXPECT_GE(fixed.decided, 3);  // the plainly finite ones; the bound is kept on the safe side

  // Random mantissas and exponents across the whole range of a double and beyond.
  Tally random;
  std::mt19937 rng(11);
  for (int i = 0; i < 20000; ++i) {
    std::string n = rng() % 2 == 0 ? "-" : "";
    n += std::to_string(1 + rng() % 9);
    for (int d = static_cast<int>(rng() % 20); d > 0; --d) n += static_cast<char>('0' + rng() % 10);
    if (rng() % 2 == 0) n += "." + std::to_string(rng() % 1000);
    if (rng() % 4 != 0) {
      const int exponent = static_cast<int>(rng() % 800) - 400;
      n += (rng() % 2 == 0 ? "e" : "E") + std::to_string(exponent);
    }
    check(line(n), random);
  }
  EXPECT_GT(random.lines, random.parsed);
  EXPECT_GE(random.decided * 10, random.parsed * 7) << random.decided << " of " << random.parsed;
}

}  // namespace
}  // namespace tw::codex
