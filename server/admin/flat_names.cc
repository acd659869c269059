/*
 * Turns raw name fields into comparable text, into names the store accepts, and into quoted text
 * for messages. NormaliseName takes a fast path for pure ASCII; otherwise ICU drops format
 * characters, trims Unicode white space and applies NFC. StoreName rewrites only names
 * CheckMemberName rejects, and cuts overlong ones at a UTF-8 boundary before appending a NameHash
 * tail. QuoteInput uses ValidUtf8Prefix to alternate Quoted runs with \xNN bytes, and ShowName
 * returns the bare text when the quoted form is exactly two bytes longer.
 */
#include "flat_names.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <cstring>

#include "outline.h"

namespace varsift::server {
namespace {

bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string_view TrimAscii(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  // An all-blank string gives empty text. Once a non-blank byte is found, find_last_not_of cannot
  // fail.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

std::string NormaliseName(std::string_view text) {
  // ASCII holds no format characters and NFC leaves it unchanged, so only the trimming remains.
  if (IsAscii(text)) return std::string(TrimAscii(text));
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString kept;
  // Walks code points, not UTF-16 units, so a surrogate pair is tested and copied as one
  // character.
  for (int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    if (u_charType(c) != U_FORMAT_CHAR) kept.append(c);
    i += U16_LENGTH(c);
  }
  int32_t b = 0, e = kept.length();
  while (b < e && u_isUWhiteSpace(kept.char32At(b))) b += U16_LENGTH(kept.char32At(b));
  while (e > b) {
    // moveIndex32 steps back over a whole surrogate pair, so trimming never splits one.
    const int32_t last = kept.moveIndex32(e, -1);
    if (!u_isUWhiteSpace(kept.char32At(last))) break;
    e = last;
  }
  const icu::UnicodeString trimmed(kept, b, e - b);
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(err);
  icu::UnicodeString normal = U_SUCCESS(err) ? nfc->normalize(trimmed, err) : trimmed;
  // If the normaliser cannot be obtained or fails, the trimmed text is used without NFC instead of
  // raising an error.
  if (U_FAILURE(err)) normal = trimmed;
  std::string out;
  normal.toUTF8String(out);
  return out;
}

uint32_t NameHash(std::string_view text) {
  uint32_t h = 2166136261u;
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

std::string StoreName(std::string_view name) {
  // Names the store already accepts pass through untouched; the rewriting below applies only to
  // rejected ones.
  if (CheckMemberName(name).empty()) return std::string(name);
  std::string out;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"') {
      out += "''";
    } else if (c < 0x20 || c == 0x7f) {
      out += ' ';
    } else {
      out += ch;
    }
  }
  std::string trimmed(TrimAscii(out));
  // A name made only of blanks or control characters becomes "~", so the result is never empty.
  if (trimmed.empty()) trimmed.push_back('~');
  out.swap(trimmed);
  // The tail is "~" plus eight hex digits, 9 bytes, so the text is cut at kMaxMemberName - 9
  // before the tail is added. The hash is taken over the original name, not the rewritten one.
  if (out.size() > kMaxMemberName) {
    static const char kHex[] = "0123456789abcdef";
    std::string tail = "~";
    const uint32_t h = NameHash(name);
    // Takes the most significant nibble first: shifts 28, 24, ..., 0 give the eight digits.
    for (int shift = 28; shift >= 0; shift -= 4) tail += kHex[(h >> shift) & 15];
    size_t cut = kMaxMemberName - tail.size();
    // Back to the start of a character, then past any blank the cut leaves at the end.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    while (cut > 0 && out[cut - 1] == ' ') --cut;
    out.resize(cut);
    out += tail;
  }
  return out;
}

std::string QuoteInput(std::string_view text, size_t max_bytes) {
  const bool cut = text.size() > max_bytes;
  if (cut) {
    size_t n = max_bytes;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    text = text.substr(0, n);
  }
  // Valid UTF-8 runs go through Quoted; every invalid byte is written as "\xNN".
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  while (!text.empty()) {
    const size_t ok = ValidUtf8Prefix(text);
    std::string part = Quoted(text.substr(0, ok));
    // The first and last byte of each Quoted piece are dropped, and one pair of quotes is added
    // around the whole result.
    out += part.substr(1, part.size() - 2);
    if (ok == text.size()) break;
    const auto c = static_cast<unsigned char>(text[ok]);
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
    // Skips just the bad byte, so an invalid byte between a and b yields a\xNNb in lower-case hex.
    text.remove_prefix(ok + 1);
  }
  out.insert(out.begin(), '"');
  out += '"';
  if (cut) out += "...";
  return out;
}

std::string ShowName(std::string_view text, size_t max_bytes) {
  std::string q = QuoteInput(text, max_bytes);
  if (q.size() == text.size() + 2 && !text.empty()) return std::string(text);
  return q;
}

size_t ValidUtf8Prefix(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    uint64_t word;
    // memcpy avoids an unaligned load. If no byte of the word has its top bit set, all eight bytes
    // are ASCII.
    if (i + 8 <= n && (std::memcpy(&word, s + i, 8), (word & 0x8080808080808080ull) == 0)) {
      i += 8;
      continue;
    }
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // 0xC0 and 0xC1 are left out because they only begin overlong two-byte forms, and leads above
    // 0xF4 would exceed U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      // Returns the start of the bad or truncated sequence, so everything before it is valid.
      return i;
    }
    if (i + len > n) return i;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return i;
    }
    i += len;
  }
  return n;
}

}  // namespace varsift::server
