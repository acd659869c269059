/*
 * Sums level-0 cells, given as member names or as item numbers from a fixed-width data file, into
 * one series per first-level member of each non-time row dimension plus a grand total, all sharing
 * the same period slots. add and addItems map each cell to a period slot and its series, and addAt
 * sums into them. Whenever a new period appears, every series grows by one NaN slot. findings
 * orders the periods chronologically, derives each period's season from its name or its year in
 * the outline, and runs analyseSeries on each series. It then turns the events into result-column
 * names, numbers and a sentence, best score first.
 */
#include "time_findings.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "time_series.h"

namespace {

namespace vf = varsift::findings;

// True when s has at least from + count characters and every one from position from on is a
// decimal digit; a count of 0 only checks the length. The unsigned char cast keeps isdigit defined
// for bytes above 0x7F.
bool digits(std::string_view s, size_t from, size_t count) {
  if (s.size() < from + count) return false;
  for (size_t i = from; i < from + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// Whether the name is a date text that sorts by time: YYYY, YYYY-Qn, YYYY-Www, YYYY-MM or
// YYYY-MM-DD.
bool isDateText(std::string_view s) {
  if (!digits(s, 0, 4)) return false;
  if (s.size() == 4) return true;
  if (s[4] != '-') return false;
  // The quarter digit is not range-checked here; findings drops the seasons when a month or
  // quarter index falls outside its range.
  if (s.size() == 7 && s[5] == 'Q' && digits(s, 6, 1)) return true;
  if (s.size() == 8 && s[5] == 'W' && digits(s, 6, 2)) return true;
  if (s.size() == 7 && digits(s, 5, 2)) return true;
  return s.size() == 10 && digits(s, 5, 2) && s[7] == '-' && digits(s, 8, 2);
}

// Four significant digits below 10000 in magnitude (12.3456 gives 12.35), whole numbers from there
// on (98765.4 gives 98765), which keeps sentence figures short.
std::string formatNumber(double v) {
  char text[32];
  std::snprintf(text, sizeof(text), std::fabs(v) < 1e4 ? "%.4g" : "%.0f", v);
  return text;
}

std::string formatFactor(double v) {
  char text[32];
  // Two decimals, so a factor of 0.8 is written 0.80.
  std::snprintf(text, sizeof(text), "%.2f", v);
  return text;
}

}  // namespace

// Series 0, the grand total, exists from the start with key (rowDimensions, empty); rowDimensions
// exceeds every real dimension index, so this key sorts after all first-level keys in findings.
// ivMemberSeries holds one member index per row dimension.
KAVFTimeAnalysis::KAVFTimeAnalysis(KAVFTimeSetup setup)
    : ivSetup(std::move(setup)), ivMemberSeries(ivSetup.rowDimensions) {
  ivSeriesKeys.push_back({ivSetup.rowDimensions, std::string()});
  ivSums.emplace_back();
}

size_t KAVFTimeAnalysis::seriesOf(size_t d, std::string_view member) {
  auto it = ivMemberSeries[d].find(member);
  if (it != ivMemberSeries[d].end()) return it->second;
  const std::string name(member);
  // Without a path function, or when it returns no path, the member is its own first level: in
  // dimension 0, a town with path {North, Ashby} and the member North with no path both map to key
  // 0\tNorth and share one series.
  const std::vector<std::string> path =
      ivSetup.path ? ivSetup.path(name) : std::vector<std::string>{};
  const std::string first = path.empty() ? name : path.front();
  const std::string key = std::to_string(d) + '\t' + first;
  auto found = ivFirstLevelSeries.find(key);
  size_t series = 0;
  if (found != ivFirstLevelSeries.end()) {
    series = found->second;
  } else {
    series = ivSeriesKeys.size();
    ivSeriesKeys.push_back({d, first});
    // A new series starts with one NaN per period already known, so every ivSums row stays as long
    // as ivPeriods.
    ivSums.emplace_back(ivPeriods.size(), std::numeric_limits<double>::quiet_NaN());
    ivFirstLevelSeries.emplace(key, series);
  }
  // Caches the member so its later cells skip the path call.
  ivMemberSeries[d].emplace(name, series);
  return series;
}

size_t KAVFTimeAnalysis::periodSlot(std::string_view period) {
  auto slot = ivPeriodSlot.find(period);
  if (slot != ivPeriodSlot.end()) return slot->second;
  const size_t next = ivPeriods.size();
  ivPeriodSlot.emplace(std::string(period), next);
  ivPeriods.emplace_back(period);
  // Each existing series gains a NaN for the new slot, keeping every ivSums row the length of
  // ivPeriods.
  for (std::vector<double>& sums : ivSums) sums.push_back(std::numeric_limits<double>::quiet_NaN());
  return next;
}

void KAVFTimeAnalysis::addAt(size_t slot, const std::vector<size_t>& series, double value) {
  for (size_t id : series) {
    double& sum = ivSums[id][slot];
    // NaN marks a period without any cell: the first value replaces it and later values add to it,
    // so an empty period stays NaN rather than 0.
    sum = std::isnan(sum) ? value : sum + value;
  }
}

void KAVFTimeAnalysis::add(const std::vector<std::string_view>& members, double value) {
  // Cells with the wrong member count or a NaN or infinite value are ignored.
  if (members.size() != ivSetup.rowDimensions || !std::isfinite(value)) return;
  const size_t slot = periodSlot(members[ivSetup.timeColumn]);
  // Entry 0 is the grand total, so every cell adds to it and to one first-level series per
  // non-time dimension.
  ivSeriesScratch.assign(1, 0);
  for (size_t d = 0; d < members.size(); ++d) {
    if (d != ivSetup.timeColumn) ivSeriesScratch.push_back(seriesOf(d, members[d]));
  }
  addAt(slot, ivSeriesScratch, value);
}

void KAVFTimeAnalysis::addItems(const std::vector<int32_t>& items, double value,
                                const std::function<const std::string*(int32_t)>& name) {
  if (items.size() != ivSetup.rowDimensions || !std::isfinite(value)) return;
  // One item table per row dimension; it persists across calls, so each item number is resolved
  // through name at most once.
  ivItemTarget.resize(items.size());
  size_t slot = 0;
  ivSeriesScratch.assign(1, 0);
  for (size_t d = 0; d < items.size(); ++d) {
    // A negative item, or an item without a member, leaves out the whole cell, total included;
    // items resolved before the return stay cached.
    if (items[d] < 0) return;
    std::vector<int64_t>& targets = ivItemTarget[d];
    const size_t item = static_cast<size_t>(items[d]);
    // New entries start at -1, meaning not looked up yet. For example, item 17 in the time column
    // first calls name(17), say 2016-03, and stores that period's slot; later records with item 17
    // reuse it.
    if (item >= targets.size()) targets.resize(item + 1, -1);
    if (targets[item] == -1) {
      const std::string* member = name(items[d]);
      if (member == nullptr) {
        targets[item] = -2;
      } else {
        targets[item] = static_cast<int64_t>(d == ivSetup.timeColumn ? periodSlot(*member)
                                                                     : seriesOf(d, *member));
      }
    }
    if (targets[item] < 0) return;
    if (d == ivSetup.timeColumn) {
      slot = static_cast<size_t>(targets[item]);
    } else {
      ivSeriesScratch.push_back(static_cast<size_t>(targets[item]));
    }
  }
  addAt(slot, ivSeriesScratch, value);
}

std::vector<std::string> KAVFTimeAnalysis::periods() const {
  std::vector<std::string> names = ivPeriods;
  // Date texts in the accepted forms are zero-padded, so text order is chronological (2016,
  // 2016-11, 2016-12). Only otherwise is the outline order used, with the name breaking ties,
  // including between two unknown (-1) positions.
  const bool dates = std::all_of(names.begin(), names.end(), isDateText);
  std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    if (!dates && ivSetup.outlineOrder) {
      const int64_t oa = ivSetup.outlineOrder(a), ob = ivSetup.outlineOrder(b);
      if (oa != ob) return oa < ob;
    }
    return a < b;
  });
  return names;
}

std::vector<KAVFTimeFinding> KAVFTimeAnalysis::findings() const {
  const std::vector<std::string> order = periods();
  const size_t n = order.size();
  // The seasons: month or quarter of a date text, else the position within the year.
  std::vector<int> season(n, 0);
  int seasons = 0;
  // The n > 0 guards stop an empty period list from counting as months, since all_of is true on an
  // empty range.
  const bool months = n > 0 && std::all_of(order.begin(), order.end(), [](const std::string& s) {
                        return s.size() == 7 && isDateText(s) && s[5] != 'Q';
                      });
  const bool quarters = n > 0 && std::all_of(order.begin(), order.end(), [](const std::string& s) {
                          return s.size() == 7 && isDateText(s) && s[5] == 'Q';
                        });
  if (months || quarters) {
    seasons = months ? 12 : 4;
    // Months are read from position 5 (2016-11 gives season 10) and quarters from position 6
    // (2016-Q4 gives 3).
    for (size_t i = 0; i < n; ++i) season[i] = std::atoi(order[i].c_str() + (months ? 5 : 6)) - 1;
    // One month such as 00 or 13, or a quarter Q0 or Q5, turns seasons off for every period.
    if (std::any_of(season.begin(), season.end(), [&](int s) { return s < 0 || s >= seasons; })) {
      seasons = 0;
    }
  } else if (ivSetup.path) {
    std::vector<std::string> years(n);
    for (size_t i = 0; i < n; ++i) {
      const std::vector<std::string> p = ivSetup.path(order[i]);
      // A period without a year above it disables the year-based seasons for every period.
      if (p.size() < 2) {
        years.clear();
        break;
      }
      years[i] = p.front();
    }
    std::vector<std::pair<size_t, size_t>> spans;  // [from, to) of each year
    for (size_t i = 0; i < years.size(); ++i) {
      if (i == 0 || years[i] != years[i - 1]) spans.push_back({i, i});
      spans.back().second = i + 1;
    }
    // The longest year sets the season count, and a shorter first year is aligned to its end. For
    // example, leaves Nov and Dec under 2016 followed by twelve leaves under 2017 give 12 seasons:
    // 10 and 11 for 2016, and 0 to 11 for 2017.
    for (const auto& [from, to] : spans) seasons = std::max(seasons, static_cast<int>(to - from));
    for (size_t y = 0; y < spans.size(); ++y) {
      const auto [from, to] = spans[y];
      const size_t offset = y == 0 ? static_cast<size_t>(seasons) - (to - from) : 0;
      for (size_t i = from; i < to; ++i) season[i] = static_cast<int>(offset + i - from);
    }
  }

  std::vector<KAVFTimeFinding> out;
  const size_t columns = ivSetup.fixedColumns + ivSetup.rowDimensions;
  // The series in the order of their keys, so that ties rank alike in every run.
  std::vector<size_t> byKey(ivSeriesKeys.size());
  for (size_t i = 0; i < byKey.size(); ++i) byKey[i] = i;
  // Series ids follow the order in which members were first met; sorting by key removes that
  // dependence on cell order and puts the grand total last.
  std::sort(byKey.begin(), byKey.end(),
            [&](size_t a, size_t b) { return ivSeriesKeys[a] < ivSeriesKeys[b]; });
  for (size_t id : byKey) {
    const std::pair<size_t, std::string>& key = ivSeriesKeys[id];
    vf::Series series;
    series.values.resize(n);
    for (size_t i = 0; i < n; ++i)
      series.values[i] = ivSums[id][ivPeriodSlot.find(order[i])->second];
    // With one season per year or none, the series is analysed without a seasonal pattern.
    if (seasons >= 2) {
      series.season = season;
      series.seasons = seasons;
    }
    const bool total = key.first == ivSetup.rowDimensions;
    const std::string cell = total ? std::string("Total") : key.second;
    for (const vf::TimeEvent& e : vf::analyseSeries(series)) {
      KAVFTimeFinding f;
      // For spikes and runs, after counts the periods the event spans, as the run sentence shows:
      // one period makes a spike, more make a run.
      f.kind = e.kind == vf::TimeKind::kShift ? "shift" : (e.after > 1 ? "run" : "spike");
      f.names = ivSetup.aggregatedNames;
      // Columns the finding does not name keep their aggregated names; resize pads or trims the
      // setup's list to the fixed plus row columns.
      f.names.resize(columns);
      const std::string& shown = order[e.kind == vf::TimeKind::kShift ? e.first : e.peak];
      f.names[ivSetup.fixedColumns + ivSetup.timeColumn] = KAVString(shown.c_str());
      if (!total) f.names[ivSetup.fixedColumns + key.first] = KAVString(key.second.c_str());
      f.value = e.value;
      f.expected = e.expected;
      f.score = e.score;
      const std::string factor = "\xC3\x97" + formatFactor(e.factor);
      if (e.kind == vf::TimeKind::kShift) {
        f.sentence = cell + ": from " + order[e.first] + " on, " + ivSetup.measure + " is " +
                     factor + " the level before (" + std::to_string(e.before) +
                     " periods before, " + std::to_string(e.after) + " after)";
      } else if (e.after == 1) {
        f.sentence = cell + ": in " + order[e.peak] + ", " + ivSetup.measure + " is " + factor +
                     " its neighbouring periods (" + formatNumber(e.value) + " against " +
                     formatNumber(e.expected) + ")";
      } else {
        f.sentence = cell + ": from " + order[e.first] + " to " + order[e.last] + " (" +
                     std::to_string(e.after) + " periods), " + ivSetup.measure +
                     " is out of line with its neighbouring periods, most in " + order[e.peak] +
                     ": " + factor + " (" + formatNumber(e.value) + " against " +
                     formatNumber(e.expected) + ")";
      }
      out.push_back(std::move(f));
    }
  }
  // Stable, so equal scores keep series-key order and, within a series, the order analyseSeries
  // gave.
  std::stable_sort(out.begin(), out.end(), [](const KAVFTimeFinding& a, const KAVFTimeFinding& b) {
    return a.score > b.score;
  });
  return out;
}

bool KAVFReadTimeCells(const char* dataFile, size_t rowDimensions,
                       const std::function<const std::string*(int32_t)>& name,
                       KAVFTimeAnalysis& analysis) {
  std::ifstream in(dataFile, std::ios::binary);
  if (!in) return false;
  constexpr size_t kField = 7;  // six columns and a blank
  std::string line;
  std::vector<int32_t> items(rowDimensions);
  while (std::getline(in, line)) {
    // Lines too short for every item field are skipped. With two row dimensions, items are read at
    // offsets 0 and 7 and the value at offset 14; atoi skips the leading blanks, and a trailing
    // carriage return ends strtod's parse.
    if (line.size() < rowDimensions * kField) continue;
    for (size_t d = 0; d < rowDimensions; ++d) items[d] = std::atoi(line.c_str() + d * kField);
    analysis.addItems(items, std::strtod(line.c_str() + rowDimensions * kField, nullptr), name);
  }
  // End of file sets eofbit and failbit but not badbit, so a complete read returns true; only a
  // stream error makes it false.
  return !in.bad();
}
