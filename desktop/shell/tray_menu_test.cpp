// The tray: its icon, the menu with the dictation history, and what each item does.

#include "desktop/shell/tray_menu.hpp"

#include <gtest/gtest.h>

#include "desktop/app_core/app_core.hpp"
#include "desktop/shell/shell_ui_fixture.hpp"

namespace tw::shell {
namespace {

using framework::MenuItem;

// Repeats the whole string, so a multi-byte character stays intact and `n` counts characters when
// `s` holds one.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TrayTitle, CollapsesWhiteSpaceAndCutsAt32Characters) {
  struct Row {
    std::string text;
    std::string expected;
  };
  // The rows sit on both sides of the limit. Thirty-three three-byte characters are 99 bytes,
  // which shows that the cut counts characters and not bytes.
  const Row rows[] = {
      {repeat("a", 40), repeat("a", 32) + "…"},
      {repeat("a", 32), repeat("a", 32)},
      {repeat("语", 33), repeat("语", 32) + "…"},
      {"  hello \n\t world  ", "hello world"},
      // U+3000 and U+00A0 are Unicode white space too.
      {"一\u3000二\u00A0\u00A0三", "一 二 三"},
      {" \n ", ""},
  };
  for (const auto& row : rows) {
    const std::string title = make_tray_history_title(row.text);
    EXPECT_EQ(title, row.expected) << row.text;
    // This matters because a title passes through the rule several times on its way: when a saved
    // dictation is synced, again in normalisation and again when the menu is built.
    EXPECT_EQ(make_tray_history_title(title), title) << "the rule is idempotent: " << row.text;
  }
}

TEST(TrayHistoryItem, NormalisationDropsOnlyBlankTexts) {
  struct Row {
    TrayHistoryItem in;
    std::optional<TrayHistoryItem> expected;
  };
  // The fourth row covers the fallback: its title is blank, so the text is trimmed to "first
  // second" and collapsed to "first second" for the title only. The third row shows that an empty
  // id is no reason to drop an entry.
  const Row rows[] = {
      {{"1", "t", " \n\t"}, std::nullopt},
      {{"", "", ""}, std::nullopt},
      {{"", "title", "body"}, TrayHistoryItem{"", "title", "body"}},
      {{" 7 ", "  ", "  first   second  "}, TrayHistoryItem{"7", "first second", "first   second"}},
      {{"x", repeat("b", 40), "body"}, TrayHistoryItem{"x", repeat("b", 32) + "…", "body"}},
  };
  for (const auto& row : rows) EXPECT_EQ(normalize_tray_history_item(row.in), row.expected) << row.in.text;
}

TEST(TrayHistoryItem, ReadsAnObjectOrAnArrayOfThreeStrings) {
  auto object = tray_history_item_from_json(Json{{"id", "a"}, {"title", "b"}, {"text", "c"}});
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(*object, (TrayHistoryItem{"a", "b", "c"}));
  auto array = tray_history_item_from_json(Json::array({"a", "b", "c"}));
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(*array, (TrayHistoryItem{"a", "b", "c"}));
  // In order: a missing member, a number as id, an array that is too short, an array with a number
  // in it, a bare string and null.
  for (const Json& bad : {Json{{"id", "a"}, {"title", "b"}}, Json{{"id", 1}, {"title", "b"}, {"text", "c"}},
                          Json::array({"a", "b"}), Json::array({"a", "b", 3}), Json("abc"), Json(nullptr)}) {
    EXPECT_FALSE(tray_history_item_from_json(bad).has_value()) << bad.dump();
  }
}

// One line per entry: depth, id, text, enabled, accelerator.
std::vector<std::string> flatten(const std::vector<MenuItem>& menu, int depth = 0) {
  std::vector<std::string> out;
  for (const auto& m : menu) {
    // A separator has only its depth compared, not its id or text.
    if (m.separator) {
      out.push_back(std::string(depth, ' ') + "---");
      continue;
    }
    out.push_back(std::string(depth, ' ') + m.id + "|" + m.text + "|" + (m.enabled ? "on" : "off") + "|" + m.accelerator);
    // Children follow their parent directly, indented by one more space, so a single list
    // comparison covers order and nesting together.
    auto children = flatten(m.children, depth + 1);
    out.insert(out.end(), children.begin(), children.end());
  }
  return out;
}

TEST(TrayMenu, EmptyHistoryShowsTheDisabledPlaceholder) {
  framework::AppContext context;
  context.version = "0.1.28";
  // The full menu is spelled out, so adding, moving or renaming an item in the builder has to be
  // matched here.
  const std::vector<std::string> expected{
      "open_voice_polish|语音转文字润色|on|",
      "open_text_polish|润色|on|",
      "dictation_history_menu|口述历史记录|on|",
      " dictation_history_empty|暂无口述历史记录|off|",
      "---",
      "open_settings|设置...|on|Cmd+,",
      "microphone_menu|选择麦克风|on|",
      " microphone_default|系统默认麦克风|on|",
      " ---",
      " microphone_settings|打开麦克风设置|on|",
      " microphone_refresh|刷新麦克风列表|on|",
      "---",
      "version|版本 0.1.28|off|",
      "check_updates|检查更新...|on|",
      "quit|退出 Tidewell|on|Cmd+Q",
  };
  EXPECT_EQ(flatten(build_tray_menu(context, {})), expected);
}

TEST(TrayMenu, ShowsTheFirstEightEntriesByPosition) {
  std::vector<TrayHistoryItem> history;
  // The entry ids "id0" to "id11" differ from the positions on purpose: the expected item ids
  // below can only come from the index.
  for (int i = 0; i < 12; ++i) history.push_back({"id" + std::to_string(i), "第 " + std::to_string(i) + " 条", "t"});
  auto menu = build_tray_menu(framework::AppContext{}, history);
  // The history submenu is the third top-level entry; other tests here also reach it by that
  // index.
  const auto& sub = menu.at(2).children;
  ASSERT_EQ(sub.size(), 8u);
  for (std::size_t i = 0; i < sub.size(); ++i) {
    EXPECT_EQ(sub[i].id, "copy_dictation_history_" + std::to_string(i));
    EXPECT_EQ(sub[i].text, "第 " + std::to_string(i) + " 条");
    EXPECT_TRUE(sub[i].enabled);
  }
}

TEST(Tray, ConfiguredWithItsIconTooltipAndMenu) {
  ShellUiApp app;
  // The fixture replaces setup with an empty one, so no tray exists until the test configures it,
  // and a refresh before that has to fail.
  auto before = refresh_tray_menu(app.handle(), {});
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().text, "未找到系统托盘图标");

  ASSERT_TRUE(configure_tray(app.handle()).has_value());
  auto tray = app.backend().tray();
  ASSERT_TRUE(tray.has_value());
  EXPECT_EQ(tray->id, "main");
  EXPECT_EQ(tray->tooltip, "Tidewell");
  EXPECT_EQ(flatten(tray->menu), flatten(build_tray_menu(app.handle().context(), {})));
  // A PNG of 512 x 512 with 8-bit RGBA pixels.
  const std::string& png = tray->icon_png;
  // 33 bytes are the 8-byte signature plus the first chunk: 4 for its length, 4 for its type, 13
  // of data and 4 for its checksum. The indexing below relies on this size.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // Width and height are big-endian 32-bit numbers: 00 00 02 00 is 512. The explicit length is
  // needed because the literal contains zero bytes.
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\x02\0\0\0\x02\0", 8));
  EXPECT_EQ(png[24], 8);
  EXPECT_EQ(png[25], 6);

  // The backend's own text has to appear behind the shell's prefix, and the menu shown before the
  // failure has to survive it.
  app.backend().inject_failure("set_tray_menu", "busy", 1);
  EXPECT_EQ(refresh_tray_menu(app.handle(), {}).error().text, "设置托盘菜单失败：busy");
  EXPECT_EQ(flatten(app.backend().tray()->menu), flatten(build_tray_menu(app.handle().context(), {})));
}

TEST(Tray, SyncKeepsTheFirstEightUsableItems) {
  ShellUiApp app;
  ASSERT_TRUE(configure_tray(app.handle()).has_value());
  // A blank item in front proves that it takes no slot: the ten usable items that follow still
  // fill all eight, with ids 0 to 7.
  std::vector<TrayHistoryItem> items{{"blank", "t", "   "}};
  for (int i = 0; i < 10; ++i) items.push_back({" " + std::to_string(i) + " ", "", " 文本 " + std::to_string(i)});
  auto& history = app.handle().state<RuntimeDictationHistory>();
  ASSERT_TRUE(sync_tray_dictation_history(app.handle(), history, items).has_value());
  {
    auto lock = history.items.lock();
    ASSERT_TRUE(lock.has_value());
    ASSERT_EQ((*lock)->size(), 8u);
    // The id " 0 " and the text " 文本 0" are trimmed, and the empty title is taken from the text.
    EXPECT_EQ((**lock)[0], (TrayHistoryItem{"0", "文本 0", "文本 0"}));
    EXPECT_EQ((**lock)[7].id, "7");
  }
  const auto tray = app.backend().tray();
  ASSERT_TRUE(tray.has_value());
  const auto& sub = tray->menu.at(2).children;
  ASSERT_EQ(sub.size(), 8u);
  EXPECT_EQ(sub[7].text, "文本 7");

  history.items.poison();
  EXPECT_EQ(sync_tray_dictation_history(app.handle(), history, {}).error().text, "同步托盘口述历史失败：状态锁已损坏");
  // The sync was given an empty list, which would have left the single placeholder. Eight children
  // therefore show that it stopped before touching the menu.
  EXPECT_EQ(app.backend().tray()->menu.at(2).children.size(), 8u);
}

TEST(Tray, ASavedDictationReachesTheMenuThroughTheVoiceInput) {
  ShellUiApp app;
  ASSERT_TRUE(configure_tray(app.handle()).has_value());
  Json history = Json::array();
  for (int i = 0; i < 20; ++i) {
    // Entry 0 has a blank output text, so it will fall inside the first eight once a new dictation
    // is put in front.
    history.push_back(Json{{"id", std::to_string(i)}, {"sourceText", "s"}, {"outputText", i == 0 ? "  " : "旧 " + std::to_string(i)},
                           {"contextApp", ""}, {"createdAt", "2026-01-01T00:00:00Z"}});
  }
  ASSERT_TRUE(app_core::write_local_config_value(app.handle(), "hub", "tidewell.voicePolish.v1",
                                                 Json{{"asrModelId", ""}, {"textModelId", ""}, {"dictionary", Json::array()},
                                                      {"history", history}, {"styleInstruction", ""}})
                  .has_value());
  // Uses the callback that the default services carry, so the test covers the wiring from the
  // voice input to the tray as well as the sync itself.
  const auto& sync = app.services().voice->dictation_tray;
  ASSERT_TRUE(sync);
  auto saved = voice::save_dictation(app.handle(), {"asr-1", std::nullopt, "原文", "  新的   一条  ", ""}, system_clock(), sync);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  // Reads the tray afresh at each call, so it reflects the latest rebuild.
  auto titles = [&] {
    std::vector<std::string> out;
    const auto tray = app.backend().tray();
    for (const auto& m : tray->menu.at(2).children) out.push_back(m.text);
    return out;
  };
  // The first eight history items, the blank one dropped and not replaced.
  EXPECT_EQ(titles(), (std::vector<std::string>{"新的 一条", "旧 1", "旧 2", "旧 3", "旧 4", "旧 5", "旧 6"}));
  auto& runtime = app.handle().state<RuntimeDictationHistory>();
  {
    auto lock = runtime.items.lock();
    ASSERT_TRUE(lock.has_value());
    ASSERT_EQ((*lock)->size(), 7u);
    // The title above has its spaces collapsed, while the stored text is only trimmed and keeps
    // the three inner spaces.
    EXPECT_EQ((**lock)[0].text, "新的   一条");
  }
  // A poisoned list stays as it was, and the menu is rebuilt all the same.
  runtime.items.poison();
  ASSERT_TRUE(voice::save_dictation(app.handle(), {"asr-1", std::nullopt, "b", "第二条", ""}, system_clock(), sync).has_value());
  EXPECT_EQ(titles().front(), "第二条");
  // The first eight are now the two new dictations and old entries 0 to 5; with the blank entry 0
  // dropped, seven remain again.
  EXPECT_EQ(titles().size(), 7u);
}

TEST(TrayActions, EachItemDoesWhatItSays) {
  struct Row {
    std::string id;
    std::optional<std::string> view;  // the hub view asked for, if any
    bool refreshes_microphones;
    bool checks_updates;
    bool copies;
  };
  // The last rows must do nothing: disabled items, the parents of submenus, a prefix one character
  // short of the copy prefix, and "Quit", which differs from the real id only in case.
  const Row rows[] = {
      {"open_settings", "settings", false, false, false},
      {"open_text_polish", "textPolish", false, false, false},
      {"open_voice_polish", "voicePolish", false, false, false},
      {"microphone_default", "permission", false, false, false},
      {"microphone_settings", "permission", false, false, false},
      {"microphone_refresh", "permission", true, false, false},
      {"check_updates", std::nullopt, false, true, false},
      {"copy_dictation_history_3", std::nullopt, false, false, true},
      {"copy_dictation_history_", std::nullopt, false, false, true},
      {"version", std::nullopt, false, false, false},
      {"dictation_history_empty", std::nullopt, false, false, false},
      {"dictation_history_menu", std::nullopt, false, false, false},
      {"microphone_menu", std::nullopt, false, false, false},
      {"copy_dictation_histor", std::nullopt, false, false, false},
      {"Quit", std::nullopt, false, false, false},
  };
  for (const auto& row : rows) {
    // A fresh application for each row keeps the hub's visibility and the recorded events of one
    // action from counting for the next.
    ShellUiApp app;
    int updates = 0;
    std::vector<std::string> copied;
    TrayMenuActions actions{[&](const framework::AppHandle&) { ++updates; },
                            [&](const framework::AppHandle&, const std::string& id) { copied.push_back(id); }};
    on_tray_menu_event(app.handle(), app.windows(), actions, row.id);
    // The hub is hidden at first, so its visibility alone tells whether the action presented it.
    EXPECT_EQ(app.backend().window_visible("hub"), row.view.has_value()) << row.id;
    if (row.view) {
      // Waits for the first event, then requires exactly one, so a view switched twice would fail
      // here.
      auto switched = app.wait_events("hub-switch-view", 1);
      ASSERT_EQ(switched.size(), 1u) << row.id;
      EXPECT_EQ(switched[0].window, std::optional<std::string>("hub")) << row.id;
      EXPECT_EQ(switched[0].payload, Json(*row.view)) << row.id;
    }
    if (row.refreshes_microphones) {
      auto refreshed = app.wait_events("hub-refresh-microphones", 1);
      ASSERT_EQ(refreshed.size(), 1u);
      EXPECT_EQ(refreshed[0].payload, Json(""));
    } else {
      EXPECT_TRUE(app.events_named("hub-refresh-microphones").empty()) << row.id;
    }
    EXPECT_EQ(updates, row.checks_updates ? 1 : 0) << row.id;
    EXPECT_EQ(copied, row.copies ? std::vector<std::string>{row.id} : std::vector<std::string>{}) << row.id;
    // None of these ids may end the loop; quitting has a test of its own.
    EXPECT_TRUE(app.backend().loop_running()) << row.id;
  }
}

TEST(TrayActions, QuitEndsTheApplicationWithCodeZero) {
  ShellUiApp app;
  // Goes through the backend's menu click and therefore through the hook installed on the builder,
  // not through a direct call of the handler.
  app.backend().click_menu("quit");
  // `join(false)` doesn't ask the loop to end, so it returns only because the click did. The exit
  // code starts at -1, so 0 has to come from the loop.
  EXPECT_EQ(app.join(false), 0);
}

}  // namespace
}  // namespace tw::shell
