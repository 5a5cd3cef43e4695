/*
 * Checks how shortcut texts and whole profiles reach one canonical form, how profiles pass through
 * JSON, and how registering or suspending them changes the plugin and the runtime state. The first
 * three tests are calls on plain values. The later ones run on a headless application: a command
 * gets a window label, and the tests then compare what the backend holds, through registered_of,
 * with what RuntimeShortcuts says, through read. The two can differ, as after a suspension, so
 * they are checked separately.
 */
#include "desktop/voice/detail/shortcuts.hpp"

#include <gtest/gtest.h>

#include <set>

#include "desktop/voice/voice_test_support.hpp"

namespace tw::voice {
namespace {

// Modifiers come out in a fixed order whatever was typed: "meta+shift+ctrl+x+y" gives ctrl, cmd,
// shift and then the keys in their own order. Empty parts vanish, so "ctrl++p" equals "ctrl+p" and
// a lone "+" gives an empty text, while a repeated key as in "a+a" stays.
TEST(NormalizeShortcut, CanonicalForms) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {" Shift + Control + KeyD ", "ctrl+shift+d"},
      {"Command+Option+Digit1", "cmd+alt+1"},
      {"ctrl++p", "ctrl+p"},
      {"super+k", "super+k"},
      {"meta+shift+ctrl+x+y", "ctrl+cmd+shift+x+y"},
      {"a+a", "a+a"},
      {"  ", ""},
      {"+", ""},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(normalize_shortcut(in), out) << in;
  EXPECT_TRUE(is_ctrl_only_shortcut("Control+KeyP"));
  // Ctrl plus one further part is enough, even if that part is a modifier; ctrl alone has too few
  // parts and ctrl+shift+p too many.
  EXPECT_TRUE(is_ctrl_only_shortcut("ctrl+shift"));
  EXPECT_FALSE(is_ctrl_only_shortcut("ctrl+shift+p"));
  EXPECT_FALSE(is_ctrl_only_shortcut("ctrl"));
}

TEST(NormalizeProfile, DefaultsConflictsAndBindings) {
  ShortcutProfile p;
  p.asr = "  ";
  EXPECT_EQ(normalize_shortcut_profile(p)->asr, "ctrl+shift+d");

  // The two texts differ in case alone, so the clash shows only once both are normalised to
  // ctrl+p.
  ShortcutProfile same;
  same.dictate = "Ctrl+P";
  same.polish = "ctrl+p";
  EXPECT_EQ(normalize_shortcut_profile(same).error().text, "语音转文字、语音润色和文本润色不能使用同一个快捷键");

  auto with = [](AppShortcutBinding b) {
    ShortcutProfile q;
    q.app_bindings.push_back(std::move(b));
    return normalize_shortcut_profile(q);
  };
  const AppShortcutBinding ok{" id1 ", "Alt+KeyN", "openApp", " Notes ", " /Applications/Notes.app ", " t "};
  auto good = with(ok);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->app_bindings[0], (AppShortcutBinding{"id1", "alt+n", "openApp", "Notes", "/Applications/Notes.app", "t"}));
  auto b = ok;
  // ctrl+p is the default dictate shortcut, so a binding can clash with a voice mode as well as
  // with another binding.
  b.shortcut = "ctrl+p";
  EXPECT_EQ(with(b).error().text, "快捷键绑定冲突：ctrl+p");
  b = ok;
  // The action name and, further down, the .app ending are compared with case: openapp and
  // Notes.APP are both refused.
  b.action_type = "openapp";
  EXPECT_EQ(with(b).error().text, "当前只支持打开应用动作");
  b = ok;
  b.id = " ";
  EXPECT_EQ(with(b).error().text, "快捷键绑定缺少 ID 或快捷键");
  b = ok;
  b.app_path = " ";
  EXPECT_EQ(with(b).error().text, "快捷键绑定缺少目标 APP");
  b = ok;
  b.app_path = "/Applications/Notes.APP";
  EXPECT_EQ(with(b).error().text, "目标 APP 路径无效：/Applications/Notes.APP");
  ShortcutProfile twice;
  twice.app_bindings = {ok, ok};
  twice.app_bindings[1].id = "id2";
  EXPECT_EQ(normalize_shortcut_profile(twice).error().text, "快捷键绑定冲突：alt+n");
}

TEST(ProfileJson, ObjectsArraysAndFaults) {
  // In an object, absent fields take their defaults and unknown ones are ignored. In an array the
  // position decides: asr, dictate, polish, bindings, so two elements set the first two and leave
  // polish at its default.
  auto only_asr = shortcut_profile_from_json(Json{{"asr", "alt+a"}, {"other", 1}});
  ASSERT_TRUE(only_asr.has_value());
  EXPECT_EQ(only_asr->dictate, "ctrl+p");
  EXPECT_EQ(only_asr->polish, "ctrl+shift+p");
  auto arr = shortcut_profile_from_json(Json::array({"a", "b"}));
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(arr->dictate, "b");
  EXPECT_EQ(arr->polish, "ctrl+shift+p");
  EXPECT_FALSE(shortcut_profile_from_json(Json{{"asr", 1}}).has_value());
  // Four elements fill the four fields; the fifth makes the array too long.
  EXPECT_FALSE(shortcut_profile_from_json(Json::array({"a", "b", "c", Json::array(), "e"})).has_value());
  EXPECT_EQ(shortcut_profile_from_json(Json::parse(R"({"appBindings":[{"id":"x"}]})")).error().text, "missing field `shortcut`");
  ShortcutProfile round;
  round.app_bindings.push_back({"i", "alt+n", "openApp", "N", "/A/N.app", "c"});
  EXPECT_EQ(*shortcut_profile_from_json(Json::parse(to_json(round).dump())), round);
}


// ---- the two UI commands, on the global-shortcut plugin of the headless backend ----

const std::string kForbidden = "当前窗口无权执行敏感管理操作（错误码：SENSITIVE_MANAGEMENT_FORBIDDEN）";

ShortcutProfile profile_with_asr(const std::string& asr) {
  ShortcutProfile p;
  p.asr = asr;
  return p;
}

// What the plugin should hold for a profile. The texts are taken as they stand, so the profile
// must already be in canonical form; as a set, the result does not depend on the order of
// registration.
std::set<std::string> registered_of(const ShortcutProfile& p) {
  std::set<std::string> out{p.asr, p.dictate, p.polish};
  for (const auto& b : p.app_bindings) out.insert(b.shortcut);
  return out;
}

struct Runtime {
  ShortcutProfile profile;
  ShortcutRegistrationStatus status;
};
// Copies both values while both locks are held, as the temporaries last until the return
// expression is done. Neither lock is checked, so both must be obtainable.
Runtime read(RuntimeShortcuts& rt) {
  return {**rt.profile.lock(), **rt.status.lock()};
}

TEST(RegisterShortcuts, ANewProfileReplacesThePluginsShortcutsAndTheRuntime) {
  testing::VoiceApp app;
  RuntimeShortcuts rt;
  ShortcutProfile asked;
  asked.asr = " Alt + KeyA ";
  // An empty dictate is filled with its default, which is why expected leaves that field alone.
  asked.dictate = "";
  asked.app_bindings.push_back({" b1 ", "Control+Shift+KeyN", "openApp", " Notes ", "/Applications/Notes.app", "now"});
  auto answer = register_shortcuts(app.handle(), "hub", rt, asked);
  ASSERT_TRUE(answer.has_value()) << answer.error().text;
  ShortcutProfile expected;
  expected.asr = "alt+a";
  expected.app_bindings.push_back({"b1", "ctrl+shift+n", "openApp", "Notes", "/Applications/Notes.app", "now"});
  EXPECT_EQ(*answer, expected);
  EXPECT_EQ(app.backend().shortcuts(), registered_of(expected));
  auto now = read(rt);
  EXPECT_EQ(now.profile, expected);
  EXPECT_TRUE(now.status.ready);
  EXPECT_EQ(now.status.message, "快捷键已注册");
  // Keys in the order of the stored profile.
  EXPECT_EQ(to_json(*answer).dump(),
            R"({"asr":"alt+a","dictate":"ctrl+p","polish":"ctrl+shift+p","appBindings":[{"id":"b1","shortcut":"ctrl+shift+n",)"
            R"("actionType":"openApp","appName":"Notes","appPath":"/Applications/Notes.app","createdAt":"now"}]})");
}

TEST(RegisterShortcuts, ARefusedProfileFallsBackToThePreviousOne) {
  const std::string long_error(700, 'e');
  // The prefix has 9 characters, so 491 letters fill the limit of 500. Characters are counted, not
  // UTF-8 bytes, of which the prefix alone has 27.
  const std::string cut_new = "注册新快捷键失败：" + std::string(500 - 9, 'e');
  struct Case {
    const char* name;
    std::string op;  // the plugin operation that fails
    std::string error;
    // One failure hits the new profile and lets the previous one be registered again; a second
    // failure hits that fallback as well.
    int times;       // how many of its calls fail
    std::string answer;
    bool ready;
    std::string message;
    const char* active_asr;        // the runtime profile afterwards
    const char* registered_asr;    // what the plugin holds afterwards; nullptr: nothing certain
  };
  const std::vector<Case> cases{
      {"new refused, previous back", "register_shortcut", "busy", 1, "注册新快捷键失败：busy", true,
       "新快捷键注册失败，已保留原快捷键：注册新快捷键失败：busy", "alt+a", "alt+a"},
      {"old ones stay", "unregister_all_shortcuts", "locked", 1, "注销旧快捷键失败：locked", true,
       "新快捷键注册失败，已保留原快捷键：注销旧快捷键失败：locked", "alt+a", "alt+a"},
      {"both refused", "register_shortcut", "busy", 2, "注册新快捷键失败：busy", false,
       "快捷键注册失败：注册新快捷键失败：busy；恢复原快捷键失败：注册新快捷键失败：busy", "alt+b", nullptr},
      // Each failure is cut to 500 characters, and the status cuts the pair once more: a long first
      // failure leaves no room for the second.
      {"both refused, long texts cut", "register_shortcut", long_error, 2, "注册新快捷键失败：" + long_error, false,
       "快捷键注册失败：" + cut_new, "alt+b", nullptr},
  };
  for (const auto& c : cases) {
    testing::VoiceApp app;
    RuntimeShortcuts rt;
    ASSERT_TRUE(register_shortcuts(app.handle(), "hub", rt, profile_with_asr("alt+a")).has_value()) << c.name;
    // Injected after the first registration, so that alt+a is in place as the profile to fall back
    // to.
    app.backend().inject_failure(c.op, c.error, c.times);
    auto answer = register_shortcuts(app.handle(), "hub", rt, profile_with_asr("Alt+KeyB"));
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(answer.error().text, c.answer) << c.name;
    auto now = read(rt);
    EXPECT_EQ(now.status.ready, c.ready) << c.name;
    EXPECT_EQ(now.status.message, c.message) << c.name;
    EXPECT_EQ(now.profile.asr, c.active_asr) << c.name;
    if (c.registered_asr) {
      EXPECT_EQ(app.backend().shortcuts(), registered_of(profile_with_asr(c.registered_asr))) << c.name;
    }
  }
}

TEST(RegisterShortcuts, InvalidProfilesAndOtherWindowsChangeNothing) {
  testing::VoiceApp app;
  RuntimeShortcuts rt;
  // Equal operation lists before and after show that these refusals come before the first plugin
  // call.
  const auto before = app.backend().operations();
  ShortcutProfile same;
  same.polish = "ctrl+p";
  EXPECT_EQ(register_shortcuts(app.handle(), "hub", rt, same).error().text,
            "语音转文字、语音润色和文本润色不能使用同一个快捷键");
  for (const std::string window : {"main", "toast", "result", "Hub", "my-app-1"}) {
    EXPECT_EQ(register_shortcuts(app.handle(), window, rt, profile_with_asr("alt+a")).error().text, kForbidden) << window;
    EXPECT_EQ(suspend_shortcuts_for_recording(app.handle(), window).error().text, kForbidden) << window;
  }
  EXPECT_EQ(app.backend().operations(), before) << "the plugin was not touched";
  auto now = read(rt);
  EXPECT_EQ(now.profile, ShortcutProfile::default_profile());
  EXPECT_EQ(now.status.message, "快捷键尚未注册");
  EXPECT_FALSE(now.status.ready);
}

TEST(SuspendShortcuts, UnregistersUntilTheNextRegistrationAndKeepsTheRuntime) {
  testing::VoiceApp app;
  RuntimeShortcuts rt;
  const auto saved = *register_shortcuts(app.handle(), "hub", rt, profile_with_asr("alt+a"));
  ASSERT_FALSE(app.backend().shortcuts().empty());
  ASSERT_TRUE(suspend_shortcuts_for_recording(app.handle(), "hub").has_value());
  EXPECT_TRUE(app.backend().shortcuts().empty());
  auto now = read(rt);
  // The runtime still says ready while the plugin holds nothing; registering the saved profile
  // again is what ends the suspension below.
  EXPECT_EQ(now.profile, saved);
  EXPECT_TRUE(now.status.ready);
  EXPECT_EQ(now.status.message, "快捷键已注册");

  app.backend().inject_failure("unregister_all_shortcuts", "no plugin", 1);
  EXPECT_EQ(suspend_shortcuts_for_recording(app.handle(), "hub").error().text, "暂停快捷键失败：no plugin");

  ASSERT_TRUE(register_shortcuts(app.handle(), "hub", rt, saved).has_value());
  EXPECT_EQ(app.backend().shortcuts(), registered_of(saved));
}

}  // namespace
}  // namespace tw::voice
