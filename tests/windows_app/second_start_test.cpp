// Starting Tidewell again, and choosing the tray's "设置..." while its hub still loads, as a Linux
// user does: the real `tidewell` on a private X server with openbox, xcompmgr and a private session
// bus whose status-notifier watcher is this process.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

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

constexpr const char* kSettingsEntry = "设置... [Control+comma]";
constexpr const char* kVoicePolishEntry = "语音转文字润色";

class SecondStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = std::make_unique<XvfbDisplay>(XvfbDisplay::Options{.window_manager = true, .compositor = true});
    ASSERT_TRUE(display_->ready()) << display_->problem();
    fs::create_directories(dir_ / "bus");
    bus_.emplace(dir_ / "bus");
    ASSERT_TRUE(bus_->problem().empty()) << bus_->problem();
    x_ = std::make_unique<XScreen>(display_->display());
    ASSERT_TRUE(x_->connected());
  }

  void TearDown() override {
    if (app_ && app_->running()) {
      const auto status = app_->terminate(30s);
      EXPECT_TRUE(status.success()) << "SIGTERM: exit code " << status.code << ", signal " << status.signal;
    }
    if (app_) (void)app_->reap_left_behind();
    app_.reset();
  }

  DesktopOptions options(bool wait_for_banner = true) {
    DesktopOptions o;
    o.program = TIDEWELL_BINARY;
    o.display = display_->display();
    o.bus_address = bus_->address();
    o.root = dir_ / "app";
    o.ubsan_suppressions = TIDEWELL_UBSAN_SUPPRESSIONS;
    o.wait_for_banner = wait_for_banner;
    return o;
  }

  // Starts the application and returns once its tray has registered with a fresh watcher.
  void start() {
    watcher_ = std::make_unique<TrayWatcher>(bus_->address());
    ASSERT_TRUE(watcher_->problem().empty()) << watcher_->problem();
    auto run = DesktopRun::start(options());
    ASSERT_TRUE(run.has_value()) << run.error().text;
    app_ = std::move(*run);
    ASSERT_EQ(app_->banner().rfind("Tidewell is running on display " + display_->display() + ";", 0), 0U)
        << "it should run with windows, and said: " << app_->banner();
    ASSERT_TRUE(pump_until([&] { return !watcher_->items().empty() || !app_->running(); }, 60s))
        << "the tray never registered with the watcher";
    ASSERT_TRUE(app_->running());
    tray_ = watcher_->items().front();
  }

  void stop() {
    const auto status = app_->terminate(30s);
    EXPECT_TRUE(status.success()) << "SIGTERM: exit code " << status.code << ", signal " << status.signal;
    (void)app_->reap_left_behind();
    app_.reset();
    watcher_.reset();
  }

  std::optional<TopLevel> hub() {
    for (const auto& t : x_->top_levels_of(app_->pid())) {
      if (t.title == "Tidewell" && t.client.width >= 600) return t;
    }
    return std::nullopt;
  }

  void click(const std::string& line) {
    const auto id = menu_id_of(watcher_->menu(tray_), line);
    ASSERT_TRUE(id.has_value()) << "no entry " << line << " in\n" << render_menu(watcher_->menu(tray_));
    watcher_->click(tray_, *id);
  }

  // The hub's view, right of its sidebar and below its top band, once the page is past its splash
  // (the sidebar shows its entries) and the picture is the same twice in a row; nothing when that
  // is not so now.
  std::optional<Image> steady_view() {
    const auto h = hub();
    if (!h || !h->viewable) return std::nullopt;
    const Rect view{h->client.x + 230, h->client.y + 60, h->client.width - 240, h->client.height - 80};
    const Image sidebar = x_->capture(Rect{h->client.x + 10, h->client.y + 100, 190, 300});
    bool entries = false;
    for (const auto& p : sidebar.pixels) entries = entries || !(p == sidebar.pixels.front());
    const Image shot = x_->capture(view);
    const bool steady = entries && last_ && difference(*last_, shot) < 0.01;
    last_ = shot;
    if (!steady) return std::nullopt;
    return shot;
  }

  // The share of pixels that differ.
  static double difference(const Image& a, const Image& b) {
    if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return 1.0;
    std::size_t changed = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) changed += a.pixels[i] == b.pixels[i] ? 0 : 1;
    return static_cast<double>(changed) / static_cast<double>(a.pixels.size());
  }

  // Waits until the hub steadily shows something else than `unlike` (when given).
  std::optional<Image> wait_for_view(const std::optional<Image>& unlike, std::chrono::milliseconds limit) {
    std::optional<Image> seen;
    last_.reset();
    (void)pump_until(
        [&] {
          auto v = steady_view();
          if (v && (!unlike || difference(*unlike, *v) > 0.05)) seen = std::move(v);
          return seen.has_value();
        },
        limit);
    return seen;
  }

  void save(const Image& image, const std::string& name) {
    EXPECT_TRUE(save_png(image, fs::path(TIDEWELL_ARTEFACT_DIR) / (name + ".png")));
  }

  ProductPortsLock ports_;
  TempDir dir_;
  std::unique_ptr<XvfbDisplay> display_;
  std::optional<PrivateSessionBus> bus_;
  std::unique_ptr<TrayWatcher> watcher_;
  std::unique_ptr<XScreen> x_;
  std::unique_ptr<DesktopRun> app_;
  TrayWatcher::Item tray_;
  std::optional<Image> last_;
};

// With no Dock, a second start is the reopen: the running instance presents `hub`, and the second
// start ends with status 0 without a window of its own.
TEST_F(SecondStartTest, ASecondStartShowsTheHubOfTheFirstAndEndsWithStatus0) {
  start();
  // GTK gives a window to X only once it is first shown.
  ASSERT_FALSE(hub().has_value() && hub()->viewable) << "the hub starts hidden";
  auto second = DesktopRun::start(options(false));
  ASSERT_TRUE(second.has_value()) << second.error().text;
  const auto status = (*second)->wait_for(60s);
  ASSERT_TRUE(status.has_value()) << "the second start did not end";
  EXPECT_TRUE(status->success()) << "exit code " << status->code << ", signal " << status->signal;
  EXPECT_TRUE(x_->top_levels_of((*second)->pid()).empty());
  EXPECT_TRUE(pump_until(
      [&] {
        const auto h = hub();
        return h && h->viewable && x_->active_window() == h->id;
      },
      30s))
      << "the first instance's hub was not shown";
  EXPECT_TRUE(app_->running());
}

// "设置..." chosen while the hub's page still loads: the event that switches the view waits for the
// page to listen, so the hub opens on its settings. The pictures to tell the views apart come from a
// first run of the application on the same folders, whose page has long loaded.
TEST_F(SecondStartTest, SettingsChosenRightAfterStartOpenTheHubOnItsSettings) {
  start();
  click(kVoicePolishEntry);
  const auto voice_polish = wait_for_view(std::nullopt, 120s);
  ASSERT_TRUE(voice_polish.has_value()) << "the hub never showed a steady view";
  click(kSettingsEntry);
  const auto settings = wait_for_view(voice_polish, 60s);
  ASSERT_TRUE(settings.has_value()) << "the settings never showed";
  save(*voice_polish, "second-start-voice-polish");
  save(*settings, "second-start-settings");
  stop();

  // As soon as the tray is there: the page of the hub is loading.
  start();
  click(kSettingsEntry);
  std::optional<Image> shown;
  last_.reset();
  const bool opened = pump_until(
      [&] {
        auto v = steady_view();
        if (v) shown = v;
        return v && difference(*settings, *v) < 0.02;
      },
      120s);
  if (shown) save(*shown, "second-start-settings-right-after-start");
  EXPECT_TRUE(opened) << "the hub did not open on its settings; last steady view differs from them by "
                      << (shown ? difference(*settings, *shown) : 1.0) << " and from the voice polish by "
                      << (shown ? difference(*voice_polish, *shown) : 1.0);
}

}  // namespace
}  // namespace tw::testing::windows_app
