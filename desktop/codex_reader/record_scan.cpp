#include "desktop/codex_reader/detail/record_scan.hpp"

#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/text.hpp"
#include "desktop/codex_reader/detail/session_messages.hpp"

namespace tw::codex {

namespace {

constexpr int kMaxScanDepth = 32;
// A number whose integer digits plus its exponent stay at or below this is below 10^308, so it is
// finite as a double; anything larger might overflow, which the full parser refuses.
constexpr long kMaxDecidedMagnitude = 308;

// True when any byte of the word is '"', '\\', below 0x20 or at least 0x80.
inline bool has_special(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const std::uint64_t quote = w ^ (ones * '"');
  const std::uint64_t slash = w ^ (ones * '\\');
  const std::uint64_t zero_quote = (quote - ones) & ~quote;
  const std::uint64_t zero_slash = (slash - ones) & ~slash;
  const std::uint64_t control = (w - ones * 0x20) & ~w;
  return ((zero_quote | zero_slash | control) & highs) != 0 || (w & highs) != 0;
}

inline bool is_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

#if defined(__SSE2__)
// The special bytes of 16 at `at`: a signed compare flags control bytes and, being negative,
// every byte from 0x80 on.
inline int special_mask(const char* at) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                    _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                       _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  return _mm_movemask_epi8(special);
}
#endif

// The first byte at or after `p` that string scanning must look at ('"', '\\', a control byte or
// a byte of a multi-byte character), or `end`. Most of a session file is string bytes that need no
// attention, so this is where the scan spends its time: short strings are settled by one 16-byte
// look, long runs of plain text (tool output, file contents) go 64 bytes a step.
inline const char* find_special(const char* p, const char* end) {
#if defined(__SSE2__)
  if (end - p >= 32) {
    // Names, time stamps and identifiers end within 32 bytes.
    const int first = special_mask(p), second = special_mask(p + 16);
    if ((first | second) != 0) {
      return p + __builtin_ctz(static_cast<unsigned>(first) | static_cast<unsigned>(second) << 16);
    }
    p += 32;
    while (end - p >= 64) {
      const int a = special_mask(p), b = special_mask(p + 16), c = special_mask(p + 32), d = special_mask(p + 48);
      if ((a | b | c | d) != 0) {
        const std::uint64_t all = static_cast<std::uint64_t>(static_cast<unsigned>(a)) |
                                  static_cast<std::uint64_t>(static_cast<unsigned>(b)) << 16 |
                                  static_cast<std::uint64_t>(static_cast<unsigned>(c)) << 32 |
                                  static_cast<std::uint64_t>(static_cast<unsigned>(d)) << 48;
        return p + __builtin_ctzll(all);
      }
      p += 64;
    }
    while (end - p >= 16) {
      if (const int mask = special_mask(p); mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
      p += 16;
    }
  }
#endif
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (has_special(w)) break;
    p += 8;
  }
  while (p < end && !is_special(static_cast<unsigned char>(*p))) ++p;
  return p;
}

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Scanner {
 public:
  explicit Scanner(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  bool bail = false;  // give the line to the full parser

  // The next byte that is not white space, or '\0' at the end (which no JSON token starts with).
  // Compact JSON has no white space between tokens, so the first test usually settles it.
  char next() {
    if (p_ < end_ && static_cast<unsigned char>(*p_) > ' ') return *p_;
    while (p_ < end_ && is_ws(*p_)) ++p_;
    return p_ < end_ ? *p_ : '\0';
  }
  bool at_end() { return next() == '\0' && p_ >= end_; }

  // A string starting at the quote. `raw` gets its bytes (escapes as written); `escaped` says
  // whether it had an escape.
  [[gnu::always_inline]] bool string(std::string_view* raw, bool* escaped) {
    ++p_;  // opening quote
    const char* start = p_;
    bool esc = false;
    for (;;) {
      p_ = find_special(p_, end_);
      if (p_ >= end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (raw != nullptr) *raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
        if (escaped != nullptr) *escaped = esc;
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        esc = true;
        if (!escape()) return false;
        continue;
      }
      if (!utf8()) return false;
    }
  }

  // One escape at the backslash.
  bool escape() {
    if (end_ - p_ < 2) return false;
    const char e = p_[1];
    if (e == 'u') {
      if (end_ - p_ < 6) return false;
      unsigned v = 0;
      for (int i = 2; i < 6; ++i) {
        const char h = p_[i];
        v <<= 4;
        if (h >= '0' && h <= '9') v |= static_cast<unsigned>(h - '0');
        else if (h >= 'a' && h <= 'f') v |= static_cast<unsigned>(h - 'a' + 10);
        else if (h >= 'A' && h <= 'F') v |= static_cast<unsigned>(h - 'A' + 10);
        else return false;
      }
      // Surrogate pairing rules are the full parser's to apply.
      if (v >= 0xD800 && v <= 0xDFFF) {
        bail = true;
        return false;
      }
      p_ += 6;
      return true;
    }
    if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') return false;
    p_ += 2;
    return true;
  }

  // One UTF-8 sequence at p_ (first byte >= 0x80), with the ranges of RFC 3629.
  bool utf8() {
    const auto* u = reinterpret_cast<const unsigned char*>(p_);
    const std::ptrdiff_t left = end_ - p_;
    const auto cont = [&](int i, unsigned lo = 0x80, unsigned hi = 0xBF) {
      return i < left && u[i] >= lo && u[i] <= hi;
    };
    const unsigned c = u[0];
    int n = 0;
    if (c >= 0xC2 && c <= 0xDF) n = cont(1) ? 2 : 0;
    else if (c == 0xE0) n = cont(1, 0xA0, 0xBF) && cont(2) ? 3 : 0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) n = cont(1) && cont(2) ? 3 : 0;
    else if (c == 0xED) n = cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    else if (c == 0xF0) n = cont(1, 0x90, 0xBF) && cont(2) && cont(3) ? 4 : 0;
    else if (c >= 0xF1 && c <= 0xF3) n = cont(1) && cont(2) && cont(3) ? 4 : 0;
    else if (c == 0xF4) n = cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    if (n == 0) return false;
    p_ += n;
    return true;
  }

  bool number() {
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_) return false;
    const char* digits = p_;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    long magnitude = p_ - digits;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      bool negative = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) negative = *p_++ == '-';
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
      long exponent = 0;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
        if (exponent <= kMaxDecidedMagnitude) exponent = exponent * 10 + (*p_ - '0');
        ++p_;
      }
      magnitude = negative ? magnitude - exponent : magnitude + exponent;
    }
    if (magnitude > kMaxDecidedMagnitude) {
      bail = true;
      return false;
    }
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  // Any value starting at `c` (already the next byte). `depth` counts the containers around it.
  bool value(char c, int depth) {
    switch (c) {
      case '"':
        return string(nullptr, nullptr);
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  // A value whose string form matters: `out` gets an escape-free string, nothing for any other
  // value; a string with an escape is the full parser's to read.
  bool string_or_other(int depth, std::optional<std::string_view>* out) {
    const char c = next();
    if (c != '"') {
      *out = std::nullopt;
      return value(c, depth);
    }
    std::string_view s;
    bool escaped = false;
    if (!string(&s, &escaped)) return false;
    if (escaped) {
      bail = true;
      return false;
    }
    *out = s;
    return true;
  }

  // The members of an object, p_ at its '{': `on_member(key)` reads each member's value and says
  // whether that went well. Names with escapes could spell a member that matters, so objects
  // whose names matter refuse them (`plain_names`).
  template <class OnMember>
  bool members(int depth, bool plain_names, OnMember&& on_member) {
    if (depth > kMaxScanDepth) {
      bail = true;
      return false;
    }
    ++p_;
    char c = next();
    if (c == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (c != '"') return false;
      std::string_view key;
      bool key_escaped = false;
      if (!string(&key, &key_escaped)) return false;
      if (plain_names && key_escaped) {
        bail = true;
        return false;
      }
      if (next() != ':') return false;
      ++p_;
      if (!on_member(key)) return false;
      c = next();
      if (c == ',') {
        ++p_;
        c = next();
        continue;
      }
      if (c == '}') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  bool object(int depth) {
    return members(depth, false, [&](std::string_view) { return value(next(), depth); });
  }

  bool array(int depth) {
    return elements(depth, [&](char c) { return value(c, depth); });
  }

  template <class OnElement>
  bool elements(int depth, OnElement&& on_element) {
    if (depth > kMaxScanDepth) {
      bail = true;
      return false;
    }
    ++p_;
    char c = next();
    if (c == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!on_element(c)) return false;
      c = next();
      if (c == ',') {
        ++p_;
        c = next();
        continue;
      }
      if (c == ']') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  // The record (depth 1): its "type" and its "payload". The last occurrence of a name wins, as in
  // the full parser.
  bool record(ScannedRecord& r) {
    return members(1, true, [&](std::string_view key) {
      if (key == "type") return string_or_other(1, &r.type);
      if (key != "payload") return value(next(), 1);
      r.payload_present = true;
      r.payload_type = r.payload_phase = r.payload_role = r.payload_status = std::nullopt;
      r.summary_has_text = false;
      const char c = next();
      return c == '{' ? payload(r) : value(c, 1);
    });
  }

  bool payload(ScannedRecord& r) {
    return members(2, true, [&](std::string_view key) {
      switch (key.size()) {
        case 4:
          if (key == "type") return string_or_other(2, &r.payload_type);
          if (key == "role") return string_or_other(2, &r.payload_role);
          break;
        case 5:
          if (key == "phase") return string_or_other(2, &r.payload_phase);
          break;
        case 6:
          if (key == "status") return string_or_other(2, &r.payload_status);
          break;
        case 7:
          if (key == "summary") {
            r.summary_has_text = false;
            const char c = next();
            return c == '[' ? summary(r.summary_has_text) : value(c, 2);
          }
          break;
        default:
          break;
      }
      return value(next(), 2);
    });
  }

  // A reasoning summary: an array whose object elements may carry a "summary_text" with text.
  bool summary(bool& has_text) {
    return elements(3, [&](char c) {
      if (c != '{') return value(c, 3);
      // Plain members rather than optionals: g++ 12 takes an optional view read after a lambda
      // set it for uninitialised.
      std::optional<std::string_view> type_slot, text_slot;
      bool summary_text = false, text_present = false;
      std::string_view text;
      const bool ok = members(4, true, [&](std::string_view key) {
        if (key == "type") {
          if (!string_or_other(4, &type_slot)) return false;
          summary_text = type_slot.has_value() && type_slot.value() == "summary_text";
          return true;
        }
        // The text decides only through its unescaped form, which is the full parser's to make.
        if (key == "text") {
          if (!string_or_other(4, &text_slot)) return false;
          text_present = text_slot.has_value();
          if (text_present) text = text_slot.value();
          return true;
        }
        return value(next(), 4);
      });
      if (ok && summary_text && text_present && !text::is_blank(text)) has_text = true;
      return ok;
    });
  }

 private:
  const char* p_;
  const char* end_;
};

bool is_one_of(std::string_view v, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (v == w) return true;
  }
  return false;
}

}  // namespace

ScanResult scan_codex_record(std::string_view line, ScannedRecord& out) {
  out = ScannedRecord{};
  Scanner s(line);
  const char c = s.next();
  // Not an object: valid or not, it holds no record members.
  const bool ok = (c == '{' ? s.record(out) : s.value(c, 0)) && s.at_end();
  return ok ? ScanResult::decided : ScanResult::needs_full_parse;
}

bool yields_message(const ScannedRecord& r) {
  if (!r.type || !r.payload_present || !r.payload_type) return false;
  const std::string_view p = *r.payload_type;
  if (*r.type == "event_msg") {
    return is_one_of(p, {"user_message", "agent_message", "agent_reasoning", "task_started", "task_complete",
                         "turn_aborted", "patch_apply_end", "mcp_tool_call_end"});
  }
  if (*r.type == "response_item") {
    if (p == "reasoning") return r.summary_has_text;
    return is_one_of(p, {"function_call", "custom_tool_call", "tool_search_call", "tool_search_output",
                         "function_call_output", "custom_tool_call_output"});
  }
  return false;
}

void update_status_from_scan(const ScannedRecord& r, std::string& status) {
  if (!r.type || !r.payload_present) return;
  const auto final_phase = [&] { return r.payload_phase && (*r.payload_phase == "final_answer" || *r.payload_phase == "final"); };
  if (*r.type == "event_msg") {
    if (!r.payload_type) return;
    const std::string_view p = *r.payload_type;
    if (is_one_of(p, {"user_message", "task_started", "agent_reasoning"})) status = "running";
    else if (p == "agent_message") status = final_phase() ? "completed" : "running";
    else if (p == "task_complete") status = "completed";
    else if (p == "turn_aborted") status = "failed";
    return;
  }
  if (*r.type != "response_item") return;
  if (r.payload_type) {
    const std::string_view p = *r.payload_type;
    if (is_one_of(p, {"reasoning", "function_call", "custom_tool_call", "tool_search_call", "tool_search_output",
                      "function_call_output", "custom_tool_call_output"})) {
      status = "running";
      return;
    }
    if (p == "message") {
      if (r.payload_role && *r.payload_role == "assistant") status = "completed";
      return;
    }
  }
  if (r.payload_status) {
    std::string normalized = normalize_codex_thread_status(*r.payload_status);
    if (normalized != "unknown") status = std::move(normalized);
  }
}

}  // namespace tw::codex
