/*
 * Starts from the struct's built-in defaults and lets six environment variables replace program
 * paths, each passing through the same filter.
 */
#include "desktop/codex_desktop/detail/codex_settings.hpp"

#include "common/text.hpp"

namespace tw::codex_desktop {

namespace {

void take_absolute_path(const Environment& env, std::string_view name, std::string& into) {
  auto value = env.non_empty(name);
  if (!value || value->front() != '/' || !text::is_valid_utf8(*value)) return;
  // A NUL would cut the path short once it is passed on as a C string, so such a value is dropped.
  if (value->find('\0') != std::string_view::npos) return;
  into = std::string(*value);
}

}  // namespace

CodexDesktopSettings codex_desktop_settings_from(const Environment& env) {
  CodexDesktopSettings s;
  take_absolute_path(env, "TIDEWELL_CODEX_EXECUTABLE", s.executable_path);
  take_absolute_path(env, "TIDEWELL_PS_PROGRAM", s.ps_program);
  take_absolute_path(env, "TIDEWELL_LSOF_PROGRAM", s.lsof_program);
  take_absolute_path(env, "TIDEWELL_CODESIGN_PROGRAM", s.codesign_program);
  take_absolute_path(env, "TIDEWELL_OSASCRIPT_PROGRAM", s.osascript_program);
  take_absolute_path(env, "TIDEWELL_OPEN_PROGRAM", s.open_program);
  return s;
}

}  // namespace tw::codex_desktop
