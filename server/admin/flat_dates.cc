/*
 * Parses the date text of a flat table column and makes member names for the levels of a date
 * dimension. ParseDate reads the fixed forms through ParseIso or any strptime format, then
 * range-checks the result. DateMemberName formats one name per level and turns to IsoWeek for ISO
 * weeks and ISO week-numbering years. IsoWeek rests on DayNumber and Weekday, which count days
 * from 1970-01-01. ParseDateLevels turns a comma list into levels and refuses orders and mixes
 * that cannot nest.
 */
#include "flat_dates.h"

#include <strings.h>

#include <cstdio>
#include <ctime>

namespace varsift::server {
namespace {

bool IsLeap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 (proleptic Gregorian calendar).
int64_t DayNumber(int y, int m, int d) {
  // Years are counted from March, so a leap day falls at the end of the counted year. For
  // 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 -
  // 719468 gives 0.
  y -= m <= 2;
  // Floors the division for negative years, so yoe stays in 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// ISO weekday, Monday 1 .. Sunday 7.
int Weekday(int y, int m, int d) {
  const int64_t n = DayNumber(y, m, d);
  // Day 0 was a Thursday: (0 + 3) % 7 + 1 gives 4. The added 7 keeps the remainder in 0..6 for
  // days before 1970.
  return static_cast<int>(((n + 3) % 7 + 7) % 7) + 1;
}

// The ISO week-numbering year and week of a date.
void IsoWeek(const Date& date, int* year, int* week) {
  const int64_t n = DayNumber(date.year, date.month, date.day);
  // The Thursday of the date's ISO week. For 2021-01-03, a Sunday (7), it is 2020-12-31, so the
  // year becomes 2020 and the week is 365 / 7 + 1 = 53.
  const int64_t thursday = n - Weekday(date.year, date.month, date.day) + 4;
  // The week's Thursday decides the year.
  int y = date.year;
  if (thursday < DayNumber(y, 1, 1)) --y;
  if (thursday >= DayNumber(y + 1, 1, 1)) ++y;
  *year = y;
  *week = static_cast<int>((thursday - DayNumber(y, 1, 1)) / 7) + 1;
}

// Reads exactly n digits from position at into *v. Returns false when the text is too short or a
// character is not a digit, and *v is then partly built.
bool Digits(std::string_view s, size_t at, size_t n, int* v) {
  if (at + n > s.size()) return false;
  *v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    *v = *v * 10 + (s[i] - '0');
  }
  return true;
}

// Accepts only texts of length 7, 10, 16 or 19. Month and day ranges are left to ParseDate.
bool ParseIso(std::string_view s, Date* d) {
  if (!Digits(s, 0, 4, &d->year) || s.size() < 7 || s[4] != '-' || !Digits(s, 5, 2, &d->month))
    return false;
  // Day 0 marks a month-only date.
  d->day = 0;
  if (s.size() == 7) return true;
  if (s.size() < 10 || s[7] != '-' || !Digits(s, 8, 2, &d->day)) return false;
  if (s.size() == 10) return true;
  // A time of day: checked, then dropped.
  int h, mi, sec = 0;
  if (s[10] != ' ' && s[10] != 'T') return false;
  if (!Digits(s, 11, 2, &h) || s.size() < 16 || s[13] != ':' || !Digits(s, 14, 2, &mi))
    return false;
  if (s.size() == 19) {
    if (s[16] != ':' || !Digits(s, 17, 2, &sec)) return false;
  } else if (s.size() != 16) {
    return false;
  }
  // A seconds value of 60 passes.
  return h < 24 && mi < 60 && sec < 61;
}

}  // namespace

std::vector<DateLevel> DefaultDateLevels() {
  return {DateLevel::kYear, DateLevel::kQuarter, DateLevel::kMonth};
}

const char* DateLevelName(DateLevel level) {
  switch (level) {
    case DateLevel::kYear:
      return "Year";
    case DateLevel::kQuarter:
      return "Quarter";
    case DateLevel::kMonth:
      return "Month";
    case DateLevel::kWeek:
      return "Week";
    case DateLevel::kDay:
      return "Day";
  }
  // Reached only for a value outside the enum.
  return "";
}

// Words are split at commas, trimmed of blanks and compared without regard to case. An empty word,
// as in "Year,,Month" or an empty text, is reported as an unknown level.
bool ParseDateLevels(std::string_view text, std::vector<DateLevel>* levels, std::string* error) {
  levels->clear();
  const DateLevel all[] = {DateLevel::kYear, DateLevel::kQuarter, DateLevel::kMonth,
                           DateLevel::kWeek, DateLevel::kDay};
  while (true) {
    const size_t comma = text.find(',');
    std::string word(text.substr(0, comma));
    while (!word.empty() && word.back() == ' ') word.pop_back();
    while (!word.empty() && word.front() == ' ') word.erase(0, 1);
    bool found = false;
    for (DateLevel l : all) {
      if (strcasecmp(word.c_str(), DateLevelName(l)) != 0) continue;
      // The enum order must rise strictly, so both "Month,Year" and "Month,Month" fail.
      if (!levels->empty() && static_cast<int>(l) <= static_cast<int>(levels->back())) {
        *error = "date levels go from the coarsest down (Year, Quarter, Month, Week, Day)";
        return false;
      }
      levels->push_back(l);
      found = true;
    }
    if (!found) {
      *error = "unknown date level \"" + word + "\" (Year, Quarter, Month, Week or Day)";
      return false;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Week with Year and Day passes. Week with Month or Quarter fails.
  bool week = false, month_or_quarter = false;
  for (DateLevel l : *levels) {
    week |= l == DateLevel::kWeek;
    month_or_quarter |= l == DateLevel::kMonth || l == DateLevel::kQuarter;
  }
  if (week && month_or_quarter) {
    *error = "weeks do not nest in months or quarters: give Week with Year and Day only";
    return false;
  }
  return true;
}

bool ParseDate(std::string_view text, const std::string& format, Date* date) {
  if (format.empty()) {
    if (!ParseIso(text, date)) return false;
  } else {
    // tm starts zeroed, so a format without a day leaves tm_mday 0 and yields a month-only date,
    // as YYYY-MM does.
    std::tm tm = {};
    // Sentinels: a month or year that the format never sets stays at its sentinel, and the text is
    // refused.
    tm.tm_mon = -1;
    tm.tm_year = -10000;
    const std::string s(text);
    const char* end = strptime(s.c_str(), format.c_str(), &tm);
    if (end == nullptr || *end != '\0' || tm.tm_mon < 0 || tm.tm_year == -10000) return false;
    date->year = tm.tm_year + 1900;
    date->month = tm.tm_mon + 1;
    date->day = tm.tm_mday;
  }
  // The month is checked before DaysInMonth indexes by it. Day 0 passes, and day 29 passes in
  // February only in leap years.
  return date->year >= 1 && date->year <= 9999 && date->month >= 1 && date->month <= 12 &&
         date->day >= 0 && date->day <= DaysInMonth(date->year, date->month);
}

// With iso_year the Year level needs a day, because the ISO year comes from the week.
std::string DateMemberName(const Date& date, DateLevel level, bool iso_year) {
  char buf[32];
  switch (level) {
    case DateLevel::kYear: {
      int y = date.year, w;
      if (iso_year) {
        if (date.day == 0) return {};
        IsoWeek(date, &y, &w);
      }
      std::snprintf(buf, sizeof buf, "%04d", y);
      break;
    }
    case DateLevel::kQuarter:
      // The quarter is (month + 2) / 3: November gives 13 / 3 = 4, so "2016-Q4".
      std::snprintf(buf, sizeof buf, "%04d-Q%d", date.year, (date.month + 2) / 3);
      break;
    case DateLevel::kMonth:
      std::snprintf(buf, sizeof buf, "%04d-%02d", date.year, date.month);
      break;
    case DateLevel::kWeek: {
      if (date.day == 0) return {};
      int y, w;
      IsoWeek(date, &y, &w);
      std::snprintf(buf, sizeof buf, "%04d-W%02d", y, w);
      break;
    }
    case DateLevel::kDay:
      if (date.day == 0) return {};
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", date.year, date.month, date.day);
      break;
  }
  return buf;
}

}  // namespace varsift::server
