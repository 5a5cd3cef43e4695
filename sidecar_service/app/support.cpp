#include "sidecar_service/app/support.hpp"

#include "common/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdlib>
#include <random>

namespace tw::sidecar {

namespace {

// Decodes one code point at `i`; an invalid sequence yields U+FFFD and advances by one byte.
char32_t next_cp(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

}  // namespace

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_text(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t j = start;
    if (!is_unicode_space(next_cp(s, j))) break;
    start = j;
  }
  std::size_t end = start;
  std::size_t i = start;
  while (i < s.size()) {
    const char32_t cp = next_cp(s, i);
    if (!is_unicode_space(cp)) end = i;
  }
  return s.substr(start, end - start);
}

bool contains_unicode_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (is_unicode_space(next_cp(s, i))) return true;
  }
  return false;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) next_cp(s, i);
  return n;
}

std::string_view take_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) next_cp(s, i);
  return s.substr(0, i);
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

// Nesting depth of a JSON text, counted outside strings; enough to refuse deep input before the
// parser builds it.
bool depth_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

template <class J>
std::optional<J> parse_bounded(std::string_view text, std::size_t max_depth) {
  if (!depth_within(text, max_depth)) return std::nullopt;
  J j = J::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace

std::optional<Json> parse_json_bounded(std::string_view text, std::size_t max_depth) {
  return parse_bounded<Json>(text, max_depth);
}
std::optional<OrderedJson> parse_ordered_json_bounded(std::string_view text, std::size_t max_depth) {
  return parse_bounded<OrderedJson>(text, max_depth);
}

std::string dump_compact(const OrderedJson& j) { return dump_json(j); }
std::string dump_compact(const Json& j) { return dump_json(j); }

std::string sha256_hex(std::string_view data) { return crypto::sha256_hex(data); }

std::optional<std::string> random_urlsafe(std::size_t n) {
  auto token = crypto::random_token(n);
  if (!token) return std::nullopt;
  return std::move(*token);
}

std::string random_uuid_hex() {
  // Request ids only need to be unique and unguessable enough to not collide; a generator seeded
  // once from the system avoids a system call per request.
  thread_local std::mt19937_64 gen = [] {
    std::array<std::uint64_t, 4> seed{};
    if (RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), sizeof seed) != 1) seed[0] = std::random_device{}();
    std::seed_seq seq(reinterpret_cast<std::uint32_t*>(seed.data()), reinterpret_cast<std::uint32_t*>(seed.data()) + 8);
    return std::mt19937_64(seq);
  }();
  std::array<unsigned char, 16> b{};
  const std::uint64_t hi = gen();
  const std::uint64_t lo = gen();
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<unsigned char>(hi >> (8 * i));
    b[8 + i] = static_cast<unsigned char>(lo >> (8 * i));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char x : b) {
    out.push_back(kHex[x >> 4]);
    out.push_back(kHex[x & 0x0F]);
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) { return crypto::constant_time_equals(a, b); }

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
  s.shrink_to_fit();
}

}  // namespace tw::sidecar
