/*
 * Exercises KAVString's conversions between numbers and text, in C form and in a locale's form,
 * and its character-level operations, which count characters rather than bytes under the thread's
 * default code page. Most tests walk a table of cases, and many compare results with the C library
 * (std::to_string, strtol, strtod, snprintf). Conversions report through an int flag: 1 means
 * accepted or fitted, 0 means rejected. Tests that decode multibyte text first install a code page
 * with DefaultConverter. Later steps in a test often reuse a flag, relying on each call
 * overwriting it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kav_string.h"
#include "test_support.h"

namespace {

// Makes a converter the thread's default for the length of a test.
class DefaultConverter {
 public:
  explicit DefaultConverter(const char* name) {
    EXPECT_EQ(0, KAVString::setDefaultConverter(name)) << name;
  }
  // Being a destructor, this also runs when an ASSERT ends the test early, so the code page never
  // leaks into later tests.
  ~DefaultConverter() { KAVString::setDefaultConverter(0); }
};

// Only the first caller ASSERTs the result is non-null; the other tests dereference it directly.
std::unique_ptr<KAVLocale> german() {
  return KAVString::createLocale("de", "DE");
}

// The limits are included because INT32_MIN cannot be negated in int32_t, and each integer width
// is checked separately.
TEST(NumberToTextTest, IntegersMatchTheCLibrary) {
  for (int32_t v : {0, 7, -7, 123456789, INT32_MAX, INT32_MIN}) {
    EXPECT_EQ(std::to_string(v).c_str(), KAVString::fromInt(v)) << v;
  }
  for (int16_t v : {int16_t{0}, int16_t{-32768}, int16_t{32767}}) {
    EXPECT_EQ(std::to_string(v).c_str(), KAVString::fromSmallInt(v));
  }
  for (uint32_t v : {0u, 42u, UINT32_MAX}) {
    EXPECT_EQ(std::to_string(v).c_str(), KAVString::fromNumber(v));
  }
}

// Rounds to the given digit count: 0.5000001 with 0 digits gives "1", and -2 with 3 gives
// "-2.000". The 1e308 case shows the whole 309-digit integer part is written.
TEST(NumberToTextTest, DecimalsWithPointOrLocaleSeparator) {
  EXPECT_EQ("3.14", KAVString::fromRealCDecimal(3.14159, 2));
  EXPECT_EQ("-2.000", KAVString::fromRealCDecimal(-2, 3));
  EXPECT_EQ("1", KAVString::fromRealCDecimal(0.5000001, 0));
  EXPECT_EQ(309u, KAVString::fromRealCDecimal(1e308, 0).size());  // every digit, no overflow
  auto de = german();
  ASSERT_NE(nullptr, de);
  EXPECT_EQ("3,14", KAVString::fromRealNLSDecimal(3.14159, *de, 2));
  auto us = KAVString::createLocale("en", "US");
  EXPECT_EQ("3.14", KAVString::fromRealNLSDecimal(3.14159, *us, 2));
}

// fromRealC either sets flag 1 and returns text no longer than width, or sets flag 0 and returns
// empty text. For example, 12345.678 in width 5 rounds to "12346", 1e-300 in width 5 becomes
// "0.000", 1e300 fits width 6 exactly as "1e+300", and -1e300 fails because "-1e+300" needs 7.
TEST(NumberToTextTest, WidthFittingRule) {
  struct {
    double value;
    int precision, width;
    const char* text;  // nullptr: does not fit
  } cases[] = {
      {1234567.0, 10, 10, "1234567"},
      {1234567.0, 10, 3, nullptr},
      {0.000123456, 3, 10, "0.000123"},
      {3.14159, 6, 4, "3.14"},
      {3.14159, 200, 8, "3.14159"},  // precision cut to the width
      {-1.5, 6, 4, "-1.5"},
      {1e-300, 6, 5, "0.000"},
      {-1e300, 6, 5, nullptr},
      {1e300, 6, 6, "1e+300"},
      {0.0, 6, 1, "0"},
      {12345.678, 6, 5, "12346"},
  };
  for (const auto& c : cases) {
    // Starting at -1 makes a call that never writes the flag fail either branch.
    int flag = -1;
    KAVString text = KAVString::fromRealC(c.value, flag, c.precision, c.width);
    if (c.text == nullptr) {
      EXPECT_EQ(0, flag) << c.value << " in " << c.width;
      EXPECT_TRUE(text.empty());
    } else {
      EXPECT_EQ(1, flag) << c.value;
      EXPECT_EQ(c.text, text) << c.value << " got " << text.c_str();
      // The width bound is checked on its own, apart from the text match.
      EXPECT_LE(text.size(), static_cast<size_t>(c.width));
    }
  }
  auto de = german();
  int flag = 0;
  // The same fitting rule applies with the locale's separator, so 3.14159 in width 4 becomes
  // "3,14".
  EXPECT_EQ("3,14", KAVString::fromRealNLS(3.14159, flag, *de, 6, 4));
  EXPECT_EQ(1, flag);
}

TEST(NumberToTextTest, FittedFormsAgreeWithPrintf) {
  // Whatever fits is one of the C library's %g or %f forms at some lower precision.
  const double values[] = {0.1, 2.0 / 3, 123456.789, -98765.4321, 1e-7, 6.02e23};
  for (double v : values) {
    for (int width : {3, 6, 9, 12}) {
      int flag = 0;
      KAVString text = KAVString::fromRealC(v, flag, 15, width);
      // Only results that fit are compared; rejected widths are skipped.
      if (!flag) continue;
      bool found = false;
      // Tries every precision up to the 15 that was requested.
      for (int p = 0; p <= 15 && !found; ++p) {
        char g[64], f[400];
        std::snprintf(g, sizeof g, "%.*g", p, v);
        std::snprintf(f, sizeof f, "%.*f", p, v);
        found = text == g || text == f;
      }
      EXPECT_TRUE(found) << v << " " << width << " " << text.c_str();
    }
  }
}

// Leading and trailing blanks are accepted, as are empty text (read as 0) and a fraction made only
// of zeros ("12.0"). Overflow clamps to INT32_MAX or INT32_MIN with flag 0. Other rejects return
// the value read so far, so "12abc" gives 12 and "1e3" gives 1.
TEST(TextToNumberTest, IntegerRule) {
  struct {
    const char* text;
    int32_t value;
    int flag;
  } cases[] = {
      {"007", 7, 1},
      {"-0", 0, 1},
      {" 12", 12, 1},
      {"12 ", 12, 1},
      {"12\f", 12, 1},  // ICU white space behind the number
      {"12.0", 12, 1},
      {"", 0, 1},
      {"-2147483648", INT32_MIN, 1},
      {"2147483647", INT32_MAX, 1},
      {"2147483648", INT32_MAX, 0},
      {"-2147483649", INT32_MIN, 0},
      {"99999999999999999999999", INT32_MAX, 0},
      {"12.5", 12, 0},
      {"1e3", 1, 0},
      {"12abc", 12, 0},
      {"0x10", 0, 0},
      {"abc", 0, 0},
  };
  for (const auto& c : cases) {
    int flag = -1;
    int32_t value = KAVString(c.text).asInteger(flag);
    EXPECT_EQ(c.value, value) << '"' << c.text << '"';
    EXPECT_EQ(c.flag, flag) << '"' << c.text << '"';
    if (c.flag) {
      // Accepted cases also match base-10 strtol, which stops at the point in "12.0" and gives 0
      // for "".
      EXPECT_EQ(std::strtol(c.text, nullptr, 10), value);
    }
  }
  int flag = 0;
  // asSmallInt keeps the low 16 bits with flag 1: 70000 - 65536 = 4464.
  EXPECT_EQ(4464, KAVString("70000").asSmallInt(flag));
  EXPECT_EQ(1, flag);
  EXPECT_EQ(-1, KAVString("-1").asSmallInt(flag));
}

// Which bytes after the number count as blanks depends on the default code page. U+3000 is
// accepted, while U+00A0 leaves value 5 but sets flag 0.
TEST(TextToNumberTest, IntegerBlanksFollowTheDefaultCodePage) {
  DefaultConverter utf8("UTF-8");
  int flag = 0;
  EXPECT_EQ(5, KAVString("5\xE3\x80\x80").asInteger(flag));  // U+3000 ideographic space
  EXPECT_EQ(1, flag);
  EXPECT_EQ(5, KAVString("5\xC2\xA0").asInteger(flag));  // no-break space is no blank
  EXPECT_EQ(0, flag);
}

// asNumber is stricter than asInteger. It rejects empty text, a sign and trailing blanks, though
// it allows a leading blank. The value is compared only when the text is accepted.
TEST(TextToNumberTest, UnsignedNumbers) {
  struct {
    const char* text;
    uint32_t value;
    int flag;
  } cases[] = {
      {"0", 0, 1},    {"4294967295", UINT32_MAX, 1},
      {" 42", 42, 1}, {"4294967296", 0, 0},
      {"", 0, 0},     {"12x", 12, 0},
      {"-1", 0, 0},   {"42 ", 42, 0},
  };
  for (const auto& c : cases) {
    int flag = -1;
    uint32_t value = KAVString(c.text).asNumber(flag);
    EXPECT_EQ(c.flag, flag) << '"' << c.text << '"';
    if (c.flag) {
      EXPECT_EQ(c.value, value);
    }
  }
}

// asDoubleC accepts only space, tab, CR and LF around the number ("\f1" and "\v1" fail), then an
// optional sign and digits with an optional point that needs a digit on at least one side. An
// exponent must have digits, and there is no second point.
TEST(TextToNumberTest, DecimalAutomaton) {
  struct {
    const char* text;
    int flag;
  } cases[] = {
      {"12", 1},  {" -3.5 ", 1}, {"\t-3.5\r\n", 1}, {"12.", 1},      {".5", 1},  {"+.5e-3", 1},
      {"1E5", 1}, {"1.5e2", 1},  {"0.125", 1},      {"-1.25E+3", 1}, {"", 0},    {".", 0},
      {"1 2", 0}, {"- 1", 0},    {"1e", 0},         {"1.5e", 0},     {"1,5", 0}, {"\f1", 0},
      {"\v1", 0}, {"1f", 0},     {"--1", 0},        {"1e5.5", 0},    {"+", 0},
  };
  for (const auto& c : cases) {
    int flag = -1;
    KAVString text(c.text);
    double value = text.asDoubleC(flag);
    EXPECT_EQ(c.flag, flag) << '"' << c.text << '"';
    if (c.flag) {
      double reference = std::strtod(c.text, nullptr);
      // Accepted cases must agree with strtod to a relative 1e-12.
      EXPECT_NEAR(reference, value, std::fabs(reference) * 1e-12) << c.text;
    }
    // asRealC must give the same value and flag as asDoubleC for every case, rejected ones
    // included.
    int flag2 = -1;
    EXPECT_EQ(value, text.asRealC(flag2));
    EXPECT_EQ(flag, flag2);
  }
  int flag = 0;
  EXPECT_DOUBLE_EQ(150.0, KAVString("1.5e2").asDoubleC(flag));
  // On reject the value is what was read before the rejected byte.
  EXPECT_DOUBLE_EQ(1.0, KAVString("1,5").asDoubleC(flag));
  EXPECT_EQ(0, flag);
  // An embedded zero byte is no end of the text.
  KAVString embedded(
      "1\0"
      "2",
      3);
  // The length-3 constructor keeps the NUL, so the parse sees "1", NUL, "2" and rejects.
  embedded.asDoubleC(flag);
  EXPECT_EQ(0, flag);
  // Very long numerals do not crash; they overflow to infinity.
  std::string huge(400, '9');
  // Four hundred nines exceed the double range; only the infinite value is checked, not the flag.
  EXPECT_TRUE(std::isinf(KAVString(huge.c_str()).asDoubleC(flag)));
  EXPECT_EQ(0.0, KAVString("0e400").asDoubleC(flag));
  EXPECT_EQ(1, flag);
  // An underflowing exponent gives 0.
  EXPECT_EQ(0.0, KAVString("1e-400").asDoubleC(flag));
}

// The comma is read as the German separator. Overflow ("1e999"), empty text, trailing garbage and
// an inner blank are all rejected, unlike asInteger's acceptance of "".
TEST(TextToNumberTest, LocaleSeparator) {
  auto de = german();
  int flag = 0;
  EXPECT_DOUBLE_EQ(1.5, KAVString("1,5").asRealNLS(flag, *de));
  EXPECT_EQ(1, flag);
  EXPECT_DOUBLE_EQ(-0.25, KAVString(" -0,25 ").asDoubleNLS(flag, *de));
  EXPECT_EQ(1, flag);
  KAVString("1,5x").asDoubleNLS(flag, *de);
  EXPECT_EQ(0, flag);
  KAVString("1e999").asDoubleNLS(flag, *de);
  EXPECT_EQ(0, flag);
  KAVString("").asDoubleNLS(flag, *de);
  EXPECT_EQ(0, flag);
  KAVString("1,5 2").asRealNLS(flag, *de);
  EXPECT_EQ(0, flag);
}

// Words are split on white space as decoded in the default code page, U+3000 included. Numbering
// starts at 1, so word(0) and any index past the last word give empty text.
TEST(CharacterOpsTest, WordsAreSeparatedByIcuWhiteSpace) {
  DefaultConverter utf8("UTF-8");
  KAVString text("  first \t second\xE3\x80\x80third  ");
  EXPECT_EQ(3u, text.numWords());
  EXPECT_EQ("first", text.word(1));
  EXPECT_EQ("second", text.word(2));
  EXPECT_EQ("third", text.word(3));
  EXPECT_TRUE(text.word(4).empty());
  EXPECT_TRUE(text.word(0).empty());
  EXPECT_EQ(0u, KAVString().numWords());
  EXPECT_EQ(0u, KAVString("   ").numWords());
  KAVString two("  ab  cd  ");
  EXPECT_EQ(2u, two.numWords());
  EXPECT_EQ("cd", two.word(2));
  EXPECT_TRUE(two.word(3).empty());
  // A supplementary character is one non-blank character.
  EXPECT_EQ("\xF0\x9D\x84\x9E", KAVString(" \xF0\x9D\x84\x9E ").word(1));
}

TEST(CharacterOpsTest, StripBlanks) {
  DefaultConverter utf8("UTF-8");
  struct {
    const char* text;
    const char* leading;
    const char* trailing;
    const char* both;
  } cases[] = {
      {"  ab c  ", "ab c  ", "  ab c", "ab c"},
      {"\t\xE3\x80\x80x\n", "x\n", "\t\xE3\x80\x80x", "x"},
      {"x", "x", "x", "x"},
      {"\xF0\x9D\x84\x9E ", "\xF0\x9D\x84\x9E ", "\xF0\x9D\x84\x9E", "\xF0\x9D\x84\x9E"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.leading, KAVString(c.text).stripLeadingBlanks()) << c.text;
    EXPECT_EQ(c.trailing, KAVString(c.text).stripTrailingBlanks()) << c.text;
    EXPECT_EQ(c.both, KAVString(c.text).stripBlanks()) << c.text;
  }
  KAVString blanks(" \t \n");
  blanks.stripBlanks();
  EXPECT_TRUE(blanks.empty());
  // Stripping everything leaves the same rep as a default-constructed KAVString.
  EXPECT_TRUE(blanks.sharesRepWith(KAVString()));
  KAVString shared("  keep  ");
  // The copy shares the original's rep, so stripping it must leave the original unchanged.
  KAVString copy = shared;
  copy.stripBlanks();
  EXPECT_EQ("  keep  ", shared);
  EXPECT_EQ("keep", copy);
}

// leftJustify truncates only at a character boundary and then pads with the fill, so the size
// always equals width. For "aé€" in width 4, a and é take 3 bytes, € would need 3 more, so one '*'
// is added.
TEST(CharacterOpsTest, LeftJustifyNeverCutsACharacter) {
  DefaultConverter utf8("UTF-8");
  struct {
    const char* text;
    size_t width;
    const char* result;
  } cases[] = {
      {"abcdefg", 4, "abcd"},
      {"abcdefg", 9, "abcdefg**"},
      {"abcdefg", 7, "abcdefg"},
      {"", 3, "***"},
      {"a\xC3\xA9\xE2\x82\xAC", 4, "a\xC3\xA9*"},  // a é € (1 + 2 + 3 bytes)
      {"a\xC3\xA9\xE2\x82\xAC", 2, "a*"},
      {"\xF0\x9D\x84\x9E"
       "x",
       3, "***"},  // a 4-byte character
      {"\xF0\x9D\x84\x9E"
       "x",
       4, "\xF0\x9D\x84\x9E"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) {
    KAVString s(c.text);
    s.leftJustify(c.width, '*');
    EXPECT_EQ(c.result, s) << c.text << " to " << c.width;
    EXPECT_EQ(c.width, s.size());
  }
}

// Shift_JIS characters take two bytes. Width 4 keeps a and 日 (3 bytes) and pads a blank rather
// than splitting 本.
TEST(CharacterOpsTest, LeftJustifyInDoubleByteCodePage) {
  DefaultConverter sjis("Shift_JIS");
  KAVString s("a\x93\xFA\x96\x7B");  // a 日本
  s.leftJustify(4, ' ');
  EXPECT_EQ("a\x93\xFA ", s);
}

// find returns character indexes: é is found at characters 1 and 5, although those are bytes 1 and
// 7. An empty needle gives npos, and occurrencesOf counts non-overlapping matches, so "aaaaa"
// holds "aa" twice.
TEST(CharacterOpsTest, FindAndOccurrences) {
  DefaultConverter utf8("UTF-8");
  KAVString text(
      "a\xC3\xA9"
      "bab\xC3\xA9");  // a é b a b é
  EXPECT_EQ(1u, text.find(u'\u00E9'));
  EXPECT_EQ(5u, text.find(u'\u00E9', 2));
  EXPECT_EQ(KAVString::npos, text.find(u'z'));
  EXPECT_EQ(KAVString::npos, text.find(u'a', 99));
  EXPECT_EQ(2u, text.find("ba"));
  EXPECT_EQ(4u, text.find(KAVString("b\xC3\xA9")));
  EXPECT_EQ(KAVString::npos, text.find("missing"));
  EXPECT_EQ(KAVString::npos, text.find(""));
  EXPECT_EQ(KAVString::npos, KAVString().find("a"));
  EXPECT_EQ(2u, KAVString("aaaaa").occurrencesOf("aa"));
  EXPECT_EQ(2u, text.occurrencesOf("\xC3\xA9"));
  EXPECT_EQ(0u, text.occurrencesOf(""));
}

// Positions and lengths count characters. A length past the end is clamped, and a position equal
// to the length gives empty text.
TEST(CharacterOpsTest, SubstrCountsUnits) {
  DefaultConverter utf8("UTF-8");
  KAVString text(
      "a\xC3\xA9\xE2\x82\xAC"
      "b");  // a é € b
  EXPECT_EQ("\xC3\xA9\xE2\x82\xAC", text.substr(1, 2));
  EXPECT_EQ(
      "\xE2\x82\xAC"
      "b",
      text.substr(2));
  EXPECT_EQ("b", text.substr(3, 100));
  EXPECT_TRUE(text.substr(4).empty());
  EXPECT_TRUE(text.substr(1, 0).empty());
  EXPECT_TRUE(KAVString().substr(0).empty());
}

TEST(CharacterOpsDeathTest, SubstrBeyondTheEndAsserts) {
  // setenv runs inside the death statement, so TMPDIR points at the scratch directory only in the
  // child process.
  varsift::testing::ScratchDir tmp;
  KAVString text("abc");
  EXPECT_DEATH(
      {
        setenv("TMPDIR", tmp.path().c_str(), 1);
        text.substr(4);
      },
      "KAV Assertion failed: pos<=ulength\\(\\)");
}

// Indexes count characters. In "--aé€c", replace(2, 3, "X") removes a, é and €, and an insert
// position past the end appends.
TEST(CharacterOpsTest, InsertAndReplace) {
  DefaultConverter utf8("UTF-8");
  KAVString s(
      "a\xE2\x82\xAC"
      "c");  // a € c
  s.insert(1, "\xC3\xA9");
  EXPECT_EQ(
      "a\xC3\xA9\xE2\x82\xAC"
      "c",
      s);
  s.insert(0, 2, u'-');
  EXPECT_EQ(
      "--a\xC3\xA9\xE2\x82\xAC"
      "c",
      s);
  s.insert(99, "!");
  EXPECT_EQ(
      "--a\xC3\xA9\xE2\x82\xAC"
      "c!",
      s);
  s.replace(2, 3, "X");
  EXPECT_EQ("--Xc!", s);
  s.replace(0, 2, "");
  EXPECT_EQ("Xc!", s);
  KAVString same("keep");
  KAVString shared = same;
  // Edits that change nothing keep the rep shared.
  shared.insert(2, "");
  shared.replace(1, 0, "");
  EXPECT_TRUE(shared.sharesRepWith(same));
  shared.replace(0, 99, "");
  EXPECT_TRUE(shared.empty());
  EXPECT_EQ("keep", same);
  KAVString self("ab");
  // Inserting a string into itself uses its value from before the insert: "ab" becomes "aabb".
  self.insert(1, self);
  EXPECT_EQ("aabb", self);
}

// Case mapping follows the locale and can change the length: ß becomes SS, and Turkish i becomes
// the 2-byte İ.
TEST(CharacterOpsTest, ToUpperFollowsTheLocale) {
  DefaultConverter utf8("UTF-8");
  auto de = german();
  KAVString s(
      "stra\xC3\x9F"
      "e");
  s.toUpper(*de);
  EXPECT_EQ("STRASSE", s);  // longer than the input
  auto tr = KAVString::createLocale("tr", "TR");
  KAVString i("i");
  i.toUpper(*tr);
  EXPECT_EQ("\xC4\xB0", i);  // dotted capital I
  KAVString plain("i");
  plain.toUpper(*de);
  EXPECT_EQ("I", plain);
}

// Under Shift_JIS, 本 is character 2 after the space and 日, and substr(2, 1) returns its two bytes.
TEST(CharacterOpsTest, OperationsInDoubleByteCodePage) {
  DefaultConverter sjis("Shift_JIS");
  KAVString s(" \x93\xFA\x96\x7B a");  // 日本 a
  EXPECT_EQ(2u, s.numWords());
  EXPECT_EQ("\x93\xFA\x96\x7B", s.word(1));
  EXPECT_EQ(2u, s.find(u'\u672C'));
  EXPECT_EQ("\x96\x7B", s.substr(2, 1));
  s.stripBlanks();
  EXPECT_EQ("\x93\xFA\x96\x7B a", s);
}

}  // namespace
