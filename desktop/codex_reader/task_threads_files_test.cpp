/*
 * Checks the two session file readers against real files written into a temporary Codex home. A
 * table of record lines drives the turn marker cases, and separate tests cover the submission
 * identity around a fixed watermark. The readers differ on a missing file, and both answers are
 * pinned here: the marker reader fails, while the identity reader succeeds with nothing.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "desktop/codex_reader/codex_reader.hpp"
#include "tests/fixtures/codex_home/codex_home_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace tw::codex {
namespace {

constexpr std::string_view kLabel = "任务完成事件";

// `message` is Json and not a string so that a case can pass null and see how a completion without
// text is read.
Json complete(const std::string& turn_id, Json message) {
  return Json{{"type", "task_complete"}, {"turn_id", turn_id}, {"last_agent_message", std::move(message)}};
}
Json aborted(const std::string& turn_id) { return Json{{"type", "turn_aborted"}, {"turn_id", turn_id}}; }

// `lines` are written in file order, which matters because the last matching end wins. An empty
// `expected` stands for a successful read that finds no end for turn-1.
struct MarkerCase {
  const char* name;
  std::vector<std::string> lines;
  std::optional<SessionTurnMarker> expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the bytes of the struct.
void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.name; }

// One stamp serves for all events, so in these cases only the position in the file can decide
// which end is the last.
std::string event(const Json& payload) {
  return fixtures::record_line("2025-05-07T17:24:22.000Z", "event_msg", payload);
}

class TurnMarker : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(TurnMarker, IsTheLastEndWrittenForTheTurn) {
  tw::testing::TempDir dir;
  fixtures::CodexHome home(dir.path());
  const auto path = home.write_session({.id = "thread-1", .lines = GetParam().lines});
  auto marker = read_session_turn_marker(path, "turn-1", kLabel);
  ASSERT_TRUE(marker.has_value()) << marker.error().text;
  // Compared before either optional is dereferenced; ASSERT leaves the test on a mismatch, so the
  // lines below do not read an empty marker.
  ASSERT_EQ(marker->has_value(), GetParam().expected.has_value());
  if (!GetParam().expected) return;
  EXPECT_EQ((*marker)->completed, GetParam().expected->completed);
  EXPECT_EQ((*marker)->last_agent_message, GetParam().expected->last_agent_message);
}

// The cases pin both orders of completed and aborted, and turn-10 guards against a match by
// prefix. The 5000-character message would show any clipping. In the broken-lines case, bad lines
// stand before and after the marker: they must neither stop the read nor wipe what was found. Case
// names become test names, so they have to be unique and limited to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, TurnMarker,
    ::testing::Values(
        MarkerCase{"completed_after_aborted",
                   {event(aborted("turn-1")), event(complete("turn-1", "done"))},
                   SessionTurnMarker{true, "done"}},
        MarkerCase{"aborted_after_completed",
                   {event(complete("turn-1", "done")), event(aborted("turn-1"))},
                   SessionTurnMarker{false, ""}},
        MarkerCase{"another_turn_only", {event(complete("turn-10", "x")), event(aborted("turn-2"))}, std::nullopt},
        MarkerCase{"message_not_text", {event(complete("turn-1", nullptr))}, SessionTurnMarker{true, ""}},
        MarkerCase{"message_kept_whole",
                   {event(complete("turn-1", std::string(5000, 'm')))},
                   SessionTurnMarker{true, std::string(5000, 'm')}},
        MarkerCase{"blank_and_broken_lines_passed_over",
                   {" \t", "{\"payload\":", event(complete("turn-1", "ok")), "not json"},
                   SessionTurnMarker{true, "ok"}},
        MarkerCase{"turn_id_not_text", {event(Json{{"type", "task_complete"}, {"turn_id", 1}})}, std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

// Unlike the submission's identity, a turn's end read from a file that is gone is a failure.
TEST(TurnMarkerFile, AMissingFileFails) {
  // The directory exists and only the file is absent, so the failure comes from opening the file.
  tw::testing::TempDir dir;
  EXPECT_FALSE(read_session_turn_marker(dir.path() / "absent.jsonl", "turn-1", kLabel).has_value());
}

std::string user_message(std::string_view timestamp, std::string_view text) {
  return fixtures::record_line(timestamp, "event_msg", Json{{"type", "user_message"}, {"message", std::string(text)}});
}

// In milliseconds, like the parsed stamps it is compared with; the tests place messages just
// before, at and after it.
constexpr std::int64_t kWatermark = 1746638662000;  // 2025-05-07T17:24:22Z

// The three messages lie 1 ms before the watermark, exactly on it and one second after. Taking
// "first" shows that the bound is inclusive, that an early message does not use up the slot, and
// that a later one does not replace it.
TEST(SubmissionIdentity, TakesTheFirstUserMessageAtOrAfterTheWatermark) {
  tw::testing::TempDir dir;
  fixtures::CodexHome home(dir.path());
  const auto path = home.write_session(
      {.id = "thread-1",
       .cwd = "/work/app",
       .lines = {user_message("2025-05-07T17:24:21.999Z", "before"), user_message("2025-05-07T17:24:22Z", "first"),
                 user_message("2025-05-07T17:24:23Z", "second")}});
  auto identity = read_session_submission_identity(path, kWatermark, "提交恢复");
  ASSERT_TRUE(identity.has_value()) << identity.error().text;
  ASSERT_TRUE(identity->has_value());
  EXPECT_TRUE((*identity)->complete());
  // `lines` holds user messages alone, so the id and cwd expected here have to come from the
  // session_meta record that write_session adds.
  EXPECT_EQ((*identity)->thread_id, "thread-1");
  EXPECT_EQ((*identity)->cwd, "/work/app");
  EXPECT_EQ((*identity)->first_user_message, std::optional<std::string>("first"));
  EXPECT_EQ((*identity)->first_user_message_ms, kWatermark);
}

// Running out of records is not an error: the identity comes back with the thread id it did find,
// and complete() tells the caller that the message is still lacking.
TEST(SubmissionIdentity, IsIncompleteWithoutAMessageAfterTheWatermark) {
  tw::testing::TempDir dir;
  fixtures::CodexHome home(dir.path());
  const auto path = home.write_session({.id = "thread-1", .lines = {user_message("2025-05-07T17:24:21Z", "before")}});
  auto identity = read_session_submission_identity(path, kWatermark, "提交恢复");
  ASSERT_TRUE(identity.has_value());
  ASSERT_TRUE(identity->has_value());
  EXPECT_FALSE((*identity)->complete());
  EXPECT_EQ((*identity)->thread_id, "thread-1");
}

// The outer result succeeds and the inner optional is empty, which keeps a missing file apart from
// both a failure and an incomplete identity.
TEST(SubmissionIdentity, AFileThatCannotBeOpenedIsPassedOver) {
  tw::testing::TempDir dir;
  auto identity = read_session_submission_identity(dir.path() / "absent.jsonl", kWatermark, "提交恢复");
  ASSERT_TRUE(identity.has_value());
  EXPECT_FALSE(identity->has_value());
}

}  // namespace
}  // namespace tw::codex
