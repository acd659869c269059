// Dates of a flat table made into a time dimension: a date column's text is parsed, and each
// level of the dimension (Year, Quarter, Month, Week, Day) gets a member name that is unique
// within the dimension and sorts chronologically as text: 2016, 2016-Q4, 2016-11, 2016-W45,
// 2016-11-08.
#ifndef VARSIFT_SERVER_FLAT_DATES_H_
#define VARSIFT_SERVER_FLAT_DATES_H_

#include <string>
#include <string_view>
#include <vector>

namespace varsift::server {

enum class DateLevel { kYear, kQuarter, kMonth, kWeek, kDay };

struct Date {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31; 0 when the text gives only a month
};

// "Year,Quarter,Month" (case does not matter) into levels, coarsest first. Weeks are ISO weeks:
// they do not nest in months or quarters, so Week goes only with Year (the ISO week-numbering
// year) and Day.
bool ParseDateLevels(std::string_view text, std::vector<DateLevel>* levels, std::string* error);

// The default levels: Year, Quarter, Month.
std::vector<DateLevel> DefaultDateLevels();

const char* DateLevelName(DateLevel level);

// Reads a date. With an empty format: YYYY-MM-DD, YYYY-MM, or YYYY-MM-DD followed by a blank
// or "T" and hh:mm or hh:mm:ss (the time is checked and dropped). Otherwise `format` is a
// strptime(3) format (%d/%m/%Y, %m/%d/%y, %d %b %Y, ...) that must take the whole text.
bool ParseDate(std::string_view text, const std::string& format, Date* date);

// The member name of the date at the level; empty when the level needs a day the date lacks.
// Under weeks the year is the ISO week-numbering year (2021-01-03 lies in 2020-W53).
std::string DateMemberName(const Date& date, DateLevel level, bool iso_year = false);

}  // namespace varsift::server

#endif  // VARSIFT_SERVER_FLAT_DATES_H_
