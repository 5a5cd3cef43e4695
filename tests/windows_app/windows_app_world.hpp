#pragma once
// The real `tidewell` with its windows, as a user's desktop sees it: a private X server with a
// window manager and a compositor, a private session bus on which this process plays the panel's
// status-notifier watcher, and an X connection of its own to look at the windows, press keys and
// take screenshots. Used by the whole-application window test and the windows benchmark.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

#include "common/process.hpp"
#include "common/result.hpp"
#include "tests/support/dbus_menu.hpp"
#include "tests/support/test_support.hpp"

// Xlib's and GIO's types stay out of the users' translation units.
struct _XDisplay;
struct _GDBusConnection;
struct _GVariant;

namespace tw::testing::windows_app {

// Runs the default main context (the watcher's) until `done` holds or `limit` passes.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

// X's modifier masks, for the callers that do not include Xlib.
inline constexpr unsigned kShiftMask = 1U << 0;
inline constexpr unsigned kControlMask = 1U << 2;

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool contains(const Rect& r) const {
    return r.x >= x && r.y >= y && r.x + r.width <= x + width && r.y + r.height <= y + height;
  }
};

// One top-level window of a client as X knows it.
struct TopLevel {
  unsigned long id = 0;
  std::string title;
  bool viewable = false;
  Rect client;                // the window's own area, in root coordinates
  Rect frame;                 // with the window manager's decorations, if any
  int depth = 0;              // 32 for a see-through window
  bool above = false;         // _NET_WM_STATE_ABOVE
  bool skip_taskbar = false;  // _NET_WM_STATE_SKIP_TASKBAR: not in the task bar (the Dock here)
  bool decorated = true;
};

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
struct Image {
  Rect area;
  std::vector<Rgb> pixels;  // row by row
  bool operator==(const Image& o) const { return pixels == o.pixels; }
};

class XScreen {
 public:
  explicit XScreen(const std::string& display);
  ~XScreen();
  XScreen(const XScreen&) = delete;
  XScreen& operator=(const XScreen&) = delete;
  bool connected() const { return display_ != nullptr; }

  // The windows of process `pid` that carry a title, wherever the window manager keeps them.
  std::vector<TopLevel> top_levels_of(pid_t pid);
  std::optional<TopLevel> window(unsigned long id);
  unsigned long active_window();
  // The work area of the (only) screen as the window manager announces it.
  std::optional<Rect> work_area();
  // Whether another client already holds the key with exactly these modifiers (the grab is
  // refused with BadAccess); `modifiers` are X masks.
  bool key_held_by_another_client(const std::string& keysym, unsigned modifiers);
  // Asks the window manager to close the window, as its close button does.
  void request_close(unsigned long id);
  Image capture(const Rect& area);

 private:
  _XDisplay* display_ = nullptr;
};

// Writes the image as PNG; false when it could not.
bool save_png(const Image& image, const std::filesystem::path& file);

// The panel side of the tray: owns org.kde.StatusNotifierWatcher on the bus and reads and clicks
// the menus the items export.
class TrayWatcher {
 public:
  explicit TrayWatcher(const std::string& bus_address);
  ~TrayWatcher();
  TrayWatcher(const TrayWatcher&) = delete;
  TrayWatcher& operator=(const TrayWatcher&) = delete;
  const std::string& problem() const { return problem_; }

  struct Item {
    std::string sender;
    std::string path;
  };
  std::vector<Item> items() const { return items_; }
  std::string property(const Item& item, const char* name);

  MenuEntry menu(const Item& item);
  void click(const Item& item, int id);

 private:
  _GVariant* call(const Item& item, const std::string& path, const char* interface, const char* method,
                  _GVariant* parameters);

  _GDBusConnection* connection_ = nullptr;
  unsigned owner_ = 0;
  unsigned object_ = 0;
  bool owned_ = false;
  std::vector<Item> items_;
  std::string problem_;

  friend struct WatcherCalls;
};

// One run of `tidewell` in window mode on `display`, with folders of its own under `root` and
// the session bus at `bus_address`.
struct DesktopOptions {
  std::filesystem::path program;
  std::string display;
  std::string bus_address;
  std::filesystem::path root;
  // UBSan's suppression file for the libraries' own faults, if any.
  std::string ubsan_suppressions;
  // Whether `start` returns only once the program printed its first line (tidewell's banner).
  bool wait_for_banner = true;
  std::vector<std::string> args;
};

class DesktopRun {
 public:
  // This process becomes the reaper of what the application leaves behind.
  static Result<std::unique_ptr<DesktopRun>> start(const DesktopOptions& options);
  ~DesktopRun();
  DesktopRun(const DesktopRun&) = delete;
  DesktopRun& operator=(const DesktopRun&) = delete;

  pid_t pid() const { return child_.pid(); }
  int stdout_fd() const { return child_.stdout_fd(); }
  // The first line it printed ("Tidewell is running ...").
  const std::string& banner() const { return banner_; }
  bool running() { return child_.running() && !child_.try_wait(); }
  // Every process started by it, directly or not, that still exists.
  std::vector<pid_t> descendants() const;
  // SIGTERM and the wait for its exit (SIGKILL after `grace`).
  process::ExitStatus terminate(std::chrono::milliseconds grace = std::chrono::seconds(30));
  // Waits for its own end (after a quit through the tray, for instance).
  std::optional<process::ExitStatus> wait_for(std::chrono::milliseconds limit);
  // After its end: waits for (and at last kills) the processes it left, which are ours by then.
  // The ones that were still alive when it ended.
  std::vector<pid_t> reap_left_behind(std::chrono::milliseconds grace = std::chrono::seconds(10));

 private:
  DesktopRun() = default;
  void remember_descendants();

  process::Child child_;
  std::string banner_;
  std::set<pid_t> seen_;
};

// The executable's file name of a process ("" once gone).
std::string exe_name(pid_t pid);
// Resident memory in bytes (0 once gone).
std::uint64_t resident_bytes(pid_t pid);
using tw::testing::descendants_of;
// Whether a process exists and is not a zombie.
bool alive(pid_t pid);

}  // namespace tw::testing::windows_app
