#pragma once
// Pasting a finished text into the application in front: the clipboard is saved with every type
// it offers, the text goes in, one Control+V is sent, and the saved clipboard comes back once the
// receiver has fetched the text (at least 45 ms, at most 2 s later). Also the clipboard and
// keystroke steps that reading the selection reuses.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/lock.hpp"
#include "common/result.hpp"
#include "desktop/platform/desktop_input.hpp"

namespace tw::voice {

struct PasteResponse {
  bool command_sent = false;
  bool insertion_verified = false;
  std::string message;
  bool requires_accessibility = false;
  std::string target_app;
  bool clipboard_written = false;
  bool clipboard_matches_expected = false;
  bool clipboard_restore_attempted = false;
  bool clipboard_restored = false;
  std::string clipboard_restore_message;
  bool accessibility_trusted = false;
  std::string paste_method;
  std::string frontmost_before_paste;
  std::string frontmost_after_activate;
  std::string frontmost_after_paste;
  std::string verification_status;
  std::string focused_element_before_paste;
  std::string focused_element_after_activate;
  std::string focused_element_after_paste;
};
OrderedJson to_json(const PasteResponse& r);

// Where the user's input was when a run started: the click that gives it the focus back.
struct PasteFocusTarget {
  std::string app_name;
  std::string focus_summary;
  platform::ScreenPoint point;
};
struct RuntimePasteFocusTarget {
  Guarded<std::optional<PasteFocusTarget>> target;
};

struct ClipboardRestoreStatus {
  std::string message;
  bool attempted = false;
  bool restored = false;
};
ClipboardRestoreStatus build_clipboard_restore_status(const Status& restore);
ClipboardRestoreStatus clipboard_restore_not_attempted(std::string message);

struct PasteTriggerResult {
  std::string method;
  bool trusted = false;
};

// What a paste uses of the desktop: built by the shell, fakes in tests.
struct PasteEnvironment {
  platform::DesktopInput input;
  const Clock* clock = nullptr;
  // The shell's name normalisation: the system's own names become empty.
  std::function<std::string(std::string_view)> normalize_app;
  // Hides the voice windows; shows window `main` again after a failed keystroke.
  std::function<void()> hide_voice_windows;
  std::function<void()> show_main_window;
};

platform::FocusStatus read_stable_paste_focus_status(const PasteEnvironment& env);
Result<std::string> restore_paste_focus_target(const PasteEnvironment& env, const PasteFocusTarget& target);
Result<PasteTriggerResult> trigger_system_paste(const PasteEnvironment& env);

// Blocks for its waits (40 ms, the focus retries, the receiver's fetch before the clipboard comes back).
Result<PasteResponse> paste_text_core(const PasteEnvironment& env, RuntimePasteFocusTarget& saved_focus,
                                      std::string_view text, std::string_view target_app);

}  // namespace tw::voice
