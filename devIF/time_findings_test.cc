#include "time_findings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <map>
#include <random>
#include <sstream>

#include "findings_file.h"
#include "parameter.h"

namespace {

// A shop chain of two regions with ten towns each over ten years of months (member names
// YYYY-MM under YYYY-Qn under YYYY), with a season, a level and noise per town, sparse cells
// (now and then a town sells nothing in a month: the cell is missing) and the level of region
// South falling to 0.8 from 2021-04 on. The cells arrive in no particular order, as a report may
// give them.
struct Chain {
  std::vector<std::vector<std::string>> cells;  // town, month
  std::vector<double> values;
  std::map<std::string, std::vector<std::string>> paths;
};

std::string month(int m) {
  char text[16];
  std::snprintf(text, sizeof(text), "%04d-%02d", 2016 + m / 12, m % 12 + 1);
  return text;
}

Chain chain() {
  Chain c;
  const std::map<std::string, std::vector<std::string>> towns = {
      {"North",
       {"Ashby", "Brill", "Crewe", "Dalby", "Esher", "Frome", "Goole", "Hythe", "Ilkley",
        "Jarrow"}},
      {"South",
       {"Kendal", "Leek", "Marlow", "Nailsea", "Otley", "Penryn", "Quorn", "Ripon", "Selby",
        "Truro"}}};
  std::mt19937 rng(4);
  std::normal_distribution<double> noise(0, 0.08);
  std::uniform_real_distribution<double> unit(0, 1);
  std::lognormal_distribution<double> size(6.5, 0.8);
  for (int m = 0; m < 120; ++m) {
    const std::string name = month(m);
    const std::string quarter = name.substr(0, 4) + "-Q" + std::to_string(m % 12 / 3 + 1);
    c.paths[name] = {name.substr(0, 4), quarter, name};
  }
  for (const auto& [region, list] : towns) {
    for (const std::string& town : list) {
      c.paths[town] = {region, town};
      const double level = size(rng);
      for (int m = 0; m < 120; ++m) {
        if (unit(rng) < 0.01) continue;  // nothing sold: no cell
        double v = level * std::exp(0.3 * std::sin(2 * M_PI * (m % 12) / 12) + noise(rng));
        if (region == "South" && m >= 63) v *= 0.8;
        c.cells.push_back({town, month(m)});
        c.values.push_back(v);
      }
    }
  }
  std::shuffle(c.cells.begin(), c.cells.end(), std::mt19937(1));
  std::shuffle(c.values.begin(), c.values.end(), std::mt19937(1));
  return c;
}

KAVFTimeSetup setupFor(const Chain& c) {
  KAVFTimeSetup setup;
  setup.rowDimensions = 2;
  setup.timeColumn = 1;
  setup.fixedColumns = 1;
  setup.aggregatedNames = {"Revenue-fixed", "Shop", "Time"};
  setup.measure = "Revenue";
  setup.path = [&c](const std::string& name) {
    auto it = c.paths.find(name);
    return it == c.paths.end() ? std::vector<std::string>{} : it->second;
  };
  return setup;
}

TEST(TimeFindings, ShiftOfOneRegionLeadsNamedByItsMonth) {
  const Chain c = chain();
  KAVFTimeAnalysis analysis(setupFor(c));
  for (size_t i = 0; i < c.cells.size(); ++i) {
    analysis.add({c.cells[i][0], c.cells[i][1]}, c.values[i]);
  }
  const std::vector<std::string> periods = analysis.periods();
  ASSERT_EQ(periods.size(), 120u);
  for (size_t i = 0; i < periods.size(); ++i) EXPECT_EQ(periods[i], month(static_cast<int>(i)));

  const std::vector<KAVFTimeFinding> found = analysis.findings();
  ASSERT_FALSE(found.empty());
  const KAVFTimeFinding& first = found.front();
  EXPECT_EQ(first.kind, "shift");
  ASSERT_EQ(first.names.size(), 3u);
  EXPECT_EQ(std::string(first.names[0].c_str()), "Revenue-fixed");
  EXPECT_EQ(std::string(first.names[1].c_str()), "South");
  const std::string at = first.names[2].c_str();
  EXPECT_TRUE(at == month(62) || at == month(63) || at == month(64)) << at;
  EXPECT_NEAR(first.value / first.expected, 0.8, 0.05);
  EXPECT_EQ(first.sentence.rfind("South: from " + at +
                                     " on, Revenue is \xC3\x97"
                                     "0.",
                                 0),
            0u)
      << first.sentence;
  // North has no shift of its own (its dips where a large town sold nothing are spikes).
  for (const KAVFTimeFinding& f : found) {
    if (f.kind == "shift") {
      EXPECT_NE(std::string(f.names[1].c_str()), "North") << f.sentence;
    }
  }
}

// The data file's records give the same findings as the names: item numbers of six columns
// and a blank per row dimension, then the value; an item without a member leaves its cell out.
TEST(TimeFindings, DataFileRecordsGiveTheSameFindings) {
  const Chain c = chain();
  std::vector<std::string> names = {"(none)"};
  std::map<std::string, int32_t> numbers;
  auto number = [&](const std::string& name) {
    auto [it, added] = numbers.emplace(name, static_cast<int32_t>(names.size()));
    if (added) names.push_back(name);
    return it->second;
  };
  const std::string file = ::testing::TempDir() + "time_findings_records.dat";
  {
    std::ofstream out(file, std::ios::binary);
    char record[64];
    for (size_t i = 0; i < c.cells.size(); ++i) {
      std::snprintf(record, sizeof(record), "%6d %6d %15.6f\r\n", number(c.cells[i][0]),
                    number(c.cells[i][1]), c.values[i]);
      out << record;
    }
    out << "     0 " << std::setw(6) << number(month(70)) << " " << std::setw(15) << 1e9 << "\r\n";
  }
  KAVFTimeAnalysis byName(setupFor(c));
  for (size_t i = 0; i < c.cells.size(); ++i) {
    byName.add({c.cells[i][0], c.cells[i][1]}, c.values[i]);
  }
  KAVFTimeAnalysis byItem(setupFor(c));
  ASSERT_TRUE(KAVFReadTimeCells(
      file.c_str(), 2, [&](int32_t n) { return n == 0 ? nullptr : &names[n]; }, byItem));
  const std::vector<KAVFTimeFinding> a = byName.findings(), b = byItem.findings();
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].sentence, b[i].sentence);
  std::remove(file.c_str());
}

// Names that are no date texts keep the outline's order (Jan before Feb, not after it).
TEST(TimeFindings, PeriodsWithoutDateNamesFollowTheOutline) {
  const std::vector<std::string> order = {"Jan", "Feb", "Mar", "Apr"};
  KAVFTimeSetup setup;
  setup.rowDimensions = 1;
  setup.timeColumn = 0;
  setup.outlineOrder = [&](const std::string& name) {
    return static_cast<int64_t>(std::find(order.begin(), order.end(), name) - order.begin());
  };
  KAVFTimeAnalysis analysis(setup);
  for (const char* m : {"Mar", "Jan", "Apr", "Feb"}) analysis.add({m}, 1);
  EXPECT_EQ(analysis.periods(), order);
}

// A time finding ranks among the findings of the result rows by its score.
TEST(TimeFindings, RankedWithTheRowsInTheFindingsFile) {
  KAVFDimensionParameter time{"Time", KAVFInclude, KAVFDense, 1};
  KAVFDimensionParameter measure{"Measures", KAVFMeasure, KAVFDense, 2};
  time.setMember("Time");
  measure.setMember("Sales");
  KAVFResultTable table(10, {&time}, &measure);
  for (auto [name, score] : {std::pair{"2020-03", 9.0}, std::pair{"2021-07", 3.0}}) {
    KAVFDeviation d(1);
    d.names[0] = name;
    d.flags[0] = 1;
    d.score = score;
    d.value = 200;
    d.expected = 100;
    table.insert(d);
  }
  KAVFTimeFinding shift;
  shift.kind = "shift";
  shift.names = {KAVString("2020-11")};
  shift.value = 80;
  shift.expected = 100;
  shift.score = 5.5;
  std::ostringstream out;
  ASSERT_TRUE(KAVFWriteFindings(
      out, table, [](const KAVString& n) { return std::vector<std::string>{n.c_str()}; }, {shift}));
  EXPECT_EQ(out.str(),
            "finding,rows,link,rank,via,\"Time\",\"Sales\",\"@Expected\",\"@Magnitude\"\n"
            "1,1,root,1,1,\"2020-03\",200,100,9\n"
            "2,1,shift,,,\"2020-11\",80,100,5.5\n"
            "3,1,root,2,2,\"2021-07\",200,100,3\n");
}

}  // namespace
