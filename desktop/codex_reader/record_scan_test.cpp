// The fast record scan must decide exactly as the full parser would: same validity, same message,
// same status, on ordinary lines and on lines built to trip it.

#include <gtest/gtest.h>

#include <random>

#include "desktop/codex_reader/record_scan.hpp"
#include "desktop/codex_reader/session_messages.hpp"

namespace tw::codex {
namespace {

// What the full path concludes: is it a message, and the status after it (from "unknown").
std::pair<bool, std::string> full(std::string_view line) {
  std::string status = "unknown";
  auto record = parse_json(line);
  if (!record) return {false, status};
  update_codex_session_status_from_event(*record, status);
  return {extract_codex_event_message(*record, "").has_value(), status};
}

void check(const std::string& line) {
  ScannedRecord r;
  if (scan_codex_record(line, r) != ScanResult::decided) return;  // the full parser decides these
  ASSERT_TRUE(parse_json(line).has_value()) << line;
  std::string status = "unknown";
  update_status_from_scan(r, status);
  const auto [message, expected_status] = full(line);
  EXPECT_EQ(status, expected_status) << line;
  const MessageYield y = message_yield_of(r);
  if (y != MessageYield::needs_full_parse) {
    EXPECT_EQ(y == MessageYield::message, message) << line;
  }
}

TEST(RecordScan, AgreesWithTheFullParser) {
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
      R"(  {"type" : "event_msg" , "payload" : { "type" : "turn_aborted" } }  )",
  };
  for (const auto& l : lines) check(l);
  std::string deep = R"({"type":"event_msg","payload":{"type":"task_started","x":)";
  for (int i = 0; i < 70; ++i) deep += "[";
  for (int i = 0; i < 70; ++i) deep += "]";
  check(deep + "}}");

  // Random byte damage to valid records.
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
    check(l);
  }
}

}  // namespace
}  // namespace tw::codex
