// Where the front end's helper programs are. Without a system registry the values come from a
// settings file: $VARSIFT_BRIDGE_SETTINGS, else ~/.varsift/bridge-settings. Each line is
// "key = value"; blank lines and lines starting with '#' are skipped; a later line for the same
// key wins. Keys:
//   excel.9.0.path, excel.8.0.path        the spreadsheet's install folder (tried in that order)
//   tabula.99.0.path, tabula.99.0.name    the second spreadsheet's folder and program file,
//   tabula.98.0.path, tabula.98.0.name    (tried in that order)
//   browser.command                       the command line that opens a page in the browser
#pragma once

#include <map>
#include <optional>
#include <string>

namespace varsift::bridge {

// The settings of the file; empty when it is missing or unreadable.
std::map<std::string, std::string> readSettings();

// Install folder + "/" (unless it ends with one) + "Excel.exe"; none when nothing is set.
std::optional<std::string> excelPath();
// Folder + "/" (unless it ends with one) + program name.
std::optional<std::string> quentaPath();
std::optional<std::string> defaultBrowser();

// Results longer than this many bytes are not given out.
inline constexpr size_t kMaxPathResult = 2048;

}  // namespace varsift::bridge
