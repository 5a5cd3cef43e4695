#include "desktop/voice/shortcuts.hpp"

#include <gtest/gtest.h>

namespace tw::voice {
namespace {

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
  EXPECT_TRUE(is_ctrl_only_shortcut("ctrl+shift"));
  EXPECT_FALSE(is_ctrl_only_shortcut("ctrl+shift+p"));
  EXPECT_FALSE(is_ctrl_only_shortcut("ctrl"));
}

TEST(NormalizeProfile, DefaultsConflictsAndBindings) {
  ShortcutProfile p;
  p.asr = "  ";
  EXPECT_EQ(normalize_shortcut_profile(p)->asr, "ctrl+shift+d");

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
  b.shortcut = "ctrl+p";
  EXPECT_EQ(with(b).error().text, "快捷键绑定冲突：ctrl+p");
  b = ok;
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
  auto only_asr = shortcut_profile_from_json(Json{{"asr", "alt+a"}, {"other", 1}});
  ASSERT_TRUE(only_asr.has_value());
  EXPECT_EQ(only_asr->dictate, "ctrl+p");
  EXPECT_EQ(only_asr->polish, "ctrl+shift+p");
  auto arr = shortcut_profile_from_json(Json::array({"a", "b"}));
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(arr->dictate, "b");
  EXPECT_EQ(arr->polish, "ctrl+shift+p");
  EXPECT_FALSE(shortcut_profile_from_json(Json{{"asr", 1}}).has_value());
  EXPECT_FALSE(shortcut_profile_from_json(Json::array({"a", "b", "c", Json::array(), "e"})).has_value());
  EXPECT_EQ(shortcut_profile_from_json(Json::parse(R"({"appBindings":[{"id":"x"}]})")).error().text, "missing field `shortcut`");
  ShortcutProfile round;
  round.app_bindings.push_back({"i", "alt+n", "openApp", "N", "/A/N.app", "c"});
  EXPECT_EQ(*shortcut_profile_from_json(Json::parse(to_json(round).dump())), round);
}

}  // namespace
}  // namespace tw::voice
