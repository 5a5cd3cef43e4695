// The shell's commands against devices of the test's own: private PulseAudio servers answer the
// microphone, private X servers the input permissions and the application in front. The replies
// are compared as the page receives them, byte for byte.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "desktop/platform/desktop_input.hpp"
#include "desktop/platform/input_access.hpp"
#include "desktop/platform/sound.hpp"
#include "desktop/shell/shell_ui_fixture.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/xvfb_display.hpp"

// Xlib's macros (Status, True, None...) would rewrite our own names: its headers come last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tw::shell {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<platform::SoundServer> sound_of(const testing::PulseServer& pulse) {
  return platform::make_pulse_sound_server(platform::SoundServerSettings{.server = pulse.address()});
}

std::string diagnostics_reply(bool microphone, bool accessibility, bool input_monitoring) {
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  return R"({"microphoneAuthorized":)" + b(microphone) + R"(,"accessibilityTrusted":)" + b(accessibility) +
         R"(,"inputMonitoringTrusted":)" + b(input_monitoring) +
         R"(,"shortcuts":{"asr":"ctrl+shift+d","dictate":"ctrl+p","polish":"ctrl+shift+p","appBindings":[]},)"
         R"("shortcutRegistrationReady":false,"shortcutRegistrationMessage":"快捷键尚未注册"})";
}

// The permission view shows what the voice input would meet: a sound server with or without a
// microphone, or none at all; a display with or without the extensions for posting and watching
// keys, or none at all. (Xvfb cannot leave XInput out; without a display there is none.)
TEST(RuntimeDiagnosticsOnDevices, ThePermissionsAreTheChecksTheVoiceInputMakes) {
  testing::TempDir dir;
  testing::PulseServer with_microphone(dir / "with");
  ASSERT_EQ(with_microphone.problem(), "");
  testing::PulseServer without_microphone(dir / "without", std::nullopt);
  ASSERT_EQ(without_microphone.problem(), "");
  testing::PulseServer gone(dir / "gone");
  ASSERT_EQ(gone.problem(), "");
  const auto gone_sound = sound_of(gone);
  gone.stop();
  testing::XvfbDisplay full({.window_manager = false});
  ASSERT_TRUE(full.ready()) << full.problem();
  testing::XvfbDisplay no_xtest({.window_manager = false, .without_extensions = {"XTEST"}});
  ASSERT_TRUE(no_xtest.ready()) << no_xtest.problem();

  struct Row {
    const char* what;
    std::shared_ptr<platform::SoundServer> sound;
    std::shared_ptr<platform::InputAccess> input;
    std::string reply;
  };
  const Row rows[] = {
      {"microphone and a full display", sound_of(with_microphone), platform::make_x11_input_access(full.display()),
       diagnostics_reply(true, true, true)},
      {"no microphone, a display without XTest", sound_of(without_microphone),
       platform::make_x11_input_access(no_xtest.display()), diagnostics_reply(false, false, true)},
      {"no sound server, no display", gone_sound, platform::make_x11_input_access(std::nullopt),
       diagnostics_reply(false, false, false)},
      {"no sound server, a display that is gone", gone_sound, platform::make_x11_input_access(":65000"),
       diagnostics_reply(false, false, false)},
  };
  for (const auto& row : rows) {
    ShellUiApp app({.sound = row.sound, .input = row.input});
    EXPECT_EQ(app.backend().invoke_text("hub", "get_runtime_diagnostics"), row.reply) << row.what;
  }
}

// A top-level window of a client of the test's own, with the class name a window manager and the
// front-application reader see.
class ClientWindow {
 public:
  ClientWindow(const std::string& display, const std::string& class_name) : d_(XOpenDisplay(display.c_str())) {
    if (d_ == nullptr) return;
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 100, 100, 300, 200, 0, 0, 0xffffff);
    std::string instance = class_name;
    XClassHint hint{instance.data(), const_cast<char*>(class_name.c_str())};
    XSetClassHint(d_, w_, &hint);
    XWMHints wm{};
    wm.flags = InputHint;
    wm.input = True;
    XSetWMHints(d_, w_, &wm);
    XMapRaised(d_, w_);
    XSync(d_, False);
  }
  // Asks the window manager to make the window active, as a program brought to the front does: a
  // window mapped while the manager still starts up is managed but not given the focus.
  void activate() {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w_;
    ev.xclient.message_type = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 1;
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, DefaultRootWindow(d_), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XSync(d_, False);
  }
  ~ClientWindow() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  ClientWindow(const ClientWindow&) = delete;
  ClientWindow& operator=(const ClientWindow&) = delete;
  bool open() const { return d_ != nullptr; }

 private:
  Display* d_ = nullptr;
  Window w_ = 0;
};

// Waits (at most 20 s) until the command answers `expected`, asking again every half second for
// `client` to be made active; the last answer.
std::string reply_once(ShellUiApp& app, const std::string& window, const std::string& name,
                       const std::string& expected, ClientWindow& client) {
  std::string last;
  int polls = 0;
  (void)poll_until(system_clock(), system_clock().now() + 20s, 20ms, [&] {
    last = app.backend().invoke_text(window, name);
    if (last != expected && ++polls % 25 == 0) client.activate();
    return last == expected;
  });
  return last;
}

TEST(FrontApplicationOnX, TheCommandsNameTheActiveWindowsApplication) {
  testing::XvfbDisplay x({.window_manager = true});
  ASSERT_TRUE(x.ready()) << x.problem();
  auto input = platform::make_x11_desktop_input(x.display(), system_clock());
  ASSERT_TRUE(input.has_value()) << input.error().text;
  ShellUiApp app({.front = input->front});
  // No window is active yet: no application is in front, and the floating bar is shown for it.
  EXPECT_EQ(app.backend().invoke_text("main", "get_frontmost_app"), R"("")");

  ClientWindow notes(x.display(), "Notes");
  ASSERT_TRUE(notes.open());
  EXPECT_EQ(reply_once(app, "main", "get_frontmost_app", R"("Notes")", notes), R"("Notes")");
  EXPECT_EQ(app.backend().invoke_text("main", "show_main_window"), R"("Notes")");
  EXPECT_TRUE(app.backend().window_visible("main"));

  // One of our own windows in front: the floating bar stays away and names no target.
  ClientWindow own(x.display(), "Tidewell");
  ASSERT_TRUE(own.open());
  EXPECT_EQ(reply_once(app, "hub", "get_frontmost_app", R"("Tidewell")", own), R"("Tidewell")");
  EXPECT_EQ(app.backend().invoke_text("main", "show_main_window"), R"("")");
  EXPECT_FALSE(app.backend().window_visible("main"));
}

}  // namespace
}  // namespace tw::shell
