#include "sidecar_service/app/direct_answer.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <exception>

#include "common/text.hpp"
#include "sidecar_service/app/support.hpp"

namespace tw::sidecar_service {

namespace {

// Deeper values take the general way, which allows 64 levels with the envelope.
constexpr int kDepthMax = 32;
// Records with more fields take the general way (none of the forwarded ones comes near).
constexpr std::size_t kFieldsMax = 32;

bool named(const std::vector<std::string_view>& names, std::string_view name) {
  for (const auto n : names) {
    if (n == name) return true;
  }
  return false;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether one of the eight bytes of `w` ends a plain run of a text: below 0x20, a quote, a
// backslash, or above 0x7F (the start of a sequence to check as UTF-8).
bool ends_plain_run(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t high = 0x8080808080808080ULL;
  const std::uint64_t below = (w - ones * 0x20) & ~w & high;
  const std::uint64_t q = w ^ (ones * 0x22);
  const std::uint64_t quote = (q - ones) & ~q & high;
  const std::uint64_t b = w ^ (ones * 0x5C);
  const std::uint64_t backslash = (b - ones) & ~b & high;
  return (below | quote | backslash | (w & high)) != 0;
}

class Cursor {
 public:
  explicit Cursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  const char* at() const { return p_; }
  const char* end() const { return end_; }
  void move_to(const char* p) { p_ = p; }
  void skip_space() {
    while (p_ < end_ && is_space(*p_)) ++p_;
  }
  char peek() {
    skip_space();
    return p_ < end_ ? *p_ : '\0';
  }
  bool take(char c) {
    if (peek() != c) return false;
    ++p_;
    return true;
  }
  bool take_word(std::string_view word) {
    skip_space();
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }
  bool done() {
    skip_space();
    return p_ == end_;
  }

 private:
  const char* p_;
  const char* end_;
};

struct TextToken {
  std::string_view raw;  // between the quotes, escapes as written
  bool escaped = false;
};

// A text at the cursor, read strictly: valid UTF-8, no control character, and only the escapes
// that the general way writes back as they stand (\" \\ \b \f \n \r \t). Nothing for a text that
// is not JSON, and for one with "\/" or "\u", which the general way writes otherwise.
std::optional<TextToken> read_text(Cursor& c) {
  if (!c.take('"')) return std::nullopt;
  const char* const begin = c.at();
  const char* const end = c.end();
  const char* p = begin;
  bool escaped = false;
  bool high = false;
  for (;;) {
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, sizeof w);
      if (ends_plain_run(w)) break;
      p += 8;
    }
    if (p >= end) return std::nullopt;
    const auto ch = static_cast<unsigned char>(*p);
    if (ch == '"') break;
    if (ch < 0x20) return std::nullopt;
    if (ch == '\\') {
      if (end - p < 2) return std::nullopt;
      const char e = p[1];
      if (e != '"' && e != '\\' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') return std::nullopt;
      escaped = true;
      p += 2;
      continue;
    }
    high = high || ch >= 0x80;
    ++p;
  }
  TextToken token{std::string_view(begin, static_cast<std::size_t>(p - begin)), escaped};
  if (high && !text::is_valid_utf8(token.raw)) return std::nullopt;
  c.move_to(p + 1);
  return token;
}

std::string unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out.push_back(raw[i]);
      continue;
    }
    switch (raw[++i]) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      default:
        out.push_back(raw[i]);
        break;  // the quote and the backslash
    }
  }
  return out;
}

// Past a text at the cursor, only finding its closing quote; what it holds is read when it is
// written.
bool pass_text(Cursor& c) {
  const char* const start = c.at() + 1;
  const char* p = start;
  for (;;) {
    const void* found = std::memchr(p, '"', static_cast<std::size_t>(c.end() - p));
    if (found == nullptr) return false;
    const char* quote = static_cast<const char*>(found);
    const char* run = quote;
    while (run > start && run[-1] == '\\') --run;
    if (((quote - run) & 1) == 0) {  // not itself escaped
      c.move_to(quote + 1);
      return true;
    }
    p = quote + 1;
  }
}

// Past the value at the cursor, finding only where it ends (brackets counted outside texts);
// the member's value is read strictly when it is written.
bool pass_value(Cursor& c, int depth) {
  const char ch = c.peek();
  if (ch == '"') return pass_text(c);
  if (ch == '{' || ch == '[') {
    int level = 0;
    for (const char* p = c.at(); p < c.end();) {
      const char x = *p;
      if (x == '"') {
        c.move_to(p);
        if (!pass_text(c)) return false;
        p = c.at();
        continue;
      }
      if (x == '{' || x == '[') {
        if (++level + depth > kDepthMax) return false;
      } else if (x == '}' || x == ']') {
        if (--level == 0) {
          c.move_to(p + 1);
          return true;
        }
      }
      ++p;
    }
    return false;
  }
  const char* p = c.at();
  while (p < c.end() && *p != ',' && *p != '}' && *p != ']' && !is_space(*p)) ++p;
  if (p == c.at()) return false;
  c.move_to(p);
  return true;
}

// A number as JSON writes it, without an exponent and with at most 18 digits before and after the
// point (what lies beyond is the general way's to judge).
bool check_number(Cursor& c) {
  const char* p = c.at();
  const char* const end = c.end();
  if (p < end && *p == '-') ++p;
  const char* digits = p;
  while (p < end && is_digit(*p)) ++p;
  const auto whole = p - digits;
  if (whole == 0 || whole > 18 || (whole > 1 && *digits == '0')) return false;
  if (p < end && *p == '.') {
    digits = ++p;
    while (p < end && is_digit(*p)) ++p;
    if (p == digits || p - digits > 18) return false;
  }
  if (p < end && (*p == 'e' || *p == 'E')) return false;
  c.move_to(p);
  return true;
}

// A value that the answer drops, read strictly all the same: a reply that is not JSON is the
// general way's protocol error.
bool check_value(Cursor& c, int depth) {
  if (depth > kDepthMax) return false;
  switch (c.peek()) {
    case '"':
      return read_text(c).has_value();
    case '{':
      c.take('{');
      if (c.take('}')) return true;
      do {
        if (c.peek() != '"' || !read_text(c) || !c.take(':') || !check_value(c, depth + 1)) return false;
      } while (c.take(','));
      return c.take('}');
    case '[':
      c.take('[');
      if (c.take(']')) return true;
      do {
        if (!check_value(c, depth + 1)) return false;
      } while (c.take(','));
      return c.take(']');
    case 't':
      return c.take_word("true");
    case 'f':
      return c.take_word("false");
    case 'n':
      return c.take_word("null");
    default:
      return check_number(c);
  }
}

// The tests of a text field, as the general way makes them of an answer (no trimming).
bool text_fits(const FieldSpec& f, std::string_view s) {
  if (f.min_length || f.max_length) {
    const auto n = static_cast<std::int64_t>(text::char_count(s));
    if ((f.min_length && n < *f.min_length) || (f.max_length && n > *f.max_length)) return false;
  }
  if (!f.choices.empty()) {
    bool found = false;
    for (const auto& choice : f.choices) found = found || choice == s;
    if (!found) return false;
  }
  return f.rule == nullptr || f.rule(s);
}

class Writer {
 public:
  Writer(std::string& out, const ListTextRewrite* rewrite) : out_(out), rewrite_(rewrite) {}

  // `rewrites`: the value is a member the rewrite changes; `list`: the value is one of the root's
  // lists whose objects it changes.
  bool value(Cursor& c, const FieldSpec& f, bool rewrites, bool list, int depth) {
    if (depth > kDepthMax) return false;
    const char ch = c.peek();
    if (ch == 'n') {
      if (!c.take_word("null") || !f.nullable || f.kind == Kind::any) return false;
      out_ += "null";
      return true;
    }
    switch (f.kind) {
      case Kind::text:
        return ch == '"' && text(c, f, rewrites);
      case Kind::integer:
        return integer(c, f);
      case Kind::boolean: {
        bool b = false;
        if (c.take_word("true")) {
          b = true;
        } else if (!c.take_word("false")) {
          return false;
        }
        if (f.only && b != *f.only) return false;
        out_ += b ? "true" : "false";
        return true;
      }
      case Kind::array:
        return array(c, f, list, depth);
      case Kind::object:
        return f.model != nullptr && model(c, *f.model, depth == 0, false, depth);
      case Kind::any:
        return false;
    }
    return false;
  }

 private:
  bool text(Cursor& c, const FieldSpec& f, bool rewrites) {
    const auto token = read_text(c);
    if (!token) return false;
    const bool needs_text = rewrites || f.min_length || f.max_length || !f.choices.empty() || f.rule != nullptr;
    std::string unescaped;
    std::string_view text = token->raw;
    if (token->escaped && needs_text) {
      unescaped = unescape(token->raw);
      text = unescaped;
    }
    if (rewrites) {
      const std::string changed = rewrite_->rewrite(text);
      if (!text_fits(f, changed)) return false;
      append_json_string(out_, changed);
      return true;
    }
    if (!text_fits(f, text)) return false;
    out_.push_back('"');
    out_.append(token->raw);  // its escapes are the ones the general way writes
    out_.push_back('"');
    return true;
  }

  // Plain integers only: the general way writes "-0", leading zeros and the larger values otherwise.
  bool integer(Cursor& c, const FieldSpec& f) {
    const char* const begin = c.at();
    const char* p = begin;
    const bool negative = p < c.end() && *p == '-';
    if (negative) ++p;
    const char* const digits = p;
    std::int64_t n = 0;
    while (p < c.end() && is_digit(*p)) n = n * 10 + (*p++ - '0');
    const auto count = p - digits;
    if (count == 0 || count > 18 || (*digits == '0' && (count > 1 || negative))) return false;
    if (p < c.end() && (*p == '.' || *p == 'e' || *p == 'E')) return false;
    if (negative) n = -n;
    if ((f.minimum && n < *f.minimum) || (f.maximum && n > *f.maximum)) return false;
    out_.append(begin, p);
    c.move_to(p);
    return true;
  }

  bool array(Cursor& c, const FieldSpec& f, bool list, int depth) {
    if (f.model == nullptr && f.items == nullptr) return false;  // items of any kind
    if (!c.take('[')) return false;
    out_.push_back('[');
    std::int64_t n = 0;
    if (!c.take(']')) {
      do {
        if (n > 0) out_.push_back(',');
        ++n;
        if (f.max_length && n > *f.max_length) return false;
        const bool ok = f.model != nullptr ? model(c, *f.model, false, list, depth + 1)
                                           : value(c, *f.items, false, false, depth + 1);
        if (!ok) return false;
      } while (c.take(','));
      if (!c.take(']')) return false;
    }
    if (f.min_length && n < *f.min_length) return false;
    out_.push_back(']');
    return true;
  }

  // The record's members in its own order, wherever the reply had them; a member named twice is
  // left to the general way (which keeps the last), one not declared is dropped.
  bool model(Cursor& c, const ModelSpec& m, bool root, bool list_item, int depth) {
    if (depth > kDepthMax || m.fields.size() > kFieldsMax || !c.take('{')) return false;
    std::array<std::string_view, kFieldsMax> given{};
    if (!c.take('}')) {
      do {
        if (c.peek() != '"') return false;
        const auto key = read_text(c);
        if (!key || key->escaped || !c.take(':')) return false;
        std::size_t i = 0;
        while (i < m.fields.size() && m.fields[i].name != key->raw) ++i;
        if (i == m.fields.size()) {
          if (!check_value(c, depth + 1)) return false;
          continue;
        }
        if (given[i].data() != nullptr) return false;
        c.skip_space();
        const char* const begin = c.at();
        if (!pass_value(c, depth + 1)) return false;
        given[i] = std::string_view(begin, static_cast<std::size_t>(c.at() - begin));
      } while (c.take(','));
      if (!c.take('}')) return false;
    }
    out_.push_back('{');
    bool first = true;
    for (std::size_t i = 0; i < m.fields.size(); ++i) {
      const FieldSpec& f = m.fields[i];
      if (given[i].data() == nullptr && (f.required || !f.fallback)) {
        if (f.required) return false;
        continue;
      }
      if (!first) out_.push_back(',');
      first = false;
      out_.push_back('"');
      out_.append(f.name);
      out_.append("\":");
      if (given[i].data() == nullptr) {
        out_ += dump_compact(*f.fallback);
        continue;
      }
      Cursor member(given[i]);
      const bool rewrites = list_item && rewrite_ != nullptr && named(rewrite_->fields, f.name);
      const bool list = root && rewrite_ != nullptr && f.kind == Kind::array && named(rewrite_->lists, f.name);
      if (!value(member, f, rewrites, list, depth + 1) || !member.done()) return false;
    }
    out_.push_back('}');
    return true;
  }

  std::string& out_;
  const ListTextRewrite* rewrite_;
};

}  // namespace

void apply_rewrite(Json& answer, const ListTextRewrite& rewrite) {
  if (!answer.is_object()) return;
  for (const auto list : rewrite.lists) {
    const auto items = answer.find(std::string(list));
    if (items == answer.end() || !items->is_array()) continue;
    for (auto& item : *items) {
      if (!item.is_object()) continue;
      for (const auto field : rewrite.fields) {
        const auto v = item.find(std::string(field));
        if (v != item.end() && v->is_string()) *v = rewrite.rewrite(v->get_ref<const std::string&>());
      }
    }
  }
}

std::optional<std::string> write_checked_answer(Json value, const FieldSpec& shape, const ListTextRewrite* rewrite) {
  try {
    if (rewrite != nullptr) apply_rewrite(value, *rewrite);
    auto checked = check_response(shape, std::move(value));
    if (!checked) return std::nullopt;
    return dump_compact(*checked);
  } catch (const std::exception&) {
    return std::nullopt;  // out of memory and the like
  }
}

std::optional<std::string> write_answer_from_reply(std::string_view body, const FieldSpec& shape,
                                                   const ListTextRewrite* rewrite) {
  // The desktop writes its envelope compact, its members by name: "ok" before "result".
  constexpr std::string_view kOpen = R"({"ok":true,"result":)";
  if (!body.starts_with(kOpen) || !body.ends_with('}')) return std::nullopt;
  Cursor c(body.substr(kOpen.size(), body.size() - kOpen.size() - 1));
  try {
    std::string out;
    out.reserve(body.size());
    Writer writer(out, rewrite);
    if (!writer.value(c, shape, false, false, 0) || !c.done()) return std::nullopt;
    return out;
  } catch (const std::exception&) {
    return std::nullopt;  // the general way meets the same
  }
}

}  // namespace tw::sidecar_service
