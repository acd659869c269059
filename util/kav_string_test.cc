/*
 * Exercises KAVString through gtest: the reference-counted representation with copy-on-write, the
 * conversion cache (UTF-16, UTF-16BE/LE, UTF-8) and how writes drop it, round trips through
 * several ICU code pages checked against iconv, escape decoding, signed byte comparison, converter
 * and locale defaults kept per thread, and the assertion messages of KAVString and KAVLiteral. The
 * Converter and DefaultConverter helpers tie an ICU converter or a thread default to one test's
 * scope, so later tests start from the platform default. Death tests point TMPDIR at a scratch
 * directory inside the dying child and then count the files left there.
 */
#include "kav_string.h"

#include <gtest/gtest.h>
#include <iconv.h>
#include <unicode/ucnv.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kav_literal.h"
#include "test_support.h"

namespace {

// Owns an ICU converter for the length of a test.
class Converter {
 public:
  // createConverter returns null for unknown names, so get() can be null; the tests that depend on
  // a converter check it with ASSERT_NE before use.
  explicit Converter(const char* name) : ivConv(KAVString::createConverter(name)) {}
  ~Converter() { KAVString::deleteConverter(ivConv); }
  UConverter* get() const { return ivConv; }

 private:
  UConverter* ivConv;
};

// Makes a converter the thread's default for the length of a test.
class DefaultConverter {
 public:
  // The destructor passes CCSID 0, which returns the thread to the converter that
  // createConverter(0) also opens, the platform default.
  explicit DefaultConverter(const char* name) {
    EXPECT_EQ(0, KAVString::setDefaultConverter(name)) << name;
  }
  ~DefaultConverter() { KAVString::setDefaultConverter(0); }
};

// Building the string from pointer and count keeps embedded zero bytes, which the UTF-16 buffers
// below contain; a plain const char* comparison would stop at the first one.
std::string bytes(const char* p, size_t n) {
  return std::string(p, n);
}

// Capacity is the smallest power of two strictly greater than the length, with 16 as the floor: 15
// gives 16, but 16 gives 32 and 100 gives 128.
TEST(KAVStringRepTest, CapacityIsPowerOfTwoAboveLengthAndAtLeast16) {
  struct {
    size_t length, capacity;
  } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {31, 32}, {32, 64}, {100, 128}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.capacity, KAVStringRep::capacity(c.length)) << c.length;
  }
  EXPECT_EQ(16u, KAVString(std::string(15, 'x').c_str()).capacity());
  EXPECT_EQ(32u, KAVString(std::string(16, 'x').c_str()).capacity());
}

// A null pointer gives an empty string, and the default and "" strings share one representation.
// The counted constructor keeps the embedded zero byte, so the size is 3, not 1.
TEST(KAVStringTest, ConstructorsAndEmptyText) {
  EXPECT_TRUE(KAVString().empty());
  EXPECT_TRUE(KAVString(nullptr).empty());
  EXPECT_TRUE(KAVString().sharesRepWith(KAVString("")));
  EXPECT_EQ("abc", KAVString("abcdef", 3));
  EXPECT_EQ("xxxx", KAVString(4, 'x'));
  KAVString embedded("a\0b", 3);
  EXPECT_EQ(3u, embedded.size());
  KAVString s;
  s = 'q';
  EXPECT_EQ("q", s);
  s = "text";
  EXPECT_EQ("text", s);
}

// Copying only raises the reference count to 2. The first write, whether append or a write through
// operator[], gives the writer its own representation, after which both counts are 1.
TEST(KAVStringTest, CopyOnWriteLeavesOriginalUnchanged) {
  KAVString original("shared text");
  KAVString copy = original;
  EXPECT_TRUE(copy.sharesRepWith(original));
  EXPECT_EQ(2u, original.refCount());
  copy.append(" changed");
  EXPECT_EQ("shared text", original);
  EXPECT_EQ("shared text changed", copy);
  EXPECT_EQ(1u, copy.refCount());
  EXPECT_EQ(1u, original.refCount());

  KAVString third = original;
  third[0] = 'S';
  EXPECT_EQ("shared text", original);
  EXPECT_EQ("Shared text", third);
}

// Self-append and self-assignment must read the source before the representation changes; the
// third case appends a pointer into s's own buffer. One hundred single-byte appends end with
// capacity 128, the power of two above 100.
TEST(KAVStringTest, SelfAppendAndAssignment) {
  KAVString s("ab");
  s.append(s);
  EXPECT_EQ("abab", s);
  s = s;
  EXPECT_EQ("abab", s);
  s += s.c_str() + 2;
  EXPECT_EQ("ababab", s);
  KAVString grown;
  for (int i = 0; i < 100; ++i) grown += 'z';
  EXPECT_EQ(100u, grown.size());
  EXPECT_EQ(128u, grown.capacity());
}

// operator[] hands out a writable reference, so the cache kind drops from UTF16 to NONE at that
// point, and the next asUTF16 converts again and sees the new byte.
TEST(KAVStringTest, WritingThroughIndexDropsCacheAndRebuildsIt) {
  Converter latin1("ISO-8859-1");
  KAVString s("abc");
  ASSERT_EQ(u'a', s.asUTF16(latin1.get())[0]);
  EXPECT_EQ(KAV_CACHE_UTF16, s.cacheKind());
  s[0] = '\xE9';
  EXPECT_EQ(KAV_CACHE_NONE, s.cacheKind());
  EXPECT_EQ(u"\u00E9bc", std::u16string(s.asUTF16(latin1.get())));
}

// Both byte orders share one buffer. Asking for the other order swaps it in place and switches the
// cache kind, so a pointer taken earlier now sees the new order. cacheLength is 4, the bytes of
// the two units without the terminator.
TEST(KAVStringTest, ByteOrdersTurnTheSameBufferAround) {
  Converter latin1("ISO-8859-1");
  KAVString s("AB");
  const char* be = s.asUTF16BE(latin1.get());
  EXPECT_EQ(bytes("\0A\0B\0\0", 6), bytes(be, 6));
  EXPECT_EQ(KAV_CACHE_UTF16BE, s.cacheKind());
  const char* le = s.asUTF16LE(latin1.get());
  EXPECT_EQ(be, le);
  EXPECT_EQ(bytes("A\0B\0\0\0", 6), bytes(le, 6));
  EXPECT_EQ(KAV_CACHE_UTF16, s.cacheKind());
  EXPECT_EQ(be, s.asUTF16BE(latin1.get()));
  EXPECT_EQ(4u, s.cacheLength());
}

// With a UTF-8 converter the native bytes already are UTF-8, so asUTF8 returns c_str() itself.
// With Latin-1 it converts into a UTF-8 cache. ulength counts UTF-16 units, 4 here.
TEST(KAVStringTest, Utf8OfUtf8NativeIsTheNativeBytes) {
  Converter utf8("UTF-8");
  Converter latin1("ISO-8859-1");
  KAVString native("gr\xC3\xBC\xC3\x9F");
  EXPECT_EQ(native.c_str(), native.asUTF8(utf8.get()));
  KAVString latin("gr\xFC\xDF");
  EXPECT_STREQ("gr\xC3\xBC\xC3\x9F", latin.asUTF8(latin1.get()));
  EXPECT_EQ(KAV_CACHE_UTF8, latin.cacheKind());
  // The UTF-16 form comes back from the UTF-8 cache.
  EXPECT_EQ(u"gr\u00FC\u00DF", std::u16string(latin.asUTF16(latin1.get())));
  EXPECT_EQ(4u, latin.ulength(latin1.get()));
}

// One text per code page, holding characters of every byte length of that code page.
struct RoundTripCase {
  const char* converter;
  std::u16string text;
  std::string native;
  std::string utf8;
};

// Each case enters a KAVString three ways (from UTF-16, from UTF-8 and from native bytes) and
// leaves it two ways. asUTF16 is read again after asUTF8 has switched the cache, so it must
// rebuild the same units. ulength equals the UTF-16 size, so a supplementary character counts as
// two units.
TEST(KAVStringTest, RoundTripsThroughCodePages) {
  const RoundTripCase cases[] = {
      {"UTF-8", u"a\u00E9\u20AC\U0001D11E", "a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E",
       "a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E"},
      {"ISO-8859-1", u"A\u00E9\u00FF", "A\xE9\xFF", "A\xC3\xA9\xC3\xBF"},
      {"windows-1252", u"x\u20AC\u201C\u00E9", "x\x80\x93\xE9",
       "x\xE2\x82\xAC\xE2\x80\x9C\xC3\xA9"},
      {"Shift_JIS", u"a\uFF71\u65E5\u672C", "a\xB1\x93\xFA\x96\x7B",
       "a\xEF\xBD\xB1\xE6\x97\xA5\xE6\x9C\xAC"},
      {"GB18030", u"a\u4E2D\u20AC\U0001D11E", "a\xD6\xD0\xA2\xE3\x94\x32\xBE\x34",
       "a\xE4\xB8\xAD\xE2\x82\xAC\xF0\x9D\x84\x9E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.converter);
    Converter conv(c.converter);
    ASSERT_NE(nullptr, conv.get());
    KAVString fromUnicode(KAVUTF16ptr(c.text.c_str()), conv.get());
    EXPECT_EQ(c.native, std::string(fromUnicode.c_str(), fromUnicode.size()));
    EXPECT_EQ(c.text.size(), fromUnicode.ulength(conv.get()));

    KAVString fromUtf8(KAVUTF8ptr(c.utf8.c_str()), conv.get());
    EXPECT_EQ(c.native, std::string(fromUtf8.c_str()));

    KAVString native(c.native.c_str());
    EXPECT_EQ(c.text, std::u16string(native.asUTF16(conv.get())));
    EXPECT_EQ(c.utf8, std::string(native.asUTF8(conv.get())));
    EXPECT_EQ(c.text, std::u16string(native.asUTF16(conv.get())));
  }
}

// Converts with the C library's iconv, an independent implementation of the code pages.
std::string iconvBytes(const char* to, const char* from, const std::string& in) {
  // A failure returns a marker text instead of throwing, so the comparison in the test shows it as
  // a plain mismatch.
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return "iconv_open failed";
  // The output is sized at four bytes per input byte plus 16. A single iconv call converts
  // everything, and the unused dstLeft tail is then trimmed.
  std::string out(in.size() * 4 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char* dst = out.data();
  size_t dstLeft = out.size();
  size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return "iconv failed";
  out.resize(out.size() - dstLeft);
  return out;
}

// The UTF-16LE input reinterprets char16_t storage, which is little-endian only on a little-endian
// host. ICU's bytes must equal iconv's. Reading those bytes back must give the original units, and
// must give the same UTF-8 that iconv produces.
TEST(KAVStringTest, CodePagesAgreeWithTheCLibrary) {
  struct {
    const char* icuName;
    const char* iconvName;
    std::u16string text;
  } cases[] = {
      {"ISO-8859-1", "ISO-8859-1", u"Plain ASCII, \u00C0\u00E9\u00F1\u00FC\u00FF \u00A9\u00B5"},
      {"windows-1252", "CP1252",
       u"\u20AC\u201A\u0192\u201E\u2026\u2020\u0160\u0152\u017D "
       u"\u2018\u2019\u2122\u0161\u0178 \u00E4\u00DF"},
      {"Shift_JIS", "SHIFT_JIS",
       u"abc \uFF71\uFF72\uFF73 \u3042\u3044 \u65E5\u672C\u8A9E "
       u"\u6F22\u5B57 \u30AB\u30BF\u30AB\u30CA"},
      {"GB18030", "GB18030", u"x\u4E2D\u6587\u20AC\u00E9\U0001F600\U00020000"},
      {"UTF-8", "UTF-8", u"a\u00E9\u20AC\U0001F600\u65E5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.icuName);
    Converter conv(c.icuName);
    ASSERT_NE(nullptr, conv.get());
    std::string utf16le(reinterpret_cast<const char*>(c.text.data()), c.text.size() * 2);
    std::string expected = iconvBytes(c.iconvName, "UTF-16LE", utf16le);
    KAVString native(KAVUTF16ptr(c.text.c_str()), conv.get());
    EXPECT_EQ(expected, std::string(native.c_str(), native.size()));
    KAVString back(expected.data(), expected.size());
    EXPECT_EQ(c.text, std::u16string(back.asUTF16(conv.get())));
    EXPECT_EQ(iconvBytes("UTF-8", c.iconvName, expected), std::string(back.asUTF8(conv.get())));
  }
}

// Each array ends in a zero unit, where the uncounted constructors stop. The counted forms take
// only 1 or 2 units, or 2 UTF-8 bytes, and ignore the rest. A null UTF-8 pointer yields an empty
// string, and wcslen counts char16_t units.
TEST(KAVStringTest, ExplicitByteOrderConstructors) {
  Converter latin1("ISO-8859-1");
  const char be[] = "\0H\0\xE9\0\0";
  const char le[] = "H\0\xE9\0\0\0";
  EXPECT_EQ("H\xE9", KAVString(KAVUTF16BEptr(be), latin1.get()));
  EXPECT_EQ("H\xE9", KAVString(KAVUTF16LEptr(le), latin1.get()));
  EXPECT_EQ("H", KAVString(KAVUTF16LEptr(le), 1, latin1.get()));
  const char16_t units[] = u"xyz";
  EXPECT_EQ("xy", KAVString(KAVUTF16ptr(units), 2, latin1.get()));
  EXPECT_EQ("ab", KAVString(KAVUTF8ptr("abc"), 2, latin1.get()));
  EXPECT_EQ("\xE9", KAVString::fromUnicodeChar(0xE9, latin1.get()));
  EXPECT_TRUE(KAVString(KAVUTF8ptr(nullptr)).empty());
  EXPECT_EQ(3u, KAVString::wcslen(u"abc"));
}

// ICU substitutes malformed UTF-8 bytes instead of passing them through as code points, so U+FFFD
// appears and U+0080 does not.
TEST(KAVStringTest, InvalidBytesBecomeSubstitutionCharacters) {
  Converter utf8("UTF-8");
  Converter sjis("Shift_JIS");
  // A lone continuation byte, a truncated sequence at the end, an impossible byte.
  KAVString bad(
      "a\x80"
      "b\xFF"
      "c\xE2\x82");
  std::u16string units(bad.asUTF16(utf8.get()));
  EXPECT_EQ(u'a', units.front());
  EXPECT_NE(std::u16string::npos, units.find(u'\uFFFD'));
  EXPECT_EQ(std::u16string::npos, units.find(u'\x80'));
  // A double-byte lead at the very end of a Shift-JIS text.
  KAVString cut("ab\x93");
  // Three units: 'a', 'b' and one substitute for the dangling lead byte.
  EXPECT_EQ(3u, cut.ulength(sjis.get()));
  // Invalid UTF-8 handed to the constructor.
  KAVString fromBad(KAVUTF8ptr("x\xC3"), utf8.get());
  EXPECT_EQ('x', fromBad[0]);
  // The truncated UTF-8 input gains substitution bytes after 'x', so the size is more than 1.
  EXPECT_GT(fromBad.size(), 1u);
  // Characters that the code page cannot hold.
  Converter latin1("ISO-8859-1");
  KAVString lost(KAVUTF16ptr(u"\u65E5"), latin1.get());
  // A character that Latin-1 cannot hold becomes one substitution byte.
  EXPECT_EQ(1u, lost.size());
}

// KAVUESCAPE decodes only a backslash, 'u' and exactly four hexadecimal digits of either case.
// Anything else, including a lone trailing backslash, is kept as literal units.
TEST(KAVStringTest, EscapesDecodeToUnits) {
  struct {
    const char* text;
    std::u16string units;
  } cases[] = {
      {"a\\u00e9b", u"a\u00E9b"},
      {"\\u0040Expected", u"@Expected"},
      {"\\u20AC\\u20ac", u"\u20AC\u20AC"},
      {"\\u12", u"\\u12"},      // too few digits: taken as bytes
      {"\\u12G4", u"\\u12G4"},  // not a hexadecimal digit
      {"\\x0041", u"\\x0041"},  // not an escape
      {"end\\", u"end\\"},
      {"", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.units, KAVUESCAPE(c.text).units()) << c.text;
  }
  Converter utf8("UTF-8");
  // The decoded units feed the UTF-16 constructor: 'a', U+00E9 and 'b' are three units.
  EXPECT_EQ(3u, KAVString(KAVUESCAPE("a\\u00e9b"), utf8.get()).ulength(utf8.get()));
  EXPECT_EQ("@Bitmap", KAVString(KAVUESCAPE("\\u0040Bitmap"), utf8.get()));
}

// Bytes compare as signed char, so 0x80 and 0xFF are negative and sort before 'a'. Between the
// two, 0xFF (-1) is greater than 0x80 (-128). A prefix sorts first, and results are exactly -1, 0
// or 1.
TEST(KAVStringTest, CompareTakesBytesAsSigned) {
  struct {
    KAVString a, b;
    int expected;
  } cases[] = {
      {"abc", "abd", -1}, {"abd", "abc", 1}, {"ab", "abc", -1},   {"abc", "ab", 1},  {"", "a", -1},
      {"\x80", "a", -1},  {"a", "\xFF", 1},  {"\xFF", "\x80", 1}, {"abc", "abc", 0}, {"", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, c.a.compare(c.b)) << c.a.c_str() << " vs " << c.b.c_str();
  }
  KAVString s("same");
  KAVString t = s;
  EXPECT_EQ(0, s.compare(t));
  EXPECT_TRUE(KAVString("\x80") < KAVString("a"));
  EXPECT_TRUE(KAVString("a") == "a");
  EXPECT_TRUE("b" != KAVString("a"));
}

// linkBuffer uses the caller's array without copying, with its length from strlen or from the
// given count. The first write through operator[] copies it, so the array still reads "linked"
// afterwards.
TEST(KAVStringTest, LinkedBufferIsUsedUntilWritten) {
  char buffer[] = "linked";
  KAVString s = KAVString::linkBuffer(buffer);
  EXPECT_EQ(buffer, s.c_str());
  EXPECT_EQ(6u, s.size());
  KAVString part = KAVString::linkBuffer(buffer, 4);
  EXPECT_EQ(4u, part.size());
  s[0] = 'L';
  EXPECT_STREQ("linked", buffer);
  EXPECT_EQ("Linked", s);
  s.append("!");
  EXPECT_STREQ("linked", buffer);
}

// Positions and lengths count UTF-16 units in the default converter, here UTF-8: unit 1 is the
// two-byte character and unit 2 the three-byte one.
TEST(KAVStringTest, PartConstructorCountsUnits) {
  DefaultConverter utf8("UTF-8");
  KAVString s(
      "a\xC3\xA9\xE2\x82\xAC"
      "b");  // a é € b
  EXPECT_EQ("\xC3\xA9\xE2\x82\xAC", KAVString(s, 1, 2));
  EXPECT_EQ(
      "\xE2\x82\xAC"
      "b",
      KAVString(s, 2));
  // Start 0 with no length shares the representation. A zero length gives an empty string even
  // with a start of 9, past the end, and does not assert.
  EXPECT_TRUE(KAVString(s, 0).sharesRepWith(s));
  EXPECT_TRUE(KAVString(s, 9, 0).empty());
}

// Start 3 equals ulength 3 with a nonzero length, which fails the assertion. EXPECT_DEATH runs the
// block in a child process, so TMPDIR changes only there; the parent then finds exactly one file
// in the scratch directory.
TEST(KAVStringDeathTest, PartConstructorStartBeyondEndAsserts) {
  varsift::testing::ScratchDir tmp;
  KAVString s("abc");
  EXPECT_DEATH(
      {
        setenv("TMPDIR", tmp.path().c_str(), 1);
        KAVString(s, 3, 1);
      },
      "KAV Assertion failed: pos<str.ulength\\(\\)");
  ASSERT_EQ(1u, varsift::testing::listDir(tmp.path()).size());
}

// getConverterName prefers the MIME name and then the IANA name, whatever alias opened the
// converter. A null converter gives an empty name.
TEST(KAVStringTest, ConverterNamesPreferMimeThenIana) {
  struct {
    const char* open;
    const char* name;
  } cases[] = {
      {"Shift_JIS", "Shift_JIS"},        // ICU name ibm-943_P15A-2003
      {"windows-1252", "windows-1252"},  // no MIME name, IANA name
      {"latin1", "ISO-8859-1"},
      {"utf8", "UTF-8"},
  };
  for (const auto& c : cases) {
    Converter conv(c.open);
    ASSERT_NE(nullptr, conv.get()) << c.open;
    EXPECT_EQ(c.name, KAVString::getConverterName(conv.get())) << c.open;
  }
  EXPECT_TRUE(KAVString::getConverterName(nullptr).empty());
}

// An unknown name, a null name and an unknown CCSID each return null. getUTF8Converter returns
// null for a converter that is already UTF-8 and a converter otherwise. CCSID 0 opens the platform
// converter.
TEST(KAVStringTest, ConvertersByNameAndCcsid) {
  EXPECT_EQ(nullptr, KAVString::createConverter("no-such-code-page"));
  EXPECT_EQ(nullptr, KAVString::createConverter(static_cast<const char*>(nullptr)));
  EXPECT_EQ(nullptr, KAVString::createConverter(99999));
  UConverter* utf8 = KAVString::createConverter(1208);
  ASSERT_NE(nullptr, utf8);
  EXPECT_EQ("UTF-8", KAVString::getConverterName(utf8));
  EXPECT_EQ(nullptr, KAVString::getUTF8Converter(utf8));
  UConverter* cp1252 = KAVString::createConverter(5348);
  ASSERT_NE(nullptr, cp1252);
  EXPECT_EQ("windows-1252", KAVString::getConverterName(cp1252));
  EXPECT_NE(nullptr, KAVString::getUTF8Converter(cp1252));
  UConverter* platform = KAVString::createConverter(0);
  EXPECT_NE(nullptr, platform);
  KAVString::deleteConverter(utf8);
  KAVString::deleteConverter(cp1252);
  KAVString::deleteConverter(platform);
}

// -2 reports an unknown code page by name or by CCSID; the thread keeps the very same default
// converter object.
TEST(KAVStringTest, UnknownDefaultConverterKeepsThePrevious) {
  UConverter* before = KAVString::getDefaultConverter();
  ASSERT_NE(nullptr, before);
  EXPECT_EQ(-2, KAVString::setDefaultConverter("no-such-code-page"));
  EXPECT_EQ(-2, KAVString::setDefaultConverter(99999));
  EXPECT_EQ(before, KAVString::getDefaultConverter());
}

// The old converter is handed back instead of being closed, with status 0, and setting it back
// closes the temporary one. On failure the call returns null, leaves status at -2 and changes
// nothing.
TEST(KAVStringTest, TemporaryReplacementReturnsThePrevious) {
  UConverter* before = KAVString::getDefaultConverter();
  int status = -2;
  UConverter* previous = KAVString::temporarilyReplaceDefaultConverter(status, 819);
  EXPECT_EQ(0, status);
  EXPECT_EQ(before, previous);
  EXPECT_EQ("ISO-8859-1", KAVString::getConverterName(KAVString::getDefaultConverter()));
  EXPECT_EQ(0, KAVString::setDefaultConverter(previous));  // closes the temporary one
  EXPECT_EQ(before, KAVString::getDefaultConverter());

  status = -2;
  EXPECT_EQ(nullptr, KAVString::temporarilyReplaceDefaultConverter(status, 99999));
  EXPECT_EQ(-2, status);
  EXPECT_EQ(before, KAVString::getDefaultConverter());
}

// The worker sees neither the Shift_JIS converter nor the German locale set here: it starts with
// the platform converter and '.' as separator, and its own setDefaultConverter does not reach this
// thread. The locale has no scoped helper, so it is reset by hand at the end.
TEST(KAVStringTest, DefaultsArePerThread) {
  DefaultConverter sjis("Shift_JIS");
  ASSERT_EQ(0, KAVString::setDefaultLocale("de", "DE"));
  KAVString otherName;
  UChar otherSeparator = 0;
  std::thread worker([&] {
    otherName = KAVString(KAVString::getConverterName(KAVString::getDefaultConverter()).c_str());
    otherSeparator = KAVString::getDefaultLocale().decimalSeparator();
    KAVString::setDefaultConverter("ISO-8859-1");
  });
  worker.join();
  UConverter* platform = KAVString::createConverter(0);
  EXPECT_EQ(KAVString::getConverterName(platform), otherName);
  KAVString::deleteConverter(platform);
  EXPECT_EQ(u'.', otherSeparator);
  EXPECT_EQ("Shift_JIS", KAVString::getConverterName(KAVString::getDefaultConverter()));
  EXPECT_EQ(u',', KAVString::getDefaultLocale().decimalSeparator());
  KAVString::setDefaultLocale("en", "US");
}

// Eight threads, two per code page, set their defaults at the same time and convert 200 times
// each. Every failed set, wrong native bytes or non-empty default string is counted in an atomic,
// and the total must be zero.
TEST(KAVStringTest, ThreadsSetUpTheirDefaultsAtTheSameTime) {
  const char* pages[] = {"ISO-8859-1", "Shift_JIS", "windows-1252", "UTF-8"};
  const char* natives[] = {"\xE9", "\x82\xA0", "\xE9", "\xC3\xA9"};
  const char16_t* texts[] = {u"\u00E9", u"\u3042", u"\u00E9", u"\u00E9"};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      int page = t % 4;
      if (KAVString::setDefaultConverter(pages[page]) != 0) ++mismatches;
      for (int i = 0; i < 200; ++i) {
        KAVString s{KAVUTF16ptr(texts[page])};
        KAVString empty;
        if (s != natives[page] || !empty.empty()) ++mismatches;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(0, mismatches.load());
}

TEST(KAVStringTest, EndedThreadLeavesNoDefaultBehind) {
  // The platform name is read from a fresh CCSID 0 converter, which is closed right away.
  UConverter* platform = KAVString::createConverter(0);
  KAVString platformName = KAVString::getConverterName(platform);
  KAVString::deleteConverter(platform);
  // Thread ids may be reused: each new thread must start from the platform default.
  for (int i = 0; i < 4; ++i) {
    KAVString seen;
    std::thread worker([&] {
      seen = KAVString(KAVString::getConverterName(KAVString::getDefaultConverter()).c_str());
      KAVString::setDefaultConverter("Shift_JIS");
    });
    worker.join();
    EXPECT_EQ(platformName, seen);
  }
}

// createLocale takes a language and a country, and the country may be empty; French with no
// country still gives a comma.
TEST(KAVStringTest, LocalesCarryTheirDecimalSeparator) {
  struct {
    const char* language;
    const char* country;
    UChar separator;
  } cases[] = {{"de", "DE", u','}, {"en", "US", u'.'}, {"fr", "", u','}, {"ja", "JP", u'.'}};
  for (const auto& c : cases) {
    std::unique_ptr<KAVLocale> locale = KAVString::createLocale(c.language, c.country);
    ASSERT_NE(nullptr, locale) << c.language;
    EXPECT_EQ(c.separator, locale->decimalSeparator()) << c.language;
  }
}

// cvICULoadData must already read 1 by the time any test runs.
TEST(KAVStringTest, IcuDataWasInstalledAtStart) {
  EXPECT_EQ(1, KAVString::cvICULoadData);
}

// KAVLiteral accepts exactly the 82 listed characters: letters, digits, space and the given
// punctuation. The literal converts back to the same text.
TEST(KAVLiteralTest, AcceptsTheWholeAlphabet) {
  const char* alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,:;?()'\"/-_&+%*=<>";
  EXPECT_EQ(82u, std::strlen(alphabet));
  KAVLiteral literal(alphabet);
  EXPECT_STREQ(alphabet, literal);
}

// Tab, '#', non-ASCII bytes, newline and backslash each fail the strspn check. The expected
// message is a regular expression, so parentheses, dots, '?', '+', '*' and the quote are escaped.
TEST(KAVLiteralDeathTest, OtherCharactersEndTheProgram) {
  varsift::testing::ScratchDir tmp;
  for (const char* bad : {"tab\there", "hash#", "caf\xC3\xA9", "line\n", "back\\slash"}) {
    EXPECT_DEATH(
        {
          setenv("TMPDIR", tmp.path().c_str(), 1);
          KAVLiteral{bad};
        },
        "KAV Assertion failed: strlen\\(stringliteral\\)== strspn\\(stringliteral, "
        "\"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 "
        "\\.,:;\\?\\(\\)'\\\\\"/-_&\\+%\\*=<>\"\\)")
        << bad;
  }
}

}  // namespace
