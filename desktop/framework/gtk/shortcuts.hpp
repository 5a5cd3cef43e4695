#pragma once
// Global shortcuts on X11: each registered accelerator is grabbed on the root window with
// XGrabKey (also under the Caps Lock and Num Lock modifiers), and key presses and releases of a
// grabbed key reach `on_shortcut` on the GTK main thread. Used on the main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "desktop/framework/framework.hpp"

namespace tw::framework::gtk {

// Codes of the failures of `X11Shortcuts::register_shortcut`.
inline constexpr std::string_view kShortcutInvalid = "SHORTCUT_INVALID";
inline constexpr std::string_view kShortcutKeyMissing = "SHORTCUT_KEY_MISSING";
inline constexpr std::string_view kShortcutAlreadyRegistered = "SHORTCUT_ALREADY_REGISTERED";
inline constexpr std::string_view kShortcutTaken = "SHORTCUT_TAKEN";
inline constexpr std::string_view kShortcutNoDisplay = "SHORTCUT_NO_DISPLAY";

// An accelerator text taken apart: the X modifier mask (Control, Shift, Mod1 for Alt, Mod4 for
// Super) and the keysym of its one key.
struct Accelerator {
  unsigned int modifiers = 0;
  unsigned long keysym = 0;
  bool operator==(const Accelerator&) const = default;
};

// Case-insensitive, blanks ignored, parts joined by "+": the modifiers CommandOrControl, CmdOrCtrl,
// Control, Ctrl (Control here); Alt, Option; Shift; Super, Meta, Command, Cmd, Win (Super here);
// AltGr; then
// exactly one key: KeyA..KeyZ, Digit0..Digit9, a letter, a digit, F1..F24, Space, Enter, Escape,
// Tab, Backspace, Delete, Insert, Home, End, PageUp, PageDown, the arrows, or punctuation.
std::optional<Accelerator> parse_accelerator(std::string_view text);

class X11Shortcuts {
 public:
  explicit X11Shortcuts(std::function<void(const std::string& shortcut, ShortcutState)> on_shortcut);
  ~X11Shortcuts();
  X11Shortcuts(const X11Shortcuts&) = delete;
  X11Shortcuts& operator=(const X11Shortcuts&) = delete;

  // `shortcut` in the framework's text form (e.g. "CommandOrControl+Shift+Space", "Alt+KeyK").
  // The handler later receives the text exactly as registered here.
  Status register_shortcut(const std::string& shortcut);
  Status unregister_all();
  std::vector<std::string> registered() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::framework::gtk
