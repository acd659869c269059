// Time findings of a run: the series of the coarser cells a reader looks at first -- the grand
// total and each member of the first level of every other included dimension -- along the
// finest level of the job's time dimension, summed from the level-0 cells of the data file,
// searched for level shifts, spikes and runs (findings/time_series.h has the rule).
//
// The periods are the time dimension's leaves in chronological order: by their names when
// every name is a date text that sorts by time (2016, 2016-Q4, 2016-11, 2016-11-08, 2016-W45),
// else in the order of the outline. A period's season is its month (YYYY-MM) or quarter
// (YYYY-Qn), else its position among the leaves of its top-level member (the year) when the
// dimension has more than one level; the first year counts from its end when it is short.
//
// Memory: one sum per series and period, (1 + first-level members) x periods numbers.
#ifndef VARSIFT_DEVIF_TIME_FINDINGS_H_
#define VARSIFT_DEVIF_TIME_FINDINGS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kav_string.h"

// One time finding, in the findings file's terms.
struct KAVFTimeFinding {
  std::string kind;              // "shift", "spike" or "run"
  std::vector<KAVString> names;  // per result column, as a result row names its cell
  double value = 0;              // shift: level after; spike, run: the peak's value
  double expected = 0;           // shift: level before; spike, run: the neighbours' level
  double score = 0;              // the standardized change, ranked with the rows' magnitudes
  std::string sentence;
};

struct KAVFTimeSetup {
  size_t rowDimensions = 0;  // member columns of a data record
  size_t timeColumn = 0;     // the time dimension among them
  size_t fixedColumns = 0;   // result columns before the row dimensions
  // Per result column the name shown where a cell is aggregated over the dimension (a fixed
  // dimension's member).
  std::vector<KAVString> aggregatedNames;
  std::string measure;
  // A member's path below its dimension's include member ({"2016", "2016-Q4", "2016-11"}).
  std::function<std::vector<std::string>(const std::string&)> path;
  // A leaf's position in the outline, -1 when unknown.
  std::function<int64_t(const std::string&)> outlineOrder;
};

class KAVFTimeAnalysis {
 public:
  explicit KAVFTimeAnalysis(KAVFTimeSetup setup);

  // One level-0 cell: its member per row dimension and its value.
  void add(const std::vector<std::string_view>& members, double value);

  // The same for a data record's item numbers; `name` gives an item's member (nullptr: the
  // cell is left out). Each item is looked up once.
  void addItems(const std::vector<int32_t>& items, double value,
                const std::function<const std::string*(int32_t)>& name);

  // The findings of every series, best score first (ties: series order, then period).
  std::vector<KAVFTimeFinding> findings() const;

  // The periods in chronological order.
  std::vector<std::string> periods() const;

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using TextIndex = std::unordered_map<std::string, size_t, TextHash, std::equal_to<>>;

  // The series of the member's first level in row dimension d.
  size_t seriesOf(size_t d, std::string_view member);
  size_t periodSlot(std::string_view period);
  void addAt(size_t slot, const std::vector<size_t>& series, double value);

  KAVFTimeSetup ivSetup;
  std::vector<std::string> ivPeriods;  // in the order first met
  TextIndex ivPeriodSlot;
  // Per series its key, (row dimension, first-level member); the grand total is series 0,
  // keyed (row dimensions, "").
  std::vector<std::pair<size_t, std::string>> ivSeriesKeys;
  std::vector<std::vector<double>> ivSums;  // per series and period slot; NaN: no cell
  std::vector<TextIndex> ivMemberSeries;    // per row dimension: member -> series
  TextIndex ivFirstLevelSeries;             // "d\tfirst level" -> series
  // Per row dimension and item number: the period slot (time dimension) or series, -1 for an
  // item not met yet, -2 for one without a member.
  std::vector<std::vector<int64_t>> ivItemTarget;
  std::vector<size_t> ivSeriesScratch;
};

// Reads the level-0 records of a kernel data file (`rowDimensions` item numbers of 6 columns
// and a blank each, then the value) into the analysis; `name` gives an item number's member.
// False when the file cannot be read.
bool KAVFReadTimeCells(const char* dataFile, size_t rowDimensions,
                       const std::function<const std::string*(int32_t)>& name,
                       KAVFTimeAnalysis& analysis);

#endif  // VARSIFT_DEVIF_TIME_FINDINGS_H_
