/*
 * Checks what a KAVFParameter record prints through operator<< and which values its setters take.
 * The dump must list fields in its own fixed order, whatever order the setters ran in. It omits
 * string fields that were never set and masks the password. Each dimension follows in slot order,
 * with its include members. Out-of-range values and slots are ignored, and an index beyond the
 * include-member or non-additive-member count stops the process with the assertion's text.
 */
#include "parameter.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <string>

#include "test_support.h"

namespace {

// Renders the record exactly as operator<< writes it, so each test can compare the whole text at
// once.
std::string dump(const KAVFParameter& p) {
  std::ostringstream out;
  out << p;
  return out.str();
}

TEST(KAVFParameterTest, FreshRecordDump) {
  KAVFParameter p;
  // Only the numeric and flag fields appear, because a string that was never set prints no line;
  // ivDescription in the next test, set to an empty string, prints with nothing after its colon.
  EXPECT_EQ(dump(p),
            "\nKAVFParameter: \n"
            "ivTargetLimit: 0\n"
            "ivSensitivity: 0\n"
            "ivWithHierachies: KAV_TRUE \n"
            "ivDebugStatus: KAV_FLASE \n"
            "ivNumberOfDimensions: 0\n");
  // An unset server is a null pointer, not an empty string, and with zero dimensions slot 0 does
  // not exist.
  EXPECT_EQ(p.getOlapServer(), nullptr);
  EXPECT_EQ(p.getDimension(0), nullptr);
}

TEST(KAVFParameterTest, FullDumpInFieldOrderWithMaskedPassword) {
  KAVFParameter p;
  // Set in another order than the dump's, to see that the dump keeps its own.
  p.setSubjectDatabase("Batch");
  p.setSubjectApplication("Supply");
  p.setCleanupFile("c.txt");
  p.setOlapPassword("s3cret-Pa55");
  p.setOlapUser("admin");
  p.setOlapServer("host1");
  p.setParmFile("job.xml");
  p.setResultFile("out.csv");
  p.setProgressFile("prog");
  p.setTempDir("/tmp");
  p.setVersion("8.1");
  p.setDescription("");
  p.setTargetLimit(25);
  p.setWithHierarchies(0);
  p.setDebugStatus(1);
  p.setNumberOfDimensions(2);

  // Branch goes into slot 1 and Measures into slot 0 afterwards, so the dump's order follows the
  // slots, not the calls.
  auto market = std::make_unique<KAVFDimensionParameter>("Branch", KAVFInclude, KAVFSparse, 3);
  // The count must come before setIncludeMember, whose index has to stay below it, as the death
  // test shows.
  market->setNumberIncludeMember(1);
  auto east = std::make_unique<KAVFIncludeMember>();
  east->setName("Eden");
  east->setNumberNonAdditiveMember(2);
  east->setNonAdditiveMember(0, "Mill End");
  east->setNonAdditiveMember(1, "Bexley");
  market->setIncludeMember(0, std::move(east));
  market->setMember("Eden");
  p.setDimension(1, std::move(market));
  auto measures = std::make_unique<KAVFDimensionParameter>("Measures", KAVFMeasure, KAVFDense, 1);
  measures->setMember("Measures");
  p.setDimension(0, std::move(measures));

  // The eleven-character password prints as eight asterisks, so not even its length shows.
  EXPECT_EQ(dump(p),
            "\nKAVFParameter: \n"
            "ivOlapServer: host1\n"
            "ivOlapUser: admin\n"
            "ivOlapPassword: ********\n"
            "ivParmFile: job.xml\n"
            "ivResultFile: out.csv\n"
            "ivProgressFile: prog\n"
            "ivTempDir: /tmp\n"
            "ivCleanupFile: c.txt\n"
            "ivSubjectApplication: Supply\n"
            "ivSubjectDatabase: Batch\n"
            "ivTargetLimit: 25\n"
            "ivSensitivity: 0\n"
            "ivVersion: 8.1\n"
            "ivDescription: \n"
            "ivWithHierachies: KAV_FALSE \n"
            "ivDebugStatus: KAV_TRUE \n"
            "ivNumberOfDimensions: 2\n"
            "\nKAVFDimensionParameter: \n"
            "ivName: Measures\n"
            "ivMember: Measures\n"
            "ivType: KAVFMeasure \n"
            "ivStorage: KAVFDense \n"
            "ivPosition: 1\n"
            "ivNumberIncludeMember: 0\n"
            "\nKAVFDimensionParameter: \n"
            "ivName: Branch\n"
            "ivMember: Eden\n"
            "ivType: KAVFInclude \n"
            "ivStorage: KAVFSparse \n"
            "ivPosition: 3\n"
            "ivNumberIncludeMember: 1\n"
            "\nKAVFIncludeMember: \n"
            "ivName: Eden\n"
            "ivNumberNonAdditiveMember: 2\n"
            "0.th NonAdditiveMember: Mill End\n"
            "1.th NonAdditiveMember: Bexley\n"
            "\n");
  // No part of the password may appear anywhere in the dump, not just on its own line.
  EXPECT_EQ(dump(p).find("s3cret"), std::string::npos);
}

TEST(KAVFParameterTest, SettersKeepTheirRules) {
  KAVFParameter p;
  p.setTargetLimit(7);
  // Zero and -3 are refused, so the limit stays 7.
  p.setTargetLimit(0);
  p.setTargetLimit(-3);
  EXPECT_EQ(p.getTargetLimit(), 7);

  p.setOlapServer("a");
  p.setOlapServer("b");
  EXPECT_STREQ(p.getOlapServer()->c_str(), "b");

  p.setNumberOfDimensions(1);
  // With one dimension only slot 0 exists, so slots 1 and -1 are ignored, and slot 0 stays empty
  // until it is set.
  p.setDimension(1, std::make_unique<KAVFDimensionParameter>());
  p.setDimension(-1, std::make_unique<KAVFDimensionParameter>());
  EXPECT_EQ(p.getDimension(0), nullptr);
  EXPECT_EQ(p.getDimension(1), nullptr);
  EXPECT_EQ(p.getDimension(-1), nullptr);
  p.setDimension(0, std::make_unique<KAVFDimensionParameter>("D", KAVFSelect, KAVFDense, 0));
  ASSERT_NE(p.getDimension(0), nullptr);
  EXPECT_STREQ(p.getDimension(0)->getName().c_str(), "D");

  // A negative count makes no slots.
  p.setNumberOfDimensions(-4);
  EXPECT_EQ(p.getNumberOfDimensions(), -4);
  EXPECT_EQ(p.getDimension(0), nullptr);
}

class KAVFParameterDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The assertion facility leaves its record file in the temporary directory.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("TMPDIR", scratch_.path().c_str(), 1);
  }
  void TearDown() override { unsetenv("TMPDIR"); }
  varsift::testing::ScratchDir scratch_;
};

TEST_F(KAVFParameterDeathTest, IndexViolationsEndTheProgram) {
  KAVFDimensionParameter dim;
  dim.setNumberIncludeMember(1);
  // With a count of 1 the only valid index is 0. Each pattern is matched against the assertion's
  // own text, so its spacing must follow that text exactly.
  EXPECT_DEATH(dim.getIncludeMember(1), "index < ivNumberIncludeMember && index >= 0");
  EXPECT_DEATH(dim.setIncludeMember(-1, nullptr), "index < ivNumberIncludeMember && index >= 0");
  KAVFIncludeMember member;
  member.setNumberNonAdditiveMember(2);
  EXPECT_DEATH(member.getNonAdditiveMember(2), "index < ivNumberNonAdditiveMember && index >=0");
  EXPECT_DEATH(member.setNonAdditiveMember(-1, "x"),
               "index < ivNumberNonAdditiveMember && index >=0");
}

}  // namespace
