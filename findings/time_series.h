// Time series findings: lasting level shifts and spikes against neighbouring periods, read from
// the series of one cell along the finest level of the time dimension.
//
// The cube's model sees time only as the effects of its levels (a year, a month within its
// year), so a level that drops from one month on is taken into the year effects and a spike
// in a series that rises anyway deviates less than the rise. These findings look at a cell's
// own series instead. The rule, for one series of values in chronological order:
//
//   - Log space: z = ln(1 + y) (for y below 0, -ln(1 - y)), as the cube's fit uses.
//   - Seasonal pattern (only when every period has a position within its year and the series
//     covers at least two years): the level is the running median of z over one year centred
//     on the period; the season of each position is the median of z - level over the periods
//     of that position, centred to median 0; d = z - season. Otherwise d = z.
//   - Noise: sigma = 1.4826 * MAD(first differences of the residual) / sqrt(2), the series'
//     own robust scale of one period (a level shift is a single difference and a steady trend
//     a constant one, so neither inflates it).
//   - Level shift: the series splits at period k into before [0, k) and after [k, n) with at
//     least `minSide` periods each (the larger of `minSidePeriods` and one year). Each side may
//     have the same steady trend: its slope is the Theil-Sen median of the pairwise slopes
//     within the sides. The shift is delta = median(after - slope t) - median(before - slope
//     t); k is the split whose delta stands out most, delta / sqrt(1/k + 1/(n - k)). Its
//     score is the change against its standard error, |delta| / (1.2533 sigma sqrt(1/k + 1/(n
//     - k))). A shift is a finding when the score reaches `shiftScore` and |delta| reaches
//     `shiftSigmas` sigma (a change smaller than the noise of a single period is not read as
//     one). The factor is e^delta, the levels before and after are the medians back in the
//     measure's units. At most one shift per series: the one that stands out most.
//   - Spikes: a period is compared with the median of up to `spikeReach` periods on each side
//     (at least two each side, so the first two and last two periods are not judged), after
//     the seasonal pattern. It deviates only when it lies beyond both sides in the same
//     direction (a steady rise or fall has its period above one side and below the other, so
//     a trend is no spike, nor is the step of a level shift); its deviation is the smaller of
//     the two. Score: |deviation| / sigma; a spike reaches `spikeScore`.
//   - Runs: consecutive periods that spike in the same direction are one finding, naming the
//     first and last period; its score, value and expected value are those of the period that
//     deviates most.
// Everything is a pure function of the values, so it does not depend on threads or budgets.
#pragma once

#include <cstddef>
#include <vector>

namespace varsift::findings {

struct TimeRules {
  size_t minSidePeriods = 6;  // a shift needs this many periods before and after (at least)
  double shiftScore = 8;      // standard errors a shift must reach
  double shiftSigmas = 2;     // and sigmas of one period
  size_t spikeReach = 3;      // neighbours taken on each side
  double spikeScore = 5;      // sigmas a spike must reach
};

// One series: per period in chronological order its value (NaN: missing, left out) and,
// when the time dimension has years, the period's position within its year.
struct Series {
  std::vector<double> values;
  std::vector<int> season;  // empty, or one per value in [0, seasons)
  int seasons = 0;          // periods in a year; 0 or 1: no seasonal pattern
};

enum class TimeKind { kShift, kSpike };

struct TimeEvent {
  TimeKind kind = TimeKind::kShift;
  size_t first = 0;     // shift: its first period after the change; spike: first period of the run
  size_t last = 0;      // shift: the series' last period; spike: last period of the run
  size_t peak = 0;      // the period that deviates most (shift: = first)
  double value = 0;     // shift: level after; spike: the peak's value
  double expected = 0;  // shift: level before; spike: the peak's neighbourhood baseline
  double factor = 1;    // value / expected, in the log space's terms (e^delta)
  double score = 0;     // the standardized change, the ranking key
  size_t before = 0;    // shift: periods before; spike: 0
  size_t after = 0;     // shift: periods after (from `first` on); spike: periods in the run
};

// What the analysis drew on, per period (for a picture of the series): the deseasonalized
// expected line in the measure's units. NaN where a period is missing.
struct SeriesFit {
  std::vector<double> expected;
  double sigma = 0;  // the series' robust scale in log space
};

// The shifts and spikes of one series, best score first (ties: earlier period first).
std::vector<TimeEvent> analyseSeries(const Series& series, const TimeRules& rules = {},
                                     SeriesFit* fit = nullptr);

}  // namespace varsift::findings
