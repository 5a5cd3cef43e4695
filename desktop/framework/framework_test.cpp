/*
 * Drives the application builder, the handle and the run loop against the headless backend. A
 * typical test moves a backend into a builder, builds the application, and runs the loop on a
 * second thread because `run` blocks until the exit. The test thread meanwhile plays the page or
 * the user through a raw backend pointer. It then calls `exit` and joins the loop thread before
 * reading what the hooks wrote without a lock. Runs that end by themselves, such as a failed
 * setup, stay on the test's own thread.
 */
#include "desktop/framework/framework.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/framework/executor.hpp"
#include "desktop/framework/headless/headless_backend.hpp"

namespace tw::framework {
namespace {

// The handler raises this before it replies, so once `invoke` has returned the test can read the
// count.
struct Counter {
  int value = 0;
};

// "hub" starts hidden while "main" keeps the default of visible, so a test can tell whether the
// flag was honoured. Tests address windows by these two labels; others, such as "nope", stand for
// windows that do not exist.
AppContext two_windows() {
  AppContext ctx;
  ctx.identifier = "com.example.test";
  ctx.windows = {WindowConfig{.label = "hub", .visible = false}, WindowConfig{.label = "main"}};
  return ctx;
}

// One pass through the whole path: build, managed state, a command that succeeds and one that
// fails, events, and an orderly exit.
TEST(Framework, StateCommandsEventsAndExit) {
  auto backend = std::make_unique<HeadlessBackend>("/tmp/unused");
  // Taken before the move, which leaves `backend` null; from then on the application owns the
  // object.
  auto* b = backend.get();
  AppBuilder builder(std::move(backend));
  builder.manage_new<Counter>();
  std::vector<RunEventKind> run_events;
  builder.invoke_handler([](const AppHandle& app, CommandCall call, std::function<void(CommandReply)> reply) {
    app.state<Counter>().value += 1;
    // Wrapping the value in `unexpected` selects the error side of the reply. The return also
    // keeps this call from reaching the two answers below.
    if (call.name == "fail") return reply(unexpected<Json>(Json("no")));
    reply(Json{{"window", call.window}, {"args", call.args}});
    // Breaks the exactly-once rule on purpose: the caller must still see the first answer.
    reply(Json("a second reply is dropped"));
  });
  auto app = builder.build(two_windows());
  ASSERT_TRUE(app.has_value());
  // Checked before the loop starts, because the windows are created by `build` and not by `run`.
  EXPECT_TRUE(b->window_visible("main"));
  EXPECT_FALSE(b->window_visible("hub"));
  std::thread loop([&] {
    app->run([&](const AppHandle&, const RunEvent& e) { run_events.push_back(e.kind); });
  });
  auto r = b->invoke("hub", "echo", Json{{"x", 1}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["window"], "hub");
  EXPECT_EQ((*r)["args"]["x"], 1);
  EXPECT_EQ(b->invoke("main", "fail").error(), "no");
  // Both calls count, as the handler adds one before it looks at the name: 0 + 1 for "echo" + 1
  // for "fail" = 2.
  EXPECT_EQ(app->handle().state<Counter>().value, 2);
  EXPECT_TRUE(app->handle().emit("ev", Json{{"a", 1}}).has_value());
  EXPECT_TRUE(app->handle().emit_to("hub", "ev", Json(1)).has_value());
  EXPECT_FALSE(app->handle().emit_to("my-app-1", "ev", Json(1)).has_value());
  // The broadcast is recorded once although there are two windows, the event to "hub" once, and
  // the refused one not at all: 1 + 1 + 0 = 2.
  EXPECT_EQ(b->events().size(), 2u);
  app->handle().exit(0);
  loop.join();
  // The comparison is exact, so a further event such as `ready` would fail it too.
  EXPECT_EQ(run_events, (std::vector<RunEventKind>{RunEventKind::exit_requested, RunEventKind::exit}));
}

// Needs no second thread: the setup hook fails, so `run` returns 1 without entering the loop.
TEST(Framework, FailedSetupEndsWithoutRunEvents) {
  auto backend = std::make_unique<HeadlessBackend>("/tmp/unused");
  AppBuilder builder(std::move(backend));
  builder.setup([](const AppHandle&) -> Status { return fail("broken"); });
  auto app = builder.build(two_windows());
  int events = 0;
  EXPECT_EQ(app->run([&](const AppHandle&, const RunEvent&) { ++events; }), 1);
  EXPECT_EQ(events, 0);
}

TEST(Framework, InjectedFailuresAndShortcutPlugin) {
  auto backend = std::make_unique<HeadlessBackend>("/tmp/unused");
  auto* b = backend.get();
  AppBuilder builder(std::move(backend));
  auto app = builder.build(two_windows());
  // The last argument is the number of calls that fail: the first hide gets "gone", the second
  // works again.
  b->inject_failure("hide_window", "gone", 1);
  EXPECT_EQ(b->hide_window("main").error().text, "gone");
  EXPECT_TRUE(b->hide_window("main").has_value());
  EXPECT_FALSE(b->show_window("nope").has_value());
  std::vector<std::string> pressed;
  ASSERT_TRUE(app->handle().add_global_shortcut_plugin(
      [&](const AppHandle&, const std::string& s, ShortcutState st) {
        if (st == ShortcutState::pressed) pressed.push_back(s);
      }).has_value());
  // A second handler is refused, and the press further down shows that the first one remains in
  // place.
  EXPECT_FALSE(app->handle().add_global_shortcut_plugin({}).has_value());
  ASSERT_TRUE(b->register_shortcut("ctrl+p").has_value());
  EXPECT_FALSE(b->register_shortcut("ctrl+p").has_value());
  // An empty run-event hook is allowed; this test cares only about shortcuts.
  std::thread loop([&] { app->run({}); });
  b->press_shortcut("ctrl+p", ShortcutState::pressed);
  b->press_shortcut("ctrl+q", ShortcutState::pressed);  // not registered
  // Lets the presses be handled before the exit is asked for; otherwise the comparison below could
  // miss one.
  b->drain();
  app->handle().exit(0);
  loop.join();
  EXPECT_EQ(pressed, std::vector<std::string>{"ctrl+p"});
}

TEST(Framework, ACommandReplyIsDeliveredOnceFromAnyThreadAndADroppedOneStillAnswers) {
  auto backend = std::make_unique<HeadlessBackend>("/tmp/unused");
  auto* b = backend.get();
  AppBuilder builder(std::move(backend));
  // The failure hook runs on a thread of the application while the test thread reads the list with
  // the loop still running, hence the lock.
  std::mutex failures_lock;
  std::vector<std::string> failures;
  builder.on_work_failure([&](const AppHandle&, std::string_view work) {
    std::lock_guard lk(failures_lock);
    failures.emplace_back(work);
  });
  builder.invoke_handler([](const AppHandle& app, CommandCall call, std::function<void(CommandReply)> reply) {
    // Returning destroys the handler's `reply`, and with the last copy gone the caller gets
    // kNoReplyText.
    if (call.name == "drop") return;  // a handler that never replies
    // `reply` and the name are captured by value because the work may run after the handler has
    // returned.
    app.spawn_blocking([reply, name = call.name] {
      // Work that fails before it answers: the pool ends it, and its reply goes with it.
      if (name == "throw") throw std::runtime_error("the work failed");
      reply(Json(name));
      reply(Json("a second reply is dropped"));
    });
  });
  auto app = builder.build(two_windows());
  ASSERT_TRUE(app.has_value());
  std::thread loop([&] { app->run({}); });
  struct Case {
    std::string command;
    SortedReply expected;
  };
  const Case cases[] = {
      {"later", Json("later")},
      {"drop", unexpected<Json>(Json(std::string(kNoReplyText)))},
      {"throw", unexpected<Json>(Json(std::string(kNoReplyText)))},
      // The pool goes on after the work that threw.
      {"after", Json("after")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(b->invoke("hub", c.command), c.expected) << c.command;
  }
  {
    std::lock_guard lk(failures_lock);
    // Only "throw" is reported. "drop" never reached the pool, and letting go of a reply is not a
    // failure of the work.
    EXPECT_EQ(failures, (std::vector<std::string>{std::string(kBlockingPoolWork)}));
  }
  app->handle().exit(0);
  loop.join();
}

// Follows one service thread from setup to the end of the run, checking the stop signal and
// `run_ended` on both sides of the exit.
TEST(Framework, TheEndOfTheRunStopsAndJoinsTheApplicationsThreads) {
  auto backend = std::make_unique<HeadlessBackend>("/tmp/unused");
  AppBuilder builder(std::move(backend));
  std::promise<void> started;
  std::atomic<bool> service_ended{false};
  std::atomic<bool> ended_seen_by_service{false};
  builder.setup([&](const AppHandle& app) -> Status {
    // `app` is captured by value since the hook's reference is gone once setup returns, while the
    // thread lives on. The locals captured by reference outlive it, because the run joins the
    // thread.
    return app.start_service_thread("waits-for-stop", [&, app](std::stop_token stop) {
      started.set_value();
      // An hour's wait on the application's clock, which the stop ends.
      (void)app.clock().wait_for(std::chrono::hours(1), stop);
      ended_seen_by_service = app.run_ended();
      service_ended = true;
    });
  });
  auto app = builder.build(two_windows());
  ASSERT_TRUE(app.has_value());
  const auto handle = app->handle();
  EXPECT_FALSE(handle.run_ended());
  std::atomic<int> code{-1};
  // Starts at -1 so that a run that never stored its code cannot be taken for the expected 4.
  std::thread loop([&] { code = app->run({}); });
  started.get_future().wait();
  EXPECT_FALSE(handle.run_ended());
  EXPECT_FALSE(handle.stop_token().stop_requested());
  handle.exit(4);
  loop.join();
  EXPECT_EQ(code.load(), 4);
  EXPECT_TRUE(handle.run_ended());
  EXPECT_TRUE(handle.stop_token().stop_requested());
  // Needs no waiting: `run` joins the service threads before it returns, so the body has finished
  // by the time the loop thread is joined.
  EXPECT_TRUE(service_ended.load());
  EXPECT_TRUE(ended_seen_by_service.load());
  // After the stop a new service would have nobody to join it, so starting one fails.
  EXPECT_FALSE(handle.start_service_thread("too-late", [](std::stop_token) {}).has_value());
}

// Covers `end_run` from both places it can be called: inside the setup hook, and on the loop
// thread once setup has succeeded.
TEST(Framework, ARunEndedByTheApplicationGoesWithoutRunEventsAndWithItsStatus) {
  struct Case {
    const char* name;
    bool during_setup;
  };
  for (const Case c : {Case{"during setup", true}, Case{"after setup", false}}) {
    auto backend = std::make_unique<HeadlessBackend>("/tmp/unused");
    AppBuilder builder(std::move(backend));
    builder.setup([&c](const AppHandle& app) -> Status {
      if (!c.during_setup) return {};
      // The status given here wins over the 1 of a failed setup, and the failure text returned
      // next must not be printed.
      app.end_run(101);
      return fail("already told");
    });
    auto app = builder.build(two_windows());
    ASSERT_TRUE(app.has_value());
    // Posted before `run` is called, so it waits in the queue and ends the loop with 7 as soon as
    // that starts.
    if (!c.during_setup) app->handle().run_on_main_thread([h = app->handle()] { h.end_run(7); });
    int events = 0;
    testing::internal::CaptureStderr();
    const int code = app->run([&](const AppHandle&, const RunEvent&) { ++events; });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
    EXPECT_EQ(code, c.during_setup ? 101 : 7) << c.name;
    EXPECT_EQ(events, 0) << c.name;
  }
}

// Each case sends one window event and compares both what the hook saw and whether the window
// still exists.
TEST(Framework, WindowEventsReachTheHookAndACloseGoesOnUnlessPrevented) {
  struct Case {
    WindowEventKind kind;
    bool prevent;
    std::vector<std::string> seen;
    bool window_left;
  };
  const std::vector<Case> cases = {
      {WindowEventKind::close_requested, true, {"close_requested"}, true},
      {WindowEventKind::close_requested, false, {"close_requested", "destroyed"}, false},
      {WindowEventKind::focused, false, {"focused"}, true},
      {WindowEventKind::resized, true, {"resized"}, true},  // only a close can be prevented
  };
  // The switch has no default, so a compiler that warns about unhandled enumerators points here
  // when a kind is added.
  auto name_of = [](WindowEventKind k) {
    switch (k) {
      case WindowEventKind::close_requested: return "close_requested";
      case WindowEventKind::destroyed: return "destroyed";
      case WindowEventKind::focused: return "focused";
      case WindowEventKind::blurred: return "blurred";
      case WindowEventKind::moved: return "moved";
      case WindowEventKind::resized: return "resized";
    }
    return "?";
  };
  for (const auto& c : cases) {
    auto backend = std::make_unique<HeadlessBackend>("/tmp/unused");
    auto* b = backend.get();
    AppBuilder builder(std::move(backend));
    std::vector<std::string> seen;
    builder.on_window_event([&](const AppHandle&, const std::string& label, WindowEvent& event) {
      seen.push_back(name_of(event.kind()));
      EXPECT_EQ(label, "main");
      // Called for whatever event arrives, which is how the `resized` case shows that the mark has
      // no effect there.
      if (c.prevent) event.prevent_close();
    });
    auto app = builder.build(two_windows());
    ASSERT_TRUE(app.has_value());
    std::thread loop([&] { app->run({}); });
    b->window_event("main", c.kind);
    b->drain();
    app->handle().exit(0);
    loop.join();
    EXPECT_EQ(seen, c.seen) << name_of(c.kind);
    // Asked after the run has ended, which by itself removes no window: only the close that went
    // on leaves "main" missing.
    EXPECT_EQ(b->has_window("main"), c.window_left) << name_of(c.kind);
  }
}

TEST(FrameworkDeathTest, AStateManagedTwiceOrNeverIsAProgrammingError) {
  // Makes each death test start the test binary afresh for its child rather than carry on from a
  // bare fork, which matters when threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        AppBuilder builder(std::make_unique<HeadlessBackend>("/tmp/unused"));
        builder.manage_new<Counter>();
        builder.manage_new<Counter>();
      },
      "state managed twice");
  EXPECT_DEATH(
      {
        AppBuilder builder(std::make_unique<HeadlessBackend>("/tmp/unused"));
        auto app = builder.build(two_windows());
        (void)app->handle().state<Counter>();
      },
      "state not managed");
  // `try_state` is the variant for optional state: the same lookup that aborts above gives null
  // here.
  AppBuilder builder(std::make_unique<HeadlessBackend>("/tmp/unused"));
  auto app = builder.build(two_windows());
  EXPECT_EQ(app->handle().try_state<Counter>(), nullptr);
}

TEST(Framework, DataDirectoryFollowsXdg) {
  const Environment env = Environment().with("XDG_DATA_HOME", "/x/data").with("HOME", "/home/u");
  EXPECT_EQ(default_app_data_dir("com.tidewell.desktop", env).value(), "/x/data/com.tidewell.desktop");
  // A relative XDG_DATA_HOME counts as unset, so the path is built from HOME.
  EXPECT_EQ(default_app_data_dir("id", env.with("XDG_DATA_HOME", "relative")).value(), "/home/u/.local/share/id");
  EXPECT_EQ(default_app_data_dir("id", env.without("XDG_DATA_HOME")).value(), "/home/u/.local/share/id");
  // With neither variable there is no base folder, and the result is an error rather than a
  // relative path.
  EXPECT_FALSE(default_app_data_dir("id", Environment()).has_value());
}

}  // namespace
}  // namespace tw::framework
