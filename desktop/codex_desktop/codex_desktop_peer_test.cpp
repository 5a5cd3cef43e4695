// The page probe, connection status, gate and restart against real Chromium behind the DevTools
// front proxy. The process programs still answer from the model (Chromium is no signed Codex): the
// proxy's process is the modelled Codex helper that listens on the port. Chromium is required:
// without /usr/bin/chromium every test here fails.
#include <unistd.h>

#include <atomic>
#include <functional>

#include "common/clock.hpp"
#include "common/http_client.hpp"
#include "desktop/codex_desktop/test_world.hpp"
#include "tests/peers/codex_page/codex_page_peer.hpp"

namespace tw::codex_desktop {
namespace {

using namespace test_world;
namespace page = tw::testing::codex_page;

// Polls `done` (up to 20 s) for what another thread is to have reached.
bool eventually(const std::function<bool()>& done) {
  return poll_until(system_clock(), system_clock().now() + std::chrono::seconds(20), std::chrono::milliseconds(2),
                    done) == PollOutcome::done;
}

class ProbePeer : public DriverTest {
 protected:
  void start(const std::string& scenario = "") {
    ASSERT_TRUE(page::chromium_available()) << "the peer tests need Chromium at /usr/bin/chromium";
    workspace_ = (dir_.path() / "work" / "app").string();
    std::filesystem::create_directories(workspace_);
    harness_ = std::make_unique<page::CodexPageHarness>(dir_.path() / "home", scenario,
                                                        std::vector<page::Project>{{"p1", workspace_, "app"}});
    ASSERT_TRUE(harness_->ready());
    settings_.port = harness_->proxy()->port();
    add_codex(500);
    pid_t self = ::getpid();
    world_.procs[self] = World::Proc{500, kHelper, kHelper, 7000};
    world_.listeners = {self};
    runtime_ = make_runtime();
  }

  // A second main page, as a second Codex window without "initialRoute=" would be.
  void open_second_page() {
    http::Request req;
    req.method = "PUT";
    req.host = "127.0.0.1";
    req.port = harness_->chromium()->devtools_port();
    req.target = "/json/new?" + harness_->backend.page_url();
    ASSERT_TRUE(http::fetch(req, http::Options{}).has_value());
    for (int i = 0; i < 100; ++i) {
      if (runtime_->driver->probe_codex_cdp_state().outcome == ProbeOutcome::ambiguous_page) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  tw::testing::TempDir dir_;
  std::string workspace_;
  std::unique_ptr<page::CodexPageHarness> harness_;
  std::shared_ptr<RuntimeCodexDesktop> runtime_;
};

TEST_F(ProbePeer, ReadyPageGivesConnectedAndClearsAStoredFailure) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  auto probed = runtime_->driver->probe_codex_cdp_state();
  ASSERT_EQ(probed.outcome, ProbeOutcome::ready);
  EXPECT_TRUE(probed.websocket_url.starts_with("ws://127.0.0.1:" + std::to_string(settings_.port) + "/devtools/page/"));
  **runtime_->last_restart_failure.lock() = restart_failure("CODEX_RESTART_TIMEOUT", "old");
  auto status = get_codex_connection_core(*runtime_, sink());
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->reason_code, "CODEX_CONNECTED");
  EXPECT_TRUE(status->connected);
  EXPECT_FALSE((*runtime_->last_restart_failure.lock())->has_value());
}

TEST_F(ProbePeer, TwoMainPagesAreAmbiguousEverywhere) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  open_second_page();
  auto status = get_codex_connection_core(*runtime_, sink());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->reason_code, "CODEX_CDP_TARGET_AMBIGUOUS");
  EXPECT_EQ(status->state, CodexConnectionState::blocked);
  std::function<Result<int>()> step = []() -> Result<int> { return 1; };
  auto gated = with_execution_start_gate<int>(*runtime_, sink(), step);
  ASSERT_FALSE(gated.has_value());
  EXPECT_EQ(gated.error().text, kAmbiguousPageText.text());
  auto url = runtime_->driver->codex_page_websocket_url();
  ASSERT_FALSE(url.has_value());
}

TEST_F(ProbePeer, SignedListenerWithoutMainPageIsNotReady) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  // A page under another title is not the main page (Codex shows other windows too).
  auto url = runtime_->driver->codex_page_websocket_url();
  ASSERT_TRUE(url.has_value() && url->has_value());
  auto session = codex_cdp::CdpSession::connect(**url, codex_cdp::CdpSessionSettings{settings_.port});
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(session->evaluate(1, "document.title = 'Settings', true", false).has_value());
  auto status = get_codex_connection_core(*runtime_, sink());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->reason_code, "CODEX_CDP_NOT_READY");
  EXPECT_TRUE(status->can_restart);
  auto gate = runtime_->driver->probe_codex_cdp();
  ASSERT_TRUE(gate.has_value());
  EXPECT_FALSE(*gate);
}

TEST_F(ProbePeer, GateAdmitsOneSubmissionAtATimeAndRestartWaitsThenRefuses) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::function<Result<int>()> step = [&]() -> Result<int> {
    int now = ++inside;
    most = std::max(most.load(), now);
    tasks_->running = true;  // the submitted task runs from here on
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    --inside;
    return now;
  };
  std::thread a([&] { EXPECT_TRUE(with_execution_start_gate<int>(*runtime_, sink(), step).has_value()); });
  // The first submission holds the gate before the second one and the restart come.
  EXPECT_TRUE(eventually([&] { return inside.load() == 1; }));
  std::atomic<bool> second_submitted{false};
  std::thread b([&] {
    second_submitted = true;
    EXPECT_TRUE(with_execution_start_gate<int>(*runtime_, sink(), step).has_value());
  });
  // Whether the second one reaches the gate before the restart or after it, neither may run beside
  // the first.
  EXPECT_TRUE(eventually([&] { return second_submitted.load(); }));
  auto restart = restart_codex_core(*runtime_, sink(), runtime_);
  a.join();
  b.join();
  EXPECT_EQ(most.load(), 1);
  ASSERT_FALSE(restart.has_value());
  EXPECT_EQ(restart.error().text, "存在执行中的任务，当前不能重启 Codex（错误码：CODEX_RESTART_TASK_ACTIVE）");
  EXPECT_EQ(world_.quit_requests, 0);
}

TEST_F(ProbePeer, RestartStopsWhenThePortStaysHeldAfterQuit) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  // "quit" ends the modelled Codex, but the port still accepts connections (the proxy keeps
  // listening): the restart must not relaunch into a port someone else holds.
  runner_->on("osascript", [this](const ProgramRequest&) -> Result<process::CapturedRun> {
    std::lock_guard l(world_.mutex);
    ++world_.quit_requests;
    world_.procs.clear();
    world_.listeners.clear();
    return output("");
  });
  settings_.page_wait = std::chrono::seconds(10);
  pid_t self = ::getpid();
  world_.on_launch = [this, self] {
    std::lock_guard l(world_.mutex);
    world_.procs[600] = World::Proc{1, kExe, kExe, 9000};
    world_.procs[self] = World::Proc{600, kHelper, kHelper, 7000};
    world_.listeners = {self};
  };
  runtime_ = make_runtime();
  auto r = restart_codex_core(*runtime_, sink(), runtime_);
  ASSERT_TRUE(r.has_value()) << r.error();
  for (int i = 0; i < 300 && runtime_->restart_in_progress.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(runtime_->restart_in_progress.load());
  auto failure = runtime_->last_restart_failure.lock();
  ASSERT_TRUE(failure);
  ASSERT_TRUE((*failure)->has_value());
  EXPECT_EQ((**failure)->code, "CODEX_CDP_PORT_IN_USE");
  EXPECT_EQ((**failure)->message, "Codex 退出后连接端口仍被占用，Tidewell 已停止重启。");
  EXPECT_TRUE(world_.launches.empty());
}

}  // namespace
}  // namespace tw::codex_desktop
