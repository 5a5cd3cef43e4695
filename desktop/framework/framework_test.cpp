#include "desktop/framework/framework.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "desktop/framework/headless/headless_backend.hpp"

namespace tw::framework {
namespace {

struct Counter {
  int value = 0;
};

AppContext two_windows() {
  AppContext ctx;
  ctx.identifier = "com.example.test";
  ctx.windows = {WindowConfig{.label = "hub", .visible = false}, WindowConfig{.label = "main"}};
  return ctx;
}

TEST(Framework, StateCommandsEventsAndExit) {
  auto backend = std::make_unique<HeadlessBackend>("/tmp/unused");
  auto* b = backend.get();
  AppBuilder builder(std::move(backend));
  builder.manage_new<Counter>();
  std::vector<RunEventKind> run_events;
  builder.invoke_handler([](const AppHandle& app, CommandCall call, std::function<void(CommandReply)> reply) {
    app.state<Counter>().value += 1;
    if (call.name == "fail") return reply(unexpected<Json>(Json("no")));
    reply(Json{{"window", call.window}, {"args", call.args}});
    reply(Json("a second reply is dropped"));
  });
  auto app = builder.build(two_windows());
  ASSERT_TRUE(app.has_value());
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
  EXPECT_EQ(app->handle().state<Counter>().value, 2);
  EXPECT_TRUE(app->handle().emit("ev", Json{{"a", 1}}).has_value());
  EXPECT_TRUE(app->handle().emit_to("hub", "ev", Json(1)).has_value());
  EXPECT_FALSE(app->handle().emit_to("my-app-1", "ev", Json(1)).has_value());
  EXPECT_EQ(b->events().size(), 2u);
  app->handle().exit(0);
  loop.join();
  EXPECT_EQ(run_events, (std::vector<RunEventKind>{RunEventKind::exit_requested, RunEventKind::exit}));
}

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
  b->inject_failure("hide_window", "gone", 1);
  EXPECT_EQ(b->hide_window("main").error().text, "gone");
  EXPECT_TRUE(b->hide_window("main").has_value());
  EXPECT_FALSE(b->show_window("nope").has_value());
  std::vector<std::string> pressed;
  ASSERT_TRUE(app->handle().add_global_shortcut_plugin(
      [&](const AppHandle&, const std::string& s, ShortcutState st) {
        if (st == ShortcutState::pressed) pressed.push_back(s);
      }).has_value());
  EXPECT_FALSE(app->handle().add_global_shortcut_plugin({}).has_value());
  ASSERT_TRUE(b->register_shortcut("ctrl+p").has_value());
  EXPECT_FALSE(b->register_shortcut("ctrl+p").has_value());
  std::thread loop([&] { app->run({}); });
  b->press_shortcut("ctrl+p", ShortcutState::pressed);
  b->press_shortcut("ctrl+q", ShortcutState::pressed);  // not registered
  b->drain();
  app->handle().exit(0);
  loop.join();
  EXPECT_EQ(pressed, std::vector<std::string>{"ctrl+p"});
}

TEST(Framework, DataDirectoryFollowsXdg) {
  const Environment env = Environment().with("XDG_DATA_HOME", "/x/data").with("HOME", "/home/u");
  EXPECT_EQ(default_app_data_dir("com.tidewell.desktop", env).value(), "/x/data/com.tidewell.desktop");
  EXPECT_EQ(default_app_data_dir("id", env.with("XDG_DATA_HOME", "relative")).value(), "/home/u/.local/share/id");
  EXPECT_EQ(default_app_data_dir("id", env.without("XDG_DATA_HOME")).value(), "/home/u/.local/share/id");
  EXPECT_FALSE(default_app_data_dir("id", Environment()).has_value());
}

}  // namespace
}  // namespace tw::framework
