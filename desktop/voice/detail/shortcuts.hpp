#pragma once
// Shortcut profiles: their canonical text form, validation, registration with the global-shortcut
// plugin, the start-up registration with its fallbacks, and the voice run's state objects.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/lock.hpp"
#include "common/result.hpp"
#include "desktop/framework/framework.hpp"
#include "desktop/voice/detail/recorder.hpp"

namespace tw::voice {

struct AppShortcutBinding {
  std::string id;
  std::string shortcut;
  std::string action_type;
  std::string app_name;
  std::string app_path;
  std::string created_at;
  bool operator==(const AppShortcutBinding&) const = default;
};

struct ShortcutProfile {
  std::string asr = "ctrl+shift+d";
  std::string dictate = "ctrl+p";
  std::string polish = "ctrl+shift+p";
  std::vector<AppShortcutBinding> app_bindings;
  static ShortcutProfile default_profile() { return {}; }
  bool operator==(const ShortcutProfile&) const = default;
};

OrderedJson to_json(const ShortcutProfile& profile);
Result<ShortcutProfile> shortcut_profile_from_json(const Json& value);

struct ShortcutRegistrationStatus {
  std::string message = "快捷键尚未注册";
  bool ready = false;
};

struct RuntimeShortcuts {
  Guarded<ShortcutProfile> profile;
  Guarded<ShortcutRegistrationStatus> status;
};

struct RuntimeVoiceShortcutDebounce {
  struct Last {
    std::string mode;
    std::chrono::steady_clock::time_point at;
  };
  Guarded<std::optional<Last>> last;
};

std::string normalize_shortcut(std::string_view text);
std::string normalize_shortcut_or_default(std::string_view text, std::string_view fallback);
Result<ShortcutProfile> normalize_shortcut_profile(const ShortcutProfile& profile);
bool is_ctrl_only_shortcut(std::string_view text);

Status register_shortcut_profile(const framework::AppHandle& app, const ShortcutProfile& profile);

struct NoSavedProfile {};
using StartupProfile = std::variant<ShortcutProfile, NoSavedProfile>;
Result<StartupProfile> read_startup_shortcut_profile(const framework::AppHandle& app);

Status set_shortcut_runtime_status(RuntimeShortcuts& runtime, const ShortcutProfile& profile, bool ready,
                                   const std::string& message);
Status set_shortcut_runtime(RuntimeShortcuts& runtime, const ShortcutProfile& profile,
                            const std::optional<std::string>& failure);

// The outcome of the start-up registration, stored in RuntimeShortcuts.
struct StartupRegistration {
  ShortcutProfile profile;
  bool ready = false;
  std::string message;
};
StartupRegistration register_startup_shortcuts(const framework::AppHandle& app);

// The UI command that replaces the application's shortcuts with `shortcuts` (hub only). A profile
// the plugin refuses is rolled back to the previous one when it can be; the answer is the
// normalised profile.
Result<ShortcutProfile> register_shortcuts(const framework::AppHandle& app, std::string_view window,
                                           RuntimeShortcuts& runtime, const ShortcutProfile& shortcuts);
// Unregisters every global shortcut while the hub captures a new combination (hub only); the
// runtime profile stays, and the next register_shortcuts brings the shortcuts back.
Status suspend_shortcuts_for_recording(const framework::AppHandle& app, std::string_view window);

}  // namespace tw::voice
