// ReportError: a fault of the report's input, its cube or its output, with a message that
// names what went wrong for the person who ran the program.
#ifndef VARSIFT_REPORT_REPORT_ERROR_H_
#define VARSIFT_REPORT_REPORT_ERROR_H_

#include <stdexcept>
#include <string>

namespace varsift::report {

class ReportError : public std::runtime_error {
 public:
  explicit ReportError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace varsift::report

#endif  // VARSIFT_REPORT_REPORT_ERROR_H_
