/*
 * Reads, checks and rewrites the voice item of the local configuration, and puts an earlier
 * dictation back on the clipboard. A strict reader turns the stored JSON into a state struct, and
 * to_json turns it back into an object. save_dictation does not write that struct: it edits the
 * stored JSON inside update_local_config, which keeps members the struct lacks, and uses the
 * reader only as a check. After a successful save the resulting history goes to the tray, whose
 * menu ids tray_history_index turns back into positions.
 */
#include "desktop/voice/detail/polish_state.hpp"

#include <array>
#include <charconv>
#include <system_error>

#include "common/text.hpp"
#include "common/time.hpp"
#include "desktop/app_core/app_core.hpp"
#include "desktop/voice/detail/detail_text.hpp"

namespace tw::voice {

namespace {

// A record read from an object by name or from an array by position, every member required.
template <std::size_t N>
Result<std::array<const Json*, N>> record_members(const Json& v, const std::array<std::string_view, N>& keys,
                                                  std::string_view record) {
  // The pointers lead into v, so the caller has to keep v alive while it uses them.
  std::array<const Json*, N> out{};
  if (v.is_array()) {
    // The array form has no names to go by, so its length must match exactly. The object form
    // below may carry further members, which are passed over.
    if (v.size() != N) {
      return fail("invalid length " + std::to_string(v.size()) + ", expected struct " + std::string(record) + " with " +
                  std::to_string(N) + " elements");
    }
    for (std::size_t i = 0; i < N; ++i) out[i] = &v[i];
    return out;
  }
  if (!v.is_object()) return fail("invalid type, expected struct " + std::string(record));
  for (std::size_t i = 0; i < N; ++i) {
    // Only absence counts as missing; a null member is found here and refused later by its type.
    // The first gap in key order is the one reported: a history item holding just an id fails on
    // `sourceText`.
    out[i] = find_member(v, keys[i]);
    if (out[i] == nullptr) return fail("missing field `" + std::string(keys[i]) + "`");
  }
  return out;
}

Result<std::string> string_member(const Json* v, std::string_view key) {
  // Nothing is converted: a number such as 7 is refused, not turned into "7".
  if (!v->is_string()) return fail("invalid type for `" + std::string(key) + "`, expected a string");
  return v->get<std::string>();
}

template <class T, class Read>
Result<std::vector<T>> list_member(const Json* v, std::string_view key, Read read) {
  if (!v->is_array()) return fail("invalid type for `" + std::string(key) + "`, expected a sequence");
  std::vector<T> out;
  for (const auto& e : *v) {
    auto item = read(e);
    // One bad element fails the whole list, so a caller never receives a shortened one.
    if (!item) return fail(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// The order in these arrays is part of the format: it gives the positions in the array form and
// decides which struct field each value fills. The dictionary and history members are all strings,
// so a swapped pair would still compile and read.
constexpr std::array<std::string_view, 2> kDictionaryKeys = {"word", "createdAt"};
constexpr std::array<std::string_view, 5> kHistoryKeys = {"id", "sourceText", "outputText", "contextApp", "createdAt"};
constexpr std::array<std::string_view, 5> kStateKeys = {"asrModelId", "textModelId", "dictionary", "history",
                                                         "styleInstruction"};

Result<VoicePolishDictionaryItem> dictionary_item_from_json(const Json& v) {
  auto m = record_members(v, kDictionaryKeys, "VoicePolishDictionaryItem");
  if (!m) return fail(m.error());
  std::array<std::string, 2> s;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto r = string_member((*m)[i], kDictionaryKeys[i]);
    if (!r) return fail(r.error());
    s[i] = std::move(*r);
  }
  return VoicePolishDictionaryItem{std::move(s[0]), std::move(s[1])};
}

Result<VoicePolishHistoryItem> history_item_from_json(const Json& v) {
  auto m = record_members(v, kHistoryKeys, "VoicePolishHistoryItem");
  if (!m) return fail(m.error());
  std::array<std::string, 5> s;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto r = string_member((*m)[i], kHistoryKeys[i]);
    if (!r) return fail(r.error());
    s[i] = std::move(*r);
  }
  // Filled by position, so the struct's fields have to keep the order of kHistoryKeys.
  return VoicePolishHistoryItem{std::move(s[0]), std::move(s[1]), std::move(s[2]), std::move(s[3]), std::move(s[4])};
}

// The stored item as an object whose members we may set: an array form becomes its object form.
Result<Json> stored_object(const Json& items) {
  const Json* stored = find_member(items, app_core::kVoicePolishKey);
  // Nothing stored yet counts as the default state, which is how a first save gets an object to
  // work on.
  if (stored == nullptr) return to_json(VoicePolishPersistedState{});
  // The item is checked even when the raw JSON is returned below, so save_dictation can walk its
  // history knowing that it is an array.
  auto state = voice_polish_state_from_json(*stored);
  if (!state) return fail(std::string(kPolishStateUnreadable) + state.error().text);
  // The raw object is returned, not the parsed state, because parsing drops members the struct
  // does not have. An array form has no such names to lose.
  if (stored->is_object()) return *stored;
  return to_json(*state);
}

}  // namespace

// Members are checked in the order of kStateKeys and the first fault is returned, so an item with
// several faults names just one.
Result<VoicePolishPersistedState> voice_polish_state_from_json(const Json& v) {
  auto m = record_members(v, kStateKeys, "VoicePolishPersistedState");
  if (!m) return fail(m.error());
  VoicePolishPersistedState state;
  auto asr = string_member((*m)[0], kStateKeys[0]);
  if (!asr) return fail(asr.error());
  auto text_model = string_member((*m)[1], kStateKeys[1]);
  if (!text_model) return fail(text_model.error());
  auto dictionary = list_member<VoicePolishDictionaryItem>((*m)[2], kStateKeys[2], dictionary_item_from_json);
  if (!dictionary) return fail(dictionary.error());
  auto history = list_member<VoicePolishHistoryItem>((*m)[3], kStateKeys[3], history_item_from_json);
  if (!history) return fail(history.error());
  auto style = string_member((*m)[4], kStateKeys[4]);
  if (!style) return fail(style.error());
  return VoicePolishPersistedState{std::move(*asr), std::move(*text_model), std::move(*dictionary),
                                   std::move(*history), std::move(*style)};
}

Json to_json(const VoicePolishHistoryItem& i) {
  return Json{{"id", i.id}, {"sourceText", i.source_text}, {"outputText", i.output_text},
              {"contextApp", i.context_app}, {"createdAt", i.created_at}};
}

// Produces the object form with its five members even for a state read from an array, so saving
// such an item changes its stored form.
Json to_json(const VoicePolishPersistedState& s) {
  Json dictionary = Json::array();
  for (const auto& d : s.dictionary) dictionary.push_back(Json{{"word", d.word}, {"createdAt", d.created_at}});
  Json history = Json::array();
  for (const auto& h : s.history) history.push_back(to_json(h));
  return Json{{"asrModelId", s.asr_model_id}, {"textModelId", s.text_model_id}, {"dictionary", std::move(dictionary)},
              {"history", std::move(history)}, {"styleInstruction", s.style_instruction}};
}

Result<VoicePolishPersistedState> read_voice_polish_persisted_state(const framework::AppHandle& app) {
  auto doc = app_core::read_local_config_document(app);
  if (!doc) return fail(doc.error());
  const Json* stored = find_member(doc->items, app_core::kVoicePolishKey);
  // An absent item is the empty state, but an unreadable one is an error below: a damaged item is
  // not mistaken for a new user's.
  if (stored == nullptr) return VoicePolishPersistedState{};
  auto state = voice_polish_state_from_json(*stored);
  if (!state) return fail(std::string(kPolishStateUnreadable) + state.error().text);
  return state;
}

// Replaces the record's five members with those of the given state. That includes history and
// dictionary, so what others stored in them since the state was read is replaced as well;
// save_dictation works on the stored item instead.
Status write_voice_polish_persisted_state(const framework::AppHandle& app, const VoicePolishPersistedState& state) {
  auto written = app_core::update_local_config(app, [&](Json& items) -> Status {
    // A stored item we cannot read is replaced: this writer states every member the record has.
    Json base = Json::object();
    if (const Json* stored = find_member(items, app_core::kVoicePolishKey); stored != nullptr && stored->is_object()) {
      base = *stored;
    }
    const Json members = to_json(state);
    // Laid over the stored object member by member, so a name outside the record, such as
    // `futureMember`, stays.
    for (const auto& [key, value] : members.items()) base[key] = value;
    items[std::string(app_core::kVoicePolishKey)] = std::move(base);
    return {};
  });
  if (!written) return fail(written.error());
  return {};
}

// Trims each word and drops those left empty, keeping order and repeats: " 潮汐 " and "  " give the
// single word "潮汐".
std::vector<std::string> dictionary_words(const VoicePolishPersistedState& state) {
  std::vector<std::string> out;
  for (const auto& d : state.dictionary) {
    const auto w = text::trim(d.word);
    if (!w.empty()) out.emplace_back(w);
  }
  return out;
}

Result<SavedDictation> save_dictation(const framework::AppHandle& app, const DictationSave& save, const Clock& clock,
                                      const DictationTraySync& tray) {
  // One reading of the clock serves both the id and the creation time, so the two agree. Saves
  // within one millisecond get equal ids, so an id alone does not single out an item.
  const auto now = clock.wall_now();
  VoicePolishHistoryItem item{"voice-" + std::to_string(time::epoch_millis(now)), save.source_text, save.output_text,
                              save.context_app, time::iso_utc_seconds(now)};
  std::vector<VoicePolishHistoryItem> history;
  // The item is read inside the update, not taken from the start of the run, so words and styles
  // stored during the recording are built upon.
  auto written = app_core::update_local_config(app, [&](Json& items) -> Status {
    auto base = stored_object(items);
    if (!base) return fail(base.error());
    (*base)["asrModelId"] = save.asr_model_id;
    // Without a text model in the save, the stored choice stays.
    if (save.text_model_id) (*base)["textModelId"] = *save.text_model_id;
    // Stored history items are kept as they are, members we do not know included.
    Json kept = Json::array({to_json(item)});
    for (const auto& old : (*base)["history"]) {
      // The new item is already in the list and counts towards the limit: a full history of 80
      // keeps its first 79, and the last, oldest one falls off.
      if (kept.size() == kHistoryLimit) break;
      kept.push_back(old);
    }
    (*base)["history"] = std::move(kept);
    // The finished object goes through the reader before it is stored. A refusal returns while
    // items is still untouched, and a success yields the history for the tray.
    auto state = voice_polish_state_from_json(*base);
    if (!state) return fail(std::string(kPolishStateUnwritable) + state.error().text);
    history = std::move(state->history);
    items[std::string(app_core::kVoicePolishKey)] = std::move(*base);
    return {};
  });
  if (!written) return fail(written.error());
  // Reached only once the write has succeeded, so a failed save leaves the tray as it was.
  sync_native_dictation_history(app, history, tray);
  return SavedDictation{std::move(item), std::move(history)};
}

// Blank texts are not filtered out, so entry i is history item i for as long as the limit allows.
std::vector<DictationTrayEntry> tray_entries_of(const std::vector<VoicePolishHistoryItem>& history) {
  std::vector<DictationTrayEntry> out;
  for (std::size_t i = 0; i < history.size() && i < kTrayEntryLimit; ++i) {
    out.push_back({history[i].id, history[i].output_text});
  }
  return out;
}

void sync_native_dictation_history(const framework::AppHandle& app, const std::vector<VoicePolishHistoryItem>& history,
                                   const DictationTraySync& tray) {
  // An empty callback is allowed and means there is no tray to update.
  if (tray) tray(app, tray_entries_of(history));
}

// Turns "…_7" into 7 and "…_007" into 7 too. The number is not compared with the history's length,
// so the caller has to check it before indexing.
std::optional<std::size_t> tray_history_index(std::string_view menu_id) {
  if (!menu_id.starts_with(kTrayCopyPrefix)) return std::nullopt;
  std::string_view digits = menu_id.substr(kTrayCopyPrefix.size());
  // from_chars does not accept a plus sign, so one is removed here; a second, as in "++1", remains
  // and is refused.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::size_t index = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  // Covers two refusals: a number too large for size_t sets ec, and leftovers such as the x in
  // "1x" leave end short of the last character.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return index;
}

// Writes, waits, reads back and tries again on a mismatch, returning the text to show the user. It
// blocks for the waits, which add up to 330 ms when no attempt matches.
std::string copy_dictation_text(platform::Clipboard& clipboard, const Clock& clock, const std::string& text) {
  for (const auto wait : kTrayCopyWaits) {
    // A refused write ends the copy at once; only a mismatch or a failed read leads to another
    // attempt.
    if (auto written = clipboard.write_text(text); !written) {
      return std::string(kTrayCopyFailedText) + cut_detail(written.error().text);
    }
    // The wait stands between write and read, so another program has time to take the clipboard
    // over and be noticed.
    clock.sleep_for(wait);
    // A read that fails is one more mismatch: the owner may not have answered yet.
    auto back = clipboard.read_text();
    if (!back) continue;
    std::string_view read = *back;
    while (read.ends_with('\n') || read.ends_with('\r')) read.remove_suffix(1);
    // The untrimmed comparison is needed for a text that itself ends in a line end, which the
    // trimmed view could not equal. Other differences count: a trailing space is a mismatch.
    if (*back == text || read == text) return std::string(kTrayCopiedText);
  }
  return std::string(kTrayCopyMismatchText);
}

}  // namespace tw::voice
