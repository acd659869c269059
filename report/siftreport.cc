/*
 * Runs the siftreport command. The arguments become ReportOptions; the run then reads the
 * password, parses the result file, opens the cube, builds the page model and writes the HTML page
 * and the optional CSV table. Help and version are answered before any parsing. A UsageError maps
 * to exit status 2 with the usage text, a ReportError to status 1, and success to 0. Both outputs
 * are prepared through FileReplacement before either is committed.
 */
#include "siftreport.h"

#include <sys/stat.h>

#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>

#include "cube.h"
#include "html_page.h"
#include "page_model.h"
#include "replace_file.h"
#include "report_error.h"
#include "result_file.h"
#include "table_csv.h"

namespace varsift::report {
namespace {

constexpr const char* kVersion = "siftreport (Varsift) 7.1";
constexpr size_t kMaxPassword = 1024;

constexpr const char* kUsage =
    "Usage: siftreport --app APP --db DB --user USER [options] RESULT.csv\n"
    "\n"
    "Writes the deviations of a cubesift result as one HTML page that opens offline: the run,\n"
    "the ranked deviations as a table to sort and filter, and for each deviation a picture of\n"
    "its neighbourhood in the cube.\n"
    "\n"
    "  --app APP             application the result was mined from\n"
    "  --db DB               database the result was mined from\n"
    "  --location HOST       OLAP server (default localhost)\n"
    "  --user USER           user to log on as\n"
    "  --password-file FILE  the password is the first line of FILE; without this option the\n"
    "                        first line of standard input (never on the command line)\n"
    "  --out FILE, -o FILE   the HTML page (default: RESULT with .html in place of .csv)\n"
    "  --csv FILE            also write the deviations as a plain CSV table (RFC 4180)\n"
    "  --top N               list the best N deviations (default 200)\n"
    "  --help                show this text\n"
    "  --version             show the version\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n";

// Kept apart from ReportError so RunSiftReport can tell a bad command line (status 2, usage shown)
// from a failed run (status 1).
struct UsageError {
  std::string message;
};

ReportOptions parseOptions(const std::vector<std::string>& args) {
  ReportOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is not treated as an option, so it falls through and is taken as the result file.
    if (a.size() > 1 && a[0] == '-') {
      if (a == "--password" || a == "-password") {
        throw UsageError{
            "a password is never given on the command line; use --password-file "
            "or standard input"};
      }
      // Each option with a text value maps to the field it fills. --top is the only known option
      // left as nullptr, and its value is parsed as a number below.
      std::string* target = a == "--app"                  ? &o.application
                            : a == "--db"                 ? &o.database
                            : a == "--location"           ? &o.location
                            : a == "--user"               ? &o.user
                            : a == "--password-file"      ? &o.passwordFile
                            : (a == "--out" || a == "-o") ? &o.htmlFile
                            : a == "--csv"                ? &o.csvFile
                                                          : nullptr;
      if (target == nullptr && a != "--top") throw UsageError{"unknown option " + a};
      if (i + 1 >= args.size()) throw UsageError{"option " + a + " needs a value"};
      const std::string& value = args[++i];
      if (target != nullptr) {
        *target = value;
        continue;
      }
      size_t top = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), top);
      // from_chars must consume the whole value, and the value must be above 0. "12x" stops early,
      // "0" is refused, and a value too large for size_t sets ec.
      if (ec != std::errc() || ptr != value.data() + value.size() || top == 0) {
        throw UsageError{"--top needs a whole number above 0, not \"" + value + "\""};
      }
      o.top = top;
      continue;
    }
    if (!o.resultFile.empty()) throw UsageError{"more than one result file: " + a};
    o.resultFile = a;
  }
  if (o.resultFile.empty()) throw UsageError{"no result file given"};
  // --location has a default, and --password-file and the outputs are optional, so only these
  // three options must be present.
  for (auto [value, name] :
       {std::pair{&o.application, "--app"}, {&o.database, "--db"}, {&o.user, "--user"}}) {
    if (value->empty()) throw UsageError{std::string(name) + " is required"};
  }
  if (o.htmlFile.empty()) {
    const std::string& r = o.resultFile;
    // ".csv" is replaced only when something comes before it: "run.csv" gives "run.html", "run"
    // gives "run.html", and ".csv" alone gives ".csv.html".
    const bool csv = r.size() > 4 && r.compare(r.size() - 4, 4, ".csv") == 0;
    o.htmlFile = (csv ? r.substr(0, r.size() - 4) : r) + ".html";
  }
  return o;
}

std::string readPassword(const ReportOptions& o, std::istream& in) {
  std::string line;
  if (!o.passwordFile.empty()) {
    std::ifstream file(o.passwordFile);
    if (!file) throw ReportError("cannot read the password file " + o.passwordFile);
    std::getline(file, line);
  } else {
    std::getline(in, line);
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.empty()) {
    throw ReportError(
        "the password is empty (give it on the first line of standard input or of "
        "--password-file)");
  }
  if (line.size() > kMaxPassword) throw ReportError("the password is longer than 1024 bytes");
  return line;
}

// The time the result file was written, as "2026-12-15 08:41 UTC".
std::string modificationTime(const std::string& path) {
  struct stat st;
  // A failed stat gives "unknown" instead of an error, since the time only labels the page.
  if (::stat(path.c_str(), &st) != 0) return "unknown";
  std::tm tm{};
  ::gmtime_r(&st.st_mtime, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
  return buf;
}

[[noreturn]] void cannotWrite(const std::string& path) {
  throw ReportError("cannot write " + path + ": " + std::strerror(errno));
}

void prepareOrThrow(FileReplacement& file, const std::string& path, const std::string& text) {
  if (!file.prepare(text)) cannotWrite(path);
}

void commitOrThrow(FileReplacement& file, const std::string& path) {
  if (!file.commit()) cannotWrite(path);
}

void run(const ReportOptions& o, std::istream& in) {
  Logon logon;
  logon.location = o.location;
  logon.user = o.user;
  logon.password = readPassword(o, in);
  logon.application = o.application;
  logon.database = o.database;
  const ResultFile result = ReadResultFile(o.resultFile);
  std::unique_ptr<Cube> cube = Cube::Open(logon);
  // Overwrites the password's bytes in logon once the cube is open, since no later step reads
  // them.
  logon.password.assign(logon.password.size(), '\0');
  const PageModel model =
      BuildPageModel(result, *cube, {o.resultFile, modificationTime(o.resultFile)}, o.top);
  // The cube is not used after BuildPageModel, so it is released before any output is written.
  cube.reset();
  // Both files are complete beside their targets before either is renamed.
  FileReplacement html(o.htmlFile, NewFileMode::kShared);
  prepareOrThrow(html, o.htmlFile, RenderHtmlPage(model));
  std::unique_ptr<FileReplacement> csv;
  if (!o.csvFile.empty()) {
    csv = std::make_unique<FileReplacement>(o.csvFile, NewFileMode::kShared);
    prepareOrThrow(*csv, o.csvFile, RenderCsvTable(model));
  }
  // Commits start only after both prepares have succeeded, so a failed prepare of the CSV table
  // leaves an existing page untouched.
  commitOrThrow(html, o.htmlFile);
  if (csv) commitOrThrow(*csv, o.csvFile);
}

}  // namespace

int RunSiftReport(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                  std::ostream& err) {
  // Help and version are checked over all arguments before any parsing, so they answer even when
  // other options are invalid.
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      out << kUsage;
      return 0;
    }
    if (a == "--version") {
      out << kVersion << "\n";
      return 0;
    }
  }
  ReportOptions options;
  try {
    options = parseOptions(args);
  } catch (const UsageError& e) {
    err << "siftreport: " << e.message << "\n" << kUsage;
    return 2;
  }
  try {
    run(options, in);
  } catch (const ReportError& e) {
    err << "siftreport: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace varsift::report
