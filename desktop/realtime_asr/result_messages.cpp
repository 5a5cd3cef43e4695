/*
 * Reads the JSON messages of several speech recognition services and turns them into one
 * transcript. Each message goes to RealtimeTextCollector::accept, which takes one candidate text
 * from it, asks is_final whether the sentence is closed, and then either appends the text to the
 * finished segments or replaces the open partial. final_text gives the joined segments, or the
 * last partial when no segment was stored. The lookups answer a missing or wrongly typed member
 * with null or an empty value, so one set of rules can be tried on every provider's shape. Error
 * messages take a separate path into a one-line summary.
 */
#include "desktop/realtime_asr/detail/result_messages.hpp"

#include "common/text.hpp"
#include "common/text_helpers.hpp"

namespace tw::realtime_asr {

namespace {

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// The result points into `value`, so it is good only while that document lives unchanged.
const std::string* text_at(const Json& value, const char* pointer) {
  const Json* v = json_at(value, pointer);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// The member `data` when it is a text holding a JSON document.
std::optional<Json> inner_data(const Json& message) {
  const Json* data = find_member(message, "data");
  if (data == nullptr || !data->is_string()) return std::nullopt;
  auto parsed = parse_json(data->get_ref<const std::string&>());
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// `inner` is the message's `inner_data`, read once by the caller.
std::optional<std::string> candidate_text(const Json& message, const std::optional<Json>& inner) {
  // Words from a nested iFlytek document win over the outer message; if they are blank, the search
  // goes on below.
  if (inner) {
    const Json* rt = json_at(*inner, "/cn/st/rt");
    if (rt != nullptr && rt->is_array()) {
      std::string words = extract_iflytek_text(*inner);
      if (!text::is_blank(words)) return words;
    }
  }
  // Tried in this order, and a blank text does not end the search: with a blank sentence text and
  // an output text of "out", the result is "out".
  for (const char* pointer : {"/payload/output/sentence/text", "/payload/output/text", "/result/voice_text_str",
                              "/voice_text_str", "/text"}) {
    const std::string* t = text_at(message, pointer);
    if (t != nullptr && !text::is_blank(*t)) return *t;
  }
  return find_text_by_key(message);
}

}  // namespace

const Json* json_at(const Json& value, const char* pointer) {
  // Walks the pointer by hand: the library's own lookup throws on a missing member.
  const Json* at = &value;
  std::string_view rest(pointer);
  while (!rest.empty()) {
    if (rest.front() != '/') return nullptr;
    rest.remove_prefix(1);
    const auto slash = rest.find('/');
    const std::string_view token = rest.substr(0, slash);
    // The rest keeps its leading slash for the next round: "/cn/st/rt" gives the token cn and
    // leaves "/st/rt". An empty pointer yields `value` itself.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (at->is_object()) {
      at = find_member(*at, token);
      if (at == nullptr) return nullptr;
    } else if (at->is_array()) {
      std::size_t index = 0;
      // Without this check an empty token would leave index at 0 and pick the first element.
      if (token.empty()) return nullptr;
      for (char c : token) {
        if (c < '0' || c > '9') return nullptr;
        index = index * 10 + static_cast<std::size_t>(c - '0');
      }
      if (index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
  }
  return at;
}

// Takes null so that a lookup can be passed straight in. Floats, booleans and texts give no value,
// so 1.0, true and "1" do not count as 1.
std::optional<std::int64_t> json_integer(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_integer()) {
    // The library counts unsigned numbers as integers too; one above INT64_MAX would turn negative
    // in the cast, so it gives no value.
    if (value->is_number_unsigned()) {
      const auto u = value->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    return value->get<std::int64_t>();
  }
  return std::nullopt;
}

// Joins the words found at rt[].ws[].cw[].w in document order, with no separator. A ws, cw or w of
// the wrong type is skipped alone, and its neighbours still count.
std::string extract_iflytek_text(const Json& inner) {
  std::string out;
  const Json* rt = json_at(inner, "/cn/st/rt");
  if (rt == nullptr || !rt->is_array()) return out;
  for (const Json& r : *rt) {
    const Json* ws = find_member(r, "ws");
    if (ws == nullptr || !ws->is_array()) continue;
    for (const Json& w : *ws) {
      const Json* cw = find_member(w, "cw");
      if (cw == nullptr || !cw->is_array()) continue;
      for (const Json& c : *cw) {
        const Json* word = find_member(c, "w");
        if (word != nullptr && word->is_string()) out += word->get_ref<const std::string&>();
      }
    }
  }
  return out;
}

// Searches depth first, so a hit deep in an early element beats a shallow one in a later element.
// The text comes back untrimmed.
std::optional<std::string> find_text_by_key(const Json& value) {
  if (value.is_array()) {
    for (const Json& element : value) {
      if (auto found = find_text_by_key(element)) return found;
    }
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  for (const char* own : {"voice_text_str", "text"}) {
    const Json* v = find_member(value, own);
    if (v != nullptr && v->is_string() && !text::is_blank(v->get_ref<const std::string&>())) {
      return v->get<std::string>();
    }
  }
  for (const auto& [name, child] : value.items()) {
    if (auto found = find_text_by_key(child)) return found;
  }
  return std::nullopt;
}

namespace {

bool is_final(const Json& message, const std::optional<Json>& inner) {
  const std::string* event = text_at(message, "/header/event");
  const Json* sentence_end = json_at(message, "/payload/output/sentence/sentence_end");
  if (event != nullptr && *event == "result-generated" && sentence_end != nullptr && sentence_end->is_boolean() &&
      sentence_end->get<bool>()) {
    return true;
  }
  // Only an explicit boolean false holds a finished task back; a missing sentence_end, or a text
  // in its place, still counts as final.
  if (event != nullptr && *event == "task-finished" &&
      !(sentence_end != nullptr && sentence_end->is_boolean() && !sentence_end->get<bool>())) {
    return true;
  }
  // An empty optional does not equal 1, so a missing or non-integer member just fails the rule.
  if (json_integer(find_member(message, "final")) == 1) return true;
  // Tencent Cloud marks a sentence's end inside its result.
  if (json_integer(json_at(message, "/result/slice_type")) == 2) return true;
  if (json_integer(find_member(message, "slice_type")) == 2) return true;
  if (const Json* type = find_member(message, "type"); type != nullptr && type->is_string() && *type == "end")
    return true;
  if (inner) {
    // The type must be the text "0"; a numeric 0 is not matched.
    const std::string* kind = text_at(*inner, "/cn/st/type");
    if (kind != nullptr && *kind == "0") return true;
  }
  return false;
}

}  // namespace

bool is_final_message(const Json& message) { return is_final(message, inner_data(message)); }

void RealtimeTextCollector::accept(const Json& message, const LiveTextCallback* live) {
  // Parsed once here and shared by the text search and the finality test, which is why
  // is_final_message is not called below.
  const std::optional<Json> inner = inner_data(message);
  const std::optional<std::string> candidate = candidate_text(message, inner);
  if (!candidate) return;
  std::string t = trimmed(*candidate);
  // Leaves before the finality test, so an end mark without text, such as {"final":1}, stores no
  // segment.
  if (t.empty()) return;
  if (is_final(message, inner)) {
    // Compares with the last segment only: the finals A, A, B, A are stored as A, B, A.
    if (segments_.empty() || segments_.back() != t) {
      // Has to come before the push, which moves `t` away.
      joined_ += t;
      segments_.push_back(std::move(t));
    }
    return;
  }
  // Replaces the old partial and does not add to it: "今天" followed by "今天天气" leaves only the
  // second.
  partial_ = std::move(t);
  if (live != nullptr && *live) (*live)(trimmed(joined_ + partial_));
}

std::string RealtimeTextCollector::final_text() const {
  if (segments_.empty()) return trimmed(partial_);
  return trimmed(joined_);
}

void push_json_field_summary(std::vector<std::string>& items, std::string_view name, const Json* value) {
  if (value == nullptr || value->is_null() || value->is_array() || value->is_object()) return;
  std::string shown;
  if (value->is_boolean()) {
    shown = value->get<bool>() ? "true" : "false";
  } else if (value->is_number()) {
    shown = value->dump();
  } else if (value->is_string()) {
    shown = trimmed(value->get_ref<const std::string&>());
    if (shown.empty()) return;
  } else {
    return;
  }
  items.push_back(std::string(name) + "=" + sanitize_diagnostic_value(shown));
}

std::string summarize_provider_error_message(const Json& message) {
  std::vector<std::string> items;
  static constexpr std::pair<const char*, const char*> kFields[] = {
      {"event", "/header/event"},
      {"header_code", "/header/error_code"},
      {"header_message", "/header/error_message"},
      {"status", "/header/status"},
      {"code", "/code"},
      {"message", "/message"},
      {"error", "/error"},
      {"reason", "/reason"},
      {"desc", "/desc"},
      {"action", "/action"},
  };
  // The table fixes the order of the items, whatever the order of members in the message.
  for (const auto& [name, pointer] : kFields) push_json_field_summary(items, name, json_at(message, pointer));
  if (auto inner = inner_data(message)) {
    static constexpr std::pair<const char*, const char*> kInner[] = {{"iflytek_code", "/code"},
                                                                     {"iflytek_desc", "/desc"},
                                                                     {"iflytek_message", "/message"},
                                                                     {"iflytek_action", "/action"}};
    for (const auto& [name, pointer] : kInner) push_json_field_summary(items, name, json_at(*inner, pointer));
  }
  if (items.empty()) return "provider_error=unknown";
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out.push_back(' ');
    out += item;
  }
  return out;
}

std::string sanitize_diagnostic_value(std::string_view value) {
  std::string spaced(value);
  for (char& c : spaced) {
    // Each character is replaced by itself, so "\r\n" becomes two spaces.
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return text::limit_chars(spaced, 180);
}

}  // namespace tw::realtime_asr
