// Window placement on the monitors the headless backend is given, and the window operations'
// effects and texts.

#include "desktop/shell/windows.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "desktop/shell/shell_ui_fixture.hpp"

namespace tw::shell {
namespace {

using framework::Monitor;
using framework::Position;

// Two monitors side by side; the second is taller and sits to the right.
const Monitor kLeft{"left", {{0, 0}, {1920, 1080}}, {{0, 25}, {1920, 1055}}, 1.0};
// The left work area starts at y 25 and this one at 0, so the same top offset gives a different y
// on each monitor, and a wrong choice shows in both coordinates.
const Monitor kRight{"right", {{1920, 0}, {2560, 1440}}, {{1920, 0}, {2560, 1400}}, 1.0};

// A failed read is recorded and gives the origin, so the test goes on without reading an empty
// result.
Position position_of(ShellUiApp& app, const std::string& label) {
  auto p = app.backend().outer_position(label);
  EXPECT_TRUE(p.has_value());
  return p.value_or(Position{});
}

// Looks for the exact text of an entry in the backend's log, arguments included, wherever it
// stands in the order.
bool has_op(ShellUiApp& app, const std::string& op) {
  for (const auto& o : app.backend().operations())
    if (o == op) return true;
  return false;
}

// The centres are (50, 50), (150, 50) and (50, 350). The point (900, 40) is 850 and 750 across
// from the first two, so the second wins. (100, -500) is equally far from both, 50 across and 550
// down, and stays with the first.
TEST(WorkAreaForPoint, FirstContainingElseNearestCentre) {
  const std::vector<ScreenWorkArea> areas{{0, 0, 100, 100}, {100, 0, 100, 100}, {0, 300, 100, 100}};
  struct Row {
    const char* name;
    Position point;
    std::size_t expected;
  };
  const Row rows[] = {
      {"inside the second", {150, 50}, 1},
      {"the shared edge picks the earlier", {100, 50}, 0},
      {"a corner bound is inclusive", {200, 100}, 1},
      {"off-screen to the right: nearest centre", {900, 40}, 1},
      {"below everything: nearest centre", {40, 2000}, 2},
      {"equal distance keeps the earlier", {100, -500}, 0},
  };
  for (const auto& row : rows) {
    auto area = work_area_for_point(areas, row.point);
    ASSERT_TRUE(area.has_value()) << row.name;
    EXPECT_EQ(*area, areas[row.expected]) << row.name;
  }
  // With no areas there is no nearest one either, so the answer is empty and not a zero-sized
  // area.
  EXPECT_FALSE(work_area_for_point({}, {0, 0}).has_value());
}

// Spaces around each number and an exponent are accepted. A missing part, a third field or a space
// inside a number makes the whole answer invalid, with no half-filled point.
TEST(FrontWindowCentre, OnlyTwoDecimalNumbersCount) {
  struct Row {
    std::string output;
    std::optional<Position> expected;
  };
  const Row rows[] = {
      {"100,200", Position{100, 200}},
      {" 1.5 , -2.25 \n", Position{1.5, -2.25}},
      {"3e2,4", Position{300, 4}},
      {"", std::nullopt},
      {"100", std::nullopt},
      {"abc,1", std::nullopt},
      {"1,2,3", std::nullopt},
      {"1,", std::nullopt},
      {"1 2,3", std::nullopt},
  };
  for (const auto& row : rows) {
    auto p = parse_front_window_centre(row.output);
    // Stops the test if only one side has a value, since the block below reads both.
    ASSERT_EQ(p.has_value(), row.expected.has_value()) << row.output;
    if (p) {
      EXPECT_EQ(p->x, row.expected->x) << row.output;
      EXPECT_EQ(p->y, row.expected->y) << row.output;
    }
  }
}

// Each row sets the sources against each other. In the first two the pointer is on the other
// monitor than the front window, so following the pointer would fail. In the failing-script row
// the script's answer names the right monitor but the pointer is on the left one, which shows that
// output with a bad exit status is dropped.
TEST(Placement, MainGoesTopCentreOnTheChosenMonitor) {
  struct Row {
    const char* name;
    std::vector<Monitor> monitors;
    std::string centre;  // the front window's centre as osascript answers it
    int script_status;
    Position cursor;
    bool cursor_fails;
    Position expected;
  };
  // These come to (820, 85) and (3060, 60). The scaled monitor is halved to 1440 wide with its top
  // at 25, so it expects (580, 85).
  const Position on_left{(1920 - 280) * 0.5, 25 + 60};
  const Position on_right{1920 + (2560 - 280) * 0.5, 0 + 60};
  const Row rows[] = {
      {"front window on the second monitor", {kLeft, kRight}, "2500,700", 0, {10, 10}, false, on_right},
      {"front window on the first monitor", {kLeft, kRight}, "300,300", 0, {3000, 10}, false, on_left},
      {"front window dragged off-screen: nearest centre", {kLeft, kRight}, "9000,-40", 0, {10, 10}, false, on_right},
      {"no front application: the pointer's monitor", {kLeft, kRight}, "", 0, {2000, 1300}, false, on_right},
      {"a failing script: the pointer's monitor", {kLeft, kRight}, "2500,700", 1, {5, 5}, false, on_left},
      {"no pointer either: the first monitor", {kRight, kLeft}, "", 0, {0, 0}, true, on_right},
      {"a pointer outside every monitor: the first", {kLeft, kRight}, "", 0, {-100, -100}, false, on_left},
      // Work areas are in physical pixels; placement is in logical units.
      {"a scaled monitor",
       {Monitor{"retina", {{0, 0}, {2880, 1800}}, {{0, 50}, {2880, 1750}}, 2.0}},
       "",
       0,
       {100, 100},
       false,
       {(1440 - 280) * 0.5, 25 + 60}},
  };
  for (const auto& row : rows) {
    // A fresh application for each row, so positions and logged operations from one row cannot
    // satisfy the next.
    ShellUiApp app;
    app.backend().set_monitors(row.monitors);
    app.backend().set_cursor_position(row.cursor);
    // The pointer was set to (0, 0), which lies on the left monitor. Only a failed read leads to
    // the first monitor in the list, here the right one.
    if (row.cursor_fails) app.backend().inject_failure("cursor_position", "no pointer");
    fake_front(app.programs(), row.centre, row.script_status);
    ASSERT_TRUE(present_window(app.handle(), app.windows(), "main", true).has_value()) << row.name;
    const Position p = position_of(app, "main");
    EXPECT_EQ(p.x, row.expected.x) << row.name;
    EXPECT_EQ(p.y, row.expected.y) << row.name;
    EXPECT_TRUE(app.backend().window_visible("main")) << row.name;
    EXPECT_TRUE(has_op(app, "set_always_on_top main true")) << row.name;
    // The bar leaves the keyboard focus where it was.
    EXPECT_FALSE(has_op(app, "focus_window main")) << row.name;
  }
}

// Placement fails before the show step, so the error comes back and the bar is still hidden. An
// unreadable list and an empty one have different texts.
TEST(Placement, ScreenFailuresKeepTheBarHidden) {
  struct Row {
    const char* name;
    bool monitors_fail;
    std::string expected;
  };
  const Row rows[] = {
      {"monitors unreadable", true, "读取屏幕信息失败：display gone"},
      {"no monitor at all", false, "没有可用屏幕"},
  };
  for (const auto& row : rows) {
    ShellUiApp app;
    // Both rows start from an empty list; the injected failure alone separates them.
    app.backend().set_monitors({});
    if (row.monitors_fail) app.backend().inject_failure("monitors", "display gone");
    auto r = present_window(app.handle(), app.windows(), "main", true);
    ASSERT_FALSE(r.has_value()) << row.name;
    EXPECT_EQ(r.error().text, row.expected) << row.name;
    EXPECT_FALSE(app.backend().window_visible("main")) << row.name;
  }
}

// With the result window visible the offset is the area height less 98, held between 42 and 408. A
// height of 506 gives exactly 408, the smallest height that reaches the lower limit.
TEST(Placement, ToastSitsBelowAVisibleResultWindow) {
  struct Row {
    const char* name;
    double area_height;
    bool result_visible;
    bool visibility_fails;
    double expected_offset;
  };
  const Row rows[] = {
      {"result hidden", 1055, false, false, 42},
      {"result visible on a tall screen", 1055, true, false, 408},
      {"exactly tall enough", 506, true, false, 408},
      {"result visible on a short screen", 400, true, false, 400 - 98},
      {"never above the usual offset", 100, true, false, 42},
      {"a failed visibility query counts as hidden", 1055, true, true, 42},
  };
  for (const auto& row : rows) {
    ShellUiApp app;
    // The work area starts at (10, 20) and is smaller than the frame, so using the frame or
    // leaving out the origin would give a wrong position. The expected x is 10 + 220 = 230.
    app.backend().set_monitors({Monitor{"m", {{0, 0}, {1000, 2000}}, {{10, 20}, {900, row.area_height}}, 1.0}});
    if (row.result_visible) {
      ASSERT_TRUE(app.backend().show_window("result").has_value());
    }
    // Injected after the result window is really shown, so the row proves that a failed query
    // falls back to the usual offset.
    if (row.visibility_fails) app.backend().inject_failure("is_visible", "unknown");
    ASSERT_TRUE(position_toast_window(app.handle(), app.windows()).has_value()) << row.name;
    const Position p = position_of(app, "toast");
    EXPECT_EQ(p.x, 10 + (900 - 460) * 0.5) << row.name;
    EXPECT_EQ(p.y, 20 + row.expected_offset) << row.name;
  }
}

// The first call raises the window so that the second has something to undo. The last three log
// entries then fix the order: topmost state, show, focus.
TEST(Present, HubIsFocusedAndNeverLeftOnTop) {
  ShellUiApp app;
  ASSERT_TRUE(present_window(app.handle(), app.windows(), "hub", true).has_value());
  ASSERT_TRUE(present_window(app.handle(), app.windows(), "hub", false).has_value());
  auto ops = app.backend().operations();
  // Guards the indexing from the end of the list below.
  ASSERT_GE(ops.size(), 3u);
  EXPECT_EQ(ops[ops.size() - 3], "set_always_on_top hub false");
  EXPECT_EQ(ops[ops.size() - 2], "show_window hub");
  EXPECT_EQ(ops[ops.size() - 1], "focus_window hub");

  auto missing = present_window(app.handle(), app.windows(), "nowhere", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "未找到窗口：nowhere");

  // Each failure is limited to one call, so the next check gets past that step and meets its own.
  app.backend().inject_failure("focus_window", "busy", 1);
  auto unfocused = present_window(app.handle(), app.windows(), "hub", false);
  ASSERT_FALSE(unfocused.has_value());
  EXPECT_EQ(unfocused.error().text, "聚焦窗口失败：busy");
  app.backend().inject_failure("set_always_on_top", "no wm", 1);
  EXPECT_EQ(present_window(app.handle(), app.windows(), "hub", false).error().text, "设置窗口置顶失败：no wm");
  app.backend().inject_failure("show_window", "gone", 1);
  EXPECT_EQ(present_window(app.handle(), app.windows(), "hub", false).error().text, "显示窗口失败：gone");
  // This one needs `main`, because `hub` is never placed and would not reach set_position.
  app.backend().inject_failure("set_position", "stuck", 1);
  EXPECT_EQ(present_window(app.handle(), app.windows(), "main", true).error().text, "定位窗口失败：stuck");
}

// The function pointer lets one loop check the four hide functions, each with its own pair of
// texts.
TEST(HideFamily, EachWindowWithItsOwnTexts) {
  struct Row {
    const char* label;
    Status (*hide)(const framework::AppHandle&);
    const char* missing;
    const char* failed;
  };
  const Row rows[] = {
      {"hub", hide_hub_window, "未找到 Hub 窗口", "隐藏 Hub 失败：x"},
      {"main", hide_main_window, "未找到主窗口", "隐藏悬浮窗失败：x"},
      {"toast", hide_toast_window, "未找到错误提示窗口", "隐藏错误提示失败：x"},
      {"result", hide_result_window, "未找到结果窗口", "隐藏结果窗口失败：x"},
  };
  ShellUiApp app;
  for (const auto& row : rows) {
    ASSERT_TRUE(app.backend().show_window(row.label).has_value());
    ASSERT_TRUE(row.hide(app.handle()).has_value()) << row.label;
    EXPECT_FALSE(app.backend().window_visible(row.label)) << row.label;
    // The window is already hidden here, but hiding asks only whether it exists, so the call still
    // reaches the backend and meets the failure.
    app.backend().inject_failure("hide_window", "x", 1);
    EXPECT_EQ(row.hide(app.handle()).error().text, row.failed) << row.label;
    // Closing comes last in the loop, since afterwards the window no longer exists and only the
    // missing text can be returned.
    ASSERT_TRUE(app.backend().close_window(row.label).has_value());
    EXPECT_EQ(row.hide(app.handle()).error().text, row.missing) << row.label;
  }
}

// The character takes three bytes in UTF-8, so 500 of them are 1500 bytes. A limit of 500 bytes
// would have kept 166 and part of another.
TEST(ErrorBubble, ShownOnTopWithoutFocusAndTheMessageCut) {
  ShellUiApp app;
  std::string long_message;
  for (int i = 0; i < 600; ++i) long_message += "错";
  ASSERT_TRUE(show_error_bubble(app.handle(), app.windows(), long_message).has_value());
  EXPECT_TRUE(app.backend().window_visible("toast"));
  EXPECT_TRUE(has_op(app, "set_always_on_top toast true"));
  EXPECT_FALSE(has_op(app, "focus_window toast"));
  // The result window is hidden here, so the bubble takes its usual offset of 42 below the work
  // area's top at 25.
  EXPECT_EQ(position_of(app, "toast").y, 25 + 42);
  auto events = app.events_named("toast-message");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].window.has_value());  // to every window
  EXPECT_EQ(events[0].payload, Json({{"message", long_message.substr(0, 500 * 3)}}));

  app.backend().inject_failure("emit", "closed", 1);
  EXPECT_EQ(show_error_bubble(app.handle(), app.windows(), "x").error().text, "发送错误提示失败：closed");
  ASSERT_TRUE(app.backend().close_window("toast").has_value());
  EXPECT_EQ(show_error_bubble(app.handle(), app.windows(), "x").error().text, "未找到错误提示窗口");
}

// Follows one payload through each way out: the stored copy, the script, the event and the
// command's reply.
TEST(ResultWindow, ShowsStoresAndRendersThePayloadAsJson) {
  ShellUiApp app;
  auto& result = app.handle().state<RuntimeResult>();
  auto none = get_last_result_window_payload(result);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // The bar is shown first so that two things can be checked: blank text leaves it up, and a real
  // result takes it down.
  ASSERT_TRUE(app.backend().show_window("main").has_value());
  auto blank = show_result_window_core(app.handle(), app.windows(), result, " \n\t ", "r", false);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().text, "没有可展示的转写结果");
  EXPECT_TRUE(app.backend().window_visible("main"));

  // Puts a bubble up at the usual offset, so that showing the result window has one to move.
  ASSERT_TRUE(show_error_bubble(app.handle(), app.windows(), "earlier").has_value());
  // Text that would end the call and run code of its own if it were spliced into the script.
  const std::string text = "\"); window.evil(\"</script>\n";
  const std::string reason(600, 'r');
  ASSERT_TRUE(show_result_window_core(app.handle(), app.windows(), result, "  " + text + "  ", reason, true).has_value());
  EXPECT_FALSE(app.backend().window_visible("main"));
  EXPECT_TRUE(app.backend().window_visible("result"));
  EXPECT_TRUE(has_op(app, "focus_window result"));
  EXPECT_EQ(position_of(app, "result").x, (1920 - 520) * 0.5);
  EXPECT_EQ(position_of(app, "result").y, 25 + 76);
  // The left work area is 1055 high, so 957 is capped to 408 below its top.
  EXPECT_EQ(position_of(app, "toast").y, 25 + 408);

  // Trimming removes the added spaces and also the newline that ends the text, while the reason is
  // cut from 600 to 500 characters.
  const ResultWindowPayload expected{std::string(text::trim(text)), std::string(500, 'r'), true};
  auto last = get_last_result_window_payload(result);
  ASSERT_TRUE(last.has_value() && last->has_value());
  EXPECT_EQ(**last, expected);

  auto scripts = app.backend().scripts();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].first, "result");
  const std::string prefix = "if (window.__TarvikRenderResult) window.__TarvikRenderResult(";
  const std::string& script = scripts[0].second;
  // Stops here if the wrapper differs, because the slice below relies on both lengths.
  ASSERT_TRUE(script.starts_with(prefix) && script.ends_with(");"));
  // Takes off the prefix and the two closing characters, which leaves the JSON argument alone.
  const std::string literal = script.substr(prefix.size(), script.size() - prefix.size() - 2);
  // The quotes from the text appear escaped, so they stay inside the string and do not end it. The
  // slash is left as it is.
  EXPECT_EQ(literal, R"({"text":"\"); window.evil(\"</script>","reason":")" + std::string(500, 'r') +
                         R"(","requiresAccessibility":true})");

  auto events = app.events_named("result-message");
  ASSERT_EQ(events.size(), 1u);
  // Compares parsed values, in which member order may not count; the check on the raw text below
  // covers the order.
  EXPECT_EQ(events[0].payload, Json::parse(literal));
  // The event and the command's reply reach the pages with the members in the same order.
  EXPECT_EQ(events[0].payload_text, literal);
  EXPECT_EQ(app.backend().invoke_text("toast", "get_last_result_window_payload"), literal);

  // Kept for the end, because once the state is poisoned both storing and reading fail. The two
  // functions report it with different texts.
  result.last.poison();
  EXPECT_EQ(show_result_window_core(app.handle(), app.windows(), result, "t", "r", false).error().text,
            "保存结果窗口内容失败：状态锁已损坏");
  EXPECT_EQ(get_last_result_window_payload(result).error().text, "读取结果窗口内容失败：状态锁已损坏");
}

// The error has the result window's own wording and not the general one of
// position_top_center_window.
TEST(ResultWindow, PlacementFailuresNameTheResultWindow) {
  ShellUiApp app;
  auto& result = app.handle().state<RuntimeResult>();
  app.backend().inject_failure("set_position", "stuck", 1);
  EXPECT_EQ(show_result_window_core(app.handle(), app.windows(), result, "t", "", false).error().text,
            "定位结果窗口失败：stuck");
  // With the window gone the call stops before placement, so the missing text is returned.
  ASSERT_TRUE(app.backend().close_window("result").has_value());
  EXPECT_EQ(show_result_window_core(app.handle(), app.windows(), result, "t", "", false).error().text, "未找到结果窗口");
}

// The last two rows return the same empty target but differ in what is shown: our own name hides
// the bar, while an unknown front application still gets it. The second row shows that the name is
// trimmed.
TEST(MainWindow, ShownForAnotherApplicationHiddenForOurOwn) {
  struct Row {
    const char* front;
    bool shown;
    const char* target;
  };
  const Row rows[] = {
      {"Safari", true, "Safari"},
      {"  Notes  ", true, "Notes"},
      {"Tidewell", false, ""},
      {"", true, ""},
  };
  for (const auto& row : rows) {
    ShellUiApp app;
    app.front().names = {std::string(row.front)};
    // Visible beforehand in each row, so the final check proves that it was hidden whether or not
    // the bar is shown.
    ASSERT_TRUE(app.backend().show_window("result").has_value());
    if (!row.shown) {
      // Without this the bar would be hidden from the start, and the row could not tell hiding it
      // from doing nothing.
      ASSERT_TRUE(app.backend().show_window("main").has_value());
    }
    auto target = show_main_window(app.handle(), app.windows());
    ASSERT_TRUE(target.has_value()) << row.front;
    EXPECT_EQ(*target, row.target) << row.front;
    EXPECT_EQ(app.backend().window_visible("main"), row.shown) << row.front;
    EXPECT_FALSE(app.backend().window_visible("result")) << row.front;
  }
}

// The window is visible as soon as the call returns, but the event comes from a delayed thread and
// has to be waited for.
TEST(HubView, ShowsHubThenSwitchesItsView) {
  ShellUiApp app;
  present_hub_view(app.handle(), app.windows(), "settings");
  EXPECT_TRUE(app.backend().window_visible("hub"));
  auto events = app.wait_events("hub-switch-view", 1);
  ASSERT_EQ(events.size(), 1u);
  // The event is addressed to one window, unlike the bubble's message, which carries no window.
  EXPECT_EQ(events[0].window, std::optional<std::string>("hub"));
  EXPECT_EQ(events[0].payload, Json("settings"));
}

}  // namespace
}  // namespace tw::shell
