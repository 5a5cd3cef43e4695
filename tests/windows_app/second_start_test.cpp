// Starting Tidewell again, and choosing the tray's "设置..." while its hub still loads, as a Linux
// user does: the real `tidewell` on a private X server with openbox, xcompmgr and a private session
// bus whose status-notifier watcher is this process.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/http_client.hpp"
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

  // The title of the hub's view, top left of the content area, as a mask of its text pixels: the
  // same whether or not a dialog dims the page behind it. Nothing while there is none (the start-up
  // splash covers the page) or while it still changes (over three looks in a row).
  std::optional<std::vector<bool>> steady_title() {
    const auto h = hub();
    if (!h || !h->viewable) {
      same_ = 0;
      return std::nullopt;
    }
    const Image shot = x_->capture(Rect{h->client.x + 230, h->client.y + 60, 320, 45});
    std::vector<bool> mask;
    std::size_t text = 0;
    for (const auto& p : shot.pixels) {
      mask.push_back(p.r + p.g + p.b > 240);
      text += mask.back() ? 1 : 0;
    }
    // Light text on the dark page: a page not drawn yet is blank, light or dark.
    const bool drawn = text > 40 && text * 4 < mask.size();
    same_ = drawn && last_ && *last_ == mask ? same_ + 1 : 0;
    last_ = mask;
    if (same_ < 2) return std::nullopt;
    return mask;
  }

  // The share of the mask's pixels that differ.
  static double difference(const std::vector<bool>& a, const std::vector<bool>& b) {
    if (a.size() != b.size() || a.empty()) return 1.0;
    std::size_t changed = 0;
    for (std::size_t i = 0; i < a.size(); ++i) changed += a[i] == b[i] ? 0 : 1;
    return static_cast<double>(changed) / static_cast<double>(a.size());
  }

  // Waits until the hub's view has a steady title other than `unlike` (when given).
  std::optional<std::vector<bool>> wait_for_title(const std::optional<std::vector<bool>>& unlike,
                                                  std::chrono::milliseconds limit) {
    std::optional<std::vector<bool>> seen;
    last_.reset();
    same_ = 0;
    (void)pump_until(
        [&] {
          auto t = steady_title();
          if (t && (!unlike || difference(*unlike, *t) > 0.02)) seen = std::move(t);
          return seen.has_value();
        },
        limit);
    return seen;
  }

  void save_hub(const std::string& name) {
    if (const auto h = hub()) {
      EXPECT_TRUE(save_png(x_->capture(h->client), fs::path(TIDEWELL_ARTEFACT_DIR) / (name + ".png")));
    }
  }

  // Whether the sidecar the application started answers its health check.
  static bool sidecar_healthy() {
    http::Request req;
    req.host = "127.0.0.1";
    req.port = 18080;
    req.target = "/health";
    auto res = http::fetch(req, http::Options{});
    return res && res->status == 200;
  }

  ProductPortsLock ports_;
  TempDir dir_;
  std::unique_ptr<XvfbDisplay> display_;
  std::optional<PrivateSessionBus> bus_;
  std::unique_ptr<TrayWatcher> watcher_;
  std::unique_ptr<XScreen> x_;
  std::unique_ptr<DesktopRun> app_;
  TrayWatcher::Item tray_;
  std::optional<std::vector<bool>> last_;
  int same_ = 0;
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
  ASSERT_TRUE(pump_until([] { return sidecar_healthy(); }, 120s)) << "the sidecar never answered";
  click(kVoicePolishEntry);
  const auto voice_polish = wait_for_title(std::nullopt, 120s);
  save_hub("second-start-voice-polish");
  ASSERT_TRUE(voice_polish.has_value()) << "the hub never showed a view";
  click(kSettingsEntry);
  const auto settings = wait_for_title(voice_polish, 60s);
  save_hub("second-start-settings");
  ASSERT_TRUE(settings.has_value()) << "the settings never showed";
  const double apart = difference(*voice_polish, *settings);
  stop();

  // As soon as the tray is there: the page of the hub is loading.
  start();
  click(kSettingsEntry);
  std::optional<std::vector<bool>> shown;
  last_.reset();
  same_ = 0;
  const bool opened = pump_until(
      [&] {
        auto t = steady_title();
        if (t) shown = t;
        return t && difference(*settings, *t) * 4 < apart;
      },
      120s);
  save_hub("second-start-settings-right-after-start");
  EXPECT_TRUE(opened) << "the hub did not open on its settings; the last steady title differs from theirs by "
                      << (shown ? difference(*settings, *shown) : 1.0) << " and from the voice polish's by "
                      << (shown ? difference(*voice_polish, *shown) : 1.0) << ", the two titles by " << apart;
}

}  // namespace
}  // namespace tw::testing::windows_app
