#pragma once
// Digests, MACs, randomness and encodings through OpenSSL.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tw::crypto {

using Bytes = std::vector<std::uint8_t>;

std::array<std::uint8_t, 32> sha256(std::string_view data);
std::array<std::uint8_t, 20> sha1(std::string_view data);
std::array<std::uint8_t, 16> md5(std::string_view data);
Bytes hmac_sha256(std::string_view key, std::string_view data);
Bytes hmac_sha1(std::string_view key, std::string_view data);

std::string to_hex(const std::uint8_t* data, std::size_t n);
template <std::size_t N>
std::string to_hex(const std::array<std::uint8_t, N>& a) { return to_hex(a.data(), N); }
inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }
inline std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

// Cryptographically secure random bytes; fails only when the system generator fails.
Result<Bytes> random_bytes(std::size_t n);
// Secure random text of n bytes as URL-safe Base64 without padding.
Result<std::string> random_token(std::size_t n_bytes);

std::string base64_encode(std::string_view data);
std::string base64url_encode(std::string_view data, bool pad = false);
// Strict: the standard alphabet, padding required and canonical, no white space.
std::optional<std::string> base64_decode(std::string_view text);
// URL-safe alphabet; padding optional but canonical when present.
std::optional<std::string> base64url_decode(std::string_view text);

// Constant time in the length of the inputs; different lengths compare unequal.
bool constant_time_equals(std::string_view a, std::string_view b);

// Lower-case hyphenated version-4 UUID.
std::string uuid_v4();
bool is_uuid_v4(std::string_view s);

}  // namespace tw::crypto
