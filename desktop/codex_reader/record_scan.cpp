#include "desktop/codex_reader/record_scan.hpp"

#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "desktop/codex_reader/session_messages.hpp"

namespace tw::codex {

namespace {

constexpr int kMaxScanDepth = 32;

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

class Scanner {
 public:
  explicit Scanner(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  bool bail = false;  // give the line to the full parser

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool at_end() const { return p_ >= end_; }

  // Moves over string bytes that need no attention: not '"', not '\\', not a control byte and
  // ASCII. Most of a session file is such bytes, so this is where the scan spends its time.
  void skip_plain() {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end_ - p_ >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      // A signed compare flags control bytes and, being negative, every byte from 0x80 on.
      const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                                           _mm_cmplt_epi8(v, space));
      const int mask = _mm_movemask_epi8(special);
      if (mask != 0) {
        p_ += __builtin_ctz(static_cast<unsigned>(mask));
        return;
      }
      p_ += 16;
    }
#endif
    while (end_ - p_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p_, 8);
      if (has_special(w)) break;
      p_ += 8;
    }
  }

  // A string starting at the quote. `raw` gets its bytes when it holds no escape; `escaped` says
  // whether it had one.
  bool string(std::string_view* raw, bool* escaped) {
    ++p_;  // opening quote
    const char* start = p_;
    bool esc = false;
    for (;;) {
      skip_plain();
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
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') return false;
        p_ += 2;
        continue;
      }
      if (c < 0x80) {
        ++p_;
        continue;
      }
      if (!utf8()) return false;
    }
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
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  // Any value. `depth` counts the containers around it. When `str` is given and the value is an
  // escape-free string, it receives the string; `is_string` tells whether it was a string at all.
  bool value(int depth, std::string_view* str = nullptr, bool* is_string = nullptr, bool* escaped = nullptr) {
    if (is_string != nullptr) *is_string = false;
    if (p_ >= end_) return false;
    switch (*p_) {
      case '"':
        if (is_string != nullptr) *is_string = true;
        return string(str, escaped);
      case '{':
        return object(depth + 1, nullptr);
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

  bool array(int depth) {
    if (depth > kMaxScanDepth) {
      bail = true;
      return false;
    }
    ++p_;
    ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      ws();
      if (!value(depth)) return false;
      ws();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  // An object. For the record (depth 1) and its payload (depth 2, `payload` given) the members
  // that matter are picked out; the last occurrence of a name wins, as in the full parser.
  bool object(int depth, ScannedRecord* record, bool payload = false) {
    if (depth > kMaxScanDepth) {
      bail = true;
      return false;
    }
    ++p_;
    ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      ws();
      if (p_ >= end_ || *p_ != '"') return false;
      std::string_view key;
      bool key_escaped = false;
      if (!string(&key, &key_escaped)) return false;
      if (record != nullptr && key_escaped) {
        bail = true;  // an escaped name could spell one of the members that matter
        return false;
      }
      ws();
      if (p_ >= end_ || *p_ != ':') return false;
      ++p_;
      ws();
      if (record == nullptr) {
        if (!value(depth)) return false;
      } else if (!payload && key == "payload") {
        record->payload_present = true;
        record->payload_type = record->payload_phase = record->payload_role = record->payload_status = std::nullopt;
        if (p_ < end_ && *p_ == '{') {
          if (!object(depth + 1, record, true)) return false;
        } else if (!value(depth)) {
          return false;
        }
      } else {
        std::optional<std::string_view>* slot = nullptr;
        if (!payload && key == "type") slot = &record->type;
        else if (payload && key == "type") slot = &record->payload_type;
        else if (payload && key == "phase") slot = &record->payload_phase;
        else if (payload && key == "role") slot = &record->payload_role;
        else if (payload && key == "status") slot = &record->payload_status;
        if (slot == nullptr) {
          if (!value(depth)) return false;
        } else {
          std::string_view s;
          bool is_string = false, escaped = false;
          if (!value(depth, &s, &is_string, &escaped)) return false;
          if (is_string && escaped) {
            bail = true;
            return false;
          }
          *slot = is_string ? std::optional<std::string_view>(s) : std::nullopt;
        }
      }
      ws();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  char peek() const { return p_ < end_ ? *p_ : '\0'; }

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
  s.ws();
  bool ok = false;
  if (s.peek() == '{') ok = s.object(1, &out);
  else ok = s.value(0);  // not an object: valid or not, it holds no record members
  if (ok) {
    s.ws();
    ok = s.at_end();
  }
  if (!ok) return ScanResult::needs_full_parse;
  return ScanResult::decided;
}

MessageYield message_yield_of(const ScannedRecord& r) {
  if (!r.type || !r.payload_present || !r.payload_type) return MessageYield::none;
  const std::string_view p = *r.payload_type;
  if (*r.type == "event_msg") {
    return is_one_of(p, {"user_message", "agent_message", "agent_reasoning", "task_started", "task_complete",
                         "turn_aborted", "patch_apply_end", "mcp_tool_call_end"})
               ? MessageYield::message
               : MessageYield::none;
  }
  if (*r.type == "response_item") {
    if (p == "reasoning") return MessageYield::needs_full_parse;
    return is_one_of(p, {"function_call", "custom_tool_call", "tool_search_call", "tool_search_output",
                         "function_call_output", "custom_tool_call_output"})
               ? MessageYield::message
               : MessageYield::none;
  }
  return MessageYield::none;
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
