/*
 * Tells which window is active and where its centre lies, and sends copy and paste shortcuts and
 * clicks through the XTest extension. The reader and the key sender share one connection, and
 * their public methods lock its mutex before touching Xlib, while the helper functions expect the
 * lock to be held already. The factory at the end opens that connection and joins both with a
 * clipboard that works on connections of its own.
 */
#include <mutex>
#include <thread>

#include "desktop/platform/linux/x11_desktop.hpp"

// Xlib's macros (Status, True, None...) would rewrite our own names: its headers come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tw::platform::x11 {

namespace {

// One connection shared by the front-application reader and the key sender; Xlib is used under a
// lock because the paste and the selection reader may run on different threads.
struct Connection {
  std::mutex mutex;
  Display* d = nullptr;
  // Runs when the last of its shared owners goes; the display is null when opening it failed.
  ~Connection() {
    if (d) close_quiet_display(d);
  }
};

// Reads the window that the window manager publishes on the root window. Gives None when the
// property is missing, as under a window manager that does not maintain it.
Window active_window(Display* d) {
  const Atom prop = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Window w = None;
  if (XGetWindowProperty(d, DefaultRootWindow(d), prop, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr) {
    // The single 32-bit item is delivered as an unsigned long, so it is read with that type. Any
    // other count or format leaves the result at None.
    if (count == 1 && format == 32) w = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
    XFree(data);
  }
  return w;
}

// Asks for 1024 units of 32 bits, so a title is cut after 4096 bytes. A window without a UTF-8
// title gives an empty string.
std::string window_title(Display* d, Window w) {
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    if (format == 8) out.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return out;
}

class X11FrontApplication final : public FrontApplication {
 public:
  explicit X11FrontApplication(std::shared_ptr<Connection> c) : c_(std::move(c)) {}

  // No active window, or one without a class, is an empty name and not an error.
  Result<std::string> name() override {
    std::lock_guard lock(c_->mutex);
    const Window w = active_window(c_->d);
    if (w == None) return std::string();
    XClassHint hint{};
    std::string out;
    if (XGetClassHint(c_->d, w, &hint) != 0) {
      if (hint.res_class) out = hint.res_class;
      // Xlib allocates the two strings separately and the caller frees both, even though just the
      // class is used.
      if (hint.res_class) XFree(hint.res_class);
      if (hint.res_name) XFree(hint.res_name);
    }
    return out;
  }

  // X11 has no text roles to ask about: a window that holds the keyboard focus inside the active
  // application counts as the place a paste lands.
  FocusStatus focus() override {
    std::lock_guard lock(c_->mutex);
    Window focused = None;
    int revert = 0;
    XGetInputFocus(c_->d, &focused, &revert);
    const Window active = active_window(c_->d);
    // PointerRoot means that the focus follows the pointer and no particular window holds it.
    if (focused == None || focused == PointerRoot || active == None) return {"未检测到当前输入焦点。", false};
    std::string summary = "role=window";
    // A window titled Notes gives "role=window，description=Notes"; without a title the description
    // is left out.
    if (auto title = window_title(c_->d, active); !title.empty()) summary += "，description=" + title;
    return {summary, true};
  }

  // The centre of the active window in root coordinates: a window of 800 by 600 whose corner is at
  // 100, 50 gives 500, 350.
  std::optional<ScreenPoint> focus_point() override {
    std::lock_guard lock(c_->mutex);
    const Window active = active_window(c_->d);
    if (active == None) return std::nullopt;
    XWindowAttributes attrs{};
    // Fails when the window vanished after it was looked up.
    if (XGetWindowAttributes(c_->d, active, &attrs) == 0) return std::nullopt;
    int x = 0, y = 0;
    Window child = None;
    // The window's own x and y are relative to its parent, often a frame of the window manager, so
    // the server translates the point.
    XTranslateCoordinates(c_->d, active, DefaultRootWindow(c_->d), attrs.width / 2, attrs.height / 2, &x, &y,
                          &child);
    return ScreenPoint{x, y};
  }

 private:
  std::shared_ptr<Connection> c_;
};

class X11KeyboardInjector final : public KeyboardInjector {
 public:
  explicit X11KeyboardInjector(std::shared_ptr<Connection> c, const Clock& clock) : c_(std::move(c)), clock_(clock) {}

  Result<std::string> send_shortcut(const std::string& key) override {
    if (key != "c" && key != "v") return fail("系统快捷键失败：不支持的按键。");
    std::lock_guard lock(c_->mutex);
    if (!has_xtest()) return fail("系统快捷键失败：无法创建系统按键事件源");
    // Keycodes depend on the keyboard mapping; 0 means that no key produces the symbol.
    const KeyCode control = XKeysymToKeycode(c_->d, XK_Control_L);
    const KeyCode letter = XKeysymToKeycode(c_->d, key == "c" ? XK_c : XK_v);
    if (control == 0 || letter == 0) return fail("系统快捷键失败：无法创建按下事件");
    // Control goes down first and comes up last, so the letter is pressed and released with the
    // modifier held.
    XTestFakeKeyEvent(c_->d, control, True, CurrentTime);
    XTestFakeKeyEvent(c_->d, letter, True, CurrentTime);
    // Without this round trip the press could stay in Xlib's buffer during the pause and reach the
    // server together with the release. The connection's lock is kept during the pause, so other
    // users of it wait.
    XSync(c_->d, False);
    clock_.sleep_for(std::chrono::milliseconds(24));
    XTestFakeKeyEvent(c_->d, letter, False, CurrentTime);
    XTestFakeKeyEvent(c_->d, control, False, CurrentTime);
    XSync(c_->d, False);
    return std::string("XTest");
  }

  Outcome click(ScreenPoint at) override {
    std::lock_guard lock(c_->mutex);
    if (!has_xtest()) return fail("无法发送点击：X 服务没有提供 XTest");
    // -1 stands for the screen the pointer is on. The pointer stays at the target after the click.
    XTestFakeMotionEvent(c_->d, -1, static_cast<int>(at.x), static_cast<int>(at.y), CurrentTime);
    XTestFakeButtonEvent(c_->d, 1, True, CurrentTime);
    XTestFakeButtonEvent(c_->d, 1, False, CurrentTime);
    XSync(c_->d, False);
    return {};
  }

  // Answers whether the server offers XTest, which both kinds of input depend on.
  bool trusted() override {
    std::lock_guard lock(c_->mutex);
    return has_xtest();
  }

 private:
  // Takes no lock itself: its callers hold the mutex, which cannot be locked twice by one thread.
  bool has_xtest() {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    return XTestQueryExtension(c_->d, &event_base, &error_base, &major, &minor) == True;
  }

  std::shared_ptr<Connection> c_;
  const Clock& clock_;
};

}  // namespace

}  // namespace tw::platform::x11

namespace tw::platform {

// The clock is kept by reference in the clipboard and the key sender, so it has to outlive the
// result. When the clipboard fails, the shared connection is closed on return.
Result<DesktopInput> make_x11_desktop_input(const std::string& display, const Clock& clock) {
  auto c = std::make_shared<x11::Connection>();
  c->d = static_cast<Display*>(x11::open_quiet_display(display));
  if (c->d == nullptr) return fail("无法连接 X 显示服务：" + display);
  auto clipboard = x11::make_clipboard(display, clock);
  if (!clipboard) return fail(clipboard.error());
  return DesktopInput{std::make_shared<x11::X11FrontApplication>(c), std::move(*clipboard),
                      std::make_shared<x11::X11KeyboardInjector>(c, clock)};
}

}  // namespace tw::platform
