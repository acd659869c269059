/*
 * Implements KAVString, a reference-counted byte string whose bytes are in the calling thread's
 * default code page. It converts to and from UTF-16 through ICU converters. Each KAVStringRep also
 * caches one alternate form: UTF-16, UTF-16 swapped from machine order, or UTF-8. Unicode input is
 * first turned into UTF-16 units, encoded to bytes, and the units are kept as the cache. Writers
 * call makeUnshared before touching bytes, so shared or linked representations are copied first.
 * The default converter and locale are kept per thread in mutex-guarded maps, and a thread's
 * entries are cleared when it ends, except for the main thread's.
 */
#include "kav_string.h"

#include <unicode/dcfmtsym.h>
#include <unicode/udata.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "kav_assert.h"
#include "kav_string_internal.h"

// The common data of the ICU data library that the program links against.
extern "C" const char U_ICUDATA_ENTRY_POINT[];

namespace {

// Registers the linked ICU data as common data. Its 1 or 0 result becomes KAVString::cvICULoadData
// during static initialisation.
int installIcuData() {
  UErrorCode err = U_ZERO_ERROR;
  udata_setCommonData(&U_ICUDATA_ENTRY_POINT, &err);
  return U_SUCCESS(err) ? 1 : 0;
}

// Per-thread defaults: an entry per live thread that asked. A thread's entries are removed when
// it ends (ThreadEntries, below), the main thread's at no time. The mutex makes first entries
// from several threads safe.
struct ThreadDefaults {
  std::mutex mu;
  // The converters in this map are owned here. They are closed when the thread ends or when
  // setDefaultConverter replaces them.
  std::map<std::thread::id, UConverter*> cvThread2Converter;
  std::map<std::thread::id, std::unique_ptr<KAVLocale>> cvThread2Locale;
};

ThreadDefaults& threadDefaults() {
  // Never destroyed: texts may still be converted by exit handlers.
  static ThreadDefaults* defaults = new ThreadDefaults;
  return *defaults;
}

// Removes the calling thread's entries when the thread ends, so that a later thread that gets
// the same id starts from the platform defaults (threads other than the main thread).
struct ThreadEntries {
  // Entries are taken out under the lock, but the converter is closed and the locale destroyed
  // only after the lock is released. This keeps ICU cleanup from running while mu is held.
  ~ThreadEntries() {
    ThreadDefaults& d = threadDefaults();
    UConverter* conv = nullptr;
    std::unique_ptr<KAVLocale> locale;
    {
      std::lock_guard<std::mutex> lock(d.mu);
      auto c = d.cvThread2Converter.find(std::this_thread::get_id());
      if (c != d.cvThread2Converter.end()) {
        conv = c->second;
        d.cvThread2Converter.erase(c);
      }
      auto l = d.cvThread2Locale.find(std::this_thread::get_id());
      if (l != d.cvThread2Locale.end()) {
        locale = std::move(l->second);
        d.cvThread2Locale.erase(l);
      }
    }
    if (conv != nullptr) ucnv_close(conv);
  }
};

// The thread that ran the static initialisers: the main thread keeps its entries to the end.
const std::thread::id kMainThread = std::this_thread::get_id();

// Called by every operation that may create an entry for the calling thread.
void noteThreadEntries() {
  // The main thread never creates a ThreadEntries, so its defaults survive until the process
  // exits.
  if (std::this_thread::get_id() == kMainThread) return;
  // The thread-local object is constructed on the thread's first call, and its destructor clears
  // that thread's entries at thread exit.
  thread_local ThreadEntries entries;
  (void)entries;
}

// A single zero unit. Empty strings return it both as a UTF-16 string and, through the casts, as
// an empty byte string.
const char16_t kNoUnits[1] = {0};

// Compares ICU's canonical name exactly with "UTF-8". A failed lookup counts as not UTF-8.
bool isUtf8Converter(UConverter* conv) {
  UErrorCode err = U_ZERO_ERROR;
  const char* name = ucnv_getName(conv, &err);
  return U_SUCCESS(err) && name != nullptr && std::strcmp(name, "UTF-8") == 0;
}

// Swaps the two bytes of each unit in place, so 0x0041 becomes 0x4100. Doing it twice gives the
// original back.
void swapUnits(std::u16string& units) {
  for (auto& u : units) u = static_cast<char16_t>((u << 8) | (u >> 8));
}

// Counts units up to the first pair of zero bytes. The buffer must contain that pair.
size_t zeroTerminatedUnits(const unsigned char* p) {
  size_t n = 0;
  while (p[2 * n] != 0 || p[2 * n + 1] != 0) ++n;
  return n;
}

}  // namespace

int KAVString::cvICULoadData = installIcuData();

namespace kav_internal {

// Opened in each thread on first use and closed by Holder when the thread exits. If opening fails,
// null is returned and the next call tries again.
UConverter* utf8Converter() {
  // One per thread: an ICU converter keeps conversion state and must not be shared.
  struct Holder {
    UConverter* conv = nullptr;
    ~Holder() {
      if (conv != nullptr) ucnv_close(conv);
    }
  };
  thread_local Holder holder;
  if (holder.conv == nullptr) {
    UErrorCode err = U_ZERO_ERROR;
    holder.conv = ucnv_openCCSID(1208, UCNV_IBM, &err);
    if (U_FAILURE(err)) holder.conv = nullptr;
  }
  return holder.conv;
}

UConverter* converterOrDefault(UConverter* conv) {
  return conv != nullptr ? conv : KAVString::getDefaultConverter();
}

// Returns 0 and fills out, or returns -1, leaves out empty and writes a message to stderr. Empty
// input succeeds with no units. The first attempt sizes out to one unit per byte. On overflow, n
// is the unit count ICU needs, and the conversion is repeated at that size.
int toUTF16(UConverter* conv, const char* src, size_t length, std::u16string& out) {
  out.clear();
  if (length == 0) return 0;
  UErrorCode err = U_ZERO_ERROR;
  // Lengths that do not fit ICU's int32_t arguments are refused.
  if (conv == nullptr || length > static_cast<size_t>(INT32_MAX)) {
    err = U_ILLEGAL_ARGUMENT_ERROR;
  } else {
    // One unit per byte fits every common code page; otherwise ask ICU for the size.
    out.resize(length);
    int32_t n = ucnv_toUChars(conv, out.data(), static_cast<int32_t>(out.size() + 1), src,
                              static_cast<int32_t>(length), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      err = U_ZERO_ERROR;
      out.resize(static_cast<size_t>(n));
      n = ucnv_toUChars(conv, out.data(), n + 1, src, static_cast<int32_t>(length), &err);
    }
    if (U_SUCCESS(err)) {
      out.resize(static_cast<size_t>(n));
      return 0;
    }
  }
  out.clear();
  std::fprintf(stderr, "could not convert to UCS-2 bytes: %d ", static_cast<int>(err));
  return -1;
}

int fromUTF16(UConverter* conv, const char16_t* src, size_t length, std::string& out) {
  out.clear();
  if (length == 0) return 0;
  UErrorCode err = U_ZERO_ERROR;
  // With at most 8 bytes per unit, the buffer size computed below stays within int32_t.
  if (conv == nullptr || length > static_cast<size_t>(INT32_MAX) / 8) {
    err = U_ILLEGAL_ARGUMENT_ERROR;
  } else {
    // The buffer is sized for the worst case, then shrunk to n. For example, 5 units with a
    // maximum character size of 3 give 15 bytes.
    out.resize(static_cast<size_t>(ucnv_getMaxCharSize(conv)) * length);
    int32_t n = ucnv_fromUChars(conv, out.data(), static_cast<int32_t>(out.size() + 1), src,
                                static_cast<int32_t>(length), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {  // shift sequences of stateful code pages
      err = U_ZERO_ERROR;
      out.resize(static_cast<size_t>(n));
      n = ucnv_fromUChars(conv, out.data(), n + 1, src, static_cast<int32_t>(length), &err);
    }
    if (U_SUCCESS(err)) {
      out.resize(static_cast<size_t>(n));
      return 0;
    }
  }
  out.clear();
  std::fputs("could not convert UCS-2 bytes: ", stderr);
  return -1;
}

// Treats a plain space or any ICU whitespace code point as blank.
bool isBlank(UChar32 c) {
  return c == 0x20 || u_isWhitespace(c);
}

}  // namespace kav_internal

using kav_internal::converterOrDefault;
using kav_internal::fromUTF16;
using kav_internal::toUTF16;

// ---------------------------------------------------------------------------------------------
// KAVStringRep

size_t KAVStringRep::capacity(size_t n) {
  // Leaves room for the terminator and rounds up to a power of two, with 16 as the minimum. n=3
  // gives 16, n=16 gives 32 and n=40 gives 64.
  return std::max<size_t>(16, std::bit_ceil(n + 1));
}

// Each call adds a reference, which the caller later releases. The initial reference held by the
// static keeps the count above zero.
KAVStringRep* KAVStringRep::emptyStringRep() {
  // Created on first use and never freed; it holds a reference of its own.
  static KAVStringRep* empty = create("", 0);
  empty->addRef();
  return empty;
}

KAVStringRep* KAVStringRep::create(const char* text, size_t n) {
  auto* rep = new KAVStringRep;
  rep->ivCapacity = capacity(n);
  rep->ivText = new char[rep->ivCapacity];
  if (n > 0) std::memcpy(rep->ivText, text, n);
  rep->ivText[n] = '\0';
  rep->ivLength = n;
  return rep;
}

// The representation points at the caller's bytes without copying them and never frees them. The
// buffer must outlive every string that shares it. Because ivOwnsBuffer is 0, any reserve call
// copies it into an owned buffer.
KAVStringRep* KAVStringRep::createLinked(const char* text, size_t n) {
  auto* rep = new KAVStringRep;
  rep->ivOwnsBuffer = 0;
  rep->ivText = const_cast<char*>(text);  // never written: writers unshare first
  rep->ivLength = n;
  rep->ivCapacity = n + 1;
  return rep;
}

KAVStringRep::~KAVStringRep() {
  if (ivOwnsBuffer) delete[] ivText;
}

void KAVStringRep::release() {
  // The last release deletes the representation. acq_rel makes writes made through other
  // references visible before the delete.
  if (ivRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// The size is given in bytes, so each UTF-16 unit counts as two.
size_t KAVStringRep::cacheLength() const {
  switch (ivCacheKind) {
    case KAV_CACHE_UTF8:
      return ivCache8.size();
    case KAV_CACHE_UTF16:
    case KAV_CACHE_UTF16BE:
      return ivCache16.size() * 2;
    default:
      return 0;
  }
}

// Swapping with temporaries frees the cache memory, which clear would keep.
void KAVStringRep::dropCache() {
  ivCacheKind = KAV_CACHE_NONE;
  std::u16string().swap(ivCache16);
  std::string().swap(ivCache8);
}

// The buffer is kept only if it is owned and n is below the capacity, leaving room for n bytes
// plus the terminator. Otherwise the current bytes and terminator are copied into capacity(n). For
// example, capacity 16 with n=16 grows to 32.
void KAVStringRep::reserve(size_t n) {
  if (n < ivCapacity && ivOwnsBuffer) return;
  size_t cap = capacity(n);
  char* text = new char[cap];
  std::memcpy(text, ivText, ivLength + 1);
  if (ivOwnsBuffer) delete[] ivText;
  ivText = text;
  ivCapacity = cap;
  ivOwnsBuffer = 1;
}

// memmove tolerates text that overlaps a buffer reserve kept. The cache is dropped because it no
// longer matches the new bytes.
void KAVStringRep::assign(const char* text, size_t n) {
  reserve(n);
  if (n > 0) std::memmove(ivText, text, n);
  ivText[n] = '\0';
  ivLength = n;
  dropCache();
}

// ---------------------------------------------------------------------------------------------
// Construction

KAVUESCAPE::KAVUESCAPE(const char* text) : KAVUESCAPE(text, text ? std::strlen(text) : 0) {}

KAVUESCAPE::KAVUESCAPE(const char* text, size_t length) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  ivUnits.reserve(length);
  size_t i = 0;
  while (i < length) {
    if (text[i] == '\\' && i + 6 <= length && text[i + 1] == 'u' && hex(text[i + 2]) >= 0 &&
        hex(text[i + 3]) >= 0 && hex(text[i + 4]) >= 0 && hex(text[i + 5]) >= 0) {
      ivUnits.push_back(static_cast<char16_t>((hex(text[i + 2]) << 12) | (hex(text[i + 3]) << 8) |
                                              (hex(text[i + 4]) << 4) | hex(text[i + 5])));
      i += 6;
    } else {
      ivUnits.push_back(static_cast<char16_t>(static_cast<unsigned char>(text[i])));
      ++i;
    }
  }
}

KAVString::KAVString() : ivRep(KAVStringRep::emptyStringRep()) {}

KAVString::KAVString(const char* text) : KAVString(text, text != nullptr ? std::strlen(text) : 0) {}

// A null pointer or zero length gives the shared empty representation instead of a new allocation.
KAVString::KAVString(const char* text, size_t length)
    : ivRep(text == nullptr || length == 0 ? KAVStringRep::emptyStringRep()
                                           : KAVStringRep::create(text, length)) {}

// create gives an owned buffer and reserve grows it to fit count bytes plus the terminator before
// the fill.
KAVString::KAVString(size_t count, char c) : ivRep(nullptr) {
  if (count == 0) {
    ivRep = KAVStringRep::emptyStringRep();
    return;
  }
  ivRep = KAVStringRep::create("", 0);
  ivRep->reserve(count);
  std::memset(ivRep->ivText, c, count);
  ivRep->ivText[count] = '\0';
  ivRep->ivLength = count;
}

// start and length count UTF-16 units, not bytes. start must be below ulength, or KAVUassert is
// called, and length is clipped. With 5 units, start 2 and length 10, units 2 to 4 are taken and
// encoded again with the thread's default converter. A whole-string request shares the
// representation.
KAVString::KAVString(const KAVString& other, size_t start, size_t length) : ivRep(nullptr) {
  if (length == 0) {
    ivRep = KAVStringRep::emptyStringRep();
    return;
  }
  if (start == 0 && length == npos) {
    ivRep = other.ivRep;
    ivRep->addRef();
    return;
  }
  const std::u16string& units = other.utf16(nullptr);
  if (!(start < units.size())) KAVUassert("pos<str.ulength()", __FILE__, __LINE__);
  size_t n = std::min(length, units.size() - start);
  initFromUTF16(units.substr(start, n), nullptr);
}

// Encodes the units with conv or the thread's default converter, and keeps them as the UTF-16
// cache so that utf16 needs no decoding later.
void KAVString::initFromUTF16(std::u16string units, UConverter* conv) {
  if (units.empty()) {
    ivRep = KAVStringRep::emptyStringRep();
    return;
  }
  std::string native;
  fromUTF16(converterOrDefault(conv), units.data(), units.size(), native);
  ivRep = KAVStringRep::create(native.data(), native.size());
  ivRep->ivCache16 = std::move(units);
  ivRep->ivCacheKind = KAV_CACHE_UTF16;
}

KAVString::KAVString(const KAVUTF8ptr& text, UConverter* conv) : KAVString(text, -1, conv) {}

// A negative length means the text ends at a zero byte. The bytes are decoded as UTF-8 into units
// and then encoded with conv.
KAVString::KAVString(const KAVUTF8ptr& text, int32_t length, UConverter* conv) : ivRep(nullptr) {
  size_t n = 0;
  if (text.ivPtr != nullptr) n = length < 0 ? std::strlen(text.ivPtr) : size_t(length);
  std::u16string units;
  toUTF16(kav_internal::utf8Converter(), text.ivPtr, n, units);
  initFromUTF16(std::move(units), conv);
}

KAVString::KAVString(const KAVUTF16ptr& text, UConverter* conv) : KAVString(text, -1, conv) {}

KAVString::KAVString(const KAVUTF16ptr& text, int32_t length, UConverter* conv) : ivRep(nullptr) {
  size_t n = 0;
  // The unqualified wcslen finds the member KAVString::wcslen, which counts UChar units up to a
  // zero unit.
  if (text.ivPtr != nullptr) n = length < 0 ? wcslen(text.ivPtr) : size_t(length);
  initFromUTF16(n > 0 ? std::u16string(text.ivPtr, n) : std::u16string(), conv);
}

namespace {

// length counts units, and a negative length reads up to a pair of zero bytes. The bytes 0x00 0x41
// give 0x0041 in big-endian order and 0x4100 in little-endian order.
std::u16string unitsFromBytes(const unsigned char* p, int32_t length, bool bigEndian) {
  if (p == nullptr) return {};
  size_t n = length < 0 ? zeroTerminatedUnits(p) : size_t(length);
  std::u16string units(n, u'\0');
  for (size_t i = 0; i < n; ++i) {
    unsigned hi = bigEndian ? p[2 * i] : p[2 * i + 1];
    unsigned lo = bigEndian ? p[2 * i + 1] : p[2 * i];
    units[i] = static_cast<char16_t>((hi << 8) | lo);
  }
  return units;
}

}  // namespace

KAVString::KAVString(const KAVUTF16BEptr& text, UConverter* conv) : KAVString(text, -1, conv) {}

KAVString::KAVString(const KAVUTF16BEptr& text, int32_t length, UConverter* conv) : ivRep(nullptr) {
  initFromUTF16(unitsFromBytes(text.ivPtr, length, true), conv);
}

KAVString::KAVString(const KAVUTF16LEptr& text, UConverter* conv) : KAVString(text, -1, conv) {}

KAVString::KAVString(const KAVUTF16LEptr& text, int32_t length, UConverter* conv) : ivRep(nullptr) {
  initFromUTF16(unitsFromBytes(text.ivPtr, length, false), conv);
}

KAVString::KAVString(const KAVUESCAPE& text, UConverter* conv) : ivRep(nullptr) {
  initFromUTF16(text.units(), conv);
}

// The copy shares the representation, and the count goes up by one.
KAVString::KAVString(const KAVString& other) : ivRep(other.ivRep) {
  ivRep->addRef();
}

// other is given the empty representation so that its destructor still has a valid one to release.
KAVString::KAVString(KAVString&& other) noexcept : ivRep(other.ivRep) {
  other.ivRep = KAVStringRep::emptyStringRep();
}

// The reference is added before the release, so self-assignment never frees the shared
// representation.
KAVString& KAVString::operator=(const KAVString& other) {
  other.ivRep->addRef();
  ivRep->release();
  ivRep = other.ivRep;
  return *this;
}

// other receives the old representation and releases it when it is destroyed.
KAVString& KAVString::operator=(KAVString&& other) noexcept {
  std::swap(ivRep, other.ivRep);
  return *this;
}

KAVString& KAVString::operator=(const char* text) {
  return *this = KAVString(text);
}

KAVString& KAVString::operator=(char c) {
  return *this = KAVString(1, c);
}

KAVString::~KAVString() {
  ivRep->release();
}

// initFromUTF16 sets ivRep for s.
KAVString KAVString::fromUnicodeChar(UChar c, UConverter* conv) {
  KAVString s(nullptr, Adopt{});
  s.initFromUTF16(std::u16string(1, c), conv);
  return s;
}

KAVString KAVString::linkBuffer(const char* buffer) {
  return linkBuffer(buffer, buffer != nullptr ? std::strlen(buffer) : 0);
}

// No copy is made, so the buffer must stay valid and unchanged while any string shares it. A null
// or empty buffer gives an ordinary empty string.
KAVString KAVString::linkBuffer(const char* buffer, size_t length) {
  if (buffer == nullptr || length == 0) return KAVString();
  return KAVString(KAVStringRep::createLinked(buffer, length), Adopt{});
}

// ---------------------------------------------------------------------------------------------
// Access

void KAVString::makeUnshared(bool keepCache) {
  // The representation is kept only if this string is its sole owner and it owns its buffer.
  // Otherwise the bytes are copied into a new owned representation, and the old one is released
  // only after the copy is made.
  if (ivRep->ivRefCount.load(std::memory_order_acquire) == 1 && ivRep->ivOwnsBuffer) {
    if (!keepCache) ivRep->dropCache();
    return;
  }
  KAVStringRep* rep = KAVStringRep::create(ivRep->ivText, ivRep->ivLength);
  if (keepCache) {
    rep->ivCacheKind = ivRep->ivCacheKind;
    rep->ivCache16 = ivRep->ivCache16;
    rep->ivCache8 = ivRep->ivCache8;
  }
  ivRep->release();
  ivRep = rep;
}

char& KAVString::operator[](size_t i) {
  // The caller may write through the returned reference, so this always unshares and drops the
  // cache, even for reads.
  makeUnshared(false);
  return ivRep->ivText[i];
}

// Although the method is const, it builds or converts the representation's cache. A swapped cache
// is swapped back, and a UTF-8 cache is decoded in its place. With no cache, the native bytes are
// decoded with conv or the default converter. conv matters only when no cache exists, so a cache
// built earlier is returned as it is.
std::u16string& KAVString::utf16(UConverter* conv) const {
  KAVStringRep* rep = ivRep;
  if (rep->ivLength == 0) {
    // The shared empty representation is used by every thread: it never gets a cache.
    thread_local std::u16string none;
    // The caller gets a non-const reference, so the thread-local string is cleared on each call.
    none.clear();
    return none;
  }
  switch (rep->ivCacheKind) {
    case KAV_CACHE_UTF16:
      return rep->ivCache16;
    case KAV_CACHE_UTF16BE:
      swapUnits(rep->ivCache16);
      rep->ivCacheKind = KAV_CACHE_UTF16;
      return rep->ivCache16;
    case KAV_CACHE_UTF8: {
      std::u16string units;
      toUTF16(kav_internal::utf8Converter(), rep->ivCache8.data(), rep->ivCache8.size(), units);
      rep->dropCache();
      rep->ivCache16 = std::move(units);
      rep->ivCacheKind = KAV_CACHE_UTF16;
      return rep->ivCache16;
    }
    default: {
      std::u16string units;
      toUTF16(converterOrDefault(conv), rep->ivText, rep->ivLength, units);
      rep->ivCache16 = std::move(units);
      rep->ivCacheKind = KAV_CACHE_UTF16;
      return rep->ivCache16;
    }
  }
}

size_t KAVString::ulength(UConverter* conv) const {
  if (empty()) return 0;  // the shared empty representation never gets a cache
  // Gives the number of UTF-16 units, not the number of code points.
  return utf16(conv).size();
}

const UChar* KAVString::asUTF16(UConverter* conv) const {
  if (empty()) return kNoUnits;
  return utf16(conv).c_str();
}

// On a little-endian machine the cached units are returned directly. Otherwise they are swapped
// and marked KAV_CACHE_UTF16BE, meaning swapped away from machine order, so utf16 swaps them back
// on its next use.
const char* KAVString::asUTF16LE(UConverter* conv) const {
  if (empty()) return reinterpret_cast<const char*>(kNoUnits);
  if (std::endian::native == std::endian::little) {
    return reinterpret_cast<const char*>(utf16(conv).c_str());
  }
  std::u16string& units = utf16(conv);
  swapUnits(units);
  ivRep->ivCacheKind = KAV_CACHE_UTF16BE;  // machine order is big-endian: now swapped
  return reinterpret_cast<const char*>(units.c_str());
}

// The returned pointer stays valid only until another call replaces or swaps the cache. On
// little-endian, 'A' stored as bytes 41 00 is returned as 00 41.
const char* KAVString::asUTF16BE(UConverter* conv) const {
  if (empty()) return reinterpret_cast<const char*>(kNoUnits);
  if (ivRep->ivCacheKind == KAV_CACHE_UTF16BE) {
    return reinterpret_cast<const char*>(ivRep->ivCache16.c_str());
  }
  std::u16string& units = utf16(conv);
  if (std::endian::native == std::endian::little) {
    swapUnits(units);
    ivRep->ivCacheKind = KAV_CACHE_UTF16BE;
  }
  return reinterpret_cast<const char*>(units.c_str());
}

// If conv, or the default converter, is UTF-8, the native bytes are returned directly. Otherwise
// the text is decoded to UTF-16 and encoded to UTF-8, and the UTF-8 bytes replace any UTF-16
// cache.
const char* KAVString::asUTF8(UConverter* conv) const {
  conv = converterOrDefault(conv);
  if (empty() || isUtf8Converter(conv)) return ivRep->ivText;
  if (ivRep->ivCacheKind == KAV_CACHE_UTF8) return ivRep->ivCache8.c_str();
  std::u16string& units = utf16(conv);
  std::string bytes;
  fromUTF16(kav_internal::utf8Converter(), units.data(), units.size(), bytes);
  ivRep->dropCache();
  ivRep->ivCache8 = std::move(bytes);
  ivRep->ivCacheKind = KAV_CACHE_UTF8;
  return ivRep->ivCache8.c_str();
}

size_t KAVString::wcslen(const UChar* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// Bytes are compared as signed char, so a byte such as 0xE9 (-23) sorts before 'a' (97). When one
// string is a prefix of the other, the shorter sorts first.
int KAVString::compare(const KAVString& other) const {
  if (ivRep == other.ivRep) return 0;
  size_t n = std::min(size(), other.size());
  const char* a = ivRep->ivText;
  const char* b = other.ivRep->ivText;
  for (size_t i = 0; i < n; ++i) {
    auto x = static_cast<signed char>(a[i]);
    auto y = static_cast<signed char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (size() == other.size()) return 0;
  return size() < other.size() ? -1 : 1;
}

bool operator==(const KAVString& a, const KAVString& b) {
  return a.size() == b.size() && a.compare(b) == 0;
}
bool operator==(const KAVString& a, const char* b) {
  // A null pointer is never equal to any string, not even an empty one.
  return b != nullptr && a.size() == std::strlen(b) && std::memcmp(a.c_str(), b, a.size()) == 0;
}
bool operator==(const char* a, const KAVString& b) {
  return b == a;
}
bool operator!=(const KAVString& a, const KAVString& b) {
  return !(a == b);
}
bool operator!=(const KAVString& a, const char* b) {
  return !(a == b);
}
bool operator!=(const char* a, const KAVString& b) {
  return !(b == a);
}
bool operator<(const KAVString& a, const KAVString& b) {
  return a.compare(b) < 0;
}

KAVString operator+(const KAVString& a, const KAVString& b) {
  // r shares a's representation until append unshares it.
  KAVString r(a);
  r.append(b);
  return r;
}
KAVString operator+(const KAVString& a, const char* b) {
  KAVString r(a);
  r += b;
  return r;
}
KAVString operator+(const char* a, const KAVString& b) {
  KAVString r(a);
  r.append(b);
  return r;
}

// ---------------------------------------------------------------------------------------------
// Byte operations

KAVString& KAVString::append(const char* text, size_t length) {
  // std::less gives a total order even for unrelated pointers. The test covers the whole capacity.
  // The copy is made before makeUnshared and reserve, since either can free the buffer.
  if (text == nullptr || length == 0) return *this;
  // A text inside this string's own buffer is copied first: growing may free that buffer.
  std::less<const char*> before;
  const char* own = ivRep->ivText;
  std::string copy;
  if (!before(text, own) && before(text, own + ivRep->ivCapacity)) {
    copy.assign(text, length);
    text = copy.data();
  }
  makeUnshared(false);
  ivRep->reserve(ivRep->ivLength + length);
  std::memcpy(ivRep->ivText + ivRep->ivLength, text, length);
  ivRep->ivLength += length;
  ivRep->ivText[ivRep->ivLength] = '\0';
  return *this;
}

KAVString& KAVString::append(const KAVString& text) {
  if (text.empty()) return *this;
  // keep holds a reference, so the bytes stay alive. With two references, makeUnshared in append
  // copies instead of changing them.
  KAVString keep(text);  // `text` may be this string
  return append(keep.c_str(), keep.size());
}

// The string is unshared and grown before count bytes and the terminator are written past the old
// end.
KAVString& KAVString::append(size_t count, char c) {
  if (count == 0) return *this;
  makeUnshared(false);
  ivRep->reserve(ivRep->ivLength + count);
  std::memset(ivRep->ivText + ivRep->ivLength, c, count);
  ivRep->ivLength += count;
  ivRep->ivText[ivRep->ivLength] = '\0';
  return *this;
}

KAVString& KAVString::operator+=(const char* text) {
  return append(text, text != nullptr ? std::strlen(text) : 0);
}

// An empty input gives the shared empty representation. Otherwise the units are encoded with the
// default converter, assigned in place and kept as the UTF-16 cache.
void KAVString::setFromUTF16(std::u16string units) {
  if (units.empty()) {
    *this = KAVString();
    return;
  }
  std::string native;
  fromUTF16(getDefaultConverter(), units.data(), units.size(), native);
  makeUnshared(false);
  ivRep->assign(native.data(), native.size());
  ivRep->ivCache16 = std::move(units);
  ivRep->ivCacheKind = KAV_CACHE_UTF16;
}

// ---------------------------------------------------------------------------------------------
// Converters and locales

UConverter* KAVString::getDefaultConverter() {
  noteThreadEntries();
  ThreadDefaults& d = threadDefaults();
  std::lock_guard<std::mutex> lock(d.mu);
  // The map's operator[] creates the thread's entry on first use. If ICU fails to open its default
  // converter, null is stored and the next call tries again.
  UConverter*& conv = d.cvThread2Converter[std::this_thread::get_id()];
  if (conv == nullptr) {
    UErrorCode err = U_ZERO_ERROR;
    conv = ucnv_open(nullptr, &err);
    if (U_FAILURE(err)) conv = nullptr;
  }
  return conv;
}

UConverter* KAVString::createConverter(int32_t ccsid) {
  UErrorCode err = U_ZERO_ERROR;
  // ccsid 0 opens ICU's default converter, and any other value is looked up as an IBM CCSID. The
  // caller owns the result and frees it with deleteConverter.
  UConverter* conv = ccsid == 0 ? ucnv_open(nullptr, &err) : ucnv_openCCSID(ccsid, UCNV_IBM, &err);
  if (U_FAILURE(err)) return nullptr;
  return conv;
}

UConverter* KAVString::createConverter(const char* name) {
  if (name == nullptr) return nullptr;  // ICU would open its default converter
  UErrorCode err = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(name, &err);
  if (U_FAILURE(err)) return nullptr;
  return conv;
}

int KAVString::setDefaultConverter(const char* name) {
  UConverter* conv = createConverter(name);
  if (conv == nullptr) return -2;
  return setDefaultConverter(conv);
}

int KAVString::setDefaultConverter(int32_t ccsid) {
  UConverter* conv = createConverter(ccsid);
  if (conv == nullptr) return -2;
  return setDefaultConverter(conv);
}

// Takes ownership of conv and closes the converter it replaces, unless it is the same one.
int KAVString::setDefaultConverter(UConverter* conv) {
  if (conv == nullptr) return -2;
  noteThreadEntries();
  UConverter* previous = nullptr;
  {
    ThreadDefaults& d = threadDefaults();
    std::lock_guard<std::mutex> lock(d.mu);
    UConverter*& slot = d.cvThread2Converter[std::this_thread::get_id()];
    previous = slot;
    slot = conv;
  }
  if (previous != nullptr && previous != conv) ucnv_close(previous);
  return 0;
}

// The previous converter is returned unclosed, and the caller now owns it. status is set to 0 only
// when there was a previous converter, and is otherwise left unchanged. If creation fails, null is
// returned and the default stays as it was.
UConverter* KAVString::temporarilyReplaceDefaultConverter(int& status, int32_t ccsid) {
  UConverter* conv = createConverter(ccsid);
  if (conv == nullptr) return nullptr;
  noteThreadEntries();
  ThreadDefaults& d = threadDefaults();
  std::lock_guard<std::mutex> lock(d.mu);
  UConverter*& slot = d.cvThread2Converter[std::this_thread::get_id()];
  UConverter* previous = slot;
  slot = conv;
  if (previous != nullptr) status = 0;
  return previous;
}

void KAVString::deleteConverter(UConverter* conv) {
  if (conv != nullptr) ucnv_close(conv);
}

// Prefers the MIME name, then the IANA name, then ICU's canonical name. A null converter or a
// failed lookup gives an empty string.
KAVString KAVString::getConverterName(UConverter* conv) {
  if (conv == nullptr) return KAVString();
  UErrorCode err = U_ZERO_ERROR;
  const char* name = ucnv_getName(conv, &err);
  if (U_FAILURE(err) || name == nullptr) return KAVString();
  for (const char* standard : {"MIME", "IANA"}) {
    UErrorCode e = U_ZERO_ERROR;
    const char* std_name = ucnv_getStandardName(name, standard, &e);
    if (U_SUCCESS(e) && std_name != nullptr) return KAVString(std_name);
  }
  return KAVString(name);
}

UConverter* KAVString::getUTF8Converter(UConverter* conv) {
  // Null means conv already produces UTF-8. Otherwise the thread's own UTF-8 converter is
  // returned, which is closed at thread exit and must not be closed by the caller.
  if (conv != nullptr && isUtf8Converter(conv)) return nullptr;
  return kav_internal::utf8Converter();
}

std::unique_ptr<KAVLocale> KAVString::createLocale(const char* language, const char* country) {
  // An empty or null country gives a locale with language only.
  icu::Locale locale(language, country != nullptr && *country != '\0' ? country : nullptr);
  if (locale.isBogus()) return nullptr;
  UErrorCode err = U_ZERO_ERROR;
  icu::DecimalFormatSymbols symbols(locale, err);
  if (U_FAILURE(err)) return nullptr;
  const icu::UnicodeString& sep =
      symbols.getConstSymbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol);
  if (sep.isEmpty()) return nullptr;
  // Gives null for a bogus locale, missing symbols or an empty separator. Otherwise only the first
  // UTF-16 unit of the decimal separator is kept.
  return std::make_unique<KAVLocale>(locale, sep.charAt(0));
}

int KAVString::setDefaultLocale(const char* language, const char* country) {
  std::unique_ptr<KAVLocale> locale = createLocale(language, country);
  if (locale == nullptr) return -2;
  setDefaultLocale(std::move(locale));
  return 0;
}

void KAVString::setDefaultLocale(std::unique_ptr<KAVLocale> locale) {
  if (locale == nullptr) return;
  noteThreadEntries();
  // previous is declared before the lock, so the replaced locale is destroyed after the mutex is
  // released.
  std::unique_ptr<KAVLocale> previous;
  ThreadDefaults& d = threadDefaults();
  std::lock_guard<std::mutex> lock(d.mu);
  auto& slot = d.cvThread2Locale[std::this_thread::get_id()];
  previous = std::move(slot);
  slot = std::move(locale);
}

const KAVLocale& KAVString::getDefaultLocale() {
  noteThreadEntries();
  ThreadDefaults& d = threadDefaults();
  {
    std::lock_guard<std::mutex> lock(d.mu);
    auto it = d.cvThread2Locale.find(std::this_thread::get_id());
    if (it != d.cvThread2Locale.end() && it->second != nullptr) return *it->second;
  }
  // The lock is not held while the fallback is built. A locale stored by another call in the
  // meantime wins, and a '.' separator is used when createLocale fails. The returned reference
  // stays valid until this thread sets another locale or ends.
  const icu::Locale& def = icu::Locale::getDefault();
  std::unique_ptr<KAVLocale> locale = createLocale(def.getLanguage(), def.getCountry());
  if (locale == nullptr) locale = std::make_unique<KAVLocale>(def, u'.');
  std::lock_guard<std::mutex> lock(d.mu);
  auto& slot = d.cvThread2Locale[std::this_thread::get_id()];
  if (slot == nullptr) slot = std::move(locale);
  return *slot;
}
