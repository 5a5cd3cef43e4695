/*
 * Turns raw key presses into voice mode starts and keeps the listener behind them running. The
 * outer loop makes numbered attempts; each one blocks in the monitor, which passes every press to
 * the matcher. The matcher keeps no state of its own and reaches the profile, the log and the mode
 * start through the hooks.
 */
#include "desktop/voice/detail/ctrl_monitor.hpp"

namespace tw::voice {

std::optional<std::string> ctrl_only_capture(const platform::KeyPress& press) {
  if (press.key.size() != 1) return std::nullopt;
  const char k = press.key[0];
  const bool counted = (k >= 'a' && k <= 'z') || (k >= '0' && k <= '9');
  // Control must be the sole modifier: "p" with Control gives "ctrl+p", while Control+Shift+P
  // gives nothing.
  if (!counted || !press.control || press.shift || press.alt || press.super) return std::nullopt;
  return "ctrl+" + press.key;
}

std::optional<std::string> handle_ctrl_only_key(const CtrlOnlyMonitorHooks& hooks, const platform::KeyPress& press) {
  auto captured = ctrl_only_capture(press);
  if (!captured) return std::nullopt;
  // Keys that match no shortcut leave no trace: the log must not become a record of typing.
  const std::string canonical = normalize_shortcut(*captured);
  if (!is_ctrl_only_shortcut(canonical)) return std::nullopt;
  // Read afresh for each candidate press, so a changed binding applies without restarting the
  // monitor.
  auto profile = hooks.profile();
  if (!profile) return std::nullopt;
  std::optional<std::string> mode;
  // Both sides are normalised, so spelling differences do not matter; if two modes share a
  // shortcut, the first in this order wins.
  if (canonical == normalize_shortcut(profile->asr)) mode = "asr";
  else if (canonical == normalize_shortcut(profile->polish)) mode = "polish";
  else if (canonical == normalize_shortcut(profile->dictate)) mode = "dictate";
  // Holding the keys starts the mode once.
  if (!mode || press.repeat) return std::nullopt;
  hooks.diagnostic("ctrl-only matched " + *captured + " " + *mode);
  hooks.trigger(*mode);
  return mode;
}

void run_ctrl_only_monitor_attempt(platform::KeyMonitor& monitor, const CtrlOnlyMonitorHooks& hooks, int attempt) {
  // Attempts 1, 12, 24 and so on report, so a lasting failure does not raise a notice on every
  // retry.
  const bool report = attempt == 1 || attempt % 12 == 0;
  if (!hooks.input_monitoring()) {
    if (report)
      hooks.report(kCtrlInputMonitoringMissingCode,
                   "Tidewell 尚未获得输入监控权限，已请求系统授权；授权后会自动重试 Ctrl-only 快捷键监听。");
    return;
  }
  hooks.diagnostic("ctrl-only event tap starting");
  auto ran = monitor.run([&](const platform::KeyPress& press) { handle_ctrl_only_key(hooks, press); });
  const std::string note = ran ? "Ctrl-only 快捷键兜底监听已停止，正在尝试重新启动。"
                               : "启动 Ctrl-only 快捷键兜底监听失败，请确认 Tidewell 已获得输入监控权限。";
  hooks.diagnostic(note);
  if (report) hooks.report(kCtrlTapFailedCode, note);
}

void run_ctrl_only_monitor(platform::KeyMonitor& monitor, const CtrlOnlyMonitorHooks& hooks, const Clock& clock,
                           const std::atomic<bool>& stop) {
  for (int attempt = 1; !stop.load(); ++attempt) {
    run_ctrl_only_monitor_attempt(monitor, hooks, attempt);
    // The pause is cut short when asked to stop, so that shutting down is prompt.
    for (int i = 0; i < 50 && !stop.load(); ++i) clock.sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tw::voice
