// Our reader against the real `codex app-server` on the same Codex homes: both must agree on
// threads, titles, parents and depth, workspaces and messages wherever both can answer.

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "desktop/codex_reader/detail/app_server.hpp"
#include "desktop/codex_reader/detail/codex_home.hpp"
#include "desktop/codex_reader/detail/session_messages.hpp"
#include "desktop/codex_reader/detail/thread_detail.hpp"
#include "desktop/codex_reader/detail/thread_list.hpp"
#include "tests/fixtures/codex_home/codex_home_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace tw::codex {
namespace {

namespace fs = std::filesystem;
using fixtures::CodexHome;
using fixtures::SessionSpec;

constexpr const char* kParent = "0196a3c1-1111-7222-8333-444455556666";
constexpr const char* kChild = "0196a3c1-2222-7222-8333-444455556666";
constexpr const char* kGrandchild = "0196a3c1-3333-7222-8333-444455556666";
constexpr const char* kOther = "0196a3c1-4444-7222-8333-444455556666";
constexpr const char* kMissing = "0196a3c1-9999-7222-8333-444455556666";

class CodexPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing peer fails every test here; it never skips them.
    auto server = fixtures::codex_peer_app_server();
    ASSERT_TRUE(server.has_value()) << server.error().text;
    home_ = root_.path() / "home";
    fs::create_directories(root_.path() / "tmp");
    environment_ = fixtures::environment_for(home_, *server);
    // The server takes its home from its own environment, and wants its temporary files outside it.
    environment_.app_server.child_environment = {{"CODEX_HOME", home_.string()},
                                                 {"TMPDIR", (root_.path() / "tmp").string()}};
    CodexHome h(home_);
    h.write_offline_config();
    auto turns = [](std::initializer_list<std::vector<std::string>> parts) {
      std::vector<std::string> out;
      for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
      return out;
    };
    SessionSpec parent{.id = kParent, .started = "2025-05-07T17:24:21"};
    parent.lines = turns({fixtures::user_turn("2025-05-07T17:24:22.000Z", "Fix the build please"),
                          fixtures::agent_turn("2025-05-07T17:24:25.000Z", "Looking at it now."),
                          fixtures::agent_turn("2025-05-07T17:24:26.000Z", "Done, the build is fixed.", true),
                          fixtures::user_turn("2025-05-07T17:30:00.000Z", "Now add a test"),
                          fixtures::agent_turn("2025-05-07T17:30:05.000Z", "Added parser_test.cpp.", true)});
    parent.mtime_seconds = 1746600000;
    SessionSpec child{.id = kChild, .started = "2025-05-07T17:25:00", .parent_id = kParent, .depth = 1,
                      .nickname = "Scout", .role = "explorer"};
    child.lines = turns({fixtures::user_turn("2025-05-07T17:25:01.000Z", "Explore the parser"),
                         fixtures::agent_turn("2025-05-07T17:25:09.000Z", "The parser lives in src/.", true)});
    child.mtime_seconds = 1746600100;
    SessionSpec grandchild{.id = kGrandchild, .started = "2025-05-07T17:26:00", .parent_id = kChild, .depth = 2,
                           .nickname = "Deep", .role = "worker"};
    grandchild.lines = turns({fixtures::user_turn("2025-05-07T17:26:01.000Z", "Read the lexer")});
    grandchild.mtime_seconds = 1746600200;
    SessionSpec other{.id = kOther, .cwd = "/work/other", .started = "2025-05-06T09:00:00"};
    other.lines = turns({fixtures::user_turn("2025-05-06T09:00:01.000Z", "Other workspace task")});
    other.mtime_seconds = 1746500000;
    for (const auto& s : {parent, child, grandchild, other}) h.write_session(s);
  }

  Result<std::unique_ptr<CodexAppServerSession>> start() const {
    return CodexAppServerSession::start(environment_.app_server, system_clock());
  }

  void hide_state_database(const std::string& tag) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const fs::path p = home_ / (std::string(kStateDatabaseName) + suffix);
      if (fs::exists(p)) fs::rename(p, home_ / (tag + suffix));
    }
  }

  testing::TempDir root_;
  fs::path home_;
  CodexEnvironment environment_;
};

struct Comparable {
  std::string id, title, parent, nickname, role, updated_at;
  std::int64_t depth;
  bool operator==(const Comparable&) const = default;
};

std::vector<Comparable> comparable(const std::vector<CodexThreadSummary>& list) {
  std::vector<Comparable> out;
  for (const auto& s : list) {
    out.push_back({s.id, s.title, s.parent_thread_id, s.agent_nickname, s.agent_role, s.updated_at, s.depth});
  }
  return out;
}

void PrintTo(const Comparable& c, std::ostream* os) {
  *os << "{" << c.id << ", " << c.title << ", parent " << c.parent << ", depth " << c.depth << ", " << c.nickname
      << "/" << c.role << ", " << c.updated_at << "}";
}

TEST_F(CodexPeerTest, ThreadsAndWorkspacesAgreeBetweenStateDatabaseAndAppServer) {
  // No state database yet: both lists come from the app-server, which builds its database from
  // the session files as it starts.
  ASSERT_FALSE(fs::exists(home_ / kStateDatabaseName));
  auto workspaces_app = list_codex_workspaces_core(environment_, system_clock());
  ASSERT_OK(workspaces_app);
  auto threads_app = list_codex_threads_core(environment_, system_clock(), {"/work/app", 60, 0, ""});
  ASSERT_OK(threads_app);
  // The server was killed with its rows still in the write-ahead log: the read-only open reads
  // through the -wal and -shm files.
  ASSERT_TRUE(fs::exists(home_ / kStateDatabaseName));
  auto db = open_codex_state_database(environment_);
  ASSERT_OK(db);
  db->reset();

  auto threads_db = list_codex_threads_core(environment_, system_clock(), {"/work/app", 60, 0, ""});
  ASSERT_OK(threads_db);
  auto workspaces_db = list_codex_workspaces_core(environment_, system_clock());
  ASSERT_OK(workspaces_db);

  ASSERT_EQ(threads_db->size(), 3u);
  EXPECT_EQ(comparable(*threads_db), comparable(*threads_app));
  EXPECT_EQ((*threads_db)[0].id, kGrandchild);
  EXPECT_EQ((*threads_db)[0].parent_thread_id, kChild);
  EXPECT_EQ((*threads_db)[0].depth, 2);
  EXPECT_EQ((*threads_db)[1].agent_nickname, "Scout");
  EXPECT_EQ((*threads_db)[2].title, "Fix the build please");
  EXPECT_EQ((*threads_db)[2].updated_at, "1746600000000");
  // The database path reads each thread's status from its session file's tail.
  EXPECT_EQ((*threads_db)[2].status, "completed");
  EXPECT_EQ((*threads_db)[0].status, "running");

  ASSERT_EQ(workspaces_db->size(), 2u);
  ASSERT_EQ(workspaces_app->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*workspaces_db)[i], (*workspaces_app)[i]) << i;
  }
  EXPECT_EQ((*workspaces_db)[0].cwd, "/work/app");
  EXPECT_EQ((*workspaces_db)[0].thread_count, 3u);
  EXPECT_EQ((*workspaces_db)[0].title, "app");

  // Paging and the keyword in the app-server path, with the database out of the way.
  hide_state_database("state-hidden");
  auto page = list_codex_threads_core(environment_, system_clock(), {"/work/app", 1, 1, "  SCOUT  "});
  ASSERT_OK(page);
  EXPECT_TRUE(page->empty());  // the keyword matches ids and titles only
  auto keyword = list_codex_threads_core(environment_, system_clock(), {"/work/app", 20, 0, "explore"});
  ASSERT_OK(keyword);
  ASSERT_EQ(keyword->size(), 1u);
  EXPECT_EQ((*keyword)[0].id, kChild);
  auto second = list_codex_threads_core(environment_, system_clock(), {"/work/app", 1, 1, ""});
  ASSERT_OK(second);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].id, kChild);
}

TEST_F(CodexPeerTest, MessagesAgreeBetweenSessionFileAndAppServerTurns) {
  auto session = start();
  ASSERT_OK(session);
  ASSERT_OK((*session)->initialize());
  auto response = (*session)->request(2, "thread/read", Json{{"includeTurns", true}, {"threadId", kParent}});
  ASSERT_OK(response);
  session->reset();
  auto app = codex_thread_detail_from_app_response(*response);
  ASSERT_OK(app);
  EXPECT_EQ(app->id, kParent);
  EXPECT_EQ(app->title, "Fix the build please");  // from its preview
  EXPECT_EQ(app->updated_at, "1746600000000");

  auto file = read_codex_thread_messages_core(environment_, system_clock(), {kParent, std::nullopt, std::nullopt});
  ASSERT_OK(file);
  ASSERT_EQ(file->messages.size(), 5u);
  ASSERT_EQ(app->messages.size(), file->messages.size());
  for (std::size_t i = 0; i < app->messages.size(); ++i) {
    const auto& a = app->messages[i];
    const auto& f = file->messages[i];
    EXPECT_EQ(a.role, f.role) << i;
    EXPECT_EQ(a.content, f.content) << i;
    EXPECT_EQ(f.message_order, i + 1);
    EXPECT_FALSE(a.message_order.has_value());
    EXPECT_EQ(a.kind, a.role == "user" ? "user" : "assistant");
  }
  EXPECT_EQ(file->messages[2].kind, "finalAnswer");
  EXPECT_EQ(file->messages[1].kind, "commentary");

  // The detail prefers the session file as soon as it says more than plain text.
  auto detail = run_codex_app_server_thread_detail(environment_, system_clock(), kParent);
  ASSERT_OK(detail);
  ASSERT_EQ(detail->messages.size(), 5u);
  EXPECT_EQ(detail->messages[2].kind, "finalAnswer");
}

TEST_F(CodexPeerTest, ExistenceThroughEverySource) {
  // No database: the app-server answers (and writes its database meanwhile).
  EXPECT_OK(ensure_codex_thread_exists(environment_, system_clock(), kChild));
  // Database present: it decides alone.
  ASSERT_TRUE(fs::exists(home_ / kStateDatabaseName));
  EXPECT_OK(ensure_codex_thread_exists(environment_, system_clock(), kGrandchild));
  auto missing = ensure_codex_thread_exists(environment_, system_clock(), kMissing);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, kThreadNotFound.text());

  // The server's refusal of an unknown thread is an error answer, never a response.
  auto session = start();
  ASSERT_OK(session);
  ASSERT_OK((*session)->initialize());
  auto unknown = (*session)->request(2, "thread/read", Json{{"includeTurns", true}, {"threadId", kMissing}});
  ASSERT_FALSE(unknown);
  EXPECT_FALSE(unknown.error().text.empty());
  auto no_params = (*session)->request(3, "thread/list", Json());
  EXPECT_FALSE(no_params);

  // With the database gone and the app-server unable to start, the index and the file decide.
  session->reset();
  hide_state_database("state-hidden");
  environment_.app_server.command = CodexAppServerCommand{"/nonexistent/codex", {}};
  EXPECT_OK(ensure_codex_thread_exists(environment_, system_clock(), kParent));
  EXPECT_FALSE(ensure_codex_thread_exists(environment_, system_clock(), kMissing));
}

TEST_F(CodexPeerTest, DroppingASessionReapsTheServer) {
  int pid = -1;
  {
    auto session = start();
    ASSERT_OK(session);
    ASSERT_OK((*session)->initialize());
    pid = (*session)->pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, 0), 0);
  }
  // Reaped: no such process, not even a zombie.
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace tw::codex
