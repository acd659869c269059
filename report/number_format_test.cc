/*
 * Checks FormatNumber against a table of values and their expected texts, and checks that
 * ExactNumber's text parses back to the same double. The table covers thousands grouping,
 * rounding, the below-one range, exponent form and the non-finite cases.
 */
#include "number_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace varsift::report {
namespace {

TEST(NumberFormatTest, ForPeople) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {4015.86, "4,015.86"},
      {27914.6, "27,914.60"},
      {1234567.891, "1,234,567.89"},
      {-1234567.891, "-1,234,567.89"},
      {51, "51"},
      {-12000, "-12,000"},
      {999.999, "1,000"},  // rounds up into the next group
      {100.006, "100.01"},
      {1, "1"},
      {0.5, "0.50"},
      {0.0034567, "0.0035"},
      {-0.25, "-0.25"},
      {0.996, "1"},
      {0, "0"},
      {1.5e15, "1.5e+15"},
      {-2e20, "-2.0e+20"},
      {1e-7, "1.0e-7"},
      {std::nan(""), "n/a"},
      {inf, "\u221e"},
      {-inf, "-\u221e"},
  };
  // Streaming c.value into the failure message names the input that failed.
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.value), c.text) << c.value;
}

TEST(NumberFormatTest, ExactNumbersReadBack) {
  for (double v : {0.1, 1263.09, 1e300, -2.5e-7, 313852.0}) {
    EXPECT_EQ(std::stod(ExactNumber(v)), v);
  }
  // A whole double prints without a decimal point or an exponent.
  EXPECT_EQ(ExactNumber(313852), "313852");
  EXPECT_EQ(ExactNumber(0.1), "0.1");
}

}  // namespace
}  // namespace varsift::report
