// The voice state item and the dictation history: the reader's rules, the save that keeps what
// other writers stored during the run, the 80-item history and the tray's eight entries.

#include "desktop/voice/detail/polish_state.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "desktop/app_core/app_core.hpp"
#include "desktop/voice/voice_test_support.hpp"

namespace tw::voice {
namespace {

using testing::VoiceApp;
// Written out here and not taken from the constant the code uses, so a changed key makes these
// tests fail.
constexpr const char* kKey = "tidewell.voicePolish.v1";

Json history_item(const std::string& id, const std::string& output) {
  return Json{{"id", id}, {"sourceText", "原文" + id}, {"outputText", output}, {"contextApp", ""},
              {"createdAt", "2026-01-01T00:00:00Z"}};
}

// The dictionary holds one word with blanks around it and one that is only blanks, the two cases
// dictionary_words has to treat differently.
Json state_json(Json history = Json::array()) {
  return Json{{"asrModelId", "asr-1"},
              {"textModelId", "text-1"},
              {"dictionary", Json::array({Json{{"word", " 潮汐 "}, {"createdAt", "t"}}, Json{{"word", "  "}, {"createdAt", "t"}}})},
              {"history", std::move(history)},
              {"styleInstruction", "简洁"}};
}

// Gives null when the item is absent, but throws when the document cannot be read, so the two are
// not confused.
Json stored(VoiceApp& app) {
  auto doc = app_core::read_local_config_document(app.handle());
  if (!doc) throw std::runtime_error(doc.error().text);
  return doc->items.value(kKey, Json());
}

// Keeps one list of entries per tray update, so a test can check both how often the tray was told
// and what it was told. The callback captures this, so the object must outlive the saves that use
// it.
struct Trays {
  std::mutex mutex;
  std::vector<std::vector<DictationTrayEntry>> calls;
  DictationTraySync sink() {
    return [this](const framework::AppHandle&, const std::vector<DictationTrayEntry>& entries) {
      std::lock_guard lk(mutex);
      calls.push_back(entries);
    };
  }
};

// Each refused row has one fault and is compared with the full error text, which pins down both
// the check that fired and the member it names.
TEST(VoicePolishState, TheReaderTakesObjectsAndArraysAndRefusesGaps) {
  struct Row {
    const char* what;
    Json value;
    std::optional<std::string> error;
  };
  Json extra = state_json();
  extra["futureMember"] = 1;
  Json no_style = state_json();
  no_style.erase("styleInstruction");
  // A null member is present, so the expected complaint is about its type and not about a missing
  // field.
  Json null_history = state_json();
  null_history["history"] = nullptr;
  // Four members are missing here; the error names `sourceText` because it is the first gap in key
  // order.
  Json bad_item = state_json(Json::array({Json{{"id", "a"}}}));
  Json array_items = state_json(Json::array({Json::array({"a", "b", "c", "d", "e"})}));
  // A record in object form may hold items in array form: the form is decided anew at each level.
  array_items["dictionary"] = Json::array({Json::array({"词", "t"})});
  const Row rows[] = {
      {"the record", state_json(), std::nullopt},
      {"an extra member", extra, std::nullopt},
      {"the array form", Json::array({"asr-1", "text-1", Json::array(), Json::array(), ""}), std::nullopt},
      {"array items", array_items, std::nullopt},
      {"no style", no_style, "missing field `styleInstruction`"},
      {"null history", null_history, "invalid type for `history`, expected a sequence"},
      {"a history item without members", bad_item, "missing field `sourceText`"},
      {"four elements", Json::array({"a", "b", Json::array(), Json::array()}),
       "invalid length 4, expected struct VoicePolishPersistedState with 5 elements"},
      {"a number id", Json::array({7, "b", Json::array(), Json::array(), ""}), "invalid type for `asrModelId`, expected a string"},
      {"null", Json(), "invalid type, expected struct VoicePolishPersistedState"},
  };
  for (const auto& row : rows) {
    auto r = voice_polish_state_from_json(row.value);
    // Has to stop the test on a mismatch, because r.error() below may be asked only of a failed
    // result.
    ASSERT_EQ(r.has_value(), !row.error) << row.what << (r ? "" : ": " + r.error().text);
    if (row.error) {
      EXPECT_EQ(r.error().text, *row.error) << row.what;
    }
  }
  auto arrays = voice_polish_state_from_json(array_items);
  ASSERT_TRUE(arrays.has_value());
  // Five different letters show which position went to which field; equal values would hide a
  // swap.
  EXPECT_EQ(arrays->history[0], (VoicePolishHistoryItem{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(arrays->dictionary[0], (VoicePolishDictionaryItem{"词", "t"}));
  // Written back with its members in ascending order.
  EXPECT_EQ(to_json(*arrays).dump(),
            R"({"asrModelId":"asr-1","dictionary":[{"createdAt":"t","word":"词"}],"history":[{"contextApp":"d",)"
            R"("createdAt":"e","id":"a","outputText":"c","sourceText":"b"}],"styleInstruction":"简洁","textModelId":"text-1"})");
}

// Covers the three outcomes of a read in turn on one application: no item, an unreadable item and
// a good one.
TEST(VoicePolishState, ARunReadsTheEmptyStateOrStopsOnAnUnreadableItem) {
  VoiceApp app;
  auto empty = read_voice_polish_persisted_state(app.handle());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, VoicePolishPersistedState{});
  Json broken = state_json();
  broken["history"] = nullptr;
  app.set_config(kKey, broken);
  auto r = read_voice_polish_persisted_state(app.handle());
  ASSERT_FALSE(r.has_value());
  // The reader's own message follows the prefix unchanged, so the text still names the member at
  // fault.
  EXPECT_EQ(r.error().text, "解析语音润色配置失败：invalid type for `history`, expected a sequence");
  app.set_config(kKey, state_json());
  auto state = read_voice_polish_persisted_state(app.handle());
  ASSERT_TRUE(state.has_value());
  // Two dictionary entries are stored, but the blank one gives no word.
  EXPECT_EQ(dictionary_words(*state), std::vector<std::string>{"潮汐"});
}

TEST(DictationSave, TheFirstSaveCreatesTheItemWithItsIdAndTime) {
  VoiceApp app;
  ManualClock clock;
  Trays trays;
  // Taken before the save and compared after it: the manual clock stands still in between, so the
  // id can be predicted exactly.
  const auto wall = clock.wall_now();
  auto saved = save_dictation(app.handle(), {"asr-1", std::string("text-1"), "原文", "输出", "Notes"}, clock, trays.sink());
  ASSERT_TRUE(saved.has_value()) << saved.error();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
  EXPECT_EQ(saved->item.id, "voice-" + std::to_string(ms));
  // A form such as 2026-01-01T00:00:00Z has 20 characters: ten for the date, one T, eight for the
  // time and one Z. A fraction of a second would make it longer.
  EXPECT_EQ(saved->item.created_at.size(), 20u) << saved->item.created_at;
  EXPECT_TRUE(saved->item.created_at.ends_with("Z"));
  const Json item = stored(app);
  EXPECT_EQ(item["asrModelId"], "asr-1");
  EXPECT_EQ(item["textModelId"], "text-1");
  // No item was stored before, so dictionary and style come from the default state and not from
  // the save.
  EXPECT_EQ(item["dictionary"], Json::array());
  EXPECT_EQ(item["styleInstruction"], "");
  ASSERT_EQ(item["history"].size(), 1u);
  EXPECT_EQ(item["history"][0], (Json{{"id", saved->item.id}, {"sourceText", "原文"}, {"outputText", "输出"},
                                      {"contextApp", "Notes"}, {"createdAt", saved->item.created_at}}));
  ASSERT_EQ(trays.calls.size(), 1u);
  ASSERT_EQ(trays.calls[0].size(), 1u);
  EXPECT_EQ(trays.calls[0][0].text, "输出");
  // Everyone watching the document hears of the save.
  EXPECT_FALSE(app.events_named("local-config-changed").empty());

  // Within the same millisecond the id repeats.
  auto again = save_dictation(app.handle(), {"asr-1", std::nullopt, "b", "c", ""}, clock, trays.sink());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->item.id, saved->item.id);
}

TEST(DictationSave, TheHistoryKeepsEightyAndTheTrayTheFirstEight) {
  VoiceApp app;
  Json history = Json::array();
  // The blank output starts at position 0 and is pushed to position 1 by the save, inside the
  // tray's range, where it must still appear.
  history.push_back(history_item("0", "   "));
  // Together with item 0 this makes 80, a history that is exactly full, so one save has to push
  // one item out.
  for (int i = 1; i < 80; ++i) history.push_back(history_item(std::to_string(i), "第" + std::to_string(i) + "条"));
  app.set_config(kKey, state_json(history));
  ManualClock clock;
  Trays trays;
  auto saved = save_dictation(app.handle(), {"asr-2", std::nullopt, "新原文", "新输出", ""}, clock, trays.sink());
  ASSERT_TRUE(saved.has_value()) << saved.error();
  const Json item = stored(app);
  ASSERT_EQ(item["history"].size(), 80u);
  EXPECT_EQ(item["history"][0]["outputText"], "新输出");
  // The new item takes position 0 and old item i moves to i + 1, so the last place holds 78 and 79
  // has dropped out.
  EXPECT_EQ(item["history"][79]["id"], "78") << "the oldest is gone";
  EXPECT_EQ(item["asrModelId"], "asr-2");
  EXPECT_EQ(item["textModelId"], "text-1") << "a speech-only run leaves the text model as stored";
  ASSERT_EQ(trays.calls.size(), 1u);
  const auto& entries = trays.calls[0];
  ASSERT_EQ(entries.size(), 8u) << "the first eight history items; the tray drops the blank one";
  EXPECT_EQ(entries[0].text, "新输出");
  EXPECT_EQ(entries[1].text, "   ");
  // The same shift by one: the eighth tray entry is the old item 6.
  EXPECT_EQ(entries[7].id, "6");
}

TEST(DictationSave, WhatOthersStoredDuringTheRunSurvivesIt) {
  VoiceApp app;
  app.set_config(kKey, state_json());
  // Stands for the read at the start of a run. Nothing from it is passed to the save, which has to
  // find the later changes by itself.
  auto at_start = read_voice_polish_persisted_state(app.handle());
  ASSERT_TRUE(at_start.has_value());
  // While the run records, the polish view adds a word and sets a style, and a newer interface
  // stores a member of its own.
  Json changed = state_json();
  changed["dictionary"] = Json::array({Json{{"word", "新词"}, {"createdAt", "t2"}}});
  changed["styleInstruction"] = "正式";
  changed["futureMember"] = Json{{"x", 1}};
  changed["history"] = Json::array({history_item("v-1", "视图写的")});
  // A member the history struct has no field for, so it can survive only if the stored JSON is
  // carried over as it is.
  changed["history"][0]["pinned"] = true;
  ASSERT_TRUE(app_core::write_local_config_value(app.handle(), "hub", kKey, changed).has_value());
  ManualClock clock;
  // The empty last argument is a save without a tray, which has to succeed all the same.
  auto saved = save_dictation(app.handle(), {"asr-1", std::string("text-9"), "原", "出", ""}, clock, {});
  ASSERT_TRUE(saved.has_value()) << saved.error();
  const Json item = stored(app);
  EXPECT_EQ(item["dictionary"], changed["dictionary"]);
  EXPECT_EQ(item["styleInstruction"], "正式");
  EXPECT_EQ(item["futureMember"], changed["futureMember"]);
  EXPECT_EQ(item["textModelId"], "text-9");
  // The view's item and the new one; the new one goes in front, so the pinned item is now at index
  // 1.
  ASSERT_EQ(item["history"].size(), 2u);
  EXPECT_EQ(item["history"][1]["pinned"], true) << "members of an item we do not know are kept";

  // An item that no longer reads is left alone and the save fails with the reader's text.
  app.set_config(kKey, Json{{"history", "broken"}});
  // The reader already stops at the absent `asrModelId`, so only the prefix is checked here, not
  // the rest of the text.
  auto refused = save_dictation(app.handle(), {"asr-1", std::nullopt, "a", "b", ""}, clock, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text.starts_with("解析语音润色配置失败：")) << refused.error().text;
  // The refusal happens inside the update before the item is assigned, so the stored value must be
  // exactly what it was.
  EXPECT_EQ(stored(app), (Json{{"history", "broken"}}));
}

// Several threads save to the voice item while two others write different items of the same
// document. An update that read and wrote in separate steps would lose some of them.
TEST(DictationSave, ConcurrentWritersLoseNothing) {
  VoiceApp app;
  app.set_config(kKey, state_json());
  ManualClock clock;
  // Four runs of ten saves make 40 items, under the limit of 80, so a missing one was lost and not
  // trimmed away.
  constexpr int kRuns = 4, kSavesPerRun = 10, kViewWrites = 20;
  std::vector<std::thread> writers;
  for (int r = 0; r < kRuns; ++r) {
    // r is captured by value because the loop goes on changing it while the thread runs; the rest
    // is captured by reference and lives until the joins below.
    writers.emplace_back([&, r] {
      for (int i = 0; i < kSavesPerRun; ++i) {
        // The saves share one unmoving clock and so one id; the output text, from r0-0 to r3-9, is
        // what tells them apart.
        auto s = save_dictation(app.handle(), {"asr-1", std::nullopt, "原", "r" + std::to_string(r) + "-" + std::to_string(i), ""},
                                clock, {});
        EXPECT_TRUE(s.has_value()) << s.error();
      }
    });
  }
  // The hub's commands write their own items meanwhile.
  writers.emplace_back([&] {
    for (int i = 0; i < kViewWrites; ++i) {
      EXPECT_TRUE(app_core::write_local_config_value(app.handle(), "hub", "tidewell.view." + std::to_string(i), i).has_value());
    }
  });
  writers.emplace_back([&] {
    for (int i = 0; i < kViewWrites; ++i) {
      EXPECT_TRUE(app_core::write_local_config_value(app.handle(), "hub", "tidewell.settings.v1",
                                                     Json{{"muteWhileDictating", true}, {"n", i}})
                      .has_value());
    }
  });
  // Joined before the document is read, so the counts below are final and no thread still uses the
  // locals.
  for (auto& w : writers) w.join();
  auto doc = app_core::read_local_config_document(app.handle());
  ASSERT_TRUE(doc.has_value());
  const Json& history = doc->items[kKey]["history"];
  ASSERT_EQ(history.size(), static_cast<std::size_t>(kRuns * kSavesPerRun));
  std::set<std::string> outputs;
  for (const auto& h : history) outputs.insert(h["outputText"].get<std::string>());
  // The length alone would also accept one save stored twice and another lost; 40 different
  // outputs rule that out.
  EXPECT_EQ(outputs.size(), static_cast<std::size_t>(kRuns * kSavesPerRun));
  for (int i = 0; i < kViewWrites; ++i) EXPECT_EQ(doc->items["tidewell.view." + std::to_string(i)], i);
  // A single thread writes this item in order, so its last value, 19, has to be the one that
  // remains.
  EXPECT_EQ(doc->items["tidewell.settings.v1"]["n"], kViewWrites - 1);
  // The saves touch the same item as the dictionary, so this shows that they carried it along
  // unchanged.
  EXPECT_EQ(doc->items[kKey]["dictionary"], state_json()["dictionary"]);
}

TEST(DictationSave, TheWholeStateWriterKeepsMembersItDoesNotKnow) {
  VoiceApp app;
  Json with_extra = state_json();
  // The state struct has no field for this member, so it is lost on reading and can survive only
  // if the writer starts from the stored object.
  with_extra["futureMember"] = "kept";
  app.set_config(kKey, with_extra);
  auto state = read_voice_polish_persisted_state(app.handle());
  ASSERT_TRUE(state.has_value());
  state->style_instruction = "新风格";
  ASSERT_TRUE(write_voice_polish_persisted_state(app.handle(), *state).has_value());
  const Json item = stored(app);
  EXPECT_EQ(item["futureMember"], "kept");
  EXPECT_EQ(item["styleInstruction"], "新风格");
}

// ---- the tray's copy ------------------------------------------------------------------------

TEST(TrayCopy, TheMenuIdNamesAnEntryByAnUnsignedNumber) {
  // An empty second value means the id is refused. The row of 23 nines does not fit even a 64-bit
  // size_t, and the last row has digits but another prefix.
  const std::vector<std::pair<std::string, std::optional<std::size_t>>> rows{
      {"copy_dictation_history_0", 0},      {"copy_dictation_history_7", 7},   {"copy_dictation_history_+2", 2},
      {"copy_dictation_history_007", 7},    {"copy_dictation_history_", {}},   {"copy_dictation_history_+", {}},
      {"copy_dictation_history_-1", {}},    {"copy_dictation_history_a", {}},  {"copy_dictation_history_ 1", {}},
      {"copy_dictation_history_1 ", {}},    {"copy_dictation_history_++1", {}}, {"copy_dictation_history_1x", {}},
      {"copy_dictation_history_99999999999999999999999", {}},                  {"copy_history_1", {}},
  };
  for (const auto& [id, index] : rows) EXPECT_EQ(tray_history_index(id), index) << id;
}

// A clipboard whose read-backs follow a script: each answer a text, or a failure when empty.
struct ScriptedClipboard final : platform::Clipboard {
  // Indexed by write, not by read: entry n answers the read that follows write n. Past the end of
  // the list a read fails, so an empty script means failure each time.
  std::vector<std::optional<std::string>> reads;
  std::vector<std::optional<std::string>> write_failures;  // per write; none when the list runs out
  std::vector<std::string> written;
  Result<platform::ClipboardContents> capture() override { return platform::ClipboardContents{}; }
  Status restore(const platform::ClipboardContents&) override { return {}; }
  Status write_text(const std::string& text) override {
    // Taken before the push, so it is the index of the write now being made.
    const std::size_t n = written.size();
    // A refused write is recorded too, which makes the length the number of attempts.
    written.push_back(text);
    if (n < write_failures.size() && write_failures[n]) return fail(*write_failures[n]);
    return {};
  }
  Result<std::string> read_text() override {
    // Answers for the latest write, so a write has to come first, as it does in
    // copy_dictation_text.
    const std::size_t n = written.size() - 1;
    if (n < reads.size() && reads[n]) return *reads[n];
    return fail("读取剪贴板超时");
  }
};

// One scripted copy and its three expected outcomes: the text shown, the number of writes tried
// and the total time slept.
struct CopyCase {
  const char* name;
  std::vector<std::optional<std::string>> reads;
  std::vector<std::optional<std::string>> write_failures;
  std::string bubble;
  std::size_t writes;
  std::chrono::milliseconds slept;
};

// GoogleTest finds this by overload and prints the case's name, where it would otherwise dump the
// bytes of the struct.
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class TrayCopyTable : public ::testing::TestWithParam<CopyCase> {};

// Longer than the 500 characters that the long_write_error row expects to remain of an error's
// text.
const std::string kLongFailure(600, 'x');

TEST_P(TrayCopyTable, WritesAndReadsBackUpToThreeTimes) {
  ScriptedClipboard clipboard;
  clipboard.reads = GetParam().reads;
  clipboard.write_failures = GetParam().write_failures;
  ManualClock clock;
  EXPECT_EQ(copy_dictation_text(clipboard, clock, "你好，世界"), GetParam().bubble);
  // Compares number and content together: each attempt has to write the full text again.
  EXPECT_EQ(clipboard.written, std::vector<std::string>(GetParam().writes, "你好，世界"));
  // The total shows where the copy stopped: 0 is a refused first write, 30 one wait, 140 two and
  // 330 three, so the single waits are 30, 110 and 190 ms.
  EXPECT_EQ(clock.slept(), GetParam().slept);
}

using std::chrono::milliseconds;

// The rows separate what is retried from what is not. Failed reads and differing texts use up an
// attempt, while a refused write ends the copy: second_write_refused has slept only the 30 ms of
// its first attempt. Line ends after the text are accepted in any number, but one trailing space
// is not.
INSTANTIATE_TEST_SUITE_P(
    Table, TrayCopyTable,
    ::testing::Values(
        CopyCase{"same_text", {"你好，世界"}, {}, "已复制到剪切板", 1, milliseconds(30)},
        CopyCase{"with_a_line_feed", {"你好，世界\n"}, {}, "已复制到剪切板", 1, milliseconds(30)},
        CopyCase{"with_line_ends", {"你好，世界\r\n\n"}, {}, "已复制到剪切板", 1, milliseconds(30)},
        CopyCase{"a_trailing_space_differs", {"你好，世界 ", "你好，世界 ", "你好，世界 "}, {},
                 "复制历史记录失败：剪贴板读回不一致", 3, milliseconds(330)},
        CopyCase{"a_failed_read_is_a_mismatch", {std::nullopt, "你好，世界"}, {}, "已复制到剪切板", 2, milliseconds(140)},
        CopyCase{"third_attempt", {"别的", std::nullopt, "你好，世界"}, {}, "已复制到剪切板", 3, milliseconds(330)},
        CopyCase{"three_failed_reads", {}, {}, "复制历史记录失败：剪贴板读回不一致", 3, milliseconds(330)},
        CopyCase{"write_refused", {}, {"无法获得剪贴板"}, "复制历史记录失败：无法获得剪贴板", 1, milliseconds(0)},
        CopyCase{"second_write_refused", {"别的"}, {std::nullopt, "无法获得剪贴板"},
                 "复制历史记录失败：无法获得剪贴板", 2, milliseconds(30)},
        CopyCase{"long_write_error", {}, {kLongFailure}, "复制历史记录失败：" + kLongFailure.substr(0, 500), 1,
                 milliseconds(0)}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace tw::voice
