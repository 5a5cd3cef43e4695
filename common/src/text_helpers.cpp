/*
 * Hides credentials in free text and JSON, and offers small helpers for text, JSON fields and
 * time. Text goes first through a check that may hide all that follows a separator; failing that,
 * three passes look for assignments, bearer values and known key prefixes in turn, each working on
 * the output of the one before. redact_text and the JSON walk then also hide long hex runs. The
 * three passes share one scheme: copied marks how much input is already written out, and the rest
 * is appended at the end.
 */
#include "common/text_helpers.hpp"

#include <array>

#include "common/text.hpp"
#include "common/time.hpp"

namespace tw::text {

namespace {

constexpr std::array<std::string_view, 5> kSecretWords = {"token", "apikey", "api_key", "secret", "password"};

// Expects lowercase input and matches anywhere in the name, so "access_token" and "tokens" both
// count.
bool names_secret(std::string_view lowered) {
  for (auto w : kSecretWords)
    if (lowered.find(w) != std::string_view::npos) return true;
  return false;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The key of an assignment made of the whole text before the separator.
std::string whole_prefix_key(std::string_view before) {
  auto t = text::trim(before);
  while (!t.empty() && (t.front() == '"' || t.front() == '\'')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '"' || t.back() == '\'')) t.remove_suffix(1);
  std::string key;
  // Dropping other characters joins words: "API Key" becomes "apikey", which matches a secret word
  // although the original does not.
  for (char c : t)
    if (is_key_char(c)) key.push_back(c);
  return text::ascii_lower(key);
}

// Where the value that starts at `pos` ends: a quoted value at its closing quote, else at the
// next blank, comma, semicolon, ampersand or closing bracket.
std::size_t value_end(std::string_view s, std::size_t pos) {
  // The end includes the closing quote, so the quotes are replaced along with the value. An
  // unclosed quote runs to the end of the text. A result equal to pos means there is no value.
  if (pos < s.size() && (s[pos] == '"' || s[pos] == '\'')) {
    char q = s[pos];
    auto close = s.find(q, pos + 1);
    return close == std::string_view::npos ? s.size() : close + 1;
  }
  std::size_t i = pos;
  while (i < s.size() && !is_ascii_space(s[i]) && s[i] != ',' && s[i] != ';' && s[i] != '&' && s[i] != '}' &&
         s[i] != ')' && s[i] != ']')
    ++i;
  return i;
}

// Every "key=value", "key = value" and "key: value" whose key names a secret.
std::string redact_each_assignment(std::string_view s) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c != '=' && c != ':') continue;
    // The key: the run of key characters (optionally quoted) right before the separator.
    std::size_t k_end = i;
    while (k_end > copied && s[k_end - 1] == ' ') --k_end;
    // Steps over the closing quote of a key such as "token" in JSON-like text; the opening quote
    // then stops the backward scan. Stopping at copied keeps that scan out of a value already
    // replaced.
    if (k_end > copied && (s[k_end - 1] == '"' || s[k_end - 1] == '\'')) --k_end;
    std::size_t k_begin = k_end;
    while (k_begin > copied && is_key_char(s[k_begin - 1])) --k_begin;
    if (k_begin == k_end) continue;
    if (!names_secret(text::ascii_lower(s.substr(k_begin, k_end - k_begin)))) continue;
    std::size_t v = i + 1;
    // The second "=" of "token == x" is passed over too, because the character before it is not
    // part of a key.
    if (c == '=' && v < s.size() && s[v] == '=') continue;  // a comparison, not an assignment
    while (v < s.size() && s[v] == ' ') ++v;
    std::size_t v_end = value_end(s, v);
    if (v_end == v) continue;
    out.append(s.substr(copied, v - copied));
    out.append(kRedacted);
    copied = v_end;
    // The loop's own ++i then lands on v_end. In "a=1&token=abc&b=2" the value spans 10 to 13, so
    // the scan goes on at the "&" and b=2 is kept.
    i = v_end - 1;
  }
  out.append(s.substr(copied));
  return out;
}

// "Bearer <credential>" in any letter case.
std::string redact_bearer(std::string_view s) {
  std::string out;
  std::size_t copied = 0;
  // Lowercasing ASCII keeps the length, so positions found in lower can be used on s.
  const std::string lower = text::ascii_lower(s);
  for (std::size_t pos = lower.find("bearer "); pos != std::string::npos; pos = lower.find("bearer ", pos + 1)) {
    // This match lies inside a value just replaced, such as a quoted one that itself holds "bearer
    // "; copying from it would go backwards.
    if (pos < copied) continue;
    std::size_t v = pos + 7;
    while (v < s.size() && s[v] == ' ') ++v;
    std::size_t e = value_end(s, v);
    if (e == v || std::string_view(s.substr(v, e - v)) == kRedacted) continue;
    out.append(s.substr(copied, v - copied));
    out.append(kRedacted);
    copied = e;
  }
  out.append(s.substr(copied));
  return out;
}

// Values that carry a well-known credential prefix.
std::string redact_key_prefixes(std::string_view s) {
  static constexpr std::string_view kPrefixes[] = {"sk-", "sk_live_", "sk_test_", "ghp_", "gho_", "ghs_",
                                                   "github_pat_", "glpat-", "xoxb-", "xoxp-", "AKIA", "AIza"};
  std::string out;
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    // Without this, "task-" followed by a long name would match "sk-" in the middle of the word.
    bool at_word_start = i == 0 || !is_key_char(s[i - 1]);
    bool hit = false;
    if (at_word_start) {
      for (auto p : kPrefixes) {
        if (s.substr(i, p.size()) != p) continue;
        std::size_t e = i + p.size();
        while (e < s.size() && is_key_char(s[e])) ++e;
        // At least 16 key characters must follow the prefix, so "sk-learn", with 5, stays
        // readable.
        if (e - i - p.size() >= 16) {
          out.append(s.substr(copied, i - copied));
          out.append(kRedacted);
          copied = i = e;
          hit = true;
        }
        // No listed prefix begins another, so once one has matched the others can't.
        break;
      }
    }
    if (!hit) ++i;
  }
  out.append(s.substr(copied));
  return out;
}

}  // namespace

std::string limit_chars(std::string_view input, std::size_t limit) {
  auto t = text::trim(input);
  // Characters are counted after trimming, and the dots come on top of the limit: "abcdef" with
  // limit 3 gives "abc...", six characters.
  if (text::char_count(t) <= limit) return std::string(t);
  std::string out(text::take_chars(t, limit));
  out += "...";
  return out;
}

std::string join_non_empty_lines(std::string_view first, std::string_view second) {
  std::string out;
  // A blank part is dropped together with its line break; a part that is kept is not trimmed.
  if (!text::is_blank(first)) out.append(first);
  if (!text::is_blank(second)) {
    if (!out.empty()) out.push_back('\n');
    out.append(second);
  }
  return out;
}

std::string redact_long_hex_tokens(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_hex(s[i])) {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && is_hex(s[j])) ++j;
    // Length is measured over the whole run: 64 digits give one marker, while a hyphenated UUID
    // stays, its longest group being 12.
    if (j - i >= 32) {
      out.append(kRedacted);
    } else {
      out.append(s.substr(i, j - i));
    }
    i = j;
  }
  return out;
}

std::string redact_secret_assignments(std::string_view s) {
  // The whole text before the first separator as the key: a line such as "my secret note: x"
  // hides everything after the separator.
  for (std::string_view sep : {std::string_view(" = "), std::string_view("="), std::string_view(": ")}) {
    // Each separator is tried at its first occurrence only. " = " comes before "=" so that "token
    // = x" keeps the blank after the sign.
    auto pos = s.find(sep);
    if (pos == std::string_view::npos) continue;
    if (names_secret(whole_prefix_key(s.substr(0, pos)))) {
      std::string out(s.substr(0, pos));
      out.append(sep);
      out.append(kRedacted);
      return out;
    }
  }
  // Then every further assignment, bearer credential and prefixed key in the text.
  return redact_key_prefixes(redact_bearer(redact_each_assignment(s)));
}

void redact_json_secret_values(Json& value) {
  if (value.is_string()) {
    value = redact_long_hex_tokens(redact_secret_assignments(value.get_ref<const std::string&>()));
  } else if (value.is_array()) {
    for (auto& v : value) redact_json_secret_values(v);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string name = text::ascii_lower(it.key());
      // A secret name hides the whole value, even a number, object or array, without looking
      // inside. The cookie and authorization names must match in full, unlike the secret words.
      // Under other names, strings are judged by their content.
      if (names_secret(name) || name == "cookie" || name == "set-cookie" || name == "authorization") {
        it.value() = std::string(kRedacted);
      } else {
        redact_json_secret_values(it.value());
      }
    }
  }
}

std::string redact_text(std::string_view s) { return redact_long_hex_tokens(redact_secret_assignments(s)); }

std::string stringify_public_json_value(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number()) return dump_json(value);
  // Only arrays and objects should get this far, as scalars have returned above; empty ones get a
  // fixed short form.
  if (value.empty()) return value.is_object() ? "{}" : "[]";
  return dump_json(value, 2);
}

std::optional<std::string> parse_json_string_field(std::string_view input, std::string_view field) {
  auto parsed = parse_json(input);
  // Bad JSON, a root that is not an object, a missing field and a value that is not a string all
  // give nullopt, so the caller can't tell them apart.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find(std::string(field));
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string current_utc_iso_timestamp() { return time::iso_utc_seconds(std::chrono::system_clock::now()); }

Result<std::uint64_t> system_time_to_millis(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  // Checked before the unsigned cast, which would turn a negative count into a huge one. Testing
  // the raw ticks also refuses half a millisecond before the epoch, which would otherwise truncate
  // to 0.
  if (since.count() < 0) return fail("转换系统时间失败：时间早于 UNIX 纪元");
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace tw::text
