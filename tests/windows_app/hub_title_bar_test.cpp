// The hub's own title bar, as a user meets it: the real `tidewell` on a private X server with
// openbox and xcompmgr, the hub shown from the tray, looked at through X and photographed, moved
// by pressing its page with the pointer (xdotool), and closed, minimised and maximised by the
// buttons drawn over its page.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.hpp"
#include "tests/support/dbus_menu.hpp"
#include "tests/support/session_bus.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/xvfb_display.hpp"
#include "tests/windows_app/windows_app_world.hpp"

#if !defined(TIDEWELL_BINARY) || !defined(TIDEWELL_ARTEFACT_DIR) || !defined(TIDEWELL_UBSAN_SUPPRESSIONS)
#error "the executable, the artefact folder and the UBSan suppressions must be named"
#endif

namespace tw::testing::windows_app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kHubWidth = 1200;
constexpr int kHubHeight = 800;

// The window buttons' top-left corner over the page, each 12 pixels wide, 8 apart.
constexpr int kButtonsX = 16;
constexpr int kButtonsY = 16;
struct ButtonCase {
  const char* name;
  int centre_x;  // in the page
  Rgb colour;
};
constexpr ButtonCase kButtons[] = {
    {"close", kButtonsX + 6, {0xff, 0x5f, 0x57}},
    {"minimize", kButtonsX + 26, {0xfe, 0xbc, 0x2e}},
    {"maximize", kButtonsX + 46, {0x28, 0xc8, 0x40}},
};
constexpr int kButtonsCentreY = kButtonsY + 6;

bool near(const Rgb& a, const Rgb& b) {
  auto close = [](int x, int y) { return std::abs(x - y) <= 8; };
  return close(a.r, b.r) && close(a.g, b.g) && close(a.b, b.b);
}

std::string text(const Rgb& c) {
  return "rgb(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

std::string describe(const TopLevel& t) {
  return "client " + std::to_string(t.client.width) + "x" + std::to_string(t.client.height) + " at " +
         std::to_string(t.client.x) + "," + std::to_string(t.client.y) + ", frame " + std::to_string(t.frame.width) +
         "x" + std::to_string(t.frame.height) + " at " + std::to_string(t.frame.x) + "," +
         std::to_string(t.frame.y) + (t.viewable ? " shown" : " hidden");
}

class HubTitleBarTest : public ::testing::Test {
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

    DesktopOptions options;
    options.program = TIDEWELL_BINARY;
    options.display = display_->display();
    options.bus_address = bus_->address();
    options.root = dir_ / "app";
    options.ubsan_suppressions = TIDEWELL_UBSAN_SUPPRESSIONS;
    auto run = DesktopRun::start(options);
    ASSERT_TRUE(run.has_value()) << run.error().text;
    app_ = std::move(*run);
    ASSERT_TRUE(pump_until([&] { return !watcher_->items().empty() || !app_->running(); }, 60s))
        << "the tray never registered with the watcher";
    ASSERT_TRUE(app_->running());
    tray_ = watcher_->items().front();
  }

  void TearDown() override {
    if (app_ && app_->running()) {
      const auto status = app_->terminate(30s);
      EXPECT_TRUE(status.success()) << "exit code " << status.code << ", signal " << status.signal;
    }
    if (app_) (void)app_->reap_left_behind();
    app_.reset();
  }

  // The big "Tidewell" window; the floating bar has the same title.
  TopLevel hub() {
    for (const auto& t : x_->top_levels_of(app_->pid()))
      if (t.title == "Tidewell" && t.client.width >= 600) return t;
    return {};
  }

  Rgb pixel(const TopLevel& t, int x, int y) {
    const Image shot = x_->capture({t.client.x + x, t.client.y + y, 1, 1});
    return shot.pixels.empty() ? Rgb{} : shot.pixels.front();
  }

  // Once the sidebar is drawn, the splash that covers the whole page at first is gone: the
  // sidebar's column is a shade apart from the content's at the same height.
  bool sidebar_drawn(const TopLevel& t) { return !(pixel(t, 100, 30) == pixel(t, 1000, 30)); }

  // The view is in the content area (more than its background there) and the picture is nearly
  // the same as the last time it was looked at (a status dot may pulse).
  bool view_drawn(const TopLevel& t) {
    Image shot = x_->capture(t.client);
    if (shot.pixels.empty()) return false;
    bool content = false;
    const Rgb background = shot.pixels[static_cast<std::size_t>(100 * t.client.width + 1000)];
    for (int y = 60; y < t.client.height && !content; y += 4)
      for (int x = 260; x < t.client.width && !content; x += 4)
        content = !(shot.pixels[static_cast<std::size_t>(y * t.client.width + x)] == background);
    std::size_t changed = shot.pixels.size();
    if (last_shot_ && last_shot_->pixels.size() == shot.pixels.size()) {
      changed = 0;
      for (std::size_t i = 0; i < shot.pixels.size(); ++i) changed += shot.pixels[i] == last_shot_->pixels[i] ? 0 : 1;
    }
    const bool steady = changed * 50 < shot.pixels.size();
    last_shot_ = std::move(shot);
    return content && steady;
  }

  void show_hub_from_tray() {
    const auto id = menu_id_of(watcher_->menu(tray_), "语音转文字润色");
    ASSERT_TRUE(id.has_value()) << render_menu(watcher_->menu(tray_));
    watcher_->click(tray_, *id);
    ASSERT_TRUE(pump_until([&] {
      const TopLevel t = hub();
      return t.viewable && x_->active_window() == t.id;
    }, 30s)) << describe(hub());
  }

  // The pointer as a user moves it.
  void pointer(std::vector<std::string> args) {
    process::SpawnOptions o;
    o.program = "/usr/bin/xdotool";
    o.args = std::move(args);
    o.env_set = {{"DISPLAY", display_->display()}};
    process::RunOptions limits;
    limits.time_limit = 30s;
    auto r = process::run(o, limits);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    ASSERT_TRUE(r->status.success()) << "xdotool: " << r->err;
  }
  void move_to(int x, int y) { pointer({"mousemove", "--sync", std::to_string(x), std::to_string(y)}); }

  // Presses the page at (x, y), moves the pointer by (dx, dy) and lets go; the frame must have
  // followed the pointer. The move starts where the pointer is once the press has reached the
  // page, so the pointer is nudged until the window follows.
  void drag_page(const char* what, int x, int y, int dx, int dy) {
    SCOPED_TRACE(what);
    const TopLevel before = hub();
    move_to(before.client.x + x, before.client.y + y);
    pointer({"mousedown", "1"});
    int nudges = 0;
    const bool follows = pump_until([&] {
      if (hub().frame.x != before.frame.x || hub().frame.y != before.frame.y) return true;
      ++nudges;
      move_to(before.client.x + x + nudges, before.client.y + y);
      return false;
    }, 20s);
    move_to(before.client.x + x + dx, before.client.y + y + dy);
    pointer({"mouseup", "1"});
    ASSERT_TRUE(follows) << "the window never followed the pointer: " << describe(hub());
    TopLevel after;
    ASSERT_TRUE(pump_until([&] {
      after = hub();
      return after.frame.y == before.frame.y + dy && after.frame.x > before.frame.x + dx - nudges - 1;
    }, 20s)) << describe(before) << " then " << describe(after) << ", " << nudges << " nudges";
    EXPECT_LE(after.frame.x, before.frame.x + dx);
    EXPECT_EQ(after.client.width, kHubWidth);
    EXPECT_EQ(after.client.height, kHubHeight);
  }

  void click_button(const ButtonCase& b) {
    const TopLevel t = hub();
    move_to(t.client.x + b.centre_x, t.client.y + kButtonsCentreY);
    pointer({"click", "1"});
  }

  ProductPortsLock ports_;
  TempDir dir_;
  std::unique_ptr<XvfbDisplay> display_;
  std::optional<PrivateSessionBus> bus_;
  std::unique_ptr<TrayWatcher> watcher_;
  std::unique_ptr<XScreen> x_;
  std::unique_ptr<DesktopRun> app_;
  TrayWatcher::Item tray_;
  std::optional<Image> last_shot_;
};

TEST_F(HubTitleBarTest, TheHubHasNoSystemTitleBarItsButtonsFloatOverThePageAndItsPageMovesIt) {
  show_hub_from_tray();
  ASSERT_TRUE(pump_until([&] { return sidebar_drawn(hub()); }, 90s)) << "the splash never gave way to the sidebar";
  ASSERT_TRUE(pump_until([&] { return view_drawn(hub()); }, 60s)) << "the view never settled";
  TopLevel t = hub();
  const unsigned long hub_id = t.id;
  EXPECT_EQ(t.client.width, kHubWidth);
  EXPECT_EQ(t.client.height, kHubHeight);
  // The window manager draws a border at most, as thin at the top as at the sides: no title bar.
  const int top = t.client.y - t.frame.y;
  const int side = t.client.x - t.frame.x;
  EXPECT_EQ(top, side) << describe(t);
  EXPECT_LE(top, 4) << describe(t);
  EXPECT_TRUE(t.decorated) << "the frame keeps its border";
  EXPECT_TRUE(save_png(x_->capture(t.frame), fs::path(TIDEWELL_ARTEFACT_DIR) / "hub-title-bar.png"));

  // Close, minimise and maximise at 16/16 over the page, the page's own colour around them.
  const Rgb page = pixel(t, 6, 6);
  EXPECT_TRUE(page == pixel(t, kButtonsX + 26, 6)) << text(page) << " " << text(pixel(t, kButtonsX + 26, 6));
  EXPECT_TRUE(page == pixel(t, kButtonsX + 26, kButtonsY + 20));
  for (const ButtonCase& b : kButtons) {
    SCOPED_TRACE(b.name);
    const Rgb seen = pixel(t, b.centre_x, kButtonsCentreY);
    EXPECT_TRUE(near(seen, b.colour)) << text(seen) << ", wanted " << text(b.colour);
    EXPECT_TRUE(page == pixel(t, b.centre_x, kButtonsY - 3)) << "above the button";
  }
  // Between the buttons the page shows through.
  EXPECT_TRUE(page == pixel(t, kButtonsX + 16, kButtonsCentreY)) << text(pixel(t, kButtonsX + 16, kButtonsCentreY));

  // The 48-pixel band across the top and the sidebar's logo both move the window.
  drag_page("the band", 640, 24, 70, 40);
  drag_page("the sidebar's logo", 36, 64, -30, -20);

  // Maximise fills the work area, a second press gives the size back.
  const auto area = x_->work_area();
  ASSERT_TRUE(area.has_value());
  click_button(kButtons[2]);
  ASSERT_TRUE(pump_until([&] { return hub().frame.width == area->width && hub().frame.height == area->height; }, 20s))
      << describe(hub());
  click_button(kButtons[2]);
  ASSERT_TRUE(pump_until([&] { return hub().client.width == kHubWidth && hub().client.height == kHubHeight; }, 20s))
      << describe(hub());

  // Minimise takes the window off the screen; the tray brings it back.
  click_button(kButtons[1]);
  ASSERT_TRUE(pump_until([&] { return !hub().viewable; }, 20s)) << describe(hub());
  EXPECT_TRUE(app_->running());
  show_hub_from_tray();

  // Close only hides the hub, as the window manager's close does; the application runs on.
  ASSERT_TRUE(pump_until([&] { return sidebar_drawn(hub()); }, 30s));
  click_button(kButtons[0]);
  ASSERT_TRUE(pump_until([&] { return !hub().viewable; }, 20s)) << describe(hub());
  EXPECT_TRUE(app_->running());
  EXPECT_EQ(hub().id, hub_id) << "closing must not destroy the hub";
  show_hub_from_tray();
  EXPECT_EQ(hub().id, hub_id);
}

}  // namespace
}  // namespace tw::testing::windows_app
