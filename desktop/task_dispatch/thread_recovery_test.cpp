/*
 * Exercises the recovery of a submitted prompt's thread at three levels: the comparison of message
 * and prompt, the choice among candidate ids, and the whole polling run over session files written
 * into a test Codex home. The runs use the world's own clock, whose total sleep shows whether a
 * result came on the first pass or only after the time limit. The last test checks the
 * creation-time query against the state database directly.
 */
#include "desktop/task_dispatch/detail/thread_recovery.hpp"

#include <gtest/gtest.h>

#include "desktop/codex_reader/codex_reader.hpp"
#include "desktop/task_dispatch/dispatch_test_support.hpp"

namespace tw::task_dispatch {
namespace {

using testing::CodexWorld;
using testing::kDriverWatermark;

struct MatchCase {
  const char* message;
  bool matches;
};

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of the
// type it prints.
void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.message; }

class PromptMatchTest : public ::testing::TestWithParam<MatchCase> {};

// The expected prompt itself ends in a line break, which shows that trailing breaks are dropped
// from that side too.
TEST_P(PromptMatchTest, AllowsOnlyCodexsOwnWrapping) {
  EXPECT_EQ(codex_user_message_matches_prompt(GetParam().message, "abc\n"), GetParam().matches)
      << GetParam().message;
}

// The rejected rows mark the limits of the unwrapping. "## My request: abc" leaves " abc", whose
// space is kept; a file list without the request heading and a browser context without its closing
// tag both fail; and "<in-app-browser-context>" lacks the space the opening marker needs.
INSTANTIATE_TEST_SUITE_P(
    Table, PromptMatchTest,
    ::testing::Values(MatchCase{"abc", true}, MatchCase{"abc\r\n\n", true}, MatchCase{"\nabc", false},
                      MatchCase{"abc ", false}, MatchCase{" abc", false}, MatchCase{"abd", false},
                      MatchCase{"## My request:\nabc\n", true}, MatchCase{"\n\n## My request:abc", true},
                      MatchCase{"## My request: abc", false},
                      MatchCase{"# Files mentioned by the user:\n\n## a.png: /tmp/a.png\n\n## My request:\nabc", true},
                      MatchCase{"# Files mentioned by the user:\n\n## a.png: /tmp/a.png\nabc", false},
                      MatchCase{"<in-app-browser-context url=\"x\">page</in-app-browser-context>\n"
                                "# Files mentioned by the user:\n- f\n## My request:\nabc",
                                true},
                      MatchCase{"<in-app-browser-context url=\"x\">page\n## My request:\nabc", false},
                      MatchCase{"<in-app-browser-context>x</in-app-browser-context>\n## My request:\nabc", false}));

TEST(SelectUniqueThread, NamesTheOneOrRefusesToGuess) {
  EXPECT_EQ(select_unique_recovered_thread({}).error().text, kNoMatchingThreadText);
  EXPECT_EQ(*select_unique_recovered_thread({"t1"}), "t1");
  EXPECT_EQ(select_unique_recovered_thread({"t1", "t2"}).error().text, kAmbiguousThreadsText);
}

constexpr const char* kWorkspace = "/work/ws";
constexpr const char* kPrompt = "Fix the parser";

// One world for each test, so files and slept time never carry over. The known id "old" is passed
// to fill the parameter and has no effect on the result.
struct Recovery {
  CodexWorld world;
  Result<std::string> run(std::int64_t watermark = kDriverWatermark) const {
    return recover_cdp_thread_from_jsonl(*world.environment, world.clock, kWorkspace, kPrompt, watermark, {"old"});
  }
};

TEST(ThreadRecovery, FindsTheOneThreadWhoseFirstMessageAfterTheWatermarkIsThePrompt) {
  Recovery r;
  r.world.write_thread_session("thread-new", kWorkspace, kPrompt);
  // Another workspace, and an older message, are not the submission.
  r.world.write_thread_session("thread-other-ws", "/work/other", kPrompt);
  // One millisecond before 22:13:20.000, which is 1700000000000 ms since the epoch.
  r.world.write_thread_session("thread-before", kWorkspace, kPrompt, "2023-11-14T22:13:19.999Z");
  auto found = r.run();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, "thread-new");
  // No sleep means the first pass already gave the answer.
  EXPECT_EQ(r.world.clock.slept(), Clock::Duration::zero());
}

// Candidates are collected in a set of ids, so a second file of the same thread does not make the
// result ambiguous.
TEST(ThreadRecovery, TheSameThreadInTwoFilesIsOneCandidate) {
  Recovery r;
  r.world.write_thread_session("thread-new", kWorkspace, kPrompt, "2023-11-14T22:13:21.500Z", "2023-11-14T22:13:21");
  r.world.write_thread_session("thread-new", kWorkspace, kPrompt, "2023-11-14T22:13:22.500Z", "2023-11-14T22:13:22");
  EXPECT_EQ(*r.run(), "thread-new");
}

// Waiting cannot settle an ambiguity, so the run ends in its first pass instead of polling on.
TEST(ThreadRecovery, TwoMatchingThreadsFailAtOnceWithoutGuessing) {
  Recovery r;
  r.world.write_thread_session("thread-a", kWorkspace, kPrompt);
  r.world.write_thread_session("thread-b", kWorkspace, kPrompt, "2023-11-14T22:13:23.000Z", "2023-11-14T22:13:23");
  EXPECT_EQ(r.run().error().text, kAmbiguousThreadsText);
  EXPECT_EQ(r.world.clock.slept(), Clock::Duration::zero());
}

TEST(ThreadRecovery, AWatermarkBelowOneFailsWithoutReadingFiles) {
  Recovery r;
  // This message lies at 0 ms, so it would satisfy a watermark of 0 if the range check did not
  // come first.
  r.world.write_thread_session("thread-new", kWorkspace, kPrompt, "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(r.run(0).error().text, kWatermarkInvalidText);
  EXPECT_EQ(r.run(-5).error().text, kWatermarkInvalidText);
}

// Files that must never become candidates: each one alone runs the recovery into its time limit.
struct NeverCase {
  // Also used as the test's name suffix, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::function<void(const CodexWorld&)> write;
};

void PrintTo(const NeverCase& c, std::ostream* os) { *os << c.name; }

class NeverACandidate : public ::testing::TestWithParam<NeverCase> {};

// Expecting the timeout text also proves that the file is skipped quietly: a read error would end
// the run with another message.
TEST_P(NeverACandidate, RunsIntoTheTimeLimit) {
  Recovery r;
  GetParam().write(r.world);
  EXPECT_EQ(r.run().error().text, kRecoveryTimedOutText);
  // Polls 250 ms apart until 30 s have passed: about 120 of them, never much more.
  EXPECT_GE(r.world.clock.slept(), kRecoveryTimeLimit);
  // The pass at exactly 30,000 ms still runs and is followed by one more sleep, so the total can
  // reach 30,250 ms, the limit plus one interval.
  EXPECT_LE(r.world.clock.slept(), kRecoveryTimeLimit + kRecoveryPollInterval);
}

// Builds a session in the expected workspace from given record lines, for cases that need control
// over single records.
fixtures::SessionSpec spec_of(const std::string& id, std::vector<std::string> lines) {
  fixtures::SessionSpec spec;
  spec.id = id;
  spec.cwd = kWorkspace;
  spec.started = "2023-11-14T22:13:21";
  spec.lines = std::move(lines);
  return spec;
}

// Workspace and prompt are compared as plain text: "/work/ws/" differs from "/work/ws" by its
// slash, and a leading space makes another prompt.
INSTANTIATE_TEST_SUITE_P(
    Table, NeverACandidate,
    ::testing::Values(
        NeverCase{"nothing", [](const CodexWorld&) {}},
        NeverCase{"first_message_after_watermark_differs",
                  [](const CodexWorld& w) {
                    // The right prompt follows one second later, but only the first user message
                    // since the watermark counts.
                    auto lines = fixtures::user_turn("2023-11-14T22:13:21.000Z", "something else");
                    for (auto& l : fixtures::user_turn("2023-11-14T22:13:22.000Z", kPrompt)) lines.push_back(l);
                    w.home.write_session(spec_of("t1", lines));
                  }},
        NeverCase{"messages_before_watermark",
                  [](const CodexWorld& w) { w.write_thread_session("t1", kWorkspace, kPrompt, "2023-11-14T22:13:19.000Z"); }},
        NeverCase{"offset_time_text",
                  [](const CodexWorld& w) { w.write_thread_session("t1", kWorkspace, kPrompt, "2023-11-14T22:13:21+00:00"); }},
        NeverCase{"no_cwd",
                  [](const CodexWorld& w) {
                    // Written by hand because spec_of always sets a workspace; here the
                    // session_meta record has an id and no cwd.
                    std::vector<std::string> lines{fixtures::record_line("2023-11-14T22:13:21.000Z", "session_meta",
                                                                         {{"id", "t1"}})};
                    for (auto& l : fixtures::user_turn("2023-11-14T22:13:21.500Z", kPrompt)) lines.push_back(l);
                    fixtures::write_text(w.home.sessions() / "2023" / "rollout-2023-11-14T22-13-21-t1.jsonl",
                                         lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n");
                  }},
        NeverCase{"other_workspace",
                  [](const CodexWorld& w) { w.write_thread_session("t1", "/work/ws/", kPrompt); }},
        NeverCase{"prompt_with_a_space", [](const CodexWorld& w) { w.write_thread_session("t1", kWorkspace, " Fix the parser"); }},
        NeverCase{"file_older_than_watermark",
                  [](const CodexWorld& w) {
                    auto path = w.write_thread_session("t1", kWorkspace, kPrompt);
                    // The message inside is recent enough, but the file's modification time, set
                    // in seconds, lies ten seconds before the watermark, and that alone rules it
                    // out.
                    fixtures::set_mtime(path, kDriverWatermark / 1000 - 10);
                  }},
        NeverCase{"partial_last_line",
                  [](const CodexWorld& w) {
                    auto lines = fixtures::user_turn("2023-11-14T22:13:21.500Z", kPrompt);
                    // The second record is cut in half, like a line Codex is still writing. It
                    // must count as not there yet, not as an error.
                    auto spec = spec_of("t1", {lines[0], lines[1].substr(0, lines[1].size() / 2)});
                    w.home.write_session(spec);
                  }}),
    [](const auto& row) { return std::string(row.param.name); });

// Calls the matching step directly, because the file has to vanish between the listing and the
// read, which a full run gives no chance to arrange.
TEST(ThreadRecovery, AFileRemovedBetweenListingAndOpeningIsPassedOver) {
  Recovery r;
  r.world.write_thread_session("thread-new", kWorkspace, kPrompt);
  // Codex rotates this one away after the listing.
  const auto gone = r.world.write_thread_session("thread-gone", "/work/other", "x", "2023-11-14T22:13:30.000Z",
                                                 "2023-11-14T22:13:30");
  const auto home = codex::codex_home_dir(*r.world.environment);
  ASSERT_TRUE(home);
  auto listed = codex::collect_codex_session_files(*home / "sessions");
  ASSERT_TRUE(listed) << listed.error();
  // Makes sure the doomed file really is in the listing; otherwise the test would pass without
  // trying the case.
  ASSERT_EQ(listed->size(), 2u);
  std::filesystem::remove(gone);
  auto found = matching_submission_threads(*r.world.environment, *listed, kWorkspace, kPrompt, kDriverWatermark);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (std::set<std::string>{"thread-new"}));
}

// The dot is what the id check refuses. The thread matches and is unique, so the run gets as far
// as that check.
TEST(ThreadRecovery, AThreadIdOutsideTheAllowedCharactersIsRefused) {
  Recovery r;
  r.world.write_thread_session("bad.id", kWorkspace, kPrompt);
  EXPECT_EQ(r.run().error().text, codex::kThreadIdInvalid);
}

// A query that fails is different from one that answers no: the first ends the recovery even
// though a matching file exists.
TEST(ThreadRecovery, AStateDatabaseThatCannotBeQueriedEndsTheRecovery) {
  Recovery r;
  std::filesystem::remove(r.world.home.path() / "state_5.sqlite");
  r.world.home.write_state_database({});  // without the creation time in milliseconds
  r.world.write_thread_session("thread-new", kWorkspace, kPrompt);
  EXPECT_EQ(r.run().error().text, codex::kThreadCreatedQueryFailedText);
}

TEST(ThreadCreatedAfterWatermark, ComparesTheCreationTimeOfTheThreadInItsWorkspace) {
  CodexWorld w;
  fixtures::ThreadRow row;
  row.id = "t1";
  row.cwd = kWorkspace;
  w.write_threads({row});
  {
    SQLite::Database db(w.home.path() / "state_5.sqlite", SQLite::OPEN_READWRITE);
    // The seconds column is set to 1 so that the result can only come from the milliseconds
    // column.
    db.exec("UPDATE threads SET created_at_ms = 1700000000000, created_at = 1");
  }
  EXPECT_TRUE(*codex::codex_thread_created_after(*w.environment, "t1", kWorkspace, kDriverWatermark));
  // One millisecond more turns the answer, which pins the bound: a thread created exactly at the
  // watermark counts as after it.
  EXPECT_FALSE(*codex::codex_thread_created_after(*w.environment, "t1", kWorkspace, kDriverWatermark + 1));
  EXPECT_FALSE(*codex::codex_thread_created_after(*w.environment, "t1", "/work/other", kDriverWatermark));
  {
    SQLite::Database db(w.home.path() / "state_5.sqlite", SQLite::OPEN_READWRITE);
    // Without a millisecond value the seconds column decides: 1700000000 s equals 1700000000000
    // ms, so the answer at the watermark stays true.
    db.exec("UPDATE threads SET created_at_ms = NULL, created_at = 1700000000");
  }
  EXPECT_TRUE(*codex::codex_thread_created_after(*w.environment, "t1", kWorkspace, kDriverWatermark));
}

}  // namespace
}  // namespace tw::task_dispatch
