#pragma once
// The application in front, the shared clipboard and synthetic input: what pasting a text and
// reading a selection need from the display server. Each is a narrow interface so that the voice
// pipeline's steps can be tested with fakes; `linux/x11_*.cpp` implements them on X11.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"

namespace tw::platform {

// One data type the clipboard offered and its bytes, kept uninterpreted.
struct ClipboardRepresentation {
  std::string type;
  std::string data;
  bool operator==(const ClipboardRepresentation&) const = default;
};
struct ClipboardItem {
  std::vector<ClipboardRepresentation> representations;
  bool operator==(const ClipboardItem&) const = default;
};
// X11 offers one item per selection; the list form keeps the pasteboard model of several items.
struct ClipboardContents {
  std::vector<ClipboardItem> items;
  bool operator==(const ClipboardContents&) const = default;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Every type the current owner offers, with its data; types that give no data are left out.
  virtual Result<ClipboardContents> capture() = 0;
  // Clears the clipboard, then offers the saved contents (nothing, for an empty snapshot).
  virtual Status restore(const ClipboardContents& contents) = 0;
  virtual Status write_text(const std::string& text) = 0;
  virtual Result<std::string> read_text() = 0;
  // How many requests for the offered data this process has answered. A receiver on X11 fetches
  // a paste from the clipboard's owner only when it handles the keystroke, so what was written
  // must stay offered until such a fetch has been answered. A clipboard whose contents are copied
  // at the write has nothing to wait for: these defaults.
  virtual std::uint64_t fetches_answered() { return 0; }
  // Blocks until the count has passed `seen`, another owner took the clipboard, or `limit` has
  // passed.
  virtual void wait_for_fetch(std::uint64_t /*seen*/, std::chrono::milliseconds /*limit*/) {}
};

struct FocusStatus {
  std::string summary;
  bool editable = false;
};

struct ScreenPoint {
  std::int64_t x = 0;
  std::int64_t y = 0;
};

class FrontApplication {
 public:
  virtual ~FrontApplication() = default;
  // The name of the application whose window is active (its class name); empty when none is.
  virtual Result<std::string> name() = 0;
  // Never fails: a focus that cannot be read is a non-editable status saying why.
  virtual FocusStatus focus() = 0;
  // The centre of the focused window, for a later click that gives it the focus back.
  virtual std::optional<ScreenPoint> focus_point() = 0;
};

class KeyboardInjector {
 public:
  virtual ~KeyboardInjector() = default;
  // Control plus `key` ("c" or "v"), pressed and released; returns the method's name.
  virtual Result<std::string> send_shortcut(const std::string& key) = 0;
  virtual Status click(ScreenPoint at) = 0;
  // Whether synthetic input is accepted at all.
  virtual bool trusted() = 0;
};

struct DesktopInput {
  std::shared_ptr<FrontApplication> front;
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<KeyboardInjector> keyboard;
};

// `display` is the X display name captured at start-up. The clipboard keeps a connection and a
// thread of its own that serve what it offers for as long as the returned objects live.
Result<DesktopInput> make_x11_desktop_input(const std::string& display, const Clock& clock);

// A listen-only view of key presses meant for any window.
struct KeyPress {
  std::string key;  // "a".."z", "0".."9", or empty for any other key
  bool shift = false;
  bool control = false;
  bool alt = false;
  bool super = false;
  bool repeat = false;
};

class KeyMonitor {
 public:
  virtual ~KeyMonitor() = default;
  // Blocks, calling `on_press` for every key press, until `stop()` or until the display goes away.
  // Fails when listening cannot start; returns normally when it ended.
  virtual Status run(const std::function<void(const KeyPress&)>& on_press) = 0;
  virtual void stop() = 0;
};

std::shared_ptr<KeyMonitor> make_x11_key_monitor(const std::string& display);

}  // namespace tw::platform
