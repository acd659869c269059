/*
 * Tests KAVFKernelParameters against a small open cube. JobRun builds a four-dimension job (the
 * measure, a two-member selected-rows Plan, and sparse Branch and Product) and prepares the report
 * writer whose item numbers the parameter file uses. The first test writes the data file, then the
 * kernel files. It compares the whole parameter file text, Plan's hierarchy file and every data
 * record with the cube store's CSV. The other tests cover an include member absent from the
 * outline, with and without hierarchies, and a directory that does not exist.
 */
#include "kernel_parameters.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "exchange_testing.h"
#include "hierarchy_writer.h"
#include "message.h"
#include "message_ids.h"
#include "outline.h"
#include "write_report.h"

namespace {

using exchange_testing::dimension;
using exchange_testing::OpenCube;

// Plan is a selected-rows dimension; Product and Branch are included (sparse, Product
// placed first).
struct JobRun {
  // Members are constructed in declaration order, so param and cube exist before writer and
  // hierarchy take their addresses.
  OpenCube cube;
  KAVFParameter param;
  KAVFOlapWriteReport writer{&param, &cube.olap};
  KAVFHierarchyWriter hierarchy{&writer, &cube.olap};
  KAVFKernelParameters kernel;
  varsift::testing::ScratchDir dir;

  explicit JobRun(std::vector<exchange_testing::Include> products = {{"Coop", {}},
                                                                     {"Row Cover", {}}}) {
    param.setNumberOfDimensions(4);
    param.setDimension(0, dimension("Measures", KAVFMeasure, KAVFDense, 0, {{"Sales", {}}}));
    param.setDimension(
        1, dimension("Plan", KAVFSelect, KAVFDense, 1, {{"Booked", {}}, {"Target", {}}}));
    param.setDimension(2, dimension("Branch", KAVFInclude, KAVFSparse, 2, {{"Branch", {}}}));
    // Branch is added before Product, and sparse dimensions are placed latest first, so Product
    // precedes Branch among the row fields.
    param.setDimension(3, dimension("Product", KAVFInclude, KAVFSparse, 3, products));
    EXPECT_EQ(writer.setReport(&param), 0);
  }
  // The parameter file names dimensions by their item number in the writer's item list, so the
  // expected text is built from these decimal strings.
  std::string number(const char* name) const { return std::to_string(writer.items().find(name)); }
};

TEST(KernelParameters, ParameterFileDataFileAndHierarchyFilesAgree) {
  JobRun run;
  const std::string data = run.dir.file("dat_1");
  ASSERT_EQ(run.writer.writeReport(data.c_str()), 0);
  // Each of the three row fields takes 6 columns plus a blank, then come a 15-column value and
  // "\r\n": 21 + 15 + 2 = 38.
  EXPECT_EQ(run.writer.getRecordLength(), 7 * 3 + 15 + 2);
  const std::string par = run.dir.file("par_1");
  ASSERT_EQ(run.kernel.write(par.c_str(), run.dir.path().c_str(), &run.writer, &run.param,
                             &run.hierarchy),
            0);
  const auto& f = run.kernel.fields();
  ASSERT_EQ(f.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(f[i].hierarchyFile.rfind(run.dir.path() + "/D", 0), 0u) << f[i].hierarchyFile;
  }
  // The digit after "D" follows the dimension's position in the job (Plan 1, Branch 2, Product 3),
  // not its field order.
  EXPECT_NE(f[0].hierarchyFile.find("/D1_"), std::string::npos);
  EXPECT_NE(f[1].hierarchyFile.find("/D3_"), std::string::npos);
  EXPECT_NE(f[2].hierarchyFile.find("/D2_"), std::string::npos);
  // A schema block's RecLen is 6 columns per hierarchy level plus "\r\n": 8 for single-level Plan,
  // 14 for the two-level sparse ones. Data fields are 1-based inclusive columns 1-6, 8-13, 15-20
  // and 22-36, which fill the 38-byte record.
  const std::string expected =
      "Version 1.2\r\nDataType ZORFILE\r\n\r\nSchema-Parameters\r\nNumDims 3\r\n\r\n" +
      run.number("Plan") + " 1\r\nDefault -1\r\n" + f[0].hierarchyFile +
      "\r\nRecLen 8\r\nNumFields 1\r\n0 1 1 6\r\n\r\n" + run.number("Product") +
      " 1\r\nDefault -1\r\n" + f[1].hierarchyFile +
      "\r\nRecLen 14\r\nNumFields 2\r\n0 1 1 6\r\n1 1 7 12\r\n\r\n" + run.number("Branch") +
      " 1\r\nDefault -1\r\n" + f[2].hierarchyFile +
      "\r\nRecLen 14\r\nNumFields 2\r\n0 1 1 6\r\n1 1 7 12\r\n\r\n"
      "\r\nData-Parameters\r\nMaxTrans -1\r\nasciiData\r\nNumFiles 1\r\n" +
      data + "\r\nRecLen 38\r\nNumFields 4\r\n" + run.number("Plan") + " 1 1 6\r\n" +
      run.number("Product") + " 1 8 13\r\n" + run.number("Branch") + " 1 15 20\r\n" +
      run.number("Measures") + " 1 22 36\r\n";
  EXPECT_EQ(varsift::testing::readFile(par), expected);
  // The selected-rows dimension gets one column whatever the job says about hierarchies.
  EXPECT_EQ(varsift::testing::readFile(f[0].hierarchyFile),
            std::string(6 - run.number("Booked").size(), ' ') + run.number("Booked") + "\r\n" +
                std::string(6 - run.number("Target").size(), ' ') + run.number("Target") + "\r\n");

  // Every data record names level-0 members of the job and carries the stored value.
  std::map<std::string, std::string> stored;
  std::istringstream csv(exchange_testing::CubeStore::data());
  std::string line;
  std::getline(csv, line);
  while (std::getline(csv, line)) {
    std::vector<std::string> cols;
    int badColumn = 0;
    ASSERT_TRUE(varsift::server::SplitCsvLine(line, &cols, &badColumn));
    // The key is built in record field order, Plan|Product|Branch, from CSV columns 3, 2 and 1;
    // column 4 holds the value, and the header line was skipped above.
    stored[cols[3] + "|" + cols[2] + "|" + cols[1]] = cols[4];
  }
  const std::string records = varsift::testing::readFile(data);
  ASSERT_EQ(records.size() % 38, 0u);
  // The count is 2 Plan members times the level-0 Product and Branch combinations the cube store
  // holds for this slice.
  EXPECT_EQ(records.size() / 38, 2u * 3u * 7u);
  for (size_t pos = 0; pos < records.size(); pos += 38) {
    std::string key;
    for (int i = 0; i < 3; ++i) {
      // Each row field is an item number in 6 columns at offset 7 * i; it is resolved back to a
      // member name so the record can be matched to the CSV.
      const std::string* name = run.writer.getMemberName(std::stoi(records.substr(pos + 7 * i, 6)));
      ASSERT_NE(name, nullptr);
      key += (i ? "|" : "") + *name;
      EXPECT_EQ(records[pos + 7 * i + 6], ' ');
    }
    std::string value = records.substr(pos + 21, 15);
    ASSERT_TRUE(stored.count(key)) << key;
    EXPECT_EQ(value, std::string(15 - stored[key].size(), ' ') + stored[key]) << key;
    EXPECT_EQ(records.substr(pos + 36, 2), "\r\n");
  }
}

TEST(KernelParameters, IncludeMembersMissingFromTheOutline) {
  {
    JobRun run(std::vector<exchange_testing::Include>{{"Garden Hoe", {}}});
    const std::string par = run.dir.file("par");
    ASSERT_EQ(run.kernel.write(par.c_str(), run.dir.path().c_str(), &run.writer, &run.param,
                               &run.hierarchy),
              0);
    // With hierarchies: an empty file and no hierarchy block.
    EXPECT_NE(varsift::testing::readFile(par).find("\r\n" + run.number("Product") +
                                                   " 1\r\nDefault 0\r\n\r\n"),
              std::string::npos);
    // The include member is not in the outline, so Product's hierarchy file is empty and its block
    // stops after "Default 0" and a blank line.
    EXPECT_EQ(varsift::testing::readFile(run.kernel.fields()[1].hierarchyFile), "");
  }
  {
    JobRun run(std::vector<exchange_testing::Include>{{"Garden Hoe", {}}});
    run.param.setWithHierarchies(0);
    const std::string par = run.dir.file("par");
    ASSERT_EQ(run.kernel.write(par.c_str(), run.dir.path().c_str(), &run.writer, &run.param,
                               &run.hierarchy),
              0);
    // Without hierarchies Product keeps a single-level record shape even though its member is
    // missing.
    EXPECT_NE(varsift::testing::readFile(par).find("\r\nRecLen 8\r\nNumFields 1\r\n0 1 1 6\r\n"),
              std::string::npos);
    EXPECT_EQ(run.kernel.fields()[1].levels, 1);
  }
}

TEST(KernelParameters, UnwritableDirectoryFails) {
  JobRun run;
  const std::string missing = run.dir.file("no/such");
  EXPECT_EQ(run.kernel.write((missing + "/par").c_str(), missing.c_str(), &run.writer, &run.param,
                             &run.hierarchy),
            -2);
  // The failure goes through KAVFMessage, so the last recorded id tells which report was made.
  EXPECT_EQ(KAVFMessage::messageId(), msg::kOutlineAbort);
}

}  // namespace
