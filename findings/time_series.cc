#include "time_series.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace varsift::findings {
namespace {

constexpr double kMadToSigma = 1.4826;
// The standard error of a robust line's value at the end of a stretch of m periods is about
// this many sigmas over sqrt(m) (median intercept and half-stretch slope, normal noise).
constexpr double kLineEndError = 2.8;

double symLog(double v) {
  return v >= 0 ? std::log1p(v) : -std::log1p(-v);
}
double symExp(double v) {
  return v >= 0 ? std::expm1(v) : -std::expm1(-v);
}

// The median of the values (copied; the mean of the two middle ones for an even count).
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  const size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  double m = v[mid];
  if (v.size() % 2 == 0) {
    m = (m + *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid))) / 2;
  }
  return m;
}

double medianOf(const std::vector<double>& v, size_t from, size_t to) {
  return median(std::vector<double>(v.begin() + static_cast<std::ptrdiff_t>(from),
                                    v.begin() + static_cast<std::ptrdiff_t>(to)));
}

// The robust scale of one period: MAD of the first differences over sqrt(2). `skip` names a
// difference (between skip - 1 and skip) left out, 0 for none.
double diffSigma(const std::vector<double>& e, size_t skip) {
  std::vector<double> diffs;
  for (size_t i = 1; i < e.size(); ++i) {
    if (i != skip) diffs.push_back(e[i] - e[i - 1]);
  }
  if (diffs.empty()) return 0;
  const double m = median(diffs);
  for (double& d : diffs) d = std::fabs(d - m);
  return kMadToSigma * median(diffs) / std::sqrt(2.0);
}

// A straight line a + b t fitted robustly to d over [from, to): b is the median of the slopes
// between each period and the one half the stretch later, a the median of d - b t.
struct Line {
  double a = 0;
  double b = 0;
  double at(double t) const { return a + b * t; }
};

Line robustLine(const std::vector<double>& t, const std::vector<double>& d, size_t from,
                size_t to) {
  const size_t half = std::max<size_t>(1, (to - from) / 2);
  std::vector<double> slopes;
  for (size_t i = from; i + half < to; ++i) {
    slopes.push_back((d[i + half] - d[i]) / (t[i + half] - t[i]));
  }
  Line line;
  line.b = median(std::move(slopes));
  std::vector<double> rest;
  for (size_t i = from; i < to; ++i) rest.push_back(d[i] - line.b * t[i]);
  line.a = median(std::move(rest));
  return line;
}

// The split of d into two stretches, each with a straight line of its own, that fits best: the
// least sum of absolute distances from the lines (a robust change point, sharp at a step).
struct Split {
  size_t k = 0;
  Line before;
  Line after;
};

Split bestSplit(const std::vector<double>& t, const std::vector<double>& d, size_t minSide) {
  Split best;
  double bestCost = std::numeric_limits<double>::infinity();
  const size_t n = d.size();
  for (size_t k = minSide; k + minSide <= n; ++k) {
    const Line before = robustLine(t, d, 0, k);
    const Line after = robustLine(t, d, k, n);
    double cost = 0;
    for (size_t i = 0; i < n; ++i) cost += std::fabs(d[i] - (i < k ? before : after).at(t[i]));
    if (cost < bestCost) {
      bestCost = cost;
      best = {k, before, after};
    }
  }
  return best;
}

// The seasonal effect per position within the year, or empty.
std::vector<double> seasonalPattern(const std::vector<double>& z, const std::vector<int>& season,
                                    int seasons) {
  const size_t n = z.size();
  const size_t p = static_cast<size_t>(seasons);
  if (seasons < 2 || n < 2 * p) return {};
  std::vector<std::vector<double>> byPosition(p);
  for (size_t i = 0; i < n; ++i) {
    // A full year around the period, shifted inwards at the ends.
    size_t from = i >= p / 2 ? i - p / 2 : 0;
    from = std::min(from, n - p);
    byPosition[static_cast<size_t>(season[i])].push_back(z[i] - medianOf(z, from, from + p));
  }
  std::vector<double> effect(p, 0);
  for (size_t s = 0; s < p; ++s) effect[s] = median(byPosition[s]);
  const double centre = median(effect);
  for (double& e : effect) e -= centre;
  return effect;
}

}  // namespace

std::vector<TimeEvent> analyseSeries(const Series& series, const TimeRules& rules, SeriesFit* fit) {
  // The periods with a value, in log space.
  std::vector<size_t> period;
  std::vector<double> z;
  std::vector<int> season;
  const bool seasonal = series.seasons >= 2 && series.season.size() == series.values.size();
  for (size_t i = 0; i < series.values.size(); ++i) {
    if (!std::isfinite(series.values[i])) continue;
    period.push_back(i);
    z.push_back(symLog(series.values[i]));
    if (seasonal) season.push_back(series.season[i]);
  }
  const size_t n = z.size();
  const std::vector<double> pattern =
      seasonal ? seasonalPattern(z, season, series.seasons) : std::vector<double>{};
  std::vector<double> d = z;
  if (!pattern.empty()) {
    for (size_t i = 0; i < n; ++i) d[i] -= pattern[static_cast<size_t>(season[i])];
  }
  std::vector<double> t(n);
  for (size_t i = 0; i < n; ++i) t[i] = static_cast<double>(period[i]);

  std::vector<TimeEvent> events;
  const double sigma = diffSigma(d, 0);

  // The level shift.
  const size_t minSide =
      std::max<size_t>(rules.minSidePeriods, pattern.empty() ? 0 : pattern.size());
  if (n >= 2 * minSide && minSide > 0) {
    const Split split = bestSplit(t, d, minSide);
    const size_t k = split.k;
    std::vector<double> e(n);
    for (size_t i = 0; i < n; ++i) e[i] = d[i] - (i < k ? split.before : split.after).at(t[i]);
    const double before = split.before.at(t[k]);
    const double delta = split.after.at(t[k]) - before;
    const double s = diffSigma(e, k);
    const double se = kLineEndError * s *
                      std::sqrt(1.0 / static_cast<double>(k) + 1.0 / static_cast<double>(n - k));
    const double score = se > 0 ? std::fabs(delta) / se : 0;
    if (s > 0 && score >= rules.shiftScore && std::fabs(delta) >= rules.shiftSigmas * s) {
      TimeEvent shift;
      shift.kind = TimeKind::kShift;
      shift.first = shift.peak = period[k];
      shift.last = period[n - 1];
      shift.expected = symExp(before);
      shift.value = symExp(before + delta);
      shift.factor = std::exp(delta);
      shift.score = score;
      shift.before = k;
      shift.after = n - k;
      events.push_back(shift);
    }
  }

  // Spikes against the neighbours, folded into runs. A period that spikes is no neighbour of
  // the others: the sides are its nearest periods that do not spike, so the periods of a run
  // are judged against the series around the run (flags only grow, so this ends).
  const size_t reach = std::max<size_t>(rules.spikeReach, 2);
  std::vector<double> deviation(n, 0);
  std::vector<double> baseline(n, std::numeric_limits<double>::quiet_NaN());
  std::vector<char> spikes(n, 0);
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = 0; i < n; ++i) {
      std::vector<double> left;
      std::vector<double> right;
      for (size_t j = i; j > 0 && left.size() < reach;) {
        if (!spikes[--j]) left.push_back(d[j]);
      }
      for (size_t j = i + 1; j < n && right.size() < reach; ++j) {
        if (!spikes[j]) right.push_back(d[j]);
      }
      std::vector<double> around = left;
      around.insert(around.end(), right.begin(), right.end());
      baseline[i] = median(std::move(around));
      deviation[i] = 0;
      if (left.size() < 2 || right.size() < 2) continue;
      const double fromLeft = d[i] - median(std::move(left));
      const double fromRight = d[i] - median(std::move(right));
      if ((fromLeft > 0) == (fromRight > 0) && fromLeft != 0 && fromRight != 0) {
        deviation[i] = std::fabs(fromLeft) < std::fabs(fromRight) ? fromLeft : fromRight;
      }
      if (!spikes[i] && sigma > 0 && std::fabs(deviation[i]) / sigma >= rules.spikeScore) {
        spikes[i] = 1;
        changed = true;
      }
    }
  }
  if (sigma > 0) {
    for (size_t i = 0; i < n;) {
      if (!spikes[i] || deviation[i] == 0) {
        ++i;
        continue;
      }
      TimeEvent run;
      run.kind = TimeKind::kSpike;
      run.first = period[i];
      size_t peak = i;
      size_t j = i;
      while (j < n && spikes[j] && deviation[j] != 0 && (deviation[j] > 0) == (deviation[i] > 0)) {
        if (std::fabs(deviation[j]) > std::fabs(deviation[peak])) peak = j;
        ++j;
      }
      run.last = period[j - 1];
      run.peak = period[peak];
      run.after = j - i;
      const double expectedLog = d[peak] - deviation[peak];
      const double seasonAt = pattern.empty() ? 0 : pattern[static_cast<size_t>(season[peak])];
      run.value = series.values[period[peak]];
      run.expected = symExp(expectedLog + seasonAt);
      run.factor = std::exp(deviation[peak]);
      run.score = std::fabs(deviation[peak]) / sigma;
      events.push_back(run);
      i = j;
    }
  }

  if (fit != nullptr) {
    fit->sigma = sigma;
    fit->expected.assign(series.values.size(), std::numeric_limits<double>::quiet_NaN());
    for (size_t i = 0; i < n; ++i) {
      const double seasonAt = pattern.empty() ? 0 : pattern[static_cast<size_t>(season[i])];
      fit->expected[period[i]] = symExp(baseline[i] + seasonAt);
    }
  }
  std::stable_sort(events.begin(), events.end(), [](const TimeEvent& a, const TimeEvent& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.first < b.first;
  });
  return events;
}

}  // namespace varsift::findings
