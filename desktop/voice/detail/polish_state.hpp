#pragma once
// The voice input's settings and dictation history: the item "tidewell.voicePolish.v1" of the local
// config document, read by a run when it starts and written back after a successful dictation with
// the new item first. The save re-reads the item under the document's lock just before it writes,
// changes only the members it owns and keeps every other one, so whatever the polish view stored
// while the run recorded survives it.

#include <cstddef>
#include <cstdint>
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "desktop/framework/framework.hpp"
#include "desktop/platform/desktop_input.hpp"

namespace tw::voice {

inline constexpr std::size_t kHistoryLimit = 80;
inline constexpr std::size_t kTrayEntryLimit = 8;
inline constexpr std::string_view kPolishStateUnreadable = "解析语音润色配置失败：";
inline constexpr std::string_view kPolishStateUnwritable = "序列化语音润色配置失败：";

struct VoicePolishDictionaryItem {
  std::string word;
  std::string created_at;
  bool operator==(const VoicePolishDictionaryItem&) const = default;
};

struct VoicePolishHistoryItem {
  std::string id;
  std::string source_text;
  std::string output_text;
  std::string context_app;
  std::string created_at;
  bool operator==(const VoicePolishHistoryItem&) const = default;
};

struct VoicePolishPersistedState {
  std::string asr_model_id;
  std::string text_model_id;
  std::vector<VoicePolishDictionaryItem> dictionary;
  std::vector<VoicePolishHistoryItem> history;
  std::string style_instruction;
  bool operator==(const VoicePolishPersistedState&) const = default;
};

// An object (members outside the record ignored) or an array of exactly its members in order;
// a missing member, a wrong type or null is an error.
Result<VoicePolishPersistedState> voice_polish_state_from_json(const Json& value);
Json to_json(const VoicePolishPersistedState& state);
Json to_json(const VoicePolishHistoryItem& item);

// The stored state, or the empty one when the document has no such item.
Result<VoicePolishPersistedState> read_voice_polish_persisted_state(const framework::AppHandle& app);
// Writes the five members over the stored item, keeping members it does not know.
Status write_voice_polish_persisted_state(const framework::AppHandle& app, const VoicePolishPersistedState& state);

// The dictation words as polishing receives them.
std::vector<std::string> dictionary_words(const VoicePolishPersistedState& state);

// What a finished run saves.
struct DictationSave {
  std::string asr_model_id;
  // Dictation runs only: "asr" runs leave the stored text model as it is.
  std::optional<std::string> text_model_id;
  std::string source_text;
  std::string output_text;
  std::string context_app;
};

// One tray entry made from a history item (the shell makes its title).
struct DictationTrayEntry {
  std::string id;
  std::string text;
};
// The shell's tray copy of the newest dictations; set once at start-up.
using DictationTraySync = std::function<void(const framework::AppHandle&, const std::vector<DictationTrayEntry>&)>;

struct SavedDictation {
  VoicePolishHistoryItem item;
  // The history as stored after the save, newest first.
  std::vector<VoicePolishHistoryItem> history;
};

// Under the document's lock: re-reads the item, puts the new history item first (at most 80 kept)
// and the model ids the run used, writes, and announces the document. Then the tray gets the
// first eight items.
Result<SavedDictation> save_dictation(const framework::AppHandle& app, const DictationSave& save, const Clock& clock,
                                      const DictationTraySync& tray);

// The first eight history items as tray entries (an entry whose text is blank is left to the tray
// to drop; it is not replaced by a later item).
std::vector<DictationTrayEntry> tray_entries_of(const std::vector<VoicePolishHistoryItem>& history);
void sync_native_dictation_history(const framework::AppHandle& app, const std::vector<VoicePolishHistoryItem>& history,
                                   const DictationTraySync& tray);

// The tray's copy of one dictation.
inline constexpr std::string_view kTrayCopyPrefix = "copy_dictation_history_";
inline constexpr std::string_view kTrayCopyFailedText = "复制历史记录失败：";
inline constexpr std::string_view kTrayCopyBadItemText = "复制历史记录失败：菜单项无效";
inline constexpr std::string_view kTrayCopyGoneText = "复制历史记录失败：记录已失效";
inline constexpr std::string_view kTrayCopyMismatchText = "复制历史记录失败：剪贴板读回不一致";
inline constexpr std::string_view kTrayCopiedText = "已复制到剪切板";
// The waits between a write and its read-back, one per attempt.
inline constexpr std::array<std::chrono::milliseconds, 3> kTrayCopyWaits{
    std::chrono::milliseconds(30), std::chrono::milliseconds(110), std::chrono::milliseconds(190)};

// The entry a tray menu id names: the text after the prefix as an unsigned decimal number, a
// leading "+" allowed; nothing for any other text.
std::optional<std::size_t> tray_history_index(std::string_view menu_id);
// Writes the text to the clipboard and reads it back, up to three times, since a display server
// can drop or lose a write; the answer is the bubble text of the outcome.
std::string copy_dictation_text(platform::Clipboard& clipboard, const Clock& clock, const std::string& text);

}  // namespace tw::voice
