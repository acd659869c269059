// KAVString: the driver's text type.
//
// A reference-counted, copy-on-write byte string in a code page chosen at run time (the
// "native" encoding), with an attached cache of the same text as UTF-16 or UTF-8.
// Conversions go through ICU converters. The class also owns the per-thread default
// converter and default locale used by the rest of the driver.
//
// Character positions and lengths of the character operations are counted in UTF-16 units
// of the text's UTF-16 form, built with the calling thread's default converter. Only size(),
// append(), the width of leftJustify() and the number conversions count bytes.
//
// Threads: a KAVString and every text sharing its representation belong to one thread at a
// time. The per-thread defaults live in mutex-guarded maps keyed by the thread id. The entries
// of a thread other than the main thread are removed (its converter closed) when it ends: the
// system reuses thread ids, and a later thread with the same id must start from the platform
// defaults, not from an ended thread's converter; nor do ended threads keep converters open.

#ifndef VARSIFT_UTIL_KAV_STRING_H_
#define VARSIFT_UTIL_KAV_STRING_H_

#include <unicode/locid.h>
#include <unicode/ucnv.h>
#include <unicode/utypes.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Which form the cache of a representation holds.
enum KAVCachedStringRep : uint32_t {
  KAV_CACHE_NONE = 0,
  KAV_CACHE_UTF8 = 1,
  KAV_CACHE_UTF16BE = 3,
  KAV_CACHE_UTF16 = 4,  // UTF-16 in the machine's byte order
};

// The shared representation of a KAVString.
class KAVStringRep {
 public:
  // Buffer size for a text of n bytes: the smallest power of two >= n + 1, at least 16.
  static size_t capacity(size_t n);

  // The shared empty representation, with one more reference.
  static KAVStringRep* emptyStringRep();

  // A new representation (count 1) owning a copy of text[0, n).
  static KAVStringRep* create(const char* text, size_t n);
  // A new representation (count 1) using the caller's buffer, which is never freed.
  static KAVStringRep* createLinked(const char* text, size_t n);

  void addRef() { ivRefCount.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; the last one frees the representation.
  void release();

  // Length of the cached form in bytes, without its terminator.
  size_t cacheLength() const;
  void dropCache();

  // Makes room for a native text of n bytes (keeping the current bytes).
  void reserve(size_t n);
  // Replaces the native bytes by text[0, n) and drops the cache.
  void assign(const char* text, size_t n);

  std::atomic<uint32_t> ivRefCount{1};
  uint32_t ivOwnsBuffer = 1;
  size_t ivLength = 0;
  size_t ivCapacity = 0;
  char* ivText = nullptr;
  KAVCachedStringRep ivCacheKind = KAV_CACHE_NONE;
  std::u16string ivCache16;  // kinds KAV_CACHE_UTF16 and KAV_CACHE_UTF16BE
  std::string ivCache8;      // kind KAV_CACHE_UTF8

 private:
  KAVStringRep() = default;
  ~KAVStringRep();
  KAVStringRep(const KAVStringRep&) = delete;
  KAVStringRep& operator=(const KAVStringRep&) = delete;
};

// Pointer wrappers that select the constructor for foreign text.
struct KAVUTF8ptr {
  explicit KAVUTF8ptr(const char* p) : ivPtr(p) {}
  const char* ivPtr;
};
// UTF-16 in the machine's byte order.
struct KAVUTF16ptr {
  explicit KAVUTF16ptr(const UChar* p) : ivPtr(p) {}
  const UChar* ivPtr;
};
// UTF-16 bytes, big-endian; lengths count units.
struct KAVUTF16BEptr {
  explicit KAVUTF16BEptr(const void* p) : ivPtr(static_cast<const unsigned char*>(p)) {}
  const unsigned char* ivPtr;
};
// UTF-16 bytes, little-endian; lengths count units.
struct KAVUTF16LEptr {
  explicit KAVUTF16LEptr(const void* p) : ivPtr(static_cast<const unsigned char*>(p)) {}
  const unsigned char* ivPtr;
};

// 8-bit text in which "\u" followed by exactly four hexadecimal digits stands for one UTF-16
// unit; every other byte stands for the unit of the same value. Decoded once, when made.
class KAVUESCAPE {
 public:
  explicit KAVUESCAPE(const char* text);
  KAVUESCAPE(const char* text, size_t length);
  const std::u16string& units() const { return ivUnits; }

 private:
  std::u16string ivUnits;
};

// An ICU locale with its decimal separator.
class KAVLocale {
 public:
  KAVLocale(const icu::Locale& locale, UChar decimalSeparator)
      : ivLocale(locale), ivDecimalSeparator(decimalSeparator) {}
  const icu::Locale& locale() const { return ivLocale; }
  UChar decimalSeparator() const { return ivDecimalSeparator; }
  // The number conversions use only the low byte of the separator.
  char decimalSeparatorByte() const { return static_cast<char>(ivDecimalSeparator & 0xFF); }

 private:
  icu::Locale ivLocale;
  UChar ivDecimalSeparator;
};

class KAVString {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  // Construction. A null pointer counts as the empty text.
  KAVString();
  KAVString(const char* text);  // NOLINT: texts convert implicitly
  KAVString(const char* text, size_t length);
  KAVString(size_t count, char c);
  // Part of another text; start and length in UTF-16 units (npos: the rest). A start at or
  // beyond the end of a non-empty request ends the program through the assertion facility.
  KAVString(const KAVString& other, size_t start, size_t length = npos);

  // Foreign text, converted to the native encoding with `conv` (none: the thread's default
  // converter). Lengths count bytes for UTF-8 and escapes, units for UTF-16; -1 means
  // zero-terminated. The foreign text becomes the UTF-16 cache.
  KAVString(const KAVUTF8ptr& text, UConverter* conv = nullptr);
  KAVString(const KAVUTF8ptr& text, int32_t length, UConverter* conv = nullptr);
  KAVString(const KAVUTF16ptr& text, UConverter* conv = nullptr);
  KAVString(const KAVUTF16ptr& text, int32_t length, UConverter* conv = nullptr);
  KAVString(const KAVUTF16BEptr& text, UConverter* conv = nullptr);
  KAVString(const KAVUTF16BEptr& text, int32_t length, UConverter* conv = nullptr);
  KAVString(const KAVUTF16LEptr& text, UConverter* conv = nullptr);
  KAVString(const KAVUTF16LEptr& text, int32_t length, UConverter* conv = nullptr);
  KAVString(const KAVUESCAPE& text, UConverter* conv = nullptr);

  KAVString(const KAVString& other);
  KAVString(KAVString&& other) noexcept;
  KAVString& operator=(const KAVString& other);
  KAVString& operator=(KAVString&& other) noexcept;
  KAVString& operator=(const char* text);
  KAVString& operator=(char c);
  ~KAVString();

  // The text of one UTF-16 unit.
  static KAVString fromUnicodeChar(UChar c, UConverter* conv = nullptr);
  // A text that uses the caller's zero-terminated buffer without copying it. The buffer must
  // outlive the text; it is never written or freed.
  static KAVString linkBuffer(const char* buffer);
  static KAVString linkBuffer(const char* buffer, size_t length);

  // Access.
  size_t size() const { return ivRep->ivLength; }
  bool empty() const { return ivRep->ivLength == 0; }
  size_t capacity() const { return ivRep->ivCapacity; }
  // Length of the UTF-16 form in units (builds the UTF-16 cache).
  size_t ulength(UConverter* conv = nullptr) const;
  // Byte-wise comparison with signed bytes: -1, 0 or 1.
  int compare(const KAVString& other) const;
  operator const char*() const { return ivRep->ivText; }  // NOLINT: the native bytes
  const char* c_str() const { return ivRep->ivText; }
  char operator[](size_t i) const { return ivRep->ivText[i]; }
  // Writable access: unshares the representation and drops the cache.
  char& operator[](size_t i);

  // The text as UTF-8 (zero-terminated). With a UTF-8 converter these are the native bytes.
  // The pointers returned by asUTF8 and asUTF16* stay valid until the text or its cache
  // changes (a later call for another form replaces the cache).
  const char* asUTF8(UConverter* conv = nullptr) const;
  // The UTF-16 cache in machine order, little-endian and big-endian bytes (terminated by a
  // zero unit). The cache is turned around in place when another byte order is asked for.
  const UChar* asUTF16(UConverter* conv = nullptr) const;
  const char* asUTF16LE(UConverter* conv = nullptr) const;
  const char* asUTF16BE(UConverter* conv = nullptr) const;
  static size_t wcslen(const UChar* s);

  // Numbers to text.
  static KAVString fromInt(int32_t value);
  static KAVString fromSmallInt(int16_t value);
  static KAVString fromNumber(uint32_t value);
  static KAVString fromRealCDecimal(double value, int decimals);
  static KAVString fromRealNLSDecimal(double value, const KAVLocale& locale, int decimals);
  static KAVString fromRealC(double value, int& flag, int precision, int width);
  static KAVString fromRealNLS(double value, int& flag, const KAVLocale& locale, int precision,
                               int width);

  // Text to numbers; the flag is 1 when the whole text was a valid number, else 0.
  int32_t asInteger(int& flag) const;
  int16_t asSmallInt(int& flag) const;
  uint32_t asNumber(int& flag) const;
  double asRealC(int& flag) const;
  double asDoubleC(int& flag) const;
  double asRealNLS(int& flag, const KAVLocale& locale) const;
  double asDoubleNLS(int& flag, const KAVLocale& locale) const;

  // Character operations (positions and lengths in UTF-16 units).
  size_t numWords() const;
  KAVString word(size_t n) const;
  KAVString& stripLeadingBlanks();
  KAVString& stripTrailingBlanks();
  KAVString& stripBlanks();
  KAVString& toUpper(const KAVLocale& locale);
  // Makes the native text exactly `width` bytes long, never cutting a character in half.
  KAVString& leftJustify(size_t width, char fill = ' ');
  size_t find(UChar c, size_t start = 0) const;
  size_t find(const KAVString& text, size_t start = 0) const;
  size_t occurrencesOf(const KAVString& text) const;
  // The start must not lie beyond the end of the text (assertion).
  KAVString substr(size_t start, size_t length = npos) const;
  KAVString& insert(size_t pos, const KAVString& text);
  KAVString& insert(size_t pos, size_t count, UChar c);
  KAVString& replace(size_t pos, size_t length, const KAVString& text);

  // Byte operations.
  KAVString& append(const KAVString& text);
  KAVString& append(const char* text, size_t length);
  KAVString& append(size_t count, char c);
  KAVString& operator+=(const KAVString& text) { return append(text); }
  KAVString& operator+=(const char* text);
  KAVString& operator+=(char c) { return append(1, c); }

  // Converters (ICU UConverter handles; the caller owns what create* returns).
  static UConverter* getDefaultConverter();
  static UConverter* createConverter(int32_t ccsid);
  static UConverter* createConverter(const char* name);
  static int setDefaultConverter(const char* name);
  static int setDefaultConverter(int32_t ccsid);
  // Takes ownership of `conv` and closes the thread's previous default.
  static int setDefaultConverter(UConverter* conv);
  // Makes the converter for `ccsid` the thread's default without closing the previous one,
  // which is returned for the caller to restore. `status` becomes 0 when a previous default
  // was replaced; it is left as it was (the caller starts it at -2) otherwise.
  static UConverter* temporarilyReplaceDefaultConverter(int& status, int32_t ccsid);
  static void deleteConverter(UConverter* conv);
  // MIME name when ICU knows one, else the IANA name, else ICU's own name.
  static KAVString getConverterName(UConverter* conv);
  // None when `conv` is the UTF-8 converter itself, else the thread's UTF-8 converter.
  static UConverter* getUTF8Converter(UConverter* conv);

  // Locales.
  static std::unique_ptr<KAVLocale> createLocale(const char* language, const char* country);
  static int setDefaultLocale(const char* language, const char* country);
  static void setDefaultLocale(std::unique_ptr<KAVLocale> locale);
  static const KAVLocale& getDefaultLocale();

  // 1 when ICU's common data was installed at start-up.
  static int cvICULoadData;

  // Inspection, for tests and diagnostics.
  uint32_t refCount() const { return ivRep->ivRefCount.load(std::memory_order_relaxed); }
  KAVCachedStringRep cacheKind() const { return ivRep->ivCacheKind; }
  size_t cacheLength() const { return ivRep->cacheLength(); }
  bool sharesRepWith(const KAVString& other) const { return ivRep == other.ivRep; }

 private:
  struct Adopt {};
  // Takes over one reference to `rep` (none: set later by initFromUTF16).
  KAVString(KAVStringRep* rep, Adopt) : ivRep(rep) {}
  void initFromUTF16(std::u16string units, UConverter* conv);

  // Gives this text a representation of its own (count 1, owned buffer).
  void makeUnshared(bool keepCache);
  // The UTF-16 cache in machine order, built with `conv` (none: the default converter).
  std::u16string& utf16(UConverter* conv) const;
  // Replaces the text by `units`, rebuilding the native bytes with the default converter.
  void setFromUTF16(std::u16string units);

  KAVStringRep* ivRep;
};

bool operator==(const KAVString& a, const KAVString& b);
bool operator==(const KAVString& a, const char* b);
bool operator==(const char* a, const KAVString& b);
bool operator!=(const KAVString& a, const KAVString& b);
bool operator!=(const KAVString& a, const char* b);
bool operator!=(const char* a, const KAVString& b);
bool operator<(const KAVString& a, const KAVString& b);
KAVString operator+(const KAVString& a, const KAVString& b);
KAVString operator+(const KAVString& a, const char* b);
KAVString operator+(const char* a, const KAVString& b);

#endif  // VARSIFT_UTIL_KAV_STRING_H_
