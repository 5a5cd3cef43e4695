#pragma once
// The Control-plus-one-key monitor: it listens to every key press without taking or delaying any,
// recognises Control with one of 36 letters and digits, and starts the voice mode that the current
// profile binds to it. The listening itself is the platform's; this is what a press means.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "desktop/platform/desktop_input.hpp"
#include "desktop/voice/detail/shortcuts.hpp"

namespace tw::voice {

inline constexpr std::string_view kCtrlTapFailedCode = "MACOS_CTRL_SHORTCUT_TAP_FAILED";
inline constexpr std::string_view kCtrlInputMonitoringMissingCode = "MACOS_CTRL_SHORTCUT_INPUT_MONITORING_MISSING";
inline constexpr std::string_view kCtrlMonitorOperation = "macos_ctrl_only_shortcut_monitor";

struct CtrlOnlyMonitorHooks {
  // The current profile, copied under its lock; nothing when the lock is poisoned.
  std::function<std::optional<ShortcutProfile>()> profile;
  std::function<void(std::string_view)> diagnostic;
  // Starts the voice mode; must not block the listener.
  std::function<void(const std::string& mode)> trigger;
  // Whether key presses meant for other applications may be watched.
  std::function<bool()> input_monitoring;
  // Records the failure in the desktop error log and shows it as a hub notice.
  std::function<void(std::string_view code, const std::string& text)> report;
};

// The key text of a press that counts ("ctrl+p"), or nothing.
std::optional<std::string> ctrl_only_capture(const platform::KeyPress& press);
// The mode a press starts, if any; calls `trigger` for it.
std::optional<std::string> handle_ctrl_only_key(const CtrlOnlyMonitorHooks& hooks, const platform::KeyPress& press);

// One attempt, numbered from 1: listens until the monitor ends, then notes and, on attempt 1 and
// every twelfth, reports why.
void run_ctrl_only_monitor_attempt(platform::KeyMonitor& monitor, const CtrlOnlyMonitorHooks& hooks, int attempt);
// Attempts with 5 s between them until `stop` is set.
void run_ctrl_only_monitor(platform::KeyMonitor& monitor, const CtrlOnlyMonitorHooks& hooks, const Clock& clock,
                           const std::atomic<bool>& stop);

}  // namespace tw::voice
