// The deviation report as one HTML page that needs nothing but itself: inline style, the page
// data as JSON and a small plain script that sorts and filters the table and draws each
// deviation's neighbourhood pictures (SVG) when asked. A content security policy forbids every
// load from outside the page.
#ifndef VARSIFT_REPORT_HTML_PAGE_H_
#define VARSIFT_REPORT_HTML_PAGE_H_

#include <string>
#include <string_view>

#include "page_model.h"

namespace varsift::report {

// The whole page.
std::string RenderHtmlPage(const PageModel& model);

// A JSON string literal that may stand inside a <script> element ("<", ">" and "&" escaped).
void AppendJsonString(std::string& out, std::string_view text);

// The page's style sheet and script (page_assets.cc).
extern const char kPageStyle[];
extern const char kPageScript[];

}  // namespace varsift::report

#endif  // VARSIFT_REPORT_HTML_PAGE_H_
