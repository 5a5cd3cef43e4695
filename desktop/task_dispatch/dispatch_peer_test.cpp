// A worker driving the page double in real headless Chromium: the prompt typed once, and the task
// bound to the thread whose session file the page wrote after Enter. Chromium is required.

#include <gtest/gtest.h>

#include "common/http_client.hpp"
#include "desktop/task_dispatch/dispatch_test_support.hpp"
#include "desktop/task_dispatch/detail/monitor.hpp"
#include "desktop/task_store/task_store.hpp"
#include "tests/peers/codex_page/codex_page_peer.hpp"
#include "tests/peers/codex_page/proxy_page_locator.hpp"

namespace tw::task_dispatch {
namespace {

namespace page = tw::testing::codex_page;
using page::ProxyPageLocator;
using task_store::testing::StoreFixture;

class PageSubmitter final : public CodexSubmitter {
 public:
  explicit PageSubmitter(codex_cdp::SubmissionContext context) : context_(std::move(context)) {}
  Status with_execution_gate(const std::function<Status()>& step) override { return step(); }
  codex_cdp::CdpResult<codex_cdp::NewChatSubmission> submit_new_chat(
      std::string_view workspace, std::string_view prompt, const std::vector<codex_cdp::CdpAttachment>& attachments,
      const codex_cdp::PersistSubmission& persist) override {
    return codex_cdp::submit_new_chat(context_, workspace, prompt, attachments, persist);
  }

 private:
  codex_cdp::SubmissionContext context_;
};

// A queued task of its own project, and the page double that is to take its prompt, found the way
// the worker finds Codex's page: through the proxy's page list.
struct PageRoad {
  explicit PageRoad(testing::CodexWorld& w)
      : task(queued_task(w.store)),
        harness(w.codex_dir.path(), "", {{"p1", w.store.workspace(), "ws"}}),
        home(w.codex_dir.path()) {}

  static std::string queued_task(StoreFixture& store) {
    auto task = store.make_task(store.make_project());
    store.drive(task, StoreFixture::Stage::queued);
    return task;
  }

  // Only once the harness is ready; the threads the worker starts land in `started`.
  DispatchServices services(MonitorServices monitor, std::vector<BackgroundThread>& started) {
    locator.emplace(harness.proxy()->port());
    codex_cdp::SubmissionContext context;
    context.page = &*locator;
    context.home = &home;
    context.session.port = harness.proxy()->port();
    context.temp_dir = temp.path();
    return DispatchServices{std::move(monitor), std::make_shared<PageSubmitter>(std::move(context)),
                            [] { return Result<app_core::LocalConfigDocument>(fail("none")); },
                            [&started](BackgroundThread t) {
                              started.push_back(std::move(t));
                              return true;
                            },
                            {}};
  }

  std::string task;
  page::CodexPageHarness harness;
  codex_cdp::FixedCodexHome home;
  tw::testing::TempDir temp;
  std::optional<ProxyPageLocator> locator;
};

TEST(DispatchPeer, AQueuedTaskIsTypedOnceAndBoundToTheThreadCodexWrote) {
  ASSERT_TRUE(page::chromium_available()) << "the peer tests need Chromium at /usr/bin/chromium";
  testing::CodexWorld w;
  PageRoad road(w);
  const auto& task = road.task;
  auto& harness = road.harness;
  ASSERT_TRUE(harness.ready()) << "the page double did not come up";

  std::vector<BackgroundThread> started;
  auto monitor = w.monitor_services();
  monitor.clock = &system_clock();  // the page and Codex's files move in real time
  auto services = road.services(monitor, started);
  execute_dispatched_codex_task(services, task_store::testing::queued_record(task));

  for (const auto& e : w.reporter->errors()) ADD_FAILURE() << e.code << ": " << e.failure_text;
  const auto prompt = task_store::build_task_execution_prompt("", w.store.task_row(task).prompt);
  EXPECT_EQ(harness.backend.enter_count(prompt), 1);
  const auto submissions = harness.backend.submissions();
  ASSERT_EQ(submissions.size(), 1u);
  const auto session = w.store.session(w.store.task_row(task).current_session_id);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->external_thread_id, submissions[0].thread_id);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].kind, BackgroundThread::Kind::monitor);
}

// The same road on to its end: the worker's monitor reads the thread that the page double wrote
// through the real app-server, whose state database the server made itself (as Codex's would be),
// so that the row the page added and the session file are read in the form the server accepts.
TEST(DispatchPeer, TheBoundThreadIsFollowedThroughTheRealAppServerUntilTheTaskWaitsForAcceptance) {
  ASSERT_TRUE(page::chromium_available()) << "the peer tests need Chromium at /usr/bin/chromium";
  auto command = fixtures::codex_peer_app_server();
  ASSERT_TRUE(command.has_value()) << command.error().text;
  testing::CodexWorld w;
  w.home.write_offline_config();
  std::filesystem::remove(w.codex_dir.path() / "state_5.sqlite");
  ASSERT_OK(page::create_codex_state_database(w.codex_dir.path(), command->program));
  PageRoad road(w);
  const auto& task = road.task;
  auto& harness = road.harness;
  ASSERT_TRUE(harness.ready()) << "the page double did not come up";

  tw::testing::TempDir server_tmp;
  auto environment_value = fixtures::environment_for(w.codex_dir.path(), *command);
  environment_value.app_server.child_environment = {{"CODEX_HOME", w.codex_dir.path().string()},
                                                    {"TMPDIR", server_tmp.path().string()}};
  auto monitor = w.monitor_services();
  monitor.clock = &system_clock();
  monitor.codex = std::make_shared<const codex::CodexEnvironment>(std::move(environment_value));
  monitor.threads = std::make_shared<AppServerThreadReader>(monitor.codex, system_clock());
  std::vector<BackgroundThread> started;
  auto services = road.services(monitor, started);
  execute_dispatched_codex_task(services, task_store::testing::queued_record(task));
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(started[0].kind, BackgroundThread::Kind::monitor);
  started[0].body();  // returns once the outcome is stored

  for (const auto& e : w.reporter->errors()) ADD_FAILURE() << e.code << ": " << e.failure_text;
  const auto submissions = harness.backend.submissions();
  ASSERT_EQ(submissions.size(), 1u);
  const auto row = w.store.task_row(task);
  EXPECT_EQ(row.status, "waiting_acceptance");
  EXPECT_NE(row.result_json.find("\"finalText\":\"已完成：" + submissions[0].thread_id.substr(0, 8) + "\""),
            std::string::npos)
      << row.result_json;
  const auto session = w.store.session(row.current_session_id);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->external_turn_id, "turn-" + submissions[0].thread_id.substr(0, 8));
  // The row the page wrote is the server's own form, with the creation time the watermark lookup
  // reads.
  SQLite::Database db((w.codex_dir.path() / "state_5.sqlite").string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "SELECT rollout_path, created_at_ms, created_at FROM threads WHERE id = ?1");
  q.bind(1, submissions[0].thread_id);
  ASSERT_TRUE(q.executeStep());
  EXPECT_TRUE(std::filesystem::exists(q.getColumn(0).getString()));
  EXPECT_GT(q.getColumn(1).getInt64(), 0);
  EXPECT_EQ(q.getColumn(1).getInt64() / 1000, q.getColumn(2).getInt64());
}

}  // namespace
}  // namespace tw::task_dispatch
