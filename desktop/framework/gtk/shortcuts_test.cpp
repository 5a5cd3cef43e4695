// Global shortcuts against a real X server of the test's own: keys are pressed through XTest on a
// second connection, which the server treats like any other client's input.

#include "desktop/framework/gtk/shortcuts.hpp"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <gtk/gtk.h>

#include "common/clock.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/xvfb_display.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the test framework's and our own names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace tw::framework::gtk {
namespace {

using namespace std::chrono_literals;
using tw::testing::XvfbDisplay;

// GTK initialises once per process, so one server serves every test of this program.
class GtkOnXvfb : public ::testing::Environment {
 public:
  void SetUp() override {
    display = std::make_unique<XvfbDisplay>(XvfbDisplay::Options{.window_manager = false});
    if (!display->ready()) return;
    // No accessibility bridge: it would look for a session bus this test has no use for.
    no_bridge.emplace("NO_AT_BRIDGE", "1");
    memory_settings.emplace("GSETTINGS_BACKEND", "memory");
    // No GL: GDK would load Mesa's driver to choose visuals and unload it when the display closes,
    // leaving a driver allocation the leak checker can no longer attribute to any library.
    no_gl.emplace("GDK_GL", "disable");
    std::string program = "shortcuts_test";
    std::string display_arg = "--display=" + display->display();
    char* args[] = {program.data(), display_arg.data(), nullptr};
    int argc = 2;
    char** argv = args;
    gtk_ready = gtk_init_check(&argc, &argv);
  }
  void TearDown() override {
    if (gtk_ready) gdk_display_close(gdk_display_get_default());
    display.reset();
    no_gl.reset();
    memory_settings.reset();
    no_bridge.reset();
  }
  std::unique_ptr<XvfbDisplay> display;
  std::optional<tw::testing::ScopedEnv> no_bridge;
  std::optional<tw::testing::ScopedEnv> memory_settings;
  std::optional<tw::testing::ScopedEnv> no_gl;
  bool gtk_ready = false;
};
GtkOnXvfb* const environment = static_cast<GtkOnXvfb*>(::testing::AddGlobalTestEnvironment(new GtkOnXvfb));

// Runs the GTK main loop until `done` or the limit.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  return poll_until(system_clock(), system_clock().now() + limit, 5ms, [&] {
           while (g_main_context_iteration(nullptr, FALSE)) {
           }
           return done();
         }) == PollOutcome::done;
}
void pump_for(std::chrono::milliseconds d) {
  pump_until([] { return false; }, d);
}

// A second client of the same server: it types, and it holds grabs of its own.
class OtherClient {
 public:
  // Never the machine's own display: without ours there is no connection at all.
  OtherClient() : d_(environment->display->ready() ? XOpenDisplay(environment->display->display().c_str()) : nullptr) {}
  ~OtherClient() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  OtherClient(const OtherClient&) = delete;
  OtherClient& operator=(const OtherClient&) = delete;
  Display* get() const { return d_; }

  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, sym), down ? True : False, CurrentTime);
    XSync(d_, False);
  }
  void chord(const std::vector<KeySym>& modifiers, KeySym key_sym) {
    for (const KeySym m : modifiers) key(m, true);
    key(key_sym, true);
    key(key_sym, false);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) key(*it, false);
  }
  // True when the server accepted the grab (a BadAccess means someone else holds it).
  bool grab(KeySym sym, unsigned int modifiers) {
    failed_ = false;
    auto* previous = XSetErrorHandler(&OtherClient::on_error);
    XGrabKey(d_, XKeysymToKeycode(d_, sym), modifiers, DefaultRootWindow(d_), False, GrabModeAsync, GrabModeAsync);
    XSync(d_, False);
    XSetErrorHandler(previous);
    return !failed_;
  }
  void ungrab(KeySym sym, unsigned int modifiers) {
    XUngrabKey(d_, XKeysymToKeycode(d_, sym), modifiers, DefaultRootWindow(d_));
    XSync(d_, False);
  }

 private:
  static int on_error(Display*, XErrorEvent*) {
    failed_ = true;
    return 0;
  }
  static inline bool failed_ = false;
  Display* d_;
};

using Event = std::pair<std::string, ShortcutState>;

class ShortcutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(environment->display->ready()) << environment->display->problem();
    ASSERT_TRUE(environment->gtk_ready);
    ASSERT_NE(typist.get(), nullptr);
  }
  // Waits until `n` events arrived, then a little longer so that surplus ones show too.
  std::vector<Event> take(std::size_t n) {
    pump_until([&] { return events.size() >= n; });
    pump_for(100ms);
    return std::exchange(events, {});
  }
  // What arrived while keys that should reach nobody were typed. The typist's requests are done
  // on the server (XSync), so their events are already queued for us when this runs.
  std::vector<Event> stray() {
    pump_for(300ms);
    return std::exchange(events, {});
  }

  std::vector<Event> events;
  X11Shortcuts shortcuts{[this](const std::string& text, ShortcutState s) { events.emplace_back(text, s); }};
  OtherClient typist;
};

TEST(ParseAccelerator, AcceptsTheFrameworkAndCanonicalForms) {
  struct Case {
    const char* text;
    unsigned int modifiers;
    KeySym key;
  };
  const Case cases[] = {
      {"ctrl+shift+d", ControlMask | ShiftMask, XK_d},
      {"Shift + Control + KeyD", ControlMask | ShiftMask, XK_d},
      {"CommandOrControl+Shift+Space", ControlMask | ShiftMask, XK_space},
      {"CmdOrCtrl+Q", ControlMask, XK_q},
      {"Alt+KeyK", Mod1Mask, XK_k},
      {"cmd+alt+1", Mod4Mask | Mod1Mask, XK_1},
      {"Command+Option+Digit1", Mod4Mask | Mod1Mask, XK_1},
      {"super+k", Mod4Mask, XK_k},
      {"Meta+Z", Mod4Mask, XK_z},
      {"F24", 0, XK_F24},
      {"ctrl+F1", ControlMask, XK_F1},
      {"Ctrl+ArrowUp", ControlMask, XK_Up},
      {"alt+Enter", Mod1Mask, XK_Return},
      {"shift+Escape", ShiftMask, XK_Escape},
      {"Ctrl++", ControlMask, XK_plus},
      {"ctrl+,", ControlMask, XK_comma},
      {"ctrl+ctrl+p", ControlMask, XK_p},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto a = parse_accelerator(c.text);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->modifiers, c.modifiers);
    EXPECT_EQ(a->keysym, c.key);
  }
}

TEST_F(ShortcutsTest, RefusesTextsThatAreNoSingleKeyWithModifiers) {
  for (const std::string text :
       {"", " ", "ctrl", "ctrl+shift", "ctrl+", "+ctrl+d", "ctrl++d", "ctrl+d+e", "d+ctrl", "hyper+d", "ctrl+f25",
        "ctrl+f0", "ctrl+f01", "ctrl+keyab", "ctrl+digit10", "ctrl+key1", "ctrl+\xc3\xa9", "ctrl+dd"}) {
    SCOPED_TRACE(text);
    const auto r = shortcuts.register_shortcut(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().has_code(kShortcutInvalid)) << r.error();
    EXPECT_EQ(r.error().text, "无法识别的快捷键：" + text);
  }
  EXPECT_TRUE(shortcuts.registered().empty());
}

TEST_F(ShortcutsTest, PressAndReleaseReachTheHandlerWithTheRegisteredText) {
  struct Case {
    std::string text;
    std::vector<KeySym> modifiers;
    KeySym key;
  };
  const std::vector<Case> cases = {
      {"ctrl+shift+d", {XK_Control_L, XK_Shift_L}, XK_d},
      {"CommandOrControl+Shift+Space", {XK_Control_R, XK_Shift_R}, XK_space},
      {"Alt+KeyK", {XK_Alt_L}, XK_k},
      {"cmd+alt+1", {XK_Super_L, XK_Alt_L}, XK_1},
      {"ctrl+F5", {XK_Control_L}, XK_F5},
      {"ctrl+p", {XK_Control_L}, XK_p},
  };
  for (const auto& c : cases) ASSERT_OK(shortcuts.register_shortcut(c.text));
  std::vector<std::string> texts;
  for (const auto& c : cases) texts.push_back(c.text);
  EXPECT_EQ(shortcuts.registered(), texts);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    typist.chord(c.modifiers, c.key);
    EXPECT_EQ(take(2), (std::vector<Event>{{c.text, ShortcutState::pressed}, {c.text, ShortcutState::released}}));
  }
  // Modifiers must match exactly: more of them, fewer of them or another key are someone else's.
  typist.chord({XK_Control_L, XK_Shift_L}, XK_p);
  typist.chord({}, XK_d);
  typist.chord({XK_Control_L}, XK_e);
  EXPECT_TRUE(stray().empty());
}

TEST_F(ShortcutsTest, CapsLockAndNumLockDoNotHideAShortcut) {
  ASSERT_OK(shortcuts.register_shortcut("ctrl+shift+d"));
  for (const KeySym lock : {XK_Caps_Lock, XK_Num_Lock}) {
    SCOPED_TRACE(lock);
    typist.chord({}, lock);  // on
    typist.chord({XK_Control_L, XK_Shift_L}, XK_d);
    typist.chord({}, lock);  // off again
    EXPECT_EQ(take(2), (std::vector<Event>{{"ctrl+shift+d", ShortcutState::pressed},
                                           {"ctrl+shift+d", ShortcutState::released}}));
  }
}

TEST_F(ShortcutsTest, AHeldKeyIsPressedOnceAndReleasedOnce) {
  ASSERT_OK(shortcuts.register_shortcut("alt+k"));
  typist.key(XK_Alt_L, true);
  typist.key(XK_k, true);
  typist.key(XK_k, true);  // what auto-repeat sends while the key stays down
  typist.key(XK_k, true);
  typist.key(XK_k, false);
  typist.key(XK_Alt_L, false);
  EXPECT_EQ(take(2), (std::vector<Event>{{"alt+k", ShortcutState::pressed}, {"alt+k", ShortcutState::released}}));
}

TEST_F(ShortcutsTest, AReleaseCountsAlsoWhenTheModifiersWentUpFirst) {
  ASSERT_OK(shortcuts.register_shortcut("ctrl+shift+d"));
  ASSERT_OK(shortcuts.register_shortcut("ctrl+d"));
  typist.key(XK_Control_L, true);
  typist.key(XK_Shift_L, true);
  typist.key(XK_d, true);
  typist.key(XK_Shift_L, false);
  typist.key(XK_Control_L, false);
  typist.key(XK_d, false);
  EXPECT_EQ(take(2),
            (std::vector<Event>{{"ctrl+shift+d", ShortcutState::pressed}, {"ctrl+shift+d", ShortcutState::released}}));
  // Nothing is left held, so the next press is reported again.
  typist.chord({XK_Control_L, XK_Shift_L}, XK_d);
  EXPECT_EQ(take(2),
            (std::vector<Event>{{"ctrl+shift+d", ShortcutState::pressed}, {"ctrl+shift+d", ShortcutState::released}}));
}

TEST_F(ShortcutsTest, TheSameShortcutTwiceIsRefusedUnderAnyOfItsTexts) {
  ASSERT_OK(shortcuts.register_shortcut("ctrl+p"));
  for (const std::string text : {"ctrl+p", "Control+KeyP", "CmdOrCtrl+P"}) {
    SCOPED_TRACE(text);
    const auto r = shortcuts.register_shortcut(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().has_code(kShortcutAlreadyRegistered)) << r.error();
    EXPECT_EQ(r.error().text, "快捷键已注册：" + text);
  }
  EXPECT_EQ(shortcuts.registered(), std::vector<std::string>{"ctrl+p"});
}

TEST_F(ShortcutsTest, AKeyGrabbedByAnotherClientIsRefusedAndTheRestKeepsWorking) {
  OtherClient holder;
  ASSERT_TRUE(holder.grab(XK_t, ControlMask | Mod1Mask));
  ASSERT_OK(shortcuts.register_shortcut("ctrl+p"));

  const auto r = shortcuts.register_shortcut("Ctrl+Alt+T");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().has_code(kShortcutTaken)) << r.error();
  EXPECT_EQ(r.error().text, "快捷键已被其他程序占用：Ctrl+Alt+T");
  EXPECT_EQ(shortcuts.registered(), std::vector<std::string>{"ctrl+p"});

  typist.chord({XK_Control_L}, XK_p);
  EXPECT_EQ(take(2), (std::vector<Event>{{"ctrl+p", ShortcutState::pressed}, {"ctrl+p", ShortcutState::released}}));

  // The refused registration left nothing behind: the holder's grab with Caps Lock, which the
  // refused attempt may have taken before it hit the conflict, is free for the holder too.
  EXPECT_TRUE(holder.grab(XK_t, ControlMask | Mod1Mask | LockMask));
  holder.ungrab(XK_t, ControlMask | Mod1Mask | LockMask);
  holder.ungrab(XK_t, ControlMask | Mod1Mask);
  EXPECT_OK(shortcuts.register_shortcut("Ctrl+Alt+T"));
}

TEST_F(ShortcutsTest, UnregisterAllReleasesEveryGrab) {
  ASSERT_OK(shortcuts.register_shortcut("ctrl+shift+d"));
  ASSERT_OK(shortcuts.register_shortcut("alt+F2"));
  ASSERT_OK(shortcuts.unregister_all());
  EXPECT_TRUE(shortcuts.registered().empty());

  typist.chord({XK_Control_L, XK_Shift_L}, XK_d);
  typist.chord({XK_Alt_L}, XK_F2);
  EXPECT_TRUE(stray().empty());
  // Free on the server, under the lock modifiers as well.
  OtherClient holder;
  for (const unsigned int extra : {0U, static_cast<unsigned int>(LockMask)}) {
    EXPECT_TRUE(holder.grab(XK_d, ControlMask | ShiftMask | extra));
    EXPECT_TRUE(holder.grab(XK_F2, Mod1Mask | extra));
  }
  // And registering again works as the first time.
  holder.ungrab(XK_d, AnyModifier);
  holder.ungrab(XK_F2, AnyModifier);
  ASSERT_OK(shortcuts.register_shortcut("ctrl+shift+d"));
  typist.chord({XK_Control_L, XK_Shift_L}, XK_d);
  EXPECT_EQ(take(2).size(), 2U);
}

TEST_F(ShortcutsTest, DestructionReleasesTheGrabs) {
  {
    X11Shortcuts other([](const std::string&, ShortcutState) {});
    ASSERT_OK(other.register_shortcut("ctrl+alt+y"));
  }
  OtherClient holder;
  EXPECT_TRUE(holder.grab(XK_y, ControlMask | Mod1Mask));
}

// The helpers the GUI tests stand on: a display of their own, and no child left once it is gone.
TEST(XvfbDisplayTest, StartsItsHelpersAndReapsEveryChild) {
  auto children = [] {
    std::vector<std::string> names;
    for (const auto& p : tw::testing::processes()) {
      if (p.ppid == ::getpid()) names.push_back(p.argv0);
    }
    return names;
  };
  const auto before = children();
  {
    XvfbDisplay with_all(XvfbDisplay::Options{.window_manager = true, .compositor = true, .width = 800, .height = 600});
    ASSERT_TRUE(with_all.ready()) << with_all.problem();
    EXPECT_TRUE(with_all.problem().empty());
    ASSERT_EQ(with_all.display().front(), ':');
    EXPECT_NE(with_all.display(), environment->display->display());
    EXPECT_EQ(children().size(), before.size() + 3);

    Display* d = XOpenDisplay(with_all.display().c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(DisplayWidth(d, DefaultScreen(d)), 800);
    EXPECT_EQ(DisplayHeight(d, DefaultScreen(d)), 600);
    EXPECT_NE(XGetSelectionOwner(d, XInternAtom(d, "_NET_WM_CM_S0", False)), static_cast<Window>(None));
    XCloseDisplay(d);
  }
  EXPECT_EQ(children(), before);
}

}  // namespace
}  // namespace tw::framework::gtk
