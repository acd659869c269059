/*
 * Checks ParseResultFile against the layout cubesift writes and against inputs it must refuse, and
 * checks ReadResultFile's error for a path it cannot open. Each refusal must throw ReportError,
 * and its text must name the file's line and also carry a shared sentence saying the input is not
 * a cubesift result.
 */
#include "result_file.h"

#include <gtest/gtest.h>

#include <cmath>

#include "report_error.h"

namespace varsift::report {
namespace {

TEST(ResultFileTest, ReadsTheDriversLayout) {
  // As cubesift writes it: blank before each comma, quotes doubled, numbers in %.10g style,
  // NaN and infinities as the C library spells them; CRLF is read as well.
  const std::string text =
      "\"Varsift Version 7.1\"\n"
      "\"Channel\" ,\"Pro\"\"duct, Line\" ,\"Sales\" ,\"@Expected\" ,\"@Magnitude\" ,\"@Bitmap\"\n"
      "\"Retail\" ,\"Brush \"\"XL\"\"\" ,4015.86 ,6574.56 ,51 ,11\r\n"
      "\"Channel\" ,\"Soap\" ,1.5e+20 ,-inf ,nan ,01\n"
      "\n";
  const ResultFile r = ParseResultFile(text, "x.csv");
  EXPECT_EQ(r.version, "7.1");
  // The doubled quote inside the second heading becomes one quote, and the comma inside the quotes
  // stays part of the name.
  EXPECT_EQ(r.dimensions, (std::vector<std::string>{"Channel", "Pro\"duct, Line"}));
  EXPECT_EQ(r.measure, "Sales");
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[0].members, (std::vector<std::string>{"Retail", "Brush \"XL\""}));
  EXPECT_DOUBLE_EQ(r.rows[0].actual, 4015.86);
  EXPECT_DOUBLE_EQ(r.rows[0].expected, 6574.56);
  EXPECT_DOUBLE_EQ(r.rows[0].magnitude, 51);
  EXPECT_EQ(r.rows[0].line, 3u);
  EXPECT_DOUBLE_EQ(r.rows[1].actual, 1.5e20);
  EXPECT_TRUE(std::isinf(r.rows[1].expected) && r.rows[1].expected < 0);
  EXPECT_TRUE(std::isnan(r.rows[1].magnitude));
  EXPECT_EQ(r.rows[1].line, 4u);

  // A run without deviations has the heading only.
  EXPECT_TRUE(ParseResultFile("\"Varsift Version 7.1\"\n\"A\" ,\"M\" ,\"@Expected\" ,"
                              "\"@Magnitude\" ,\"@Bitmap\"\n",
                              "x.csv")
                  .rows.empty());
}

TEST(ResultFileTest, AnythingElseIsRefusedWithItsLine) {
  const std::string head =
      "\"Varsift Version 7.1\"\n\"A\" ,\"B\" ,\"M\" ,\"@Expected\" ,\"@Magnitude\" ,\"@Bitmap\"\n";
  struct Case {
    const char* name;
    std::string text;
    std::string mention;
  };
  // In "number", the expected message shows that the comma in 1,5 counts as a separator even
  // without a blank before it, so the row has 7 fields. In "unclosed quote", the quote that opens
  // "a ," is closed by the quote before b, which leaves b" as text after a closing quote.
  const Case cases[] = {
      {"empty", "", "x.csv line 1: the file is empty"},
      {"another CSV", "name,value\nx,1\n", "line 1: the first line is not \"Varsift Version"},
      {"version only", "\"Varsift Version 7.1\"\n", "line 2: no heading line"},
      {"heading without the bitmap",
       "\"Varsift Version 7.1\"\n\"A\" ,\"M\" ,\"@Expected\" ,\"@Magnitude\" ,\"X\"\n",
       "line 2: heading column 5 is \"X\", expected \"@Bitmap\""},
      {"short row", head + "\"a\" ,\"b\" ,1 ,2 ,3\n",
       "line 3: the row has 5 fields, the heading 6"},
      {"unquoted member", head + "a ,\"b\" ,1 ,2 ,3 ,11\n", "line 3: field 1 is not a quoted"},
      {"number", head + "\"a\" ,\"b\" ,1,5 ,2 ,3 ,11\n",
       "line 3: the row has 7 fields, the heading 6"},
      {"text for a number", head + "\"a\" ,\"b\" ,12abc ,2 ,3 ,11\n",
       "line 3: the value \"12abc\" is not a number"},
      {"bitmap", head + "\"a\" ,\"b\" ,1 ,2 ,3 ,1\n", "line 3: the bitmap \"1\" is not 2 digits"},
      {"unclosed quote", head + "\"a ,\"b\" ,1 ,2 ,3 ,11\n", "line 3: text after a closing quote"},
      {"quote never closed", head + "\"a\" ,\"b ,1 ,2 ,3 ,11\n",
       "line 3: a quoted text is not closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ParseResultFile(c.text, "x.csv");
      ADD_FAILURE() << "accepted";
    } catch (const ReportError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.mention), std::string::npos) << what;
      // Every refusal carries the shared sentence as well as the detail for its line.
      EXPECT_NE(what.find("not a result file written by cubesift"), std::string::npos) << what;
    }
  }
}

TEST(ResultFileTest, UnreadableFileIsNamed) {
  try {
    // The path must appear verbatim in the message, so the user can tell which file could not be
    // read.
    ReadResultFile("/nonexistent/result.csv");
    ADD_FAILURE() << "accepted";
  } catch (const ReportError& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/result.csv"), std::string::npos);
  }
}

}  // namespace
}  // namespace varsift::report
