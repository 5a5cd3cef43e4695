/*
 * Runs the update item end to end on a headless backend: the `hub` window starts hidden, becomes
 * visible at once, and its two events follow later from other threads.
 */
#include "desktop/shell/update_status.hpp"

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "desktop/framework/headless/headless_backend.hpp"
#include "desktop/sidecar/sidecar.hpp"
#include "tests/support/test_support.hpp"

namespace tw::shell {
namespace {

using namespace std::chrono_literals;

TEST(UpdateStatus, ShowsTheSettingsViewWithTheRunningVersion) {
  testing::TempDir dir;
  auto backend = std::make_unique<framework::HeadlessBackend>(dir.path());
  // The builder takes ownership of the backend, so a plain pointer is kept for the checks.
  auto* headless = backend.get();
  framework::AppBuilder builder(std::move(backend));
  framework::AppContext ctx;
  ctx.identifier = "test";
  ctx.version = "2.5.0";
  framework::WindowConfig hub;
  hub.label = "hub";
  hub.url = "index.html?mode=hub";
  hub.visible = false;
  ctx.windows = {hub};
  auto app = builder.build(ctx);
  ASSERT_TRUE(app.has_value());

  // The delayed view event sleeps on this clock, while the polling below runs on the system clock.
  ManualClock clock;
  // The product's notice, which reaches the page from its own thread.
  show_update_status(app->handle(), WindowServices{nullptr, &clock}, sidecar::default_hub_notice);
  EXPECT_TRUE(headless->window_visible("hub"));
  // Gives a copy of the first event with that name, or nothing while it has not arrived.
  auto seen = [&](const std::string& event) {
    for (const auto& e : headless->events())
      if (e.event == event) return std::optional<framework::EmittedEvent>(e);
    return std::optional<framework::EmittedEvent>();
  };
  // The two events may arrive in either order, so the wait ends only when both are there.
  ASSERT_EQ(poll_until(system_clock(), system_clock().now() + 10s, 10ms,
                       [&] { return seen("hub-show-notice") && seen("hub-switch-view"); }),
            PollOutcome::done);
  const auto notice = *seen("hub-show-notice");
  EXPECT_EQ(notice.window, "hub");
  EXPECT_EQ(notice.payload, (Json{{"message", "当前版本为 2.5.0，暂无在线更新通道。"}, {"state", "idle"}}));
  const auto view = *seen("hub-switch-view");
  EXPECT_EQ(view.window, "hub");
  EXPECT_EQ(view.payload, Json("settings"));
}

}  // namespace
}  // namespace tw::shell
