// Escaping of text for XML and HTML documents, shared by every program that writes one.
#pragma once

#include <string>
#include <string_view>

namespace varsift {

// Which characters become character references. Every set escapes "&", "<" and the quotation
// mark, which is all XML 1.0 asks of a value in quotation marks.
enum class XmlEscapes {
  kAttribute,  // & < "
  kMarkup,     // & < > "
  kHtml,       // & < > " '
};

// `text` with the characters of `escapes` written as "&amp;", "&lt;", "&gt;", "&quot;" and "&#39;";
// all other bytes unchanged.
std::string EscapeXml(std::string_view text, XmlEscapes escapes);
// The same, appended to `out`.
void AppendEscapedXml(std::string& out, std::string_view text, XmlEscapes escapes);

}  // namespace varsift
