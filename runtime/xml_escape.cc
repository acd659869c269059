/*
 * Escapes text for XML or HTML output in one pass, with the escaped set chosen by XmlEscapes: &, <
 * and " always, > except under kAttribute, and the apostrophe only under kHtml.
 */
#include "xml_escape.h"

namespace varsift {

void AppendEscapedXml(std::string& out, std::string_view text, XmlEscapes escapes) {
  const bool gt = escapes != XmlEscapes::kAttribute;
  const bool apostrophe = escapes == XmlEscapes::kHtml;
  // Reserves the unescaped size; each escape grows the string further.
  out.reserve(out.size() + text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '>':
        if (gt) {
          out += "&gt;";
        } else {
          out += c;
        }
        break;
      case '\'':
        if (apostrophe) {
          out += "&#39;";
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
}

std::string EscapeXml(std::string_view text, XmlEscapes escapes) {
  std::string out;
  AppendEscapedXml(out, text, escapes);
  return out;
}

}  // namespace varsift
