#include <poll.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "desktop/platform/linux/x11_desktop.hpp"

// Xlib's macros (Status, True, None...) would rewrite our own names: its headers come last.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

namespace tw::platform::x11 {

namespace {

// Raw key events reach every client that asks for them on the root window, beside the normal
// delivery to the focused window: listening this way can neither swallow nor delay a key.
class X11KeyMonitor final : public KeyMonitor {
 public:
  explicit X11KeyMonitor(std::string display) : display_(std::move(display)) {}

  Outcome run(const std::function<void(const Press&)>& on_press) override {
    Display* d = static_cast<Display*>(open_quiet_display(display_));
    if (d == nullptr) return fail("无法连接 X 显示服务：" + display_);
    int opcode = 0, event_base = 0, error_base = 0;
    int major = 2, minor = 2;
    if (XQueryExtension(d, "XInputExtension", &opcode, &event_base, &error_base) != True ||
        XIQueryVersion(d, &major, &minor) != Success) {
      close_quiet_display(d);
      return fail("X 服务没有提供 XInput 2");
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
    XSync(d, False);
    {
      std::lock_guard lock(mutex_);
      if (::pipe(wake_) != 0) {
        close_quiet_display(d);
        return fail("无法创建按键监听的唤醒管道");
      }
      if (stop_requested_) ::close(wake_[1]), wake_[1] = -1;
    }
    std::set<int> held;  // keycodes of modifiers now down
    bool stopped = false;
    while (!stopped) {
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.xcookie.type != GenericEvent || ev.xcookie.extension != opcode || !XGetEventData(d, &ev.xcookie))
          continue;
        const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
        const int code = raw->detail;
        const KeySym sym = XkbKeycodeToKeysym(d, static_cast<KeyCode>(code), 0, 0);
        const bool pressed = ev.xcookie.evtype == XI_RawKeyPress;
        const bool modifier = sym == XK_Shift_L || sym == XK_Shift_R || sym == XK_Control_L || sym == XK_Control_R ||
                              sym == XK_Alt_L || sym == XK_Alt_R || sym == XK_Meta_L || sym == XK_Meta_R ||
                              sym == XK_Super_L || sym == XK_Super_R || sym == XK_ISO_Level3_Shift;
        if (modifier) {
          if (pressed) held.insert(code);
          else held.erase(code);
        } else if (pressed) {
          Press press;
          if ((sym >= XK_a && sym <= XK_z) || (sym >= XK_0 && sym <= XK_9)) press.key = static_cast<char>(sym);
          for (int h : held) {
            const KeySym m = XkbKeycodeToKeysym(d, static_cast<KeyCode>(h), 0, 0);
            press.shift |= m == XK_Shift_L || m == XK_Shift_R;
            press.control |= m == XK_Control_L || m == XK_Control_R;
            press.alt |= m == XK_Alt_L || m == XK_Alt_R || m == XK_Meta_L || m == XK_Meta_R || m == XK_ISO_Level3_Shift;
            press.super |= m == XK_Super_L || m == XK_Super_R;
          }
          press.repeat = (raw->flags & XIKeyRepeat) != 0;
          XFreeEventData(d, &ev.xcookie);
          on_press(press);
          continue;
        }
        XFreeEventData(d, &ev.xcookie);
      }
      pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      ::poll(p, 2, -1);
      // A stop closes the pipe's writing end; a server that went away hangs up the connection.
      if (p[1].revents != 0) stopped = true;
      if (p[0].revents & (POLLHUP | POLLERR)) stopped = true;
    }
    close_quiet_display(d);
    std::lock_guard lock(mutex_);
    ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
    wake_[0] = wake_[1] = -1;
    stop_requested_ = false;
    return {};
  }

  void stop() override {
    std::lock_guard lock(mutex_);
    if (wake_[1] >= 0) {
      ::close(wake_[1]);
      wake_[1] = -1;
    } else {
      stop_requested_ = true;
    }
  }

 private:
  std::string display_;
  std::mutex mutex_;
  int wake_[2] = {-1, -1};
  bool stop_requested_ = false;
};

}  // namespace

}  // namespace tw::platform::x11

namespace tw::platform {

std::shared_ptr<KeyMonitor> make_x11_key_monitor(const std::string& display) {
  return std::make_shared<x11::X11KeyMonitor>(display);
}

}  // namespace tw::platform
