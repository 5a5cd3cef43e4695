// A worker driving the page double in real headless Chromium: the prompt typed once, and the task
// bound to the thread whose session file the page wrote after Enter. Chromium is required.

#include <gtest/gtest.h>

#include "common/http_client.hpp"
#include "desktop/task_dispatch/dispatch_test_support.hpp"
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

TEST(DispatchPeer, AQueuedTaskIsTypedOnceAndBoundToTheThreadCodexWrote) {
  ASSERT_TRUE(page::chromium_available()) << "the peer tests need Chromium at /usr/bin/chromium";
  testing::CodexWorld w;
  const auto project = w.store.make_project();
  const auto task = w.store.make_task(project);
  w.store.drive(task, StoreFixture::Stage::queued);
  const auto workspace = w.store.workspace();
  page::CodexPageHarness harness(w.codex_dir.path(), "", {{"p1", workspace, "ws"}});
  ASSERT_TRUE(harness.ready()) << "the page double did not come up";
  ProxyPageLocator locator(harness.proxy()->port());
  codex_cdp::FixedCodexHome home(w.codex_dir.path());
  tw::testing::TempDir temp;
  codex_cdp::SubmissionContext context;
  context.page = &locator;
  context.home = &home;
  context.session.port = harness.proxy()->port();
  context.temp_dir = temp.path();

  std::vector<BackgroundThread> started;
  auto monitor = w.monitor_services();
  monitor.clock = &system_clock();  // the page and Codex's files move in real time
  DispatchServices services{monitor, std::make_shared<PageSubmitter>(context),
                            [] { return Result<app_core::LocalConfigDocument>(fail("none")); },
                            [&](BackgroundThread t) {
                              started.push_back(std::move(t));
                              return true;
                            }};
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

}  // namespace
}  // namespace tw::task_dispatch
