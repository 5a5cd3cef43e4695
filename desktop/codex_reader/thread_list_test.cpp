// Thread and workspace lists from the state database, tail statuses, the thread index, and the
// app-server path through a scripted server.

#include <gtest/gtest.h>

#include "desktop/codex_reader/detail/app_server.hpp"
#include "desktop/codex_reader/detail/thread_list.hpp"
#include "tests/fixtures/codex_home/codex_home_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace tw::codex {
namespace {

namespace fs = std::filesystem;
using fixtures::CodexHome;
using fixtures::ThreadRow;

// Checks how threads and workspaces are listed from a throwaway Codex home. Each fixture test
// fills that home first, then calls the reader and compares exact order, titles, times and
// statuses. With a state database the lists come from its rows; the one test that writes none
// points the environment at a scripted server, whose reply file it rewrites between calls. Lists
// are reduced to their ids where order and membership are what matters.
std::vector<std::string> ids(const std::vector<CodexThreadSummary>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

class ThreadListTest : public ::testing::Test {
 protected:
  // Passes the current environment_ on every call, so a test can change the app-server command or
  // the default workspace between two lists.
  Result<std::vector<CodexThreadSummary>> list_threads(const ListCodexThreadsParams& params) const {
    return list_codex_threads_core(environment_, system_clock(), params);
  }
  Result<std::vector<CodexWorkspaceSummary>> list_workspaces() const {
    return list_codex_workspaces_core(environment_, system_clock());
  }

  // Must stay declared before home and environment_, since both are initialized from its path and
  // members are built in declaration order.
  testing::TempDir home_;
  CodexHome home{home_.path()};
  // No app-server can start: the database answers or the lists fail.
  CodexEnvironment environment_ = fixtures::environment_for(home_.path());
};

TEST_F(ThreadListTest, DatabasePageOrderFilterAndClamps) {
  const fs::path done = home.write_session({.id = "a", .lines = fixtures::agent_turn("t", "x", true)});
  // Rows a, b, c and g belong to the page. d has neither title nor preview, e is archived and f
  // lies in another folder, so their late times must not bring them in.
  std::vector<ThreadRow> rows = {
      {.id = "a", .name = "Fix parser", .title = "t", .updated_at = 100, .rollout_path = done.string()},
      {.id = "b", .title = "Fix lexer", .source = R"({"subagent":{"thread_spawn":{"parent_thread_id":"a","depth":-3}}})",
       .agent_nickname = "Scout", .recency_at_ms = 500000, .rollout_path = "/nonexistent"},
      {.id = "c", .title = "", .preview = "only preview", .source = "not json", .updated_at = 300, .is_pinned = 1},
      {.id = "d", .title = "", .preview = "", .updated_at = 900},
      {.id = "e", .title = "archived", .updated_at = 900, .archived = 1},
      {.id = "f", .title = "elsewhere", .updated_at = 900, .cwd = "/other"},
      {.id = "g", .title = "100%_done", .updated_at = 50},
  };
  // Times cycle through 1, 2 and 3 seconds, giving many ties. With a, b, c and g this makes 74
  // listable rows, more than the largest page of 60.
  for (int i = 0; i < 70; ++i) rows.push_back({.id = "z" + std::to_string(i), .title = "bulk", .updated_at = 1 + i % 3});
  home.write_state_database(rows);

  auto page = list_threads({"  /work/app ", 5, -3, ""});
  ASSERT_OK(page);
  // Pinned c comes first although b is newer (500000 ms against 300 s). The padded folder is
  // trimmed and offset -3 acts as 0. Among the bulk rows at 3 seconds, ties go by id descending as
  // text, so z8 precedes z68.
  EXPECT_EQ(ids(*page), (std::vector<std::string>{"c", "b", "a", "g", "z8"}));
  const auto& c = (*page)[0];
  // A preview is enough to list the row but does not become its title here.
  EXPECT_EQ(c.title, "未命名任务");
  EXPECT_EQ(c.parent_thread_id, "");
  EXPECT_EQ(c.updated_at, "300000");
  const auto& b = (*page)[1];
  EXPECT_EQ(b.parent_thread_id, "a");
  // The stored depth of -3 is raised to 0.
  EXPECT_EQ(b.depth, 0);
  EXPECT_EQ(b.agent_nickname, "Scout");
  EXPECT_EQ(b.updated_at, "500000");
  // The rollout file does not exist, which leaves the status unknown without failing the list.
  EXPECT_EQ(b.status, "unknown");
  EXPECT_EQ((*page)[2].title, "Fix parser");
  EXPECT_EQ((*page)[2].status, "completed");

  // Zero and negative limits fall back to 30, and 61 is cut to 60.
  for (const auto& [limit, expected] : std::vector<std::pair<std::int64_t, std::size_t>>{{0, 30}, {-5, 30}, {61, 60}}) {
    auto r = list_threads({"/work/app", limit, 0, ""});
    ASSERT_OK(r);
    EXPECT_EQ(r->size(), expected) << limit;
  }
  // The query is trimmed and matched without regard to case. It also covers the name: a's title
  // column is just "t".
  auto fix = list_threads({"/work/app", 30, 0, "  fix "});
  ASSERT_OK(fix);
  EXPECT_EQ(ids(*fix), (std::vector<std::string>{"b", "a"}));
  auto wildcard = list_threads({"/work/app", 30, 0, "0%_"});
  ASSERT_OK(wildcard);
  EXPECT_EQ(ids(*wildcard), (std::vector<std::string>{"g"}));
}

TEST_F(ThreadListTest, TailStatusReadsOnlyTheWholeLinesOfTheLastHalfMebibyte) {
  const fs::path p = home_ / "tail.jsonl";
  // 600 KiB: a completed turn early, then a long line that the tail cuts, then running records.
  std::string content = fixtures::record_line("t", "event_msg", {{"type", "task_complete"}}) + "\n";
  content += fixtures::record_line("t", "event_msg", {{"type", "turn_aborted"}, {"reason", std::string(200'000, 'r')}}) + "\n";
  std::string filler = fixtures::record_line("t", "event_msg", {{"type", "token_count"}});
  while (content.size() < 600 * 1024 - 200'000) content += filler + "\n";
  // Start of the second long line. The file ends near 614,700 bytes, so a tail of 524,288 bytes
  // begins near 90,400, inside the turn_aborted line, and this padded line is read whole.
  const std::size_t cut_at = content.size();
  content += fixtures::record_line("t", "event_msg", {{"type", "task_complete"}, {"pad", std::string(200'000, 'p')}}) + "\n";
  content += fixtures::record_line("t", "response_item", {{"type", "other"}, {"status", "in_progress"}}) + "\n";
  ASSERT_GT(content.size(), kTailStatusBytes);
  ASSERT_LT(content.size() - kTailStatusBytes, cut_at + 200'000);
  testing::write_file(p, content);
  // The last record decides: in_progress outranks the task_complete just before it.
  EXPECT_EQ(read_codex_session_tail_status(p), "running");
  fs::create_symlink(p, home_ / "link.jsonl");
  // A symbolic link is not followed, even to a readable file.
  EXPECT_EQ(read_codex_session_tail_status(home_ / "link.jsonl"), "unknown");
  EXPECT_EQ(read_codex_session_tail_status(home_ / "absent.jsonl"), "unknown");
}

TEST_F(ThreadListTest, IndexKeepsTheNewestAndMergesSessionFiles) {
  std::vector<std::string> lines;
  for (int i = 0; i < 501; ++i) {
    char stamp[32];
    // 37 and 501 share no factor, so i * 37 % 501 takes each value from 0 to 500 once: distinct
    // times in shuffled order. For i = 14, 518 % 501 = 17 gives 00:00:17.
    std::snprintf(stamp, sizeof stamp, "2025-01-01T00:%02d:%02d", (i * 37 % 501) / 60, (i * 37 % 501) % 60);
    lines.push_back(Json{{"id", "i" + std::to_string(i)}, {"thread_name", " Name "}, {"updated_at", stamp}}.dump());
  }
  // Neither a line that is not JSON nor one with a numeric id fails the read; both are skipped.
  lines.push_back("garbage");
  lines.push_back(R"({"id":5})");
  home.write_session_index(lines);
  auto entries = read_codex_session_index_path(home_ / "session_index.jsonl");
  ASSERT_OK(entries);
  ASSERT_EQ(entries->size(), 500u);
  for (const auto& e : *entries) {
    EXPECT_NE(e.updated_at, "2025-01-01T00:00:00");  // the smallest of the 501 is the one left out
    EXPECT_EQ(e.title, "Name");
  }

  // The shared id is in both sources and must yield one entry, titled by the index although its
  // file holds a later message.
  home.write_session_index({R"({"id":"shared","thread_name":"From index","updated_at":"2025-05-07T17:24:21"})"});
  home.write_session({.id = "shared", .lines = fixtures::user_turn("2025-05-07T18:00:00Z", "From file")});
  home.write_session({.id = "file-only", .started = "2025-05-08T10:00:00",
                      .lines = fixtures::user_turn("2025-05-08T10:00:01Z", "A fairly long first message from the user here")});
  auto index = read_codex_thread_index(environment_);
  ASSERT_OK(index);
  ASSERT_EQ(index->size(), 2u);
  EXPECT_EQ((*index)[0].id, "file-only");
  EXPECT_EQ((*index)[0].title, "A fairly long first message from the...");
  // The time is that of the message, one second after the session started.
  EXPECT_EQ((*index)[0].updated_at, "2025-05-08T10:00:01Z");
  EXPECT_EQ((*index)[1].title, "From index");

  fs::remove(home_ / "session_index.jsonl");
  // The link dangles, yet it is reported as not a regular file instead of being treated as a
  // missing index.
  fs::create_symlink(home_ / "nowhere", home_ / "session_index.jsonl");
  EXPECT_EQ(read_codex_thread_index(environment_).error().text, "Codex 会话索引不是普通文件（错误码：CODEX_SESSION_INDEX_INVALID）");
  fs::remove(home_ / "session_index.jsonl");
  // Blank lines only, so nothing but the size, one byte over the limit, can cause the error.
  fixtures::write_text(home_ / "session_index.jsonl", std::string(kSessionIndexByteLimit + 1, '\n'));
  EXPECT_EQ(read_codex_thread_index(environment_).error().text,
            "Codex 会话索引超过 8388608 字节，已拒绝加载（错误码：CODEX_SESSION_INDEX_TOO_LARGE）");
  // Unlike a garbage line, a bad byte rejects the whole index.
  fixtures::write_text(home_ / "session_index.jsonl", "\xff\n");
  EXPECT_EQ(read_codex_thread_index(environment_).error().text, "Codex 会话索引不是有效 UTF-8（错误码：CODEX_SESSION_INDEX_INVALID）");
}

TEST_F(ThreadListTest, WorkspacesFromTheDatabase) {
  // Rows 4, 5 and 6 are left out as archived, untitled without preview, and without a folder. Row
  // 3's recency of 20000 ms overrides its updated_at of 1 second and ties Beta with gamma.
  home.write_state_database({
      {.id = "1", .title = "t", .updated_at = 10, .cwd = "/a/gamma"},
      {.id = "2", .title = "t", .updated_at = 10, .cwd = "/a/Beta"},
      {.id = "3", .title = "t", .recency_at_ms = 20'000, .updated_at = 1, .cwd = "/a/Beta"},
      {.id = "4", .title = "t", .updated_at = 30, .cwd = "/a/new", .archived = 1},
      {.id = "5", .title = "", .preview = "", .updated_at = 30, .cwd = "/a/empty"},
      {.id = "6", .title = "t", .updated_at = 30, .cwd = ""},
      {.id = "7", .title = "t", .updated_at = 20, .cwd = "/a/gamma"},
  });
  auto list = list_workspaces();
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  // Equal latest times: ordered by folder ignoring letter case.
  EXPECT_EQ((*list)[0], (CodexWorkspaceSummary{"/a/Beta", "Beta", 2, "20000"}));
  EXPECT_EQ((*list)[1], (CodexWorkspaceSummary{"/a/gamma", "gamma", 2, "20000"}));
}

TEST_F(ThreadListTest, AppServerPathOfBothLists) {
  const fs::path reply = home_ / "reply.json";
  fixtures::write_text(reply, R"({"data":[
    {"id":"t1","name":null,"preview":"  ","cwd":"/work/app","updatedAt":5,"status":{"type":"active"}},
    {"id":"t2","title":"","name":"named","cwd":"/work/app/","turns":[{"status":"completed"}]},
    {"id":"t3","preview":")" + std::string(61, 'x') + R"(","cwd":"/work/app","updatedAt":7,
     "parentThreadId":"t1","source":{"subAgent":{"thread_spawn":{"parent_thread_id":"t1","depth":2}}},
     "status":"inProgress","agentNickname":"N"},
    {"id":4,"cwd":"/work/app"},
    {"id":"t5","cwd":7}
  ]})");
  environment_.app_server.command = fixtures::fake_app_server({"reply", reply.string()});
  auto threads = list_threads({"/work/app", 20, 0, ""});
  ASSERT_OK(threads);
  // The entry with a numeric id is dropped. t2 and t5 stay although their cwd differs from the one
  // asked for, so the reply is not filtered by folder again.
  ASSERT_EQ(ids(*threads), (std::vector<std::string>{"t1", "t2", "t3", "t5"}));
  EXPECT_EQ((*threads)[0].title, "未命名任务");
  EXPECT_EQ((*threads)[0].status, "unknown");
  EXPECT_EQ((*threads)[0].updated_at, "5000");
  // An empty title still takes precedence over the name "named".
  EXPECT_EQ((*threads)[1].title, "未命名任务");
  // With no status of its own, the thread takes that of its turn.
  EXPECT_EQ((*threads)[1].status, "completed");
  EXPECT_EQ((*threads)[2].title, std::string(60, 'x') + "...");
  EXPECT_EQ((*threads)[2].parent_thread_id, "t1");
  EXPECT_EQ((*threads)[2].depth, 2);
  EXPECT_EQ((*threads)[2].status, "running");
  // Only t3 contains x's, so offset 1 skips past any match. Without the search the page would hold
  // t2.
  auto paged = list_threads({"/work/app", 1, 1, "XXX"});
  ASSERT_OK(paged);
  EXPECT_TRUE(paged->empty());

  auto workspaces = list_workspaces();
  ASSERT_OK(workspaces);
  ASSERT_EQ(workspaces->size(), 2u);
  // The count of 3 is t1, t3 and the entry with the numeric id, which needs only a folder to count
  // here. The trailing slash keeps t2's folder a separate workspace.
  EXPECT_EQ((*workspaces)[0], (CodexWorkspaceSummary{"/work/app", "app", 3, "7000"}));
  EXPECT_EQ((*workspaces)[1], (CodexWorkspaceSummary{"/work/app/", "app", 1, ""}));

  fixtures::write_text(reply, R"({"data":[{"id":"x","cwd":null}]})");
  environment_.default_workspace_cwd = codex_workspace_from(" /work/dflt ");
  auto fallback = list_workspaces();
  ASSERT_OK(fallback);
  // With no usable folder in the reply, the default workspace is listed alone with count 0, its
  // spaces kept.
  EXPECT_EQ(*fallback, (std::vector<CodexWorkspaceSummary>{{" /work/dflt ", "dflt ", 0, ""}}));
  fixtures::write_text(reply, R"({"nodata":1})");
  // A reply without data is an error, not an empty list.
  EXPECT_EQ(list_workspaces().error().text, "Codex 工作空间响应缺少 data");
  EXPECT_EQ(list_threads({"", 1, 0, ""}).error().text, "Codex 桌面任务列表响应缺少 data");
}

TEST(WorkspaceTitle, LastComponent) {
  EXPECT_EQ(codex_workspace_title("/Users/me/proj"), "proj");
  EXPECT_EQ(codex_workspace_title("/Users/me/proj/"), "proj");
  EXPECT_EQ(codex_workspace_title("/"), "/");
  EXPECT_EQ(codex_workspace_title(""), "");
  // When the last component is ".." or blank, the whole path serves as the title.
  EXPECT_EQ(codex_workspace_title("/a/.."), "/a/..");
  EXPECT_EQ(codex_workspace_title("/a/  "), "/a/  ");
}

}  // namespace
}  // namespace tw::codex
