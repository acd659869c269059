/*
 * Checks each XmlEscapes set against one text that holds every special character plus a UTF-8
 * letter and a tab, both of which pass through unchanged.
 */
#include "xml_escape.h"

#include <gtest/gtest.h>

namespace {

using varsift::EscapeXml;
using varsift::XmlEscapes;

TEST(XmlEscapeTest, EachSetEscapesItsCharactersAndNoOthers) {
  const std::string text = "a&b<c>d\"e'f \xC3\xA9\t";
  struct Case {
    XmlEscapes escapes;
    const char* expected;
  } cases[] = {
      {XmlEscapes::kAttribute, "a&amp;b&lt;c>d&quot;e'f \xC3\xA9\t"},
      {XmlEscapes::kMarkup, "a&amp;b&lt;c&gt;d&quot;e'f \xC3\xA9\t"},
      {XmlEscapes::kHtml, "a&amp;b&lt;c&gt;d&quot;e&#39;f \xC3\xA9\t"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeXml(text, c.escapes), c.expected) << static_cast<int>(c.escapes);
  }
  // An escaped text is not unescaped again: its ampersands are escaped once more.
  EXPECT_EQ(EscapeXml("&amp;", XmlEscapes::kAttribute), "&amp;amp;");
  std::string out = "x=";
  // The length 3 keeps the embedded NUL, which is copied as is, and the escaped text is appended
  // after the existing "x=".
  varsift::AppendEscapedXml(out, std::string_view("<\0>", 3), XmlEscapes::kMarkup);
  EXPECT_EQ(out, std::string("x=&lt;\0&gt;", 11));
}

}  // namespace
