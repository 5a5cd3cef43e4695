/*
 * Gathers the shortcut profile, its registration status and three permissions for the hub window,
 * and turns them into JSON. The window check comes first, so a refused caller takes no lock and
 * triggers no query. A lock that fails ends the call with its own message, before any permission
 * is asked.
 */
#include "desktop/shell/diagnostics.hpp"

#include "desktop/app_core/app_core.hpp"

namespace tw::shell {

namespace {
// Calling an empty std::function throws, so emptiness is tested first.
bool ask(const std::function<bool()>& query) { return query && query(); }
}  // namespace

OrderedJson to_json(const RuntimeDiagnostics& d) {
  return OrderedJson{{"microphoneAuthorized", d.microphone_authorized},
                     {"accessibilityTrusted", d.accessibility_trusted},
                     {"inputMonitoringTrusted", d.input_monitoring_trusted},
                     {"shortcuts", voice::to_json(d.shortcuts)},
                     {"shortcutRegistrationReady", d.shortcut_registration_ready},
                     {"shortcutRegistrationMessage", d.shortcut_registration_message}};
}

Result<RuntimeDiagnostics> get_runtime_diagnostics(std::string_view window, voice::RuntimeShortcuts& shortcuts,
                                                   const PermissionQueries& permissions) {
  if (auto w = app_core::require_hub(window); !w) return fail(w.error());
  RuntimeDiagnostics out;
  {
    auto profile = shortcuts.profile.lock();
    if (!profile) return fail(std::string(kShortcutProfileReadFailed));
    // Copied while the lock is held: `**profile` goes through the lock's result and then its guard
    // to the value.
    out.shortcuts = **profile;
  }
  {
    auto status = shortcuts.status.lock();
    if (!status) return fail(std::string(kShortcutRegistrationReadFailed));
    out.shortcut_registration_ready = (*status)->ready;
    out.shortcut_registration_message = (*status)->message;
  }
  out.microphone_authorized = ask(permissions.microphone_authorized);
  out.accessibility_trusted = ask(permissions.accessibility_trusted);
  out.input_monitoring_trusted = ask(permissions.input_monitoring_trusted);
  return out;
}

}  // namespace tw::shell
