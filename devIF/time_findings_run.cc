/*
 * Connects the time analysis to a finished run. runTimeFindings builds a KAVFTimeSetup from the
 * level-0 report's fixed and row dimensions, the result table's measure, and the hierarchy
 * writer's paths and leaf order. It rereads the report's data file through KAVFReadTimeCells and
 * returns the ranked findings, tracing their count, the period count and the elapsed time.
 * runTimeColumn finds the time dimension among the result table's columns and pairs it with a
 * function giving a member's period position.
 */
#include "time_findings_run.h"

#include <chrono>
#include <string>
#include <utility>

#include "kavf_trace.h"

std::vector<KAVFTimeFinding> runTimeFindings(const KAVFParameter& param,
                                             const KAVFOlapWriteReport& reportWriter,
                                             const KAVFHierarchyWriter& hierarchies,
                                             const KAVFResultTable& table) {
  if (param.getTimeDimension().empty()) return {};
  const auto start = std::chrono::steady_clock::now();
  const KAVFOlapLevel0Report& report = *reportWriter.getLevel0Report();
  KAVFTimeSetup setup;
  setup.rowDimensions = static_cast<size_t>(report.getNumberOfRowDimensions());
  setup.fixedColumns = static_cast<size_t>(report.getNumberOfFixedDimensions());
  // rowDimensions means not found: it remains when no row dimension bears the job's time dimension
  // name, for example when time is a fixed dimension, and then no findings are made.
  setup.timeColumn = setup.rowDimensions;
  // Fixed dimensions' members come first, then the row dimensions', matching the result columns,
  // so fixedColumns + timeColumn indexes the time column.
  for (int32_t i = 0; i < report.getNumberOfFixedDimensions(); ++i) {
    setup.aggregatedNames.push_back(report.getFixedDimension(i)->getMember());
  }
  for (int32_t i = 0; i < report.getNumberOfRowDimensions(); ++i) {
    const KAVFDimensionParameter* dim = report.getRowDimension(i);
    setup.aggregatedNames.push_back(dim->getMember());
    if (dim->getName() == param.getTimeDimension()) setup.timeColumn = static_cast<size_t>(i);
  }
  if (setup.timeColumn == setup.rowDimensions) return {};
  setup.measure = table.measure()->getMember().c_str();
  // The lambdas hold hierarchies and reportWriter by reference; they are called only while
  // analysis lives inside this call.
  setup.path = [&](const std::string& name) {
    const std::vector<std::string>* path = hierarchies.memberPath(name);
    return path ? *path : std::vector<std::string>{};
  };
  setup.outlineOrder = [&](const std::string& name) { return hierarchies.leafOrder(name); };
  KAVFTimeAnalysis analysis(std::move(setup));
  if (!KAVFReadTimeCells(
          reportWriter.getDataFileName().c_str(), report.getNumberOfRowDimensions(),
          [&](int32_t number) { return reportWriter.getMemberName(number); }, analysis)) {
    KAVF_TRACE("Time findings: the data file cannot be read again");
    return {};
  }
  std::vector<KAVFTimeFinding> found = analysis.findings();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  KAVF_TRACE("Time findings along ", param.getTimeDimension().c_str(), ": ", found.size(), " in ",
             analysis.periods().size(), " periods, ", ms.count(), " ms");
  for (const KAVFTimeFinding& f : found) KAVF_TRACE("  ", f.sentence);
  return found;
}

std::optional<KAVFTimeColumn> runTimeColumn(const KAVFParameter& param,
                                            const KAVFResultTable& table,
                                            const KAVFHierarchyWriter& hierarchies) {
  std::optional<KAVFTimeColumn> timeColumn;
  for (size_t i = 0; i < table.dimensions().size(); ++i) {
    // An empty time dimension name matches no column; the loop does not stop at a match, so the
    // last matching column is kept.
    if (!param.getTimeDimension().empty() &&
        table.dimensions()[i]->getName() == param.getTimeDimension()) {
      timeColumn =
          KAVFTimeColumn{i, [&hierarchies](const std::string& name) {
                           return KAVFPeriodPosition(name, [&hierarchies](const std::string& leaf) {
                             return hierarchies.leafOrder(leaf);
                           });
                         }};
    }
  }
  return timeColumn;
}
