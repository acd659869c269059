/*
 * Maps a host name to the path of its store file. ServersFilePath and DefaultStorePath prefer
 * environment settings, then the servers file, then paths under the home folder. ResolveStorePath
 * sends an empty or localhost name to the default store and any other name through LookUp, which
 * reads the servers file again on each call.
 */
#include "servers_config.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "olap_api.h"

namespace varsift::server {
namespace {

std::string HomeDir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  // Without HOME, the password database entry of the real user ID supplies the folder, with "." as
  // the last resort.
  if (const passwd* pw = getpwuid(getuid())) return pw->pw_dir;
  return ".";
}

bool SameHost(std::string_view a, std::string_view b) {
  // Compares case-insensitively, byte by byte, so LOCALHOST matches localhost.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Looks a host up in the servers file: lines "host path", '#' starts a comment line. A relative
// path is taken from the file's folder, "~/" from the home folder.
bool LookUp(std::string_view host, std::string* path) {
  const std::string file = ServersFilePath();
  std::ifstream in(file);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    // Drops a trailing carriage return so files with CRLF line ends parse the same way.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line[b] == '#') continue;
    size_t e = line.find_first_of(" \t", b);
    // A line with a host but no path is skipped; among matching lines, the first one wins.
    if (e == std::string::npos) continue;
    std::string name = line.substr(b, e - b);
    size_t pb = line.find_first_not_of(" \t", e);
    size_t pe = line.find_last_not_of(" \t");
    if (pb == std::string::npos || !SameHost(name, host)) continue;
    std::string p = line.substr(pb, pe - pb + 1);
    if (p.rfind("~/", 0) == 0) {
      // substr(1) keeps the slash, so "~/a.db" becomes the home folder plus "/a.db".
      p = HomeDir() + p.substr(1);
    } else if (p[0] != '/') {
      // A relative path is joined to the servers file's folder: data/x.db listed in
      // /srv/vs/servers gives /srv/vs/data/x.db.
      size_t slash = file.rfind('/');
      p = (slash == std::string::npos ? std::string(".") : file.substr(0, slash)) + "/" + p;
    }
    *path = p;
    return true;
  }
  return false;
}

}  // namespace

std::string ServersFilePath() {
  const char* env = std::getenv(kServersFileEnv);
  if (env && *env) return env;
  return HomeDir() + "/.varsift/servers";
}

std::string DefaultStorePath() {
  const char* env = std::getenv(kStoreEnv);
  if (env && *env) return env;
  std::string path;
  if (LookUp("localhost", &path)) return path;
  return HomeDir() + "/.varsift/localhost.db";
}

Status ResolveStorePath(std::string_view host, std::string* path) {
  // An empty host name also means localhost.
  if (host.empty() || SameHost(host, "localhost")) {
    *path = DefaultStorePath();
    return Status::Ok();
  }
  if (LookUp(host, path)) return Status::Ok();
  return Error(ESS_STS_UNKNOWN_HOST, "unknown server \"" + std::string(host) +
                                         "\": it is not listed in the servers file " +
                                         ServersFilePath());
}

}  // namespace varsift::server
