/*
 * Trims, counts, cuts, lowercases and repairs UTF-8 text that may hold ill-formed bytes. The
 * scanning functions step through the input with decode, so they agree on where each character or
 * broken piece begins and ends. The trimming and cutting functions return views into the caller's
 * bytes, which must outlive the result.
 */
#include "common/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace tw::text {
namespace {

struct Decoded {
  char32_t cp;      // meaningful only when valid
  std::size_t len;  // bytes taken: the whole character, or the maximal ill-formed subpart
  bool valid;
};

// Well-formed UTF-8 after the Unicode standard's table 3-7 (no overlongs, no surrogates, nothing
// above U+10FFFF). An ill-formed sequence is taken as its maximal subpart, the unit that gets one
// U+FFFD, so counts and replacements agree.
Decoded decode(std::string_view s, std::size_t i) {
  // The caller must pass i < s.size(), since the first byte is read unchecked. The result takes at
  // least one byte, so loops that advance by len come to an end.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c0 = b(i);
  if (c0 < 0x80) return {c0, 1, true};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2;
    cp = c0 & 0x0F;
    // Only the second byte has a narrowed range. E0 80 fails here because 80 is below A0, which
    // rules out an overlong form; ED stops at 9F to keep surrogates out.
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0, C1 and F5 upwards can't start a character, so each is a broken
    // piece of its own.
    return {0, 1, false};
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) return {0, k, false};
    const unsigned char ck = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    // The offending byte is not consumed, as it may start a character: F0 9F 98 followed by "a"
    // gives one piece of 3 bytes, then "a".
    if (ck < l || ck > h) return {0, k, false};
    // Each continuation byte adds six bits: E2 82 AC goes 2, 0x82, 0x20AC.
    cp = (cp << 6) | (ck & 0x3F);
  }
  return {cp, need + 1, true};
}

}  // namespace

bool is_white_space(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE) != 0; }

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const Decoded d = decode(s, i);
    if (!d.valid || !is_white_space(d.cp)) break;
    i += d.len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  // Forward scan: walking backwards through ill-formed bytes would split them differently from
  // every other function here.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode(s, i);
    i += d.len;
    // Ill-formed bytes count as content, so they are kept. For "a b  " end moves to 1, then 3, and
    // the two last blanks are cut.
    if (!d.valid || !is_white_space(d.cp)) end = i;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decode(s, i).len) ++n;
  return n;
}

std::string_view take_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t taken = 0; taken < n && i < s.size(); ++taken) i += decode(s, i).len;
  return s.substr(0, i);
}

std::string to_lower(std::string_view s) {
  // ICU takes a 32-bit length, so longer input gets ASCII lowercasing only.
  if (s.size() > static_cast<std::size_t>(INT32_MAX)) return ascii_lower(s);
  const icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  icu::UnicodeString lower(u);
  // The root locale keeps the result independent of the machine's language, such as the Turkish
  // rule for "I".
  lower.toLower(icu::Locale::getRoot());
  std::string out;
  lower.toUTF8String(out);
  return out;
}

// Bytes outside A to Z stay as they are and the length does not change, so offsets found in the
// result also fit the input.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode(s, i);
    if (!d.valid) return false;
    i += d.len;
  }
  return true;
}

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode(s, i);
    if (d.valid) {
      out.append(s.substr(i, d.len));
    } else {
      // One U+FFFD for each broken piece. It takes 3 bytes, so the output can outgrow the reserved
      // size.
      out.append("\xEF\xBF\xBD");
    }
    i += d.len;
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

}  // namespace tw::text
