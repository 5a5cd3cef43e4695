#include <mutex>
#include <set>

#include "desktop/platform/linux/x11_desktop.hpp"

// Xlib's macros (Status, True, None...) would rewrite our own names: its headers come last.
#include <X11/Xlib.h>

namespace tw::platform::x11 {

namespace {

struct Registry {
  std::mutex mutex;
  std::set<Display*> ours;
  XErrorHandler previous = nullptr;
  bool installed = false;
};

Registry& registry() {
  static Registry r;
  return r;
}

int on_error(Display* d, XErrorEvent* e) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(registry().mutex);
    if (registry().ours.count(d)) return 0;
    previous = registry().previous;
  }
  return previous ? previous(d, e) : 0;
}

}  // namespace

void* open_quiet_display(const std::string& name) {
  Display* d = XOpenDisplay(name.c_str());
  if (d == nullptr) return nullptr;
  std::lock_guard lock(registry().mutex);
  registry().ours.insert(d);
  if (!registry().installed) {
    registry().installed = true;
    registry().previous = XSetErrorHandler(on_error);
  }
  return d;
}

void close_quiet_display(void* display) {
  auto* d = static_cast<Display*>(display);
  // Errors still queued for this connection are reported while it closes.
  XCloseDisplay(d);
  std::lock_guard lock(registry().mutex);
  registry().ours.erase(d);
}

}  // namespace tw::platform::x11
