/*
 * Wraps OpenSSL digests, HMAC and random bytes, and adds hand-written Base64, hex and UUID text
 * forms. The public functions are thin: they choose a digest, an alphabet or a padding rule and
 * hand over to shared helpers in the unnamed namespace. Decoding runs in two stages, first
 * removing and checking the padding, then turning symbols into bytes, and either stage can refuse
 * the text. Random tokens go through the same generator and URL-safe encoder that callers use
 * directly.
 */
#include "common/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>
#include <random>

namespace tw::crypto {
namespace {

// N must equal the output size of md: EVP_Digest writes the full digest whatever the array holds,
// so a smaller N would overrun it.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::string_view data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  // One-shot digests fail only when the library cannot allocate; the zero array then stands, and
  // that is as far as a digest of this kind can report.
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  return out;
}

// An empty result means failure; a real MAC here is 32 or 20 bytes long.
Bytes hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  static const unsigned char empty = 0;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A null key pointer means "reuse the previous key" to some HMAC entry points; never pass one.
  const void* k = key.empty() ? static_cast<const void*>(&empty) : static_cast<const void*>(key.data());
  const auto* d = data.empty() ? &empty : reinterpret_cast<const unsigned char*>(data.data());
  // HMAC takes the key length as an int, so a longer key is refused before the cast could change
  // its length.
  if (key.size() > static_cast<std::size_t>(INT_MAX) ||
      HMAC(md, k, static_cast<int>(key.size()), d, data.size(), out, &len) == nullptr) {
    return {};
  }
  return Bytes(out, out + len);
}

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  // The padded length, with every started group of three bytes taking four symbols: 4 bytes give
  // (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Goes through unsigned char because a plain char of 0x80 or more may be negative, and its sign
  // bits would spill over the neighbouring bytes of v.
  const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes become 24 bits, read as four 6-bit indexes from the top: "foo" is 0x666F6F,
    // giving 25, 38, 61 and 47, which is "Zm9v".
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = data.size() - i;
  // One left-over byte fills two symbols, the second ending in four zero bits: "f" gives 25 and
  // 32, so "Zg". Two bytes fill three symbols and leave two zero bits. decode_symbols insists on
  // those zeros.
  if (rest == 1) {
    const std::uint32_t v = byte(i) << 16;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Answers -1 for a character outside the chosen alphabet. That includes '=', so padding left in
// the middle of a text is refused by decode_symbols.
int value_of(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// Decodes unpadded symbols; refuses a length that cannot come from whole bytes and set bits in
// the unused tail (so that every byte string has exactly one accepted text).
std::optional<std::string> decode_symbols(std::string_view text, bool url) {
  // One symbol beyond a group of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = value_of(c, url);
    if (v < 0) return std::nullopt;
    // Old bits are never cleared from acc; they shift out at the top. At most 12 unread bits are
    // needed at a time, so 32 are enough.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Here bits is 0, 2 or 4. "Zh" ends with the four bits 0001 and is refused, while "Zg" ends with
  // 0000 and decodes to "f".
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Splits off the padding: only at the end, at most two, and only making a multiple of four.
std::optional<std::string_view> strip_padding(std::string_view text, bool required) {
  // The count goes up to three, not two, so that excess padding can be told from a valid pair.
  std::size_t pad = 0;
  while (pad < text.size() && pad < 3 && text[text.size() - 1 - pad] == '=') ++pad;
  if (pad == 0) {
    // Text without padding passes when padding is optional; when required, its length must already
    // be a multiple of four.
    if (required && text.size() % 4 != 0) return std::nullopt;
    return text;
  }
  if (pad > 2 || text.size() % 4 != 0) return std::nullopt;
  const std::string_view body = text.substr(0, text.size() - pad);
  if ((body.size() + pad) % 4 != 0 || body.size() % 4 == 1 || body.size() % 4 == 0) return std::nullopt;
  return body;
}

void fallback_random(std::uint8_t* out, std::size_t n) {
  std::random_device dev;  // getrandom(2) on Linux
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(dev());
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::string_view data) { return digest<32>(EVP_sha256(), data); }
std::array<std::uint8_t, 20> sha1(std::string_view data) { return digest<20>(EVP_sha1(), data); }
std::array<std::uint8_t, 16> md5(std::string_view data) { return digest<16>(EVP_md5(), data); }
Bytes hmac_sha256(std::string_view key, std::string_view data) { return hmac(EVP_sha256(), key, data); }
Bytes hmac_sha1(std::string_view key, std::string_view data) { return hmac(EVP_sha1(), key, data); }

std::string to_hex(const std::uint8_t* data, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

Result<Bytes> random_bytes(std::size_t n) {
  Bytes out(n);
  std::size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int length, so large requests go in pieces of at most 1 MiB. With n = 0
    // the loop is skipped and an empty buffer is a success.
    const std::size_t chunk = std::min<std::size_t>(n - done, 1 << 20);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) return fail("系统安全随机数生成失败");
    done += chunk;
  }
  return out;
}

Result<std::string> random_token(std::size_t n_bytes) {
  auto bytes = random_bytes(n_bytes);
  if (!bytes) return fail(bytes.error());
  std::string raw(bytes->begin(), bytes->end());
  std::string token = base64url_encode(raw, false);
  // Both buffers hold the bytes the token encodes, so they are wiped before they are freed; the
  // returned text is the copy that remains.
  OPENSSL_cleanse(raw.data(), raw.size());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return token;
}

std::string base64_encode(std::string_view data) { return encode(data, kStd, true); }
std::string base64url_encode(std::string_view data, bool pad) { return encode(data, kUrl, pad); }

std::optional<std::string> base64_decode(std::string_view text) {
  const auto body = strip_padding(text, true);
  if (!body) return std::nullopt;
  return decode_symbols(*body, false);
}

std::optional<std::string> base64url_decode(std::string_view text) {
  const auto body = strip_padding(text, false);
  if (!body) return std::nullopt;
  return decode_symbols(*body, true);
}

// The size check must come first, because CRYPTO_memcmp reads a.size() bytes from both sides. Only
// the contents are compared in constant time; unequal lengths answer at once.
bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  // The header promises a UUID, not a failure; the kernel's generator stands in for OpenSSL's.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) fallback_random(b.data(), b.size());
  // Fixes the version nibble to 4 and the top two variant bits to 10, keeping the other bits
  // random: 0xFF in byte 8 becomes 0xBF. In the text these land at positions 14 and 19, where
  // is_uuid_v4 looks.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string hex = to_hex(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Accepts only the form uuid_v4 writes, so upper-case digits are refused.
bool is_uuid_v4(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

}  // namespace tw::crypto
