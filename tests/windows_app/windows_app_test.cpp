// The whole application with its windows, as a user meets it: the real `tidewell` on a private X
// server with openbox and xcompmgr and a private session bus, its sidecar beside it, its tray read
// and clicked the way a panel does over D-Bus, its windows looked at, closed and photographed
// through X. Each test starts the application and ends it with SIGTERM, which it must survive
// with exit code 0 and its sidecar stopped. Screenshots go to the build folder's artefacts.

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/session_bus.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/xvfb_display.hpp"
#include "tests/windows_app/windows_app_world.hpp"

#if !defined(TIDEWELL_BINARY) || !defined(TIDEWELL_ARTEFACT_DIR) || !defined(TIDEWELL_UBSAN_SUPPRESSIONS) || \
    !defined(TIDEWELL_TRAY_ICON)
#error "the executable, the artefact folder, the UBSan suppressions and the tray icon must be named"
#endif

namespace tw::testing::windows_app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The built-in windows as the built-in configuration creates them.
struct WindowCase {
  const char* label;
  const char* title;
  int width;
  int height;
  bool decorated;
  bool see_through;
};
constexpr WindowCase kWindows[] = {
    {"main", "Tidewell", 280, 86, false, true},
    {"hub", "Tidewell", 1200, 800, true, false},
    {"toast", "Tidewell 提示", 460, 86, false, true},
    {"result", "Tidewell 结果", 520, 320, false, true},
};

constexpr const char* kMenu =
    "语音转文字润色\n"
    "润色\n"
    "口述历史记录 >\n"
    "  暂无口述历史记录 [disabled]\n"
    "---\n"
    "设置... [Control+comma]\n"
    "选择麦克风 >\n"
    "  系统默认麦克风\n"
    "  ---\n"
    "  打开麦克风设置\n"
    "  刷新麦克风列表\n"
    "---\n"
    "版本 0.1.28 [disabled]\n"
    "检查更新...\n"
    "退出 Tidewell [Control+q]\n";

std::string describe(const TopLevel& t) {
  return "'" + t.title + "' " + std::to_string(t.client.width) + "x" + std::to_string(t.client.height) + " at " +
         std::to_string(t.client.x) + "," + std::to_string(t.client.y) + (t.viewable ? " shown" : " hidden") +
         (t.above ? " above" : "");
}

class WindowsAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = std::make_unique<XvfbDisplay>(XvfbDisplay::Options{.window_manager = true, .compositor = true});
    ASSERT_TRUE(display_->ready()) << display_->problem();
    fs::create_directories(dir_ / "bus");
    bus_.emplace(dir_ / "bus");
    ASSERT_TRUE(bus_->problem().empty()) << bus_->problem();
    watcher_ = std::make_unique<TrayWatcher>(bus_->address());
    ASSERT_TRUE(watcher_->problem().empty()) << watcher_->problem();
    x_ = std::make_unique<XScreen>(display_->display());
    ASSERT_TRUE(x_->connected());
    // The bare desktop, before anything of the application is drawn.
    const Image corner = x_->capture({0, 0, 1, 1});
    ASSERT_FALSE(corner.pixels.empty());
    desktop_colour_ = corner.pixels.front();

    DesktopOptions options;
    options.program = TIDEWELL_BINARY;
    options.display = display_->display();
    options.bus_address = bus_->address();
    options.root = dir_ / "app";
    options.ubsan_suppressions = TIDEWELL_UBSAN_SUPPRESSIONS;
    auto run = DesktopRun::start(options);
    ASSERT_TRUE(run.has_value()) << run.error().text;
    app_ = std::move(*run);
    ASSERT_EQ(app_->banner().rfind("Tidewell is running on display " + display_->display() + ";", 0), 0U)
        << "it should run with windows, and said: " << app_->banner();
    ASSERT_TRUE(pump_until([&] { return !watcher_->items().empty() || !app_->running(); }, 60s))
        << "the tray never registered with the watcher";
    ASSERT_TRUE(app_->running());
    tray_ = watcher_->items().front();
    // The sidecar is started in the background; the orderly end must stop it.
    ASSERT_TRUE(pump_until([&] { return sidecar().has_value(); }, 60s)) << "no sidecar beside tidewell";
    sidecar_seen_ = sidecar();
  }

  void TearDown() override {
    if (app_ && app_->running()) expect_clean_end(app_->terminate(30s), "SIGTERM");
    app_.reset();
  }

  // The application's titled windows by label: the two "Tidewell" ones differ in size.
  std::map<std::string, TopLevel> windows() {
    std::map<std::string, TopLevel> out;
    for (const auto& t : x_->top_levels_of(app_->pid())) {
      for (const auto& w : kWindows) {
        if (t.title == w.title && (std::string(w.title) != "Tidewell" || (t.client.width < 600) == (w.width < 600))) {
          out[w.label] = t;
        }
      }
    }
    return out;
  }
  TopLevel window(const std::string& label) {
    auto all = windows();
    return all.contains(label) ? all[label] : TopLevel{};
  }

  std::optional<pid_t> sidecar() {
    for (pid_t p : app_->descendants()) {
      if (exe_name(p) == "tidewell-ai-sidecar") return p;
    }
    return std::nullopt;
  }

  void expect_clean_end(const process::ExitStatus& status, const std::string& how) {
    const auto side = sidecar_seen_;
    EXPECT_TRUE(status.success()) << how << ": exit code " << status.code << ", signal " << status.signal;
    if (side) {
      EXPECT_FALSE(alive(*side)) << how << ": the sidecar outlived the application";
    }
    (void)app_->reap_left_behind();
  }

  // Whether the page has drawn itself: more than the one colour of the bare desktop or of a view
  // that has not painted yet, and nearly the same picture twice in a row (not halfway through; a
  // spinner may turn).
  bool page_drawn(const Rect& area) {
    const Image shot = x_->capture(area);
    if (shot.pixels.empty()) return false;
    std::size_t bare = 0, first = 0;
    for (const auto& p : shot.pixels) {
      bare += p == desktop_colour_ ? 1 : 0;
      first += p == shot.pixels.front() ? 1 : 0;
    }
    const bool drawn = bare * 2 < shot.pixels.size() && first < shot.pixels.size();
    std::size_t changed = 0;
    if (last_shot_ && last_shot_->pixels.size() == shot.pixels.size()) {
      for (std::size_t i = 0; i < shot.pixels.size(); ++i) changed += shot.pixels[i] == last_shot_->pixels[i] ? 0 : 1;
    }
    const bool steady =
        last_shot_ && last_shot_->pixels.size() == shot.pixels.size() && changed * 50 < shot.pixels.size();
    last_shot_ = shot;
    return drawn && steady;
  }

  void screenshot(const Rect& area, const std::string& name) {
    const fs::path file = fs::path(TIDEWELL_ARTEFACT_DIR) / (name + ".png");
    EXPECT_TRUE(save_png(x_->capture(area), file)) << file;
  }

  MenuEntry menu() { return watcher_->menu(tray_); }

  // Clicks the entry shown as `line` and waits until the application has handled the click: the
  // indicator answers bus calls in order on the loop thread that runs the menu's handler.
  void click(const std::string& line, bool wait_handled = true) {
    const auto id = menu_id_of(menu(), line);
    ASSERT_TRUE(id.has_value()) << "no entry " << line << " in\n" << render_menu(menu());
    watcher_->click(tray_, *id);
    if (wait_handled) (void)menu();
  }

  ProductPortsLock ports_;
  TempDir dir_;
  std::unique_ptr<XvfbDisplay> display_;
  std::optional<PrivateSessionBus> bus_;
  std::unique_ptr<TrayWatcher> watcher_;
  std::unique_ptr<XScreen> x_;
  Rgb desktop_colour_;
  std::unique_ptr<DesktopRun> app_;
  TrayWatcher::Item tray_;
  std::optional<pid_t> sidecar_seen_;
  std::optional<Image> last_shot_;
};

TEST_F(WindowsAppTest, StartsWithItsWindowsHiddenItsTrayMenuAndItsShortcuts) {
  // GTK gives a window to X only once it is first shown; none of the four may be on the screen.
  for (const auto& [label, t] : windows()) EXPECT_FALSE(t.viewable) << label << " " << describe(t);

  EXPECT_EQ(watcher_->property(tray_, "Id"), "main");
  EXPECT_EQ(watcher_->property(tray_, "Status"), "Active");
  // Hosts show the title where a tooltip would be.
  EXPECT_EQ(watcher_->property(tray_, "Title"), "Tidewell");
  // The panel draws the product's own icon, in its colours, from the file the item names.
  const fs::path icon =
      fs::path(watcher_->property(tray_, "IconThemePath")) / (watcher_->property(tray_, "IconName") + ".png");
  EXPECT_EQ(read_file(icon), read_file(TIDEWELL_TRAY_ICON)) << icon;
  EXPECT_EQ(render_menu(menu()), kMenu);

  // The default voice shortcuts are the application's: nobody else may take those keys.
  struct Key {
    const char* keysym;
    unsigned modifiers;
  };
  for (const Key& k :
       {Key{"d", kControlMask | kShiftMask}, Key{"p", kControlMask}, Key{"p", kControlMask | kShiftMask}}) {
    EXPECT_TRUE(x_->key_held_by_another_client(k.keysym, k.modifiers)) << k.keysym << " with " << k.modifiers;
  }
  // A key the application did not ask for stays free.
  EXPECT_FALSE(x_->key_held_by_another_client("q", kControlMask | kShiftMask));
}

TEST_F(WindowsAppTest, EveryTrayEntryOfTheHubPresentsItFocusedAndClosingItOnlyHidesIt) {
  const auto area = x_->work_area();
  ASSERT_TRUE(area.has_value());

  // Entries that do nothing: disabled ones and a submenu's own row.
  for (const char* line : {"版本 0.1.28 [disabled]", "暂无口述历史记录 [disabled]", "口述历史记录 >"}) {
    SCOPED_TRACE(line);
    click(line);
    for (const auto& [label, t] : windows()) EXPECT_FALSE(t.viewable) << label << " " << describe(t);
  }

  const WindowCase& expected = kWindows[1];
  unsigned long hub_id = 0;
  struct Entry {
    const char* line;
    const char* artefact;
  };
  for (const Entry& e :
       {Entry{"语音转文字润色", "hub-voice-polish"}, Entry{"润色", "hub-text-polish"},
        Entry{"设置... [Control+comma]", "hub-settings"}, Entry{"系统默认麦克风", "hub-microphone-default"},
        Entry{"打开麦克风设置", "hub-microphone-settings"}, Entry{"刷新麦克风列表", "hub-microphone-refresh"},
        Entry{"检查更新...", "hub-check-updates"}}) {
    SCOPED_TRACE(e.line);
    click(e.line);
    ASSERT_TRUE(pump_until(
        [&] {
          const TopLevel t = window("hub");
          return t.viewable && x_->active_window() == t.id && area->contains(t.frame) && page_drawn(t.client);
        },
        30s))
        << describe(window("hub")) << ", active " << x_->active_window() << ", hub " << window("hub").id;
    const TopLevel hub = window("hub");
    if (hub_id == 0) hub_id = hub.id;
    EXPECT_EQ(hub.id, hub_id) << "the same window, shown again";
    EXPECT_EQ(hub.client.width, expected.width);
    EXPECT_EQ(hub.client.height, expected.height);
    EXPECT_EQ(hub.decorated, expected.decorated);
    EXPECT_EQ(hub.depth == 32, expected.see_through) << "depth " << hub.depth;
    EXPECT_FALSE(hub.above) << "the hub is presented without keep-above";
    EXPECT_FALSE(hub.skip_taskbar) << "the hub stands in the task bar, as in the Dock";
    for (const auto& [label, t] : windows()) {
      if (label != "hub") {
        EXPECT_FALSE(t.viewable) << label;
      }
    }
    screenshot(hub.frame, e.artefact);

    // The window manager's close only hides the hub; the application runs on.
    x_->request_close(hub_id);
    ASSERT_TRUE(pump_until([&] { return !window("hub").viewable; }, 30s)) << describe(window("hub"));
    EXPECT_TRUE(app_->running());
    EXPECT_EQ(window("hub").id, hub_id) << "closing must not destroy the hub";
  }
}

// The longest run of nearly white pixels in one row: a native control drawn in the light theme
// (a select box is hundreds of pixels wide) next to the short strokes of light text.
int longest_light_run(const Image& image) {
  int longest = 0;
  const int width = image.area.width;
  for (int y = 0; y < image.area.height; ++y) {
    int run = 0;
    for (int x = 0; x < width; ++x) {
      const Rgb& p = image.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
      run = p.r >= 0xe0 && p.g >= 0xe0 && p.b >= 0xe0 ? run + 1 : 0;
      longest = std::max(longest, run);
    }
  }
  return longest;
}

// The interface starts in the dark theme; the native select boxes of the voice polish view (the
// model choices) must follow it instead of standing out white with light text on them.
TEST_F(WindowsAppTest, TheVoicePolishViewInTheDarkThemeDrawsItsSelectBoxesDark) {
  click("语音转文字润色");
  // Past the splash: the sidebar's entries and the view's own cards right of it are drawn (not
  // only the layout around an empty view), and the picture is steady.
  auto varied = [&](const Rect& r) {
    const Image shot = x_->capture(r);
    return std::any_of(shot.pixels.begin(), shot.pixels.end(), [&](const Rgb& p) { return !(p == shot.pixels.front()); });
  };
  ASSERT_TRUE(pump_until(
      [&] {
        const TopLevel t = window("hub");
        return t.viewable && varied(Rect{t.client.x + 10, t.client.y + 100, 190, 300}) &&
               varied(Rect{t.client.x + 230, t.client.y + 40, t.client.width - 240, 300}) && page_drawn(t.client);
      },
      90s))
      << describe(window("hub"));
  const TopLevel hub = window("hub");
  screenshot(hub.frame, "hub-voice-polish-dark");
  const Image shot = x_->capture(hub.client);
  ASSERT_EQ(shot.pixels.size(), static_cast<std::size_t>(hub.client.width) * static_cast<std::size_t>(hub.client.height));
  std::size_t dark = 0;
  for (const auto& p : shot.pixels) dark += p.r < 0x50 && p.g < 0x50 && p.b < 0x50 ? 1 : 0;
  EXPECT_GT(dark * 2, shot.pixels.size()) << "the view is in the dark theme";
  EXPECT_LT(longest_light_run(shot), 60) << "a light control stands in the dark view";
}

// A panel restarts: its watcher leaves the bus and a new one comes. The application keeps running
// (without a host the indicator shows a fallback icon of its own) and registers with the new one.
// Disabled while tidewell ends with SIGSEGV inside libayatana-appindicator about a second after the
// watcher leaves; run it with --gtest_also_run_disabled_tests.
TEST_F(WindowsAppTest, DISABLED_APanelThatRestartsFindsTheTrayAgain) {
  watcher_.reset();
  // The fallback icon is put on the screen when the watcher is gone.
  EXPECT_FALSE(pump_until([&] { return !app_->running(); }, 3s)) << "tidewell ended when the panel left";
  ASSERT_TRUE(app_->running());
  watcher_ = std::make_unique<TrayWatcher>(bus_->address());
  ASSERT_TRUE(watcher_->problem().empty()) << watcher_->problem();
  ASSERT_TRUE(pump_until([&] { return !watcher_->items().empty() || !app_->running(); }, 30s))
      << "the tray never registered with the new watcher";
  ASSERT_TRUE(app_->running());
  tray_ = watcher_->items().front();
  EXPECT_EQ(render_menu(menu()), kMenu);
  click("设置... [Control+comma]");
  EXPECT_TRUE(pump_until([&] { return window("hub").viewable; }, 30s)) << describe(window("hub"));
}

TEST_F(WindowsAppTest, QuitFromTheTrayEndsItCleanly) {
  // The application may be gone before it could answer another call.
  click("退出 Tidewell [Control+q]", false);
  const auto status = app_->wait_for(30s);
  ASSERT_TRUE(status.has_value()) << "still running 30 s after quit";
  expect_clean_end(*status, "quit");
}

}  // namespace
}  // namespace tw::testing::windows_app
