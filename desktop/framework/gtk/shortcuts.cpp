/*
 * Turns accelerator texts into X key grabs on the root window and turns the key events that follow
 * into pressed and released calls. Registration parses the text, attaches to the default display
 * on first need, maps the keysym to a keycode, grabs it and then records it in `grabs`. That list
 * is the shared state: the GDK filter searches it for each key event and tracks in it which
 * shortcut is down, while unregistering releases and empties it. Once the display closes, no X
 * call is made any more and later registrations fail.
 */
#include "desktop/framework/gtk/shortcuts.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
// Xlib's `Status` macro would turn our result type into int.
#undef Status

#include <array>
#include <cctype>
#include <utility>

namespace tw::framework::gtk {

namespace {

// Drops spaces and tabs but no other white space, so "Shift + Control + KeyD" becomes
// "shift+control+keyd". The cast to unsigned char matters because `std::tolower` is undefined for
// negative values, which the bytes of non-ASCII UTF-8 text can be.
std::string lower_without_blanks(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == ' ' || c == '\t') continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// Expects a part already in lower case and compares it whole. Several names share a mask, so
// different texts can describe the same grab.
std::optional<unsigned int> modifier_of(std::string_view part) {
  static constexpr std::array<std::pair<std::string_view, unsigned int>, 14> kModifiers{{
      {"commandorcontrol", ControlMask},
      {"cmdorctrl", ControlMask},
      {"commandorctrl", ControlMask},
      {"control", ControlMask},
      {"ctrl", ControlMask},
      {"alt", Mod1Mask},
      {"option", Mod1Mask},
      {"shift", ShiftMask},
      {"super", Mod4Mask},
      {"meta", Mod4Mask},
      {"command", Mod4Mask},
      {"cmd", Mod4Mask},
      {"win", Mod4Mask},
      {"altgr", Mod5Mask},
  }};
  for (const auto& [name, mask] : kModifiers) {
    if (part == name) return mask;
  }
  return std::nullopt;
}

// Expects lower case too. Letters and digits need no table because their keysyms equal their ASCII
// codes: "d", and "keyd" through its last character, both give XK_d.
std::optional<KeySym> keysym_of(std::string_view part) {
  if (part.size() == 1) {
    const char c = part[0];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return static_cast<KeySym>(c);  // Latin-1 keysyms
  }
  if (part.size() == 4 && part.starts_with("key") && part[3] >= 'a' && part[3] <= 'z') {
    return static_cast<KeySym>(part[3]);
  }
  if (part.size() == 6 && part.starts_with("digit") && part[5] >= '0' && part[5] <= '9') {
    return static_cast<KeySym>(part[5]);
  }
  // A lone "f" has already been returned as the letter. The function keysyms are consecutive, so
  // "f12" gives n = 12 and XK_F1 + 11; "f0", "f01" and "f25" are refused.
  if (part.size() >= 2 && part.size() <= 3 && part[0] == 'f') {
    int n = 0;
    for (const char c : part.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (part[1] == '0' || n < 1 || n > 24) return std::nullopt;
    return static_cast<KeySym>(XK_F1 + (n - 1));
  }
  static constexpr std::array<std::pair<std::string_view, KeySym>, 50> kNamed{{
      {"space", XK_space},
      {"enter", XK_Return},
      {"return", XK_Return},
      {"escape", XK_Escape},
      {"esc", XK_Escape},
      {"tab", XK_Tab},
      {"backspace", XK_BackSpace},
      {"delete", XK_Delete},
      {"del", XK_Delete},
      {"insert", XK_Insert},
      {"home", XK_Home},
      {"end", XK_End},
      {"pageup", XK_Page_Up},
      {"pagedown", XK_Page_Down},
      {"up", XK_Up},
      {"down", XK_Down},
      {"left", XK_Left},
      {"right", XK_Right},
      {"arrowup", XK_Up},
      {"arrowdown", XK_Down},
      {"arrowleft", XK_Left},
      {"arrowright", XK_Right},
      {"printscreen", XK_Print},
      {"comma", XK_comma},
      {",", XK_comma},
      {"period", XK_period},
      {".", XK_period},
      {"slash", XK_slash},
      {"/", XK_slash},
      {"semicolon", XK_semicolon},
      {";", XK_semicolon},
      {"quote", XK_apostrophe},
      {"'", XK_apostrophe},
      {"bracketleft", XK_bracketleft},
      {"[", XK_bracketleft},
      {"bracketright", XK_bracketright},
      {"]", XK_bracketright},
      {"backslash", XK_backslash},
      {"\\", XK_backslash},
      {"minus", XK_minus},
      {"-", XK_minus},
      {"equal", XK_equal},
      {"=", XK_equal},
      {"backquote", XK_grave},
      {"`", XK_grave},
      {"plus", XK_plus},
      {"numpadenter", XK_KP_Enter},
      {"capslock", XK_Caps_Lock},
      {"pause", XK_Pause},
      {"scrolllock", XK_Scroll_Lock},
  }};
  for (const auto& [name, sym] : kNamed) {
    if (part == name) return sym;
  }
  return std::nullopt;
}

// The modifiers a shortcut is matched on; Lock, Num Lock and the mouse buttons are left out.
constexpr unsigned int kMatchedModifiers = ControlMask | ShiftMask | Mod1Mask | Mod4Mask | Mod5Mask;

Error shortcut_error(std::string_view code, std::string text) { return silent_code_error(code, std::move(text)); }

}  // namespace

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  const std::string flat = lower_without_blanks(text);
  Accelerator result;
  bool have_key = false;
  std::size_t start = 0;
  // `<=` lets an empty last part be seen. "ctrl+" has size 5, so its second round starts at 5,
  // finds an empty part and refuses the text. In "ctrl++", size 6, the second round finds the "+"
  // at 5, the last character, and takes it as the key. An empty text fails in the first round.
  while (start <= flat.size()) {
    std::size_t end = flat.find('+', start);
    if (end == std::string::npos) end = flat.size();
    std::string_view part = std::string_view(flat).substr(start, end - start);
    // "Ctrl++" and a trailing "+": the plus key itself.
    if (part.empty() && end + 1 == flat.size() && end < flat.size()) {
      part = "plus";
      end = flat.size();
    }
    if (part.empty()) return std::nullopt;
    if (auto mask = modifier_of(part)) {
      if (have_key) return std::nullopt;  // modifiers come before the key
      // Or-ing makes a repeated modifier harmless: "ctrl+ctrl+p" equals "ctrl+p".
      result.modifiers |= *mask;
    } else if (auto sym = keysym_of(part)) {
      if (have_key) return std::nullopt;  // X grabs one key with its modifiers, never a chord
      result.keysym = *sym;
      have_key = true;
    } else {
      return std::nullopt;
    }
    start = end + 1;
  }
  if (!have_key) return std::nullopt;
  return result;
}

// The filter and the "closed" handler hold a raw pointer to this object, so it must keep its
// address and outlive both connections.
struct X11Shortcuts::Impl {
  struct Grab {
    std::string text;
    // Stored without the lock modifiers, which are added when grabbing and ungrabbing and masked
    // out when matching.
    KeyCode keycode = 0;
    unsigned int modifiers = 0;
    bool held = false;  // between a press and its release: auto-repeat presses are not reported
  };

  std::function<void(const std::string&, ShortcutState)> on_shortcut;
  GdkDisplay* gdk_display = nullptr;
  GdkWindow* root = nullptr;
  bool filtering = false;
  // Once the display is closed its connection and every grab on it are gone with it.
  bool display_closed = false;
  gulong closed_handler = 0;
  std::vector<Grab> grabs;

  // Valid only after `ensure_display` has succeeded and while the display is open; the same goes
  // for `xroot`.
  Display* xdisplay() const { return gdk_x11_display_get_xdisplay(gdk_display); }
  Window xroot() const { return gdk_x11_window_get_xid(root); }

  // The grab must also hold while Caps Lock or Num Lock is on: X matches modifiers exactly.
  std::array<unsigned int, 4> lock_variants() const {
    unsigned int num_lock = 0;
    Display* d = xdisplay();
    const KeyCode num_lock_code = XKeysymToKeycode(d, XK_Num_Lock);
    if (XModifierKeymap* map = XGetModifierMapping(d); map != nullptr) {
      for (int mod = 0; mod < 8 && num_lock_code != 0; ++mod) {
        for (int k = 0; k < map->max_keypermod; ++k) {
          // The map holds eight rows of `max_keypermod` keycodes, one row per modifier bit. Num
          // Lock found in row 4 gives 1 << 4, which is Mod2Mask. If it is in no row, `num_lock`
          // stays 0 and the four variants merely repeat the first two.
          if (map->modifiermap[mod * map->max_keypermod + k] == num_lock_code) num_lock = 1U << mod;
        }
      }
      XFreeModifiermap(map);
    }
    return {0U, LockMask, num_lock, LockMask | num_lock};
  }

  // Also used after a partly failed registration: ungrabbing a combination this client does not
  // hold changes nothing, and errors are discarded.
  void ungrab(const Grab& g) {
    gdk_x11_display_error_trap_push(gdk_display);
    for (const unsigned int extra : lock_variants()) XUngrabKey(xdisplay(), g.keycode, g.modifiers | extra, xroot());
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
  }

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const auto* event = static_cast<const XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const XKeyEvent& key = event->xkey;
    // Caps Lock or Num Lock in the event state must not spoil the comparison with the stored
    // modifiers.
    const unsigned int modifiers = key.state & kMatchedModifiers;
    const bool press = event->type == KeyPress;
    for (auto& g : self->grabs) {
      if (g.keycode != key.keycode) continue;
      // A release belongs to the held shortcut of its key even when a modifier went up first.
      if (press ? g.modifiers != modifiers : !g.held) continue;
      // Reached with equal values only by a repeated press, since a release without a held press
      // was skipped above. The event is swallowed without a call.
      if (press == g.held) return GDK_FILTER_REMOVE;
      g.held = press;
      // Copied: the handler may unregister everything, which drops `g`.
      const std::string text = g.text;
      // Runs synchronously inside event dispatch. Neither `g` nor the list is touched afterwards.
      if (self->on_shortcut) self->on_shortcut(text, press ? ShortcutState::pressed : ShortcutState::released);
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }

  static void closed(GdkDisplay*, gboolean, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->display_closed = true;
    self->grabs.clear();
  }

  // Attaches once and returns at once on later calls. The closed check comes first because
  // `gdk_display` stays non-null after closing, when it must no longer be used.
  Status ensure_display() {
    if (display_closed) return fail(shortcut_error(kShortcutNoDisplay, "全局快捷键需要 X11 显示"));
    if (gdk_display != nullptr) return {};
    GdkDisplay* d = gdk_display_get_default();
    if (d == nullptr || !GDK_IS_X11_DISPLAY(d)) {
      return fail(shortcut_error(kShortcutNoDisplay, "全局快捷键需要 X11 显示"));
    }
    gdk_display = d;
    root = gdk_screen_get_root_window(gdk_display_get_default_screen(d));
    // GDK has no use for key events on the root window and would drop them; a filter sees them first.
    gdk_window_add_filter(root, &Impl::filter, this);
    filtering = true;
    closed_handler = g_signal_connect(d, "closed", G_CALLBACK(&Impl::closed), this);
    return {};
  }
};

X11Shortcuts::X11Shortcuts(std::function<void(const std::string& shortcut, ShortcutState)> on_shortcut)
    : impl_(std::make_unique<Impl>()) {
  impl_->on_shortcut = std::move(on_shortcut);
}

// Grabs go first, while the display is still usable, then the filter and the signal handler, which
// would otherwise call into a destroyed `Impl`. With no display attached, or a closed one, there
// is nothing to undo.
X11Shortcuts::~X11Shortcuts() {
  if (impl_->gdk_display == nullptr || impl_->display_closed) return;
  (void)unregister_all();
  if (impl_->filtering) gdk_window_remove_filter(impl_->root, &Impl::filter, impl_.get());
  g_signal_handler_disconnect(impl_->gdk_display, impl_->closed_handler);
}

// The text is parsed before the display is needed, so a bad text is reported as invalid even
// without X11. On failure `grabs` is left unchanged.
Status X11Shortcuts::register_shortcut(const std::string& shortcut) {
  const auto accelerator = parse_accelerator(shortcut);
  if (!accelerator) return fail(shortcut_error(kShortcutInvalid, "无法识别的快捷键：" + shortcut));
  if (auto r = impl_->ensure_display(); !r) return r;
  Display* d = impl_->xdisplay();
  const KeyCode keycode = XKeysymToKeycode(d, accelerator->keysym);
  if (keycode == 0) return fail(shortcut_error(kShortcutKeyMissing, "键盘上没有这个键：" + shortcut));
  // X accepts a second grab of the same keys from the same client without an error, so duplicates
  // must be caught here. Comparing keycodes makes "Control+KeyP" collide with "ctrl+p".
  for (const auto& g : impl_->grabs) {
    if (g.text == shortcut || (g.keycode == keycode && g.modifiers == accelerator->modifiers)) {
      return fail(shortcut_error(kShortcutAlreadyRegistered, "快捷键已注册：" + shortcut));
    }
  }
  Impl::Grab grab{shortcut, keycode, accelerator->modifiers, false};
  // Another client's grab of the same keys is reported only as an asynchronous BadAccess; the
  // trap syncs with the server and hands it back here instead of to the default handler, which
  // would end the process.
  gdk_x11_display_error_trap_push(impl_->gdk_display);
  for (const unsigned int extra : impl_->lock_variants()) {
    // With owner_events False the events are reported to the root window, where the filter
    // listens. The asynchronous modes keep keyboard and pointer input flowing during the grab.
    XGrabKey(d, keycode, grab.modifiers | extra, impl_->xroot(), False, GrabModeAsync, GrabModeAsync);
  }
  const int error = gdk_x11_display_error_trap_pop(impl_->gdk_display);
  if (error != 0) {
    // Some of the variants may have been granted before another failed, so all are released.
    impl_->ungrab(grab);
    if (error == BadAccess) return fail(shortcut_error(kShortcutTaken, "快捷键已被其他程序占用：" + shortcut));
    return fail(
        shortcut_error(kShortcutInvalid, "注册快捷键失败：" + shortcut + "（X 错误 " + std::to_string(error) + "）"));
  }
  impl_->grabs.push_back(std::move(grab));
  return {};
}

// Can be called repeatedly, or before anything was registered. A shortcut still held down is
// forgotten, so its release is not reported.
Status X11Shortcuts::unregister_all() {
  if (impl_->gdk_display == nullptr || impl_->display_closed) {
    impl_->grabs.clear();
    return {};
  }
  for (const auto& g : impl_->grabs) impl_->ungrab(g);
  impl_->grabs.clear();
  // Xlib buffers requests; without the flush the ungrabs could wait until later traffic, leaving
  // the keys taken from other clients.
  XFlush(impl_->xdisplay());
  return {};
}

// Returns copies in the order of registration; empty after the display has closed.
std::vector<std::string> X11Shortcuts::registered() const {
  std::vector<std::string> out;
  out.reserve(impl_->grabs.size());
  for (const auto& g : impl_->grabs) out.push_back(g.text);
  return out;
}

}  // namespace tw::framework::gtk
