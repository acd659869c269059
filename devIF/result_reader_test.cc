/*
 * Drives KAVFKernelResultReader with a four-dimension job whose report writer hands out item
 * numbers 1 to 3. It checks which lines of a sample result survive, in what order, and with which
 * names and flags. Further tests cover hierarchies switched off, a heading-only file and a missing
 * result file.
 */
#include "result_reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "job_testing.h"
#include "parameter.h"
#include "test_support.h"
#include "write_report.h"

namespace {

using job_testing::dimension;

// Plan is fixed to Booked; the row dimensions are Product (sparse) and Region (dense).
struct Job {
  KAVFParameter param;
  KAVFOlapWriteReport writer{&param, nullptr};
  // The limit becomes the table's capacity, and withHierarchies decides whether aggregated rows
  // may stay.
  explicit Job(int32_t limit, int32_t withHierarchies = 1) {
    param.setTargetLimit(limit);
    param.setWithHierarchies(withHierarchies);
    param.setNumberOfDimensions(4);
    param.setDimension(0, dimension("Measures", KAVFMeasure, KAVFDense, 0, {"Sales"}));
    param.setDimension(1, dimension("Region", KAVFInclude, KAVFDense, 1, {"Eden", "Wold"}));
    param.setDimension(2, dimension("Plan", KAVFSelect, KAVFSparse, 2, {"Booked"}));
    param.setDimension(3, dimension("Product", KAVFInclude, KAVFSparse, 3, {"Product"}));
    // setReport must succeed before item numbers can be asked for, and these checks pin the three
    // numbers that kResult uses.
    EXPECT_EQ(writer.setReport(&param), 0);
    // Numbers as the data file would have handed them out.
    EXPECT_EQ(writer.getItemNumber("Coop"), 1);
    EXPECT_EQ(writer.getItemNumber("Bexley"), 2);
    EXPECT_EQ(writer.getItemNumber("Bexl"), 3);
  }
};

std::vector<std::string> rowsOf(const KAVFResultTable& table) {
  std::vector<std::string> out;
  for (const KAVFDeviation* d : table.rows()) {
    std::string r;
    // Each row prints as its member names joined by "|", then one flag digit per column, then
    // score, value and expected with six decimals.
    for (size_t i = 0; i < d->names.size(); ++i) r += std::string(d->names[i].c_str()) + "|";
    for (int32_t f : d->flags) r += std::to_string(f);
    r += " " + std::to_string(d->score) + " " + std::to_string(d->value) + " " +
         std::to_string(d->expected);
    out.push_back(r);
  }
  return out;
}

// The columns are Product, Region, score, value and expected; the heading line is skipped whatever
// it holds.
const char* kResult =
    "    0\t    0\tSelf-exception\tMeasure\tExpected-value\n"
    "     1\t     2\t9\t100\t20\n"  // kept
    "\t     3\t8\t50\t10.5\r\n"     // Product aggregated: one include member, kept
    "     1\t\t7\t1\t2\n"           // Region aggregated: two include members
    "ll\t     2\t6\t1\t2\n"         // the kernel's "All" marker
    "   999\t     2\t6\t1\t2\n"     // item number never handed out
    "     1\t     3\tx\t1\t2\n"     // score not a number
    "     1\t     2\t4\tn/a\t2\n"   // value not a number: kept, it would show 0
    "\n"
    "     1\t     3\t5\t1.5e+06\t-inf\n";  // kept

TEST(KernelResultReader, MapsItemNumbersAndDropsWhatCannotBeShown) {
  Job job(10);
  KAVFKernelResultReader reader;
  std::istringstream in(kResult);
  reader.read(in, &job.writer, &job.param);
  // Three of the eight non-empty data lines survive, ranked by score 9, 8, 5. The first flag is 0
  // because Plan is fixed to Booked.
  EXPECT_EQ(rowsOf(*reader.getResultTable()),
            (std::vector<std::string>{
                "Booked|Coop|Bexley|011 9.000000 100.000000 20.000000",
                "Booked|Product|Bexl|001 8.000000 50.000000 10.500000",
                "Booked|Coop|Bexl|011 5.000000 1500000.000000 -inf",
            }));
}

TEST(KernelResultReader, WithoutHierarchiesAggregatedRowsAreDropped) {
  // With hierarchies off, the Product-aggregated line is dropped as well, which leaves the rows
  // scored 9 and 5.
  Job job(10, 0);
  KAVFKernelResultReader reader;
  std::istringstream in(kResult);
  reader.read(in, &job.writer, &job.param);
  EXPECT_EQ(reader.getResultTable()->count(), 2u);
}

TEST(KernelResultReader, HeadingOnlyGivesTheCsvHeadings) {
  varsift::testing::ScratchDir dir;
  varsift::testing::writeFile(dir.file("res"),
                              "Region\tProduct\tSelf-exception\tMeasure\tExpected-value\n");
  Job job(10);
  KAVFKernelResultReader reader;
  // A lone heading inserts nothing, so the CSV holds only the version line and the column names:
  // Plan, Product, Region, then the measure member Sales.
  reader.read(dir.file("res").c_str(), &job.writer, &job.param);
  ASSERT_EQ(reader.writeCsv(dir.file("out.csv").c_str()), 0);
  EXPECT_EQ(varsift::testing::readFile(dir.file("out.csv")),
            "\"Varsift Version 7.1\"\n"
            "\"Plan\" ,\"Product\" ,\"Region\" ,\"Sales\" ,\"@Expected\" ,\"@Magnitude\" ,"
            "\"@Bitmap\"\n");
}

TEST(KernelResultReaderDeathTest, MissingResultFileEndsTheRun) {
  varsift::testing::ScratchDir dir;
  Job job(10);
  KAVFKernelResultReader reader;
  std::string path = dir.file("none");
  // Only the exit code is checked; the empty pattern accepts any text on standard error.
  EXPECT_EXIT(reader.read(path.c_str(), &job.writer, &job.param), ::testing::ExitedWithCode(1), "");
}

}  // namespace
