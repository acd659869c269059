#include "number_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace varsift::report {
namespace {

// Inserts a comma between each group of three digits of the integer part.
std::string groupThousands(const std::string& digits) {
  const size_t point = digits.find('.');
  const size_t end = point == std::string::npos ? digits.size() : point;
  std::string out;
  for (size_t i = 0; i < end; ++i) {
    if (i > 0 && (end - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  out += digits.substr(end);
  return out;
}

}  // namespace

std::string FormatNumber(double value) {
  if (std::isnan(value)) return "n/a";
  if (std::isinf(value)) return value > 0 ? "\u221e" : "-\u221e";
  const double size = std::fabs(value);
  char buf[64];
  if (size >= 1e15 || (size > 0 && size <= 1e-6)) {
    std::snprintf(buf, sizeof buf, "%.1e", value);
    std::string text = buf;  // "1.2e+15", "1.0e-07": the exponent without leading zeros
    const size_t e = text.find('e');
    size_t digits = e + 2;
    while (digits + 1 < text.size() && text[digits] == '0') text.erase(digits, 1);
    return text;
  }
  std::string sign = value < 0 ? "-" : "";
  if (size == 0) return "0";
  if (size < 1) {
    // Two significant digits: as many decimals as the leading zeros need, plus two.
    const int decimals = 1 - static_cast<int>(std::floor(std::log10(size)));
    std::snprintf(buf, sizeof buf, "%.*f", decimals, size);
    if (buf[0] == '1') return sign + "1";  // rounded up to 1
    return sign + buf;
  }
  // Rounded half away from zero to hundredths, in integer hundredths.
  const double hundredths = std::round(size * 100);
  if (std::fmod(hundredths, 100) == 0) {
    std::snprintf(buf, sizeof buf, "%.0f", hundredths / 100);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f", hundredths / 100);
  }
  return sign + groupThousands(buf);
}

std::string ExactNumber(double value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

}  // namespace varsift::report
