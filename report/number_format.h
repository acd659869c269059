// Numbers for people: thousands separators and two decimals. The page's script formats the
// numbers of its pictures by the same rule.
#ifndef VARSIFT_REPORT_NUMBER_FORMAT_H_
#define VARSIFT_REPORT_NUMBER_FORMAT_H_

#include <string>

namespace varsift::report {

// "1,234.57" (two decimals, rounded half away from zero); a whole number without decimals
// ("51", "-12,000"); below 1 in size two significant digits ("0.0034", "0.50"); 10^15 and above
// in size, and 10^-6 and below, in exponent form ("1.2e+15"); "n/a" for NaN, "∞" and "-∞".
std::string FormatNumber(double value);

// The shortest text that reads back as the same double ("0.1", "1e+300", "nan").
std::string ExactNumber(double value);

}  // namespace varsift::report

#endif  // VARSIFT_REPORT_NUMBER_FORMAT_H_
