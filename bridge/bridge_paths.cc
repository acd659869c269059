/*
 * Turns the settings file into program paths and reads the file afresh on every request, so
 * nothing is kept between calls. readSettings parses the file into a map. excelPath, quentaPath
 * and defaultBrowser each take the first of their keys present in a fixed order and build a path
 * with joined. Each result then goes through fitting, which drops anything over kMaxPathResult
 * bytes.
 */
#include "bridge_paths.h"

#include <cstdlib>
#include <fstream>

namespace varsift::bridge {
namespace {

// Strips spaces, tabs, CR and LF at both ends; an all-blank line becomes "", so readSettings skips
// it.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string settingsPath() {
  const char* file = std::getenv("VARSIFT_BRIDGE_SETTINGS");
  // A set but empty VARSIFT_BRIDGE_SETTINGS counts as unset; with HOME unset as well, the path
  // starts at the root as "/.varsift/bridge-settings".
  if (file && *file) return file;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.varsift/bridge-settings";
}

std::optional<std::string> fitting(std::string result) {
  if (result.size() > kMaxPathResult) return std::nullopt;
  return result;
}

std::string joined(const std::string& folder, const std::string& file) {
  if (!folder.empty() && folder.back() == '/') return folder + file;
  return folder + "/" + file;
}

}  // namespace

std::map<std::string, std::string> readSettings() {
  std::map<std::string, std::string> settings;
  std::ifstream in(settingsPath());
  std::string line;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    // Only the first '=' splits, so "k = a=b" stores "a=b" under "k"; a line with no '=' is
    // dropped.
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    settings[trim(t.substr(0, eq))] = trim(t.substr(eq + 1));
  }
  return settings;
}

std::optional<std::string> excelPath() {
  auto settings = readSettings();
  for (const char* key : {"excel.9.0.path", "excel.8.0.path"}) {
    auto it = settings.find(key);
    if (it != settings.end()) return fitting(joined(it->second, "Excel.exe"));
  }
  return std::nullopt;
}

std::optional<std::string> quentaPath() {
  auto settings = readSettings();
  for (const char* version : {"tabula.99.0", "tabula.98.0"}) {
    auto path = settings.find(std::string(version) + ".path");
    if (path == settings.end()) continue;
    auto name = settings.find(std::string(version) + ".name");
    // A version whose path is set but whose name is missing ends the search with none; the older
    // version is not tried.
    if (name == settings.end()) return std::nullopt;
    return fitting(joined(path->second, name->second));
  }
  return std::nullopt;
}

std::optional<std::string> defaultBrowser() {
  auto settings = readSettings();
  auto it = settings.find("browser.command");
  if (it == settings.end()) return std::nullopt;
  return fitting(it->second);
}

}  // namespace varsift::bridge
