#include "tests/support/xvfb_display.hpp"

#include "tests/support/session_bus.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "common/clock.hpp"

namespace tw::testing {

namespace {

using namespace std::chrono_literals;

// Xvfb writes the display number it chose, then a newline, once it accepts connections.
std::optional<std::string> read_display_number(int fd, std::chrono::milliseconds limit) {
  auto line = read_line(fd, limit);
  if (!line || line->empty()) return std::nullopt;
  for (char c : *line) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return line;
}

struct DisplayConnection {
  explicit DisplayConnection(const std::string& name) : display(XOpenDisplay(name.c_str())) {}
  ~DisplayConnection() {
    if (display != nullptr) XCloseDisplay(display);
  }
  DisplayConnection(const DisplayConnection&) = delete;
  DisplayConnection& operator=(const DisplayConnection&) = delete;
  Display* display;
};

// A window manager that follows the EWMH announces itself through this root property; a
// compositing manager owns the selection of its screen.
bool window_manager_up(Display* d) {
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const int status =
      XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data);
  const bool up = status == Success && type == XA_WINDOW && count == 1;
  if (data != nullptr) XFree(data);
  return up;
}

bool compositor_up(Display* d) {
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
  return XGetSelectionOwner(d, XInternAtom(d, name.c_str(), False)) != None;
}

// Waits until `up` holds on a fresh connection, or the child ends, or the time is over.
std::string wait_for(const std::string& display, process::Child& child, const std::string& what, bool (*up)(Display*)) {
  DisplayConnection connection(display);
  if (connection.display == nullptr) return "cannot connect to " + display;
  bool is_up = false;
  bool ended = false;
  poll_until(system_clock(), system_clock().now() + 20s, 25ms, [&] {
    if (child.try_wait()) {
      ended = true;
      return true;
    }
    XSync(connection.display, False);
    is_up = up(connection.display);
    return is_up;
  });
  if (is_up) return {};
  return ended ? what + " ended before it was up" : what + " was not up within 20 s";
}

}  // namespace

XvfbDisplay::XvfbDisplay(Options o) {
  start(o);
  if (!problem_.empty()) stop();
}

XvfbDisplay::~XvfbDisplay() { stop(); }

void XvfbDisplay::start(const Options& o) {
  process::SpawnOptions server;
  server.program = "/usr/bin/Xvfb";
  // -noreset: the server would otherwise start over whenever its last client leaves, dropping the
  // state a test set up between two connections.
  server.args = {"-displayfd", "1",   "-screen", "0", std::to_string(o.width) + "x" + std::to_string(o.height) + "x24",
                 "-nolisten",  "tcp", "-noreset"};
  for (const auto& extension : o.without_extensions) {
    server.args.push_back("-extension");
    server.args.push_back(extension);
  }
  server.env_unset = {"DISPLAY"};
  server.out = process::Stdio::pipe;
  server.err = process::Stdio::null;
  auto s = process::spawn(server);
  if (!s) {
    problem_ = "Xvfb: " + s.error().text;
    return;
  }
  server_.emplace(std::move(*s));
  auto number = read_display_number(server_->stdout_fd(), 20s);
  if (!number) {
    problem_ = "Xvfb reported no display";
    return;
  }
  const std::string display = ":" + *number;

  auto helper = [&](const std::string& program, std::vector<std::string> args) -> Result<process::Child> {
    process::SpawnOptions options;
    options.program = program;
    options.args = std::move(args);
    options.env_set = {{"DISPLAY", display}};
    options.out = process::Stdio::null;
    options.err = process::Stdio::null;
    return process::spawn(options);
  };
  if (o.window_manager) {
    auto wm = helper("/usr/bin/openbox", {"--sm-disable"});
    if (!wm) {
      problem_ = "openbox: " + wm.error().text;
      return;
    }
    window_manager_.emplace(std::move(*wm));
    if (auto p = wait_for(display, *window_manager_, "openbox", window_manager_up); !p.empty()) {
      problem_ = p;
      return;
    }
  }
  if (o.compositor) {
    auto cm = helper("/usr/bin/xcompmgr", {});
    if (!cm) {
      problem_ = "xcompmgr: " + cm.error().text;
      return;
    }
    compositor_.emplace(std::move(*cm));
    if (auto p = wait_for(display, *compositor_, "xcompmgr", compositor_up); !p.empty()) {
      problem_ = p;
      return;
    }
  }
  display_ = display;
}

void XvfbDisplay::stop() {
  // Clients first, so that none of them reports a lost server on its way out.
  for (auto* child : {&compositor_, &window_manager_, &server_}) {
    if (*child && (*child)->running()) (*child)->terminate(3000ms);
    child->reset();
  }
}

}  // namespace tw::testing

// Every test on a display links this file. GTK, fontconfig and WebKit keep process-lifetime
// allocations that they never free.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\n"
         "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libfontconfig.so\n"
         "leak:libpango\nleak:libcairo.so\nleak:libharfbuzz.so\nleak:libatk\nleak:libatspi\nleak:libdbus\n"
         "leak:libgdk_pixbuf\nleak:libsoup-3.0.so\nleak:libX11.so\n";
}
