/*
 * Guards the sidecar's JSON input and supplies its random text, digests and secret handling. Both
 * bounded parsers go through one template, which measures nesting first and builds a value only
 * when the depth is allowed. Failures come back as an empty optional rather than an exception. The
 * only state kept between calls is a random generator for each thread.
 */
#include "sidecar_service/app/support.hpp"

#include "common/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdlib>
#include <random>

namespace tw::sidecar_service {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

namespace {

template <class J>
std::optional<J> parse_bounded(std::string_view text, std::size_t max_depth) {
  if (!json_depth_within(text, max_depth)) return std::nullopt;
  // The last argument turns exceptions off, so malformed text gives a discarded value, tested
  // below.
  J j = J::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace

bool json_depth_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so the quote in "a\"[" does not end the string and the
        // bracket after it is not counted.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Opening brackets of both kinds share one count: with a limit of 1, "[[1]]" is refused at
      // the second bracket.
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closing bracket must not take the unsigned depth below zero, where it would wrap.
      // Whether brackets match is left to the parser.
      --depth;
    }
  }
  return true;
}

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
  // Sets the version and variant bits, so the 13th hexadecimal character is 4 and the 17th is 8,
  // 9, a or b.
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
  // Must come before clear(), which sets the size to zero; unlike a plain memset, this call is not
  // optimised away.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
  s.shrink_to_fit();
}

}  // namespace tw::sidecar_service
