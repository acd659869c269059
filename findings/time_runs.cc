/*
 * Merges findings whose roots form runs of consecutive periods into one finding per run. Roots are
 * grouped by their paths outside the time dimension, the depth of their time path and their
 * direction. Each group is sorted by period position and cut into maximal consecutive stretches.
 * In every stretch of two or more, the lowest finding index becomes the head and the others fold
 * into it. The findings are then renumbered so every placement and run refers to the kept list.
 */
#include "time_runs.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace varsift::findings {

std::vector<PeriodRun> foldRuns(const std::vector<Row>& rows, size_t timeDim,
                                const PeriodPosition& period, Grouping& grouping) {
  // The findings whose roots could share a run: same other members, same time level, same
  // direction; each with its period's position.
  using Key = std::tuple<std::vector<std::vector<std::string>>, size_t, bool>;
  std::map<Key, std::vector<std::pair<int64_t, size_t>>> candidates;
  for (size_t f = 0; f < grouping.findings.size(); ++f) {
    const Row& root = rows[grouping.findings[f].root];
    // Roots without this dimension, or at the all-periods level, cannot join a run.
    if (timeDim >= root.paths.size() || root.paths[timeDim].empty()) continue;
    const int64_t at = period(root.paths[timeDim]);
    // A negative position means the period is unknown, so the root never joins a run.
    if (at < 0) continue;
    std::vector<std::vector<std::string>> others = root.paths;
    others.erase(others.begin() + static_cast<std::ptrdiff_t>(timeDim));
    // The direction is value > expected, so a root with value equal to expected groups with those
    // below it.
    candidates[{std::move(others), root.paths[timeDim].size(), root.value > root.expected}]
        .push_back({at, f});
  }

  std::vector<size_t> into(grouping.findings.size());
  for (size_t f = 0; f < into.size(); ++f) into[f] = f;
  std::vector<PeriodRun> runs;
  for (auto& [key, list] : candidates) {
    // Pairs sort by position, then finding index. Two findings at one position end a stretch,
    // since their positions differ by 0, not 1.
    std::sort(list.begin(), list.end());
    for (size_t i = 0; i < list.size();) {
      size_t j = i + 1;
      while (j < list.size() && list[j].first == list[j - 1].first + 1) ++j;
      if (j - i >= 2) {
        // The head: largest magnitude, then best ranked (the findings are ranked already).
        size_t head = list[i].second;
        // The lowest index is the best ranked, because findings arrive ranked.
        for (size_t k = i; k < j; ++k) head = std::min(head, list[k].second);
        for (size_t k = i; k < j; ++k) into[list[k].second] = head;
        // first and last are the roots at the lowest and highest position; positions 2005 to 2014
        // give 10 periods.
        runs.push_back({head, grouping.findings[list[i].second].root,
                        grouping.findings[list[j - 1].second].root, j - i});
      }
      i = j;
    }
  }

  // Fold and renumber.
  std::vector<size_t> number(grouping.findings.size(), 0);
  std::vector<Finding> kept;
  for (size_t f = 0; f < grouping.findings.size(); ++f) {
    if (into[f] == f) {
      // number is meaningful only for kept findings; folded ones are reached through into.
      number[f] = kept.size();
      kept.push_back(grouping.findings[f]);
    }
  }
  for (size_t f = 0; f < grouping.findings.size(); ++f) {
    if (into[f] == f) continue;
    Finding& head = kept[number[into[f]]];
    const Finding& merged = grouping.findings[f];
    head.folded.push_back(merged.root);
    // The merged finding's own folded rows move to the head with it.
    head.folded.insert(head.folded.end(), merged.folded.begin(), merged.folded.end());
    Placement& p = grouping.rows[merged.root];
    p.link = Link::kRun;
    p.via = head.root;
  }
  for (Finding& f : kept) std::sort(f.folded.begin(), f.folded.end());
  // Each placement's finding goes through into to its head, then to the head's new number.
  for (Placement& p : grouping.rows) p.finding = number[into[p.finding]];
  // Until here a run holds its head's old index.
  for (PeriodRun& r : runs) r.finding = number[r.finding];
  grouping.findings = std::move(kept);
  return runs;
}

}  // namespace varsift::findings
