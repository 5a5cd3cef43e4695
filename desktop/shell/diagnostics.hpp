#pragma once
// What the interface's layout shows about the running application: the shortcut profile, whether
// it was registered, and the three permissions the voice input and pasting rely on.

#include <functional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "desktop/voice/voice.hpp"

namespace tw::shell {

inline constexpr std::string_view kShortcutProfileReadFailed = "读取快捷键状态失败：状态锁已损坏";
inline constexpr std::string_view kShortcutRegistrationReadFailed = "读取快捷键注册结果失败：状态锁已损坏";

// Plain queries that never prompt the user; one left empty answers false, as a status that cannot
// be asked does.
struct PermissionQueries {
  std::function<bool()> microphone_authorized;
  std::function<bool()> accessibility_trusted;
  std::function<bool()> input_monitoring_trusted;
};

struct RuntimeDiagnostics {
  bool microphone_authorized = false;
  bool accessibility_trusted = false;
  bool input_monitoring_trusted = false;
  voice::ShortcutProfile shortcuts;
  bool shortcut_registration_ready = false;
  std::string shortcut_registration_message;
};
OrderedJson to_json(const RuntimeDiagnostics& diagnostics);

// The two parts of `shortcuts` are locked one after the other, never together.
Result<RuntimeDiagnostics> get_runtime_diagnostics(std::string_view window, voice::RuntimeShortcuts& shortcuts,
                                                   const PermissionQueries& permissions);

}  // namespace tw::shell
