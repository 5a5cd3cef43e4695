/*
 * Calls get_runtime_diagnostics directly, without a running application. The default and the
 * filled state are compared as whole JSON texts, so a renamed, added or reordered member fails,
 * while refusals and poisoned locks are compared by their exact error text. Each case builds its
 * own RuntimeShortcuts, so no state passes from one to the next.
 */
#include "desktop/shell/diagnostics.hpp"

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace tw::shell {
namespace {

// The answers are captured by value, because the lambdas outlive this function's parameters.
PermissionQueries answering(bool microphone, bool accessibility, bool input_monitoring) {
  return {[=] { return microphone; }, [=] { return accessibility; }, [=] { return input_monitoring; }};
}

TEST(RuntimeDiagnostics, BeforeAnyRegistrationTheDefaultsAreReported) {
  voice::RuntimeShortcuts shortcuts;
  auto d = get_runtime_diagnostics("hub", shortcuts, {});
  ASSERT_OK(d);
  // The whole reply, members in their declared order: nothing else is in it.
  EXPECT_EQ(dump_json(to_json(*d)),
            R"({"microphoneAuthorized":false,"accessibilityTrusted":false,"inputMonitoringTrusted":false,)"
            R"("shortcuts":{"asr":"ctrl+shift+d","dictate":"ctrl+p","polish":"ctrl+shift+p","appBindings":[]},)"
            R"("shortcutRegistrationReady":false,"shortcutRegistrationMessage":"快捷键尚未注册"})");
}

TEST(RuntimeDiagnostics, CopiesWhatTheRegistrationStoredAndAsksThePermissions) {
  voice::RuntimeShortcuts shortcuts;
  voice::ShortcutProfile profile;
  // Only `asr` and the bindings are changed; `dictate` and `polish` keep their defaults in the
  // expected text.
  profile.asr = "alt+space";
  profile.app_bindings.push_back({"b1", "ctrl+alt+n", "openApp", "Notes", "/Applications/Notes.app", "2026-01-02T03:04:05Z"});
  ASSERT_OK(voice::set_shortcut_runtime_status(shortcuts, profile, true, "快捷键已注册"));
  // With true, false, true, an accessibility answer swapped with either neighbour would change the
  // reply.
  auto d = get_runtime_diagnostics("hub", shortcuts, answering(true, false, true));
  ASSERT_OK(d);
  EXPECT_EQ(dump_json(to_json(*d)),
            R"({"microphoneAuthorized":true,"accessibilityTrusted":false,"inputMonitoringTrusted":true,)"
            R"("shortcuts":{"asr":"alt+space","dictate":"ctrl+p","polish":"ctrl+shift+p","appBindings":[)"
            R"({"id":"b1","shortcut":"ctrl+alt+n","actionType":"openApp","appName":"Notes",)"
            R"("appPath":"/Applications/Notes.app","createdAt":"2026-01-02T03:04:05Z"}]},)"
            R"("shortcutRegistrationReady":true,"shortcutRegistrationMessage":"快捷键已注册"})");
  EXPECT_EQ(d->shortcuts, profile);
}

TEST(RuntimeDiagnostics, RefusalsAndPoisonedLocks) {
  // The label is matched exactly: "HUB" and the empty string are refused like the other windows.
  for (const std::string window : {"main", "toast", "result", "HUB", ""}) {
    voice::RuntimeShortcuts shortcuts;
    bool asked = false;
    // The assignment is also the value returned, and the flag staying false shows that the refusal
    // came before the query.
    PermissionQueries spy{[&] { return asked = true; }, {}, {}};
    EXPECT_EQ(get_runtime_diagnostics(window, shortcuts, spy).error().text,
              "当前窗口无权执行敏感管理操作（错误码：SENSITIVE_MANAGEMENT_FORBIDDEN）");
    EXPECT_FALSE(asked);
  }
  // Each lock is poisoned in an object of its own, because a failed profile lock returns before
  // the status is reached.
  voice::RuntimeShortcuts profile_poisoned;
  profile_poisoned.profile.poison();
  EXPECT_EQ(get_runtime_diagnostics("hub", profile_poisoned, {}).error().text, "读取快捷键状态失败：状态锁已损坏");
  voice::RuntimeShortcuts status_poisoned;
  status_poisoned.status.poison();
  EXPECT_EQ(get_runtime_diagnostics("hub", status_poisoned, {}).error().text, "读取快捷键注册结果失败：状态锁已损坏");
}

}  // namespace
}  // namespace tw::shell
