#pragma once
// Reading the text the user has selected in the application in front: Control+C with a marker on
// the clipboard, so that a copy that brought nothing is told apart from the old contents, and the
// user's clipboard written back whatever happens.

#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/json.hpp"
#include "common/result.hpp"
#include "desktop/voice/detail/paste.hpp"

namespace tw::voice {

struct SelectedTextResponse {
  std::string text;
  std::string target_app;
  bool accessibility_trusted = true;
  bool clipboard_restored = false;
  std::string clipboard_restore_message;
  std::string copy_method;
};
OrderedJson to_json(const SelectedTextResponse& r);

std::string selection_marker_text(pid_t pid);

// Blocks for the keystroke and 120 ms while the application in front copies.
Result<SelectedTextResponse> read_selected_text(const PasteEnvironment& env, pid_t own_pid);

}  // namespace tw::voice
