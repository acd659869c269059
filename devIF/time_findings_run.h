// The time findings of a run: the series along the job's time dimension, read from the run's
// data file after the kernel ran, and the time column of its result.
#ifndef VARSIFT_DEVIF_TIME_FINDINGS_RUN_H_
#define VARSIFT_DEVIF_TIME_FINDINGS_RUN_H_

#include <optional>
#include <vector>

#include "findings_file.h"
#include "hierarchy_writer.h"
#include "parameter.h"
#include "result_table.h"
#include "time_findings.h"
#include "write_report.h"

// The time findings of the run: none without a time dimension in the job. Reads the data file
// once more; its cost is traced.
std::vector<KAVFTimeFinding> runTimeFindings(const KAVFParameter& param,
                                             const KAVFOlapWriteReport& reportWriter,
                                             const KAVFHierarchyWriter& hierarchies,
                                             const KAVFResultTable& table);

// The result column of the job's time dimension and the position of its members; none without
// a time dimension. Reads `hierarchies` when used.
std::optional<KAVFTimeColumn> runTimeColumn(const KAVFParameter& param,
                                            const KAVFResultTable& table,
                                            const KAVFHierarchyWriter& hierarchies);

#endif  // VARSIFT_DEVIF_TIME_FINDINGS_RUN_H_
