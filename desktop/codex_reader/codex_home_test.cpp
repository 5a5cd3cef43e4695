// Codex's home folder, the state database open and the thread id check.

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/codex_reader/detail/app_server.hpp"
#include "desktop/codex_reader/detail/codex_home.hpp"
#include "tests/support/test_support.hpp"

namespace tw::codex {
namespace {

using Variable = std::optional<std::string>;

TEST(CodexEnvironment, HomeFromCodexHomeOrHome) {
  struct Row {
    Variable codex_home, home;
    std::optional<std::string> expected;  // nullopt: the HOME failure
  };
  // The rows cover the fallback order: a usable first value wins even with HOME unset, while a
  // blank, unset or invalid one falls through to HOME. In the last row both are unusable, so the
  // failure is expected.
  const std::vector<Row> rows = {
      {"  /data/codex  ", "/home/me", "/data/codex"},
      {"   ", "/home/me", "/home/me/.codex"},
      {std::nullopt, " /home/me", " /home/me/.codex"},  // HOME is taken untrimmed
      {"\xff/codex", "/home/me", "/home/me/.codex"},     // not valid UTF-8: as if unset
      {"/data/codex", std::nullopt, "/data/codex"},
      {std::nullopt, std::nullopt, std::nullopt},
      {"", "\xff", std::nullopt},
  };
  for (const auto& row : rows) {
    auto home = codex_home_from(row.codex_home, row.home);
    if (row.expected) {
      ASSERT_OK(home);
      EXPECT_EQ(*home, *row.expected);
    } else {
      ASSERT_FALSE(home);
      EXPECT_EQ(home.error().text, "无法读取 HOME 环境变量");
    }
  }
}

TEST(CodexEnvironment, DefaultWorkspaceAndWhatIsBuiltFromTheProcess) {
  EXPECT_EQ(codex_workspace_from(std::nullopt), "/tmp");
  EXPECT_EQ(codex_workspace_from("   "), "/tmp");
  EXPECT_EQ(codex_workspace_from(" /work/app "), " /work/app ");
  EXPECT_EQ(codex_workspace_from("\xff"), "/tmp");

  testing::TempDir tmp;
  // Must be unset here, since a CODEX_HOME inherited from the machine running the test would win
  // over the HOME set below.
  const testing::ScopedEnv codex_home("CODEX_HOME", std::nullopt);
  const testing::ScopedEnv home("HOME", "/home/someone");
  const testing::ScopedEnv cwd("TIDEWELL_CODEX_CWD", "/work/here");
  const testing::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  // The capture has to follow the four variables above, because the environment is built from what
  // it holds at this moment.
  const CodexEnvironment environment = codex_environment_from(codex_environment_values_of(Environment::capture()));
  EXPECT_EQ(codex_home_dir(environment).value(), "/home/someone/.codex");
  EXPECT_EQ(environment.default_workspace_cwd, "/work/here");
  EXPECT_FALSE(environment.app_server.command.has_value());
  EXPECT_EQ(environment.app_server.response_deadline, std::chrono::seconds(45));
  ASSERT_NE(environment.app_server.diagnostic_log, nullptr);
  // The log lies at TMPDIR/tidewell-<uid>/<log name>, so two steps up lead back to TMPDIR. An
  // empty path, given when the folder cannot be made, would fail this comparison.
  EXPECT_EQ(environment.app_server.diagnostic_log->path().parent_path().parent_path(), tmp.path());
  // Nothing is read again later: the value stays what it was built from.
  ::setenv("HOME", "/elsewhere", 1);
  EXPECT_EQ(codex_home_dir(environment).value(), "/home/someone/.codex");
}

TEST(CodexHome, StateDatabaseIsOpenedReadOnly) {
  testing::TempDir dir;
  const CodexEnvironment environment{.home = dir.path()};
  // The folder exists but is still empty, so the stat check fails and the message carries the full
  // path.
  EXPECT_EQ(open_codex_state_database(environment).error().text,
            "未找到 CodeX 状态库：" + (dir.path() / "state_5.sqlite").string());
  // A default environment holds the HOME failure as its home, and the open hands back that text
  // unchanged.
  EXPECT_EQ(open_codex_state_database(CodexEnvironment{}).error().text, "无法读取 HOME 环境变量");
  {
    // The inner scope closes the reader first and this writer last, before the file is overwritten
    // below.
    SQLite::Database db(dir.path() / "state_5.sqlite", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("PRAGMA journal_mode=WAL; CREATE TABLE threads (id TEXT); INSERT INTO threads VALUES ('a')");
    // The writer stays open: the row lives in the write-ahead log only.
    auto ro = open_codex_state_database(environment);
    ASSERT_OK(ro);
    EXPECT_EQ((*ro)->execAndGet("SELECT COUNT(*) FROM threads").getInt(), 1);
    // The count above shows that the connection works, so this throw comes from its read-only
    // mode.
    EXPECT_THROW((*ro)->exec("INSERT INTO threads VALUES ('b')"), SQLite::Exception);
  }
  testing::write_file(dir / "state_5.sqlite", "not a database at all, certainly not");
  // SQLite may put off reading the file header until the first query, so the open can succeed on
  // garbage. Both outcomes are accepted: a throw from the query, or an error with the open prefix.
  auto garbage = open_codex_state_database(environment);
  if (garbage) {
    EXPECT_THROW((*garbage)->execAndGet("SELECT 1 FROM threads"), SQLite::Exception);
  } else {
    EXPECT_TRUE(garbage.error().text.starts_with("打开 CodeX 状态库失败："));
  }
}

TEST(CodexHome, ThreadIdCharacters) {
  for (const char* ok : {"", "abc-DEF_123", "0196a3c1-1111-7222"}) EXPECT_OK(validate_codex_thread_id(ok));
  // The last id has no ASCII byte at all; its first UTF-8 byte is already refused.
  for (const char* bad : {"a.b", "a/b", "a b", "会话"}) EXPECT_EQ(validate_codex_thread_id(bad).error().text, kThreadIdInvalid);
}

}  // namespace
}  // namespace tw::codex
