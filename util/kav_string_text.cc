// Number and text conversion members of KAVString.

#include <locale.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kav_assert.h"
#include "kav_string.h"
#include "kav_string_internal.h"

using kav_internal::isBlank;

namespace {

// printf into a string of the size the output needs.
__attribute__((format(printf, 1, 0))) std::string vformat(const char* fmt, va_list args) {
  // Formats into a 128-byte stack buffer first, using a copy of args because a va_list is consumed
  // by use. If the needed length n is 128 or more, it allocates n bytes and formats again with the
  // original args, passing n+1 so the terminator fits in the string's spare slot. A negative n
  // gives an empty string.
  va_list copy;
  va_copy(copy, args);
  char small[128];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  return out;
}

// In the calling thread's current locale.
__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = vformat(fmt, args);
  va_end(args);
  return out;
}

// In the "C" locale, for the calling thread only.
__attribute__((format(printf, 1, 2))) std::string formatC(const char* fmt, ...) {
  // The C locale object is created once and shared. uselocale switches only the calling thread, so
  // '.' is the decimal point whatever the program's locale; the previous locale is restored after
  // formatting.
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  locale_t previous = uselocale(cLocale);
  va_list args;
  va_start(args, fmt);
  std::string out = vformat(fmt, args);
  va_end(args);
  uselocale(previous);
  return out;
}

// True when the bytes hold only blanks (U+0020 or ICU white space) in the default code page.
bool onlyBlanks(const char* begin, const char* end) {
  // An empty range counts as all blank. A conversion error counts as not blank, so callers then
  // report failure. Blanks are tested per code point, after the tail is converted through the
  // default converter.
  if (begin >= end) return true;
  std::u16string units;
  if (kav_internal::toUTF16(KAVString::getDefaultConverter(), begin, size_t(end - begin), units) !=
      0) {
    return false;
  }
  for (size_t i = 0; i < units.size();) {
    UChar32 c;
    U16_NEXT(units.data(), i, units.size(), c);
    if (!isBlank(c)) return false;
  }
  return true;
}

// The decimal automaton shared by asRealC, asDoubleC and asRealNLS.
double decimalAutomaton(const char* text, size_t length, int& flag) {
  // Accepts leading blanks, an optional sign, digits with an optional point, an optional exponent,
  // then trailing blanks. flag is 1 on accept and 0 on reject, and the value gathered so far is
  // returned either way. Trace of "-1.5e2": state 0 goes to 1 on '-', 2 on '1', 3 on '.', 4 on '5'
  // (fraction 0.5), 5 on 'e' and 7 on '2'; the end accepts, giving -1.5 times 10^2 = -150. Both
  // ".5" and "5." are accepted, but "." alone is not.
  enum Class { kOther, kBlank, kDigit, kExp, kPlus, kMinus, kPoint, kEnd };
  constexpr int A = -1;  // accept
  constexpr int R = -2;  // reject
  // Next state per state and class, in the order of the Class enumeration.
  static const int kNext[10][8] = {
      /* 0 start */ {R, 0, 2, R, 1, 1, 8, R},
      /* 1 after sign */ {R, R, 2, R, R, R, 8, R},
      /* 2 integer digits */ {R, 9, 2, 5, R, R, 3, A},
      /* 3 point after digits */ {R, 9, 4, 5, R, R, R, A},
      /* 4 fraction digits */ {R, 9, 4, 5, R, R, R, A},
      /* 5 after E */ {R, R, 7, R, 6, 6, R, R},
      /* 6 after exponent sign */ {R, R, 7, R, R, R, R, R},
      /* 7 exponent digits */ {R, 9, 7, R, R, R, R, A},
      /* 8 point without integer digits */ {R, R, 4, R, R, R, R, R},
      /* 9 trailing blanks */ {R, 9, R, R, R, R, R, A},
  };
  // scale starts at 0.1 and shrinks tenfold per fraction digit, so ".25" adds 0.2 and then 0.05.
  double integer = 0, fraction = 0, scale = 0.1, exponent = 0;
  double sign = 1, exponentSign = 1;
  int state = 0;
  for (size_t i = 0;; ++i) {
    Class cls = kOther;
    char c = i < length ? text[i] : '\0';
    if (i >= length) {
      cls = kEnd;
    } else if (c == '\t' || c == '\n' || c == '\r' || c == ' ') {
      cls = kBlank;
    } else if (c >= '0' && c <= '9') {
      cls = kDigit;
    } else if (c == 'E' || c == 'e') {
      cls = kExp;
    } else if (c == '+') {
      cls = kPlus;
    } else if (c == '-') {
      cls = kMinus;
    } else if (c == '.') {
      cls = kPoint;
    }
    int next = kNext[state][cls];
    // A appears only in the kEnd column, so any text left over after the number rejects.
    if (next == A || next == R) {
      flag = next == A ? 1 : 0;
      break;
    }
    if (cls == kDigit) {
      int d = c - '0';
      if (next == 2) {
        integer = integer * 10 + d;
      } else if (next == 4) {
        fraction += d * scale;
        scale *= 0.1;
      } else {
        exponent = exponent * 10 + d;
      }
    } else if (cls == kMinus) {
      // A minus in state 0 negates the mantissa and one in state 5 negates the exponent; a plus
      // leaves the sign at 1.
      if (state == 0) sign = -1;
      if (state == 5) exponentSign = -1;
    }
    state = next;
  }
  double mantissa = integer + fraction;
  // A zero stays zero whatever its exponent (0 times an overflowing power would be NaN).
  if (mantissa == 0) return sign * 0.0;
  return sign * mantissa * std::pow(10.0, exponentSign * exponent);
}

// Every occurrence of the locale's separator byte becomes '.', so "1,5" under a comma locale
// parses as 1.5.
std::string withSeparatorAsPoint(const KAVString& text, const KAVLocale& locale) {
  std::string copy(text.c_str(), text.size());
  char sep = locale.decimalSeparatorByte();
  std::replace(copy.begin(), copy.end(), sep, '.');
  return copy;
}

// The width-fitting rule: the first form of `value` that fits `width` bytes, or none.
std::string fitToWidth(double value, int& flag, int precision, int width) {
  // Starts from the smallest of precision, 100 and width as the %g precision. When %g is too wide,
  // the %f form replaces it if shorter. Otherwise p drops by 1 when the form is within 2 bytes of
  // width and by 2 when further off, until p reaches 0. Example: 3.14159, precision 6, width 5:
  // p=5 gives "3.1416" (6 bytes; "3.14159" is longer), and since 6 < 8, p=4 gives "3.142", which
  // fits.
  int p = std::min({precision, 100, width});
  std::string found;
  bool fitted = false;
  while (true) {
    std::string form = format("%.*g", p, value);
    if (static_cast<int64_t>(form.size()) > width) {
      std::string fixed = format("%.*f", p, value);
      if (fixed.size() < form.size()) form = std::move(fixed);
    }
    int64_t len = static_cast<int64_t>(form.size());
    if (len <= width) {
      found = std::move(form);
      fitted = true;
      break;
    }
    p -= len < int64_t{width} + 3 ? 1 : 2;
    if (p <= 0) break;
  }
  // When no precision fits, flag is 0 and the text is empty.
  flag = fitted ? 1 : 0;
  if (!fitted) return std::string();
  // format uses the thread's locale, which may print a comma. A comma before any point becomes
  // '.', so the result uses '.', and the NLS variant then puts in its own separator.
  size_t comma = found.find(',');
  size_t point = found.find('.');
  if (comma != std::string::npos && (point == std::string::npos || comma < point)) {
    found[comma] = '.';
  }
  return found;
}

struct Word {
  size_t start;
  size_t end;
};

// Words are maximal runs of non-blank code points, recorded as UTF-16 unit offsets with the end
// exclusive: "a  bc" gives {0,1} and {3,5}.
std::vector<Word> scanWords(const std::u16string& units) {
  std::vector<Word> words;
  bool inWord = false;
  size_t start = 0;
  for (size_t i = 0; i < units.size();) {
    size_t at = i;
    UChar32 c;
    U16_NEXT(units.data(), i, units.size(), c);
    if (isBlank(c)) {
      if (inWord) words.push_back({start, at});
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      start = at;
    }
  }
  if (inWord) words.push_back({start, units.size()});
  return words;
}

// The alias points into units, so it must not outlive that string.
icu::UnicodeString view(const std::u16string& units) {
  // Read-only alias: no copy.
  return icu::UnicodeString(false, units.data(), static_cast<int32_t>(units.size()));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Numbers to text

KAVString KAVString::fromInt(int32_t value) {
  // Integers are formatted in the C locale, so the output depends on no locale setting.
  return KAVString(formatC("%" PRId32, value).c_str());
}

KAVString KAVString::fromSmallInt(int16_t value) {
  return KAVString(formatC("%d", int{value}).c_str());
}

KAVString KAVString::fromNumber(uint32_t value) {
  return KAVString(formatC("%" PRIu32, value).c_str());
}

KAVString KAVString::fromRealCDecimal(double value, int decimals) {
  return KAVString(formatC("%.*f", decimals, value).c_str());
}

// Formats in the thread's current locale and then turns every '.' into the locale's separator
// byte.
KAVString KAVString::fromRealNLSDecimal(double value, const KAVLocale& locale, int decimals) {
  std::string text = format("%.*f", decimals, value);
  std::replace(text.begin(), text.end(), '.', locale.decimalSeparatorByte());
  return KAVString(text.c_str());
}

KAVString KAVString::fromRealC(double value, int& flag, int precision, int width) {
  // flag comes from fitToWidth; when nothing fits, the result is the empty string.
  std::string text = fitToWidth(value, flag, precision, width);
  return KAVString(text.data(), text.size());
}

KAVString KAVString::fromRealNLS(double value, int& flag, const KAVLocale& locale, int precision,
                                 int width) {
  std::string text = fitToWidth(value, flag, precision, width);
  std::replace(text.begin(), text.end(), '.', locale.decimalSeparatorByte());
  return KAVString(text.data(), text.size());
}

// ---------------------------------------------------------------------------------------------
// Text to numbers

int32_t KAVString::asInteger(int& flag) const {
  // Parses twice. strtod finds where the number ends and gives its exact value; strtoll gives the
  // integer, clamped to the int32 range on overflow. flag is 1 only with no range error, nothing
  // but blanks after the number, and the double equal to the integer. So "12.5" returns 12 with
  // flag 0, "1e3" returns 1 with flag 0, and an empty string returns 0 with flag 1.
  const char* text = c_str();
  errno = 0;
  char* end = nullptr;
  double real = std::strtod(text, &end);
  bool rangeError = errno == ERANGE;
  errno = 0;
  long long wide = std::strtoll(text, nullptr, 10);
  if (errno == ERANGE || wide > INT32_MAX || wide < INT32_MIN) {
    rangeError = true;
    wide = std::clamp<long long>(wide, INT32_MIN, INT32_MAX);
  }
  auto value = static_cast<int32_t>(wide);
  flag = !rangeError && onlyBlanks(end, text + size()) && real == static_cast<double>(value);
  return value;
}

int16_t KAVString::asSmallInt(int& flag) const {
  // Keeps the low 16 bits of the 32-bit result and leaves asInteger's flag unchanged: 70000
  // becomes 4464.
  return static_cast<int16_t>(static_cast<uint32_t>(asInteger(flag)) & 0xFFFF);
}

// An empty string gives 0 with flag 0. The whole string must be consumed, so trailing blanks fail
// here, unlike in asInteger. Values above UINT32_MAX are clamped, with flag 0.
uint32_t KAVString::asNumber(int& flag) const {
  flag = 0;
  if (empty()) return 0;
  const char* text = c_str();
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 10);
  bool rangeError = errno == ERANGE || value > UINT32_MAX;
  if (rangeError) value = UINT32_MAX;
  flag = !rangeError && end == text + size();
  return static_cast<uint32_t>(value);
}

double KAVString::asRealC(int& flag) const {
  return decimalAutomaton(c_str(), size(), flag);
}

double KAVString::asDoubleC(int& flag) const {
  return asRealC(flag);
}

double KAVString::asRealNLS(int& flag, const KAVLocale& locale) const {
  std::string copy = withSeparatorAsPoint(*this, locale);
  return decimalAutomaton(copy.data(), copy.size(), flag);
}

// Unlike asRealNLS, this parses with strtod, which accepts forms the automaton does not, such as
// hexadecimal, inf and nan. end != text rejects an empty or non-numeric string.
double KAVString::asDoubleNLS(int& flag, const KAVLocale& locale) const {
  std::string copy = withSeparatorAsPoint(*this, locale);
  const char* text = copy.c_str();
  errno = 0;
  char* end = nullptr;
  double value = std::strtod(text, &end);
  flag = errno != ERANGE && end != text && onlyBlanks(end, text + copy.size());
  return value;
}

// ---------------------------------------------------------------------------------------------
// Character operations

size_t KAVString::numWords() const {
  if (empty()) return 0;
  // Words are counted on the UTF-16 form, so blanks are judged per code point.
  return scanWords(utf16(nullptr)).size();
}

KAVString KAVString::word(size_t n) const {
  // n is 1-based; 0 or a value past the last word gives an empty string. The word's units are
  // converted back into a fresh representation.
  if (n == 0 || empty()) return KAVString();
  const std::u16string& units = utf16(nullptr);
  std::vector<Word> words = scanWords(units);
  if (n > words.size()) return KAVString();
  const Word& w = words[n - 1];
  KAVString result(nullptr, Adopt{});
  result.initFromUTF16(units.substr(w.start, w.end - w.start), nullptr);
  return result;
}

KAVString& KAVString::stripLeadingBlanks() {
  if (empty()) return *this;
  const std::u16string& units = utf16(nullptr);
  // Steps forward one code point at a time, moving i only past blanks, so i ends at the unit
  // offset of the first non-blank. Nothing is rebuilt when there are no leading blanks.
  size_t i = 0;
  while (i < units.size()) {
    size_t next = i;
    UChar32 c;
    U16_NEXT(units.data(), next, units.size(), c);
    if (!isBlank(c)) break;
    i = next;
  }
  if (i == 0) return *this;
  setFromUTF16(units.substr(i));
  return *this;
}

KAVString& KAVString::stripTrailingBlanks() {
  if (empty()) return *this;
  const std::u16string& units = utf16(nullptr);
  // U16_PREV steps back over a whole surrogate pair, so i always stays on a code point boundary.
  size_t i = units.size();
  while (i > 0) {
    size_t prev = i;
    UChar32 c;
    U16_PREV(units.data(), 0, prev, c);
    if (!isBlank(c)) break;
    i = prev;
  }
  if (i == units.size()) return *this;
  setFromUTF16(units.substr(0, i));
  return *this;
}

KAVString& KAVString::stripBlanks() {
  stripLeadingBlanks();
  return stripTrailingBlanks();
}

KAVString& KAVString::toUpper(const KAVLocale& locale) {
  if (empty()) return *this;
  const std::u16string& units = utf16(nullptr);
  // Copies the units instead of aliasing them, because toUpper changes the text in place and may
  // change its length; ß, for instance, upper-cases to "SS".
  icu::UnicodeString text(units.data(), static_cast<int32_t>(units.size()));
  text.toUpper(locale.locale());
  setFromUTF16(std::u16string(text.getBuffer(), static_cast<size_t>(text.length())));
  return *this;
}

KAVString& KAVString::leftJustify(size_t width, char fill) {
  // Width counts native bytes. A shorter string is padded with fill. A longer one is cut on unit
  // boundaries: k drops one unit at a time until the converted prefix fits. Example in UTF-8: "aé"
  // with width 2 gives 3 bytes at k=2 and "a" at k=1, then one fill byte is added.
  size_t n = size();
  if (n == width) return *this;
  if (n < width) return append(width - n, fill);
  std::u16string units = utf16(nullptr);
  UConverter* conv = getDefaultConverter();
  size_t k = std::min(width, units.size());
  std::string native;
  while (true) {
    // Never split a surrogate pair.
    if (k > 0 && k < units.size() && U16_IS_LEAD(units[k - 1]) && U16_IS_TRAIL(units[k])) --k;
    kav_internal::fromUTF16(conv, units.data(), k, native);
    if (native.size() <= width || k == 0) break;
    --k;
  }
  units.resize(k);
  // The kept units become the UTF-16 cache, matching the bytes just assigned; an empty prefix
  // leaves no cache.
  makeUnshared(false);
  ivRep->assign(native.data(), native.size());
  if (!units.empty()) {
    ivRep->ivCache16 = std::move(units);
    ivRep->ivCacheKind = KAV_CACHE_UTF16;
  }
  if (native.size() < width) append(width - native.size(), fill);
  return *this;
}

size_t KAVString::find(UChar c, size_t start) const {
  // Offsets count UTF-16 units, and a start at or past the end gives npos.
  if (empty()) return npos;
  const std::u16string& units = utf16(nullptr);
  if (start >= units.size()) return npos;
  int32_t at = view(units).indexOf(c, static_cast<int32_t>(start));
  return at < 0 ? npos : static_cast<size_t>(at);
}

size_t KAVString::find(const KAVString& text, size_t start) const {
  // An empty haystack or an empty needle gives npos.
  if (empty() || text.empty()) return npos;
  std::u16string needle = text.utf16(nullptr);
  const std::u16string& units = utf16(nullptr);
  if (start >= units.size()) return npos;
  int32_t at = view(units).indexOf(view(needle), static_cast<int32_t>(start));
  return at < 0 ? npos : static_cast<size_t>(at);
}

size_t KAVString::occurrencesOf(const KAVString& text) const {
  if (empty() || text.empty()) return 0;
  std::u16string needle = text.utf16(nullptr);
  const std::u16string& units = utf16(nullptr);
  icu::UnicodeString hay = view(units);
  icu::UnicodeString pattern = view(needle);
  // Matches are counted without overlap, since each search resumes after the previous match:
  // "aaaa" holds "aa" twice.
  size_t count = 0;
  int32_t at = hay.indexOf(pattern, 0);
  while (at >= 0) {
    ++count;
    at = hay.indexOf(pattern, at + pattern.length());
  }
  return count;
}

KAVString KAVString::substr(size_t start, size_t length) const {
  // Positions count UTF-16 units. A start past ulength asserts, while a start at the end or a zero
  // length gives an empty string. A request covering everything returns a copy that shares the
  // representation. The length is clipped to what remains, so substr(1, 99) of "abc" is "bc".
  size_t units = ulength();
  if (!(start <= units)) KAVUassert("pos<=ulength()", __FILE__, __LINE__);
  if (length == 0 || start == units) return KAVString();
  if (start == 0 && length >= units) return *this;
  KAVString result(nullptr, Adopt{});
  result.initFromUTF16(utf16(nullptr).substr(start, std::min(length, units - start)), nullptr);
  return result;
}

KAVString& KAVString::insert(size_t pos, const KAVString& text) {
  if (text.empty()) return *this;
  std::u16string add = text.utf16(nullptr);
  std::u16string units = empty() ? std::u16string() : utf16(nullptr);
  // A pos past the end is clipped to the unit count, so the text is appended.
  units.insert(std::min(pos, units.size()), add);
  setFromUTF16(std::move(units));
  return *this;
}

KAVString& KAVString::insert(size_t pos, size_t count, UChar c) {
  if (count == 0) return *this;
  std::u16string units = empty() ? std::u16string() : utf16(nullptr);
  units.insert(std::min(pos, units.size()), count, c);
  setFromUTF16(std::move(units));
  return *this;
}

KAVString& KAVString::replace(size_t pos, size_t length, const KAVString& text) {
  if (length == 0 && text.empty()) return *this;
  std::u16string add = text.empty() ? std::u16string() : text.utf16(nullptr);
  std::u16string units = empty() ? std::u16string() : utf16(nullptr);
  // pos is clipped to the end and length to what remains, so replace(10, 5, "x") on "abc" gives
  // "abcx".
  pos = std::min(pos, units.size());
  units.replace(pos, std::min(length, units.size() - pos), add);
  setFromUTF16(std::move(units));
  return *this;
}
