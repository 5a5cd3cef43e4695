/*
 * Pins the crypto helpers to published test vectors and to their own round trips. Digests, HMAC
 * and Base64 are compared with fixed answers, so a change in output fails even if encoder and
 * decoder still agree with each other. The refusal lists hold the decoders and the UUID check to
 * their strict forms. Random output has no fixed answer, so its length, alphabet and distinctness
 * are checked instead.
 */
#include "common/crypto.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace tw::crypto {
namespace {

// Takes ints because values such as 0xfb may not fit a signed char, and a braced list of char
// would then reject them as narrowing.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

TEST(Digest, KnownAnswers) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // This message is 56 bytes long. With the padding byte and the 8-byte length it no longer fits
  // one 64-byte block, so the digest has to run over a second one.
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(to_hex(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(to_hex(sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(to_hex(md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(to_hex(md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
  // Binary input with a NUL is digested whole.
  EXPECT_NE(sha256_hex(std::string("a\0b", 3)), sha256_hex("a"));
}

TEST(Hmac, Rfc4231AndRfc2202Vectors) {
  const std::string what = "what do ya want for nothing?";
  EXPECT_EQ(to_hex(hmac_sha256("Jefe", what)), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(to_hex(hmac_sha1("Jefe", what)), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  // RFC 4231 case 1: 20 bytes of 0x0b, "Hi There".
  EXPECT_EQ(to_hex(hmac_sha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  // RFC 4231 case 6: a key longer than the block is hashed first.
  EXPECT_EQ(to_hex(hmac_sha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // Covers the branch that replaces empty input with a pointer to a static byte of length zero;
  // the MAC must still be that of an empty key and empty data.
  EXPECT_EQ(to_hex(hmac_sha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Base64, Rfc4648Vectors) {
  // Lengths 0 to 6 meet each remainder modulo three at least twice, so every padding form appears
  // both alone and after a full group.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : rows) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded), plain) << encoded;
    // The unpadded text is derived from the padded one, which works for both alphabets because no
    // row contains '+' or '/'.
    std::string unpadded = encoded;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(base64url_encode(plain), unpadded);
    EXPECT_EQ(base64url_encode(plain, true), encoded);
    EXPECT_EQ(base64url_decode(unpadded), plain) << unpadded;
    // The URL-safe decoder takes complete padding as well as none.
    EXPECT_EQ(base64url_decode(encoded), plain) << encoded;
  }
  // The 24 bits split into 62, 63, 62 and 63, exactly the two symbols in which the alphabets
  // differ.
  const std::string high = bytes({0xfb, 0xff, 0xbf});
  EXPECT_EQ(base64_encode(high), "+/+/");
  EXPECT_EQ(base64url_encode(high), "-_-_");
  EXPECT_EQ(base64_decode("+/+/"), high);
  EXPECT_EQ(base64url_decode("-_-_"), high);
  // Every byte value survives both alphabets.
  std::string all;
  // 256 bytes are 85 groups of three and one byte over, so the round trip also passes through the
  // one-byte tail.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
  EXPECT_EQ(base64url_decode(base64url_encode(all)), all);
}

TEST(Base64, StrictDecodingRefuses) {
  const std::vector<std::string> standard_bad = {
      "Zg",        // padding is required
      "Zg=",       // short padding
      "Zg===",     // too much padding
      "Z===",      // three padding characters
      "====",      // padding alone
      "Z",         // impossible length
      "Zh==",      // non-zero unused bits
      "Zm9=",      // non-zero unused bits
      "Zm 9v",     // white space
      "Zm9v\n",    // line break
      " Zm9v",     // leading blank
      "=Zm9",      // padding first
      "Zm=v",      // padding inside
      "Zg==Zg==",  // padding in the middle of a longer text
      "-_-_",      // URL-safe alphabet
      "Zm9v*A==",  // foreign character
      std::string("Zm9v\0\0\0\0", 8),
      "Zm9vYg==\xff",
  };
  // Compared with nullopt and not with an empty string, since the empty text is valid and decodes
  // to an empty string.
  for (const auto& text : standard_bad) EXPECT_EQ(base64_decode(text), std::nullopt) << text;

  // "Zh" and "Zm9" have possible lengths but set bits in the unused tail: 0001 after "Zh", 01
  // after "Zm9". Leaving out the padding does not relax that rule.
  const std::vector<std::string> url_bad = {
      "+/+/",  // standard alphabet
      "Z",     // impossible length
      "Zg=",   // padding present but not complete
      "Zg===", "Zh", "Zh==", "Zm9", "Zm 9v", "=Zm9", "Zm=v", "Zg==Zg",
  };
  for (const auto& text : url_bad) EXPECT_EQ(base64url_decode(text), std::nullopt) << text;
}

TEST(Random, BytesTokensAndUuids) {
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(a->size(), 32u);
  // Two equal 32-byte draws are so improbable that a failure here points to a broken generator.
  EXPECT_NE(*a, *b);
  ASSERT_OK(random_bytes(0));
  // Zero bytes is a valid request and must give an empty success, not an error.
  EXPECT_TRUE(random_bytes(0)->empty());

  auto token = random_token(32);
  ASSERT_OK(token);
  // Ten groups of three bytes give 40 symbols, and the two bytes left over give 3 more.
  EXPECT_EQ(token->size(), 43u);  // 32 bytes, URL-safe, unpadded
  EXPECT_EQ(token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(base64url_decode(*token)->size(), 32u);

  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string u = uuid_v4();
    EXPECT_TRUE(is_uuid_v4(u)) << u;
    seen.insert(u);
  }
  // The set drops duplicates, so its full size shows that all 200 values differ.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, Validation) {
  EXPECT_TRUE(is_uuid_v4("0f8fad5b-d9cb-469f-a165-70867728950e"));
  // This and the next value are the lowest and highest accepted: only the version digit and the
  // top two variant bits are fixed.
  EXPECT_TRUE(is_uuid_v4("00000000-0000-4000-8000-000000000000"));
  EXPECT_TRUE(is_uuid_v4("ffffffff-ffff-4fff-bfff-ffffffffffff"));
  for (const char* bad : {
           "0F8FAD5B-D9CB-469F-A165-70867728950E",   // upper case
           "0f8fad5b-d9cb-169f-a165-70867728950e",   // version 1
           "0f8fad5b-d9cb-469f-c165-70867728950e",   // wrong variant
           "0f8fad5bd9cb469fa16570867728950e",       // no hyphens
           "0f8fad5b-d9cb-469f-a165-70867728950",    // short
           "0f8fad5b-d9cb-469f-a165-70867728950e0",  // long
           "0f8fad5b_d9cb-469f-a165-70867728950e",
           "0f8fad5b-d9cb-469f-a165-70867728950g",
           "",
       }) {
    EXPECT_FALSE(is_uuid_v4(bad)) << bad;
  }
}

TEST(ConstantTimeEquals, ComparesWholeValues) {
  EXPECT_TRUE(constant_time_equals("", ""));
  EXPECT_TRUE(constant_time_equals("secret", "secret"));
  EXPECT_FALSE(constant_time_equals("secret", "secreT"));
  EXPECT_FALSE(constant_time_equals("secret", "secret "));
  EXPECT_FALSE(constant_time_equals("", "a"));
  // The explicit length keeps the part after the NUL. The next check differs only there, so a
  // comparison that stopped at the NUL would fail it.
  EXPECT_TRUE(constant_time_equals(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(constant_time_equals(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace tw::crypto
