// siftreport: the deviations of a cubesift result as one self-contained HTML page (and, with
// --csv, as a plain CSV table), with each deviation's neighbourhood read from the cube.
//
// Log-on as for the driver: the server location and user on the command line, the password
// never there: the first line of --password-file, else of standard input. Outputs are written
// to temporary files beside their targets and renamed only when everything succeeded.
// Exit status: 0 success, 1 failure (message on standard error), 2 usage error.
#ifndef VARSIFT_REPORT_SIFTREPORT_H_
#define VARSIFT_REPORT_SIFTREPORT_H_

#include <cstddef>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace varsift::report {

constexpr size_t kDefaultTop = 200;

struct ReportOptions {
  std::string resultFile;
  std::string htmlFile;  // default: the result file's name with ".html" for ".csv"
  std::string csvFile;   // empty: no table
  std::string location = "localhost";
  std::string user;
  std::string passwordFile;  // empty: standard input
  std::string application;
  std::string database;
  size_t top = kDefaultTop;
};

// Runs the program on the arguments (without the program name). Returns the exit status.
int RunSiftReport(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                  std::ostream& err);

}  // namespace varsift::report

#endif  // VARSIFT_REPORT_SIFTREPORT_H_
