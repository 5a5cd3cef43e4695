// Codex's home folder, the state database open and the thread id check.

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/codex_reader/codex_home.hpp"
#include "tests/support/test_support.hpp"

namespace tw::codex {
namespace {

TEST(CodexHome, FromTheEnvironment) {
  ::setenv("HOME", "/home/me", 1);
  ::setenv("CODEX_HOME", "   ", 1);
  EXPECT_EQ(codex_home_dir().value(), "/home/me/.codex");
  ::setenv("CODEX_HOME", "  /data/codex  ", 1);
  EXPECT_EQ(codex_home_dir().value(), "/data/codex");
  ::unsetenv("CODEX_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(codex_home_dir().error().text, "无法读取 HOME 环境变量");
}

TEST(CodexHome, StateDatabaseIsOpenedReadOnly) {
  testing::TempDir dir;
  ::setenv("CODEX_HOME", dir.path().c_str(), 1);
  EXPECT_EQ(open_codex_state_database().error().text, "未找到 CodeX 状态库：" + (dir.path() / "state_5.sqlite").string());
  {
    SQLite::Database db(dir.path() / "state_5.sqlite", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("PRAGMA journal_mode=WAL; CREATE TABLE threads (id TEXT); INSERT INTO threads VALUES ('a')");
    // The writer stays open: the row lives in the write-ahead log only.
    auto ro = open_codex_state_database();
    ASSERT_OK(ro);
    EXPECT_EQ((*ro)->execAndGet("SELECT COUNT(*) FROM threads").getInt(), 1);
    EXPECT_THROW((*ro)->exec("INSERT INTO threads VALUES ('b')"), SQLite::Exception);
  }
  testing::write_file(dir / "state_5.sqlite", "not a database at all, certainly not");
  auto garbage = open_codex_state_database();
  if (garbage) {
    EXPECT_THROW((*garbage)->execAndGet("SELECT 1 FROM threads"), SQLite::Exception);
  } else {
    EXPECT_TRUE(garbage.error().text.starts_with("打开 CodeX 状态库失败："));
  }
}

TEST(CodexHome, ThreadIdCharacters) {
  for (const char* ok : {"", "abc-DEF_123", "0196a3c1-1111-7222"}) EXPECT_OK(validate_codex_thread_id(ok));
  for (const char* bad : {"a.b", "a/b", "a b", "会话"}) EXPECT_EQ(validate_codex_thread_id(bad).error().text, kThreadIdInvalid);
}

}  // namespace
}  // namespace tw::codex
