/*
 * Runs KAVFHierarchyWriter over test cubes opened through exchange_testing and checks the files it
 * writes. Walk connects a report writer and a hierarchy writer to one open cube. run sets the
 * hierarchies flag, writes the file into a scratch directory and turns it back into names with
 * decode, which maps each six-column field through the report writer's item numbers. The expected
 * records show outline order, leaf-first fields, the start level set by the number of include
 * members, exclusions, select dimensions, the depth limit and the failure paths.
 */
#include "hierarchy_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exchange_testing.h"
#include "message.h"
#include "write_report.h"

namespace {

using exchange_testing::dimension;
using exchange_testing::Include;
using exchange_testing::OpenCube;

// Each record as the names of its fields joined by "/", leaf first; checks the fixed layout.
std::vector<std::string> decode(const std::string& file, int32_t levels,
                                const KAVFOlapWriteReport& writer) {
  std::vector<std::string> out;
  // A record is levels six-column fields plus "\r\n", so the file length must be a multiple of 6 *
  // levels + 2, every record must end in "\r\n", and blank fields may only come last.
  const size_t recLen = 6 * levels + 2;
  EXPECT_EQ(file.size() % recLen, 0u) << file;
  for (size_t pos = 0; pos + recLen <= file.size(); pos += recLen) {
    EXPECT_EQ(file.substr(pos + recLen - 2, 2), "\r\n");
    std::string names;
    bool blank = false;
    for (int32_t f = 0; f < levels; ++f) {
      std::string field = file.substr(pos + 6 * f, 6);
      if (field == "      ") {
        blank = true;
        continue;
      }
      EXPECT_FALSE(blank) << "a member after a blank field";
      const std::string* name = writer.getMemberName(std::stoi(field));
      if (!names.empty()) names += "/";
      // An unknown item number shows as "?", so a bad number fails the comparison instead of
      // crashing the lookup.
      names += name ? *name : "?";
    }
    out.push_back(names);
  }
  return out;
}

struct Walk {
  explicit Walk(const char* database = "Sales") : cube(database) {}
  OpenCube cube;
  KAVFParameter param;
  // The hierarchy writer takes its item numbers from the same report writer that decode reads
  // names from, so the numbers written and the names read agree.
  KAVFOlapWriteReport writer{&param, &cube.olap};
  KAVFHierarchyWriter hierarchy{&writer, &cube.olap};
  varsift::testing::ScratchDir dir;
  int32_t levels = -1;

  std::vector<std::string> run(KAVFDimensionParameter& dim, int32_t withHierarchies = 1) {
    hierarchy.setWithHierarchies(withHierarchies);
    std::string path = dir.file("hier");
    EXPECT_EQ(hierarchy.writeHierarchyFile(&dim, path.c_str(), levels), 0);
    return decode(varsift::testing::readFile(path), levels, writer);
  }
};

// A single include member starts at level -1, so Branch takes no field and each record holds a
// leaf and its parent: two fields.
TEST(HierarchyWriter, OneIncludeMemberWithChildrenIsNotWritten) {
  Walk w;
  auto market = dimension("Branch", KAVFInclude, KAVFSparse, 1, {{"Branch", {}}});
  EXPECT_EQ(w.run(*market), (std::vector<std::string>{
                                "Bexley/Eden", "Mill End/Eden", "Sandy Heights/Wold", "Dalton/Wold",
                                "O'Lorn, ST/Capital", "Carlton/Capital", "Carlto/Capital"}));
  EXPECT_EQ(w.levels, 2);
}

// With two include members each one takes field 0, beside its children.
TEST(HierarchyWriter, SeveralIncludeMembersStartAtDepthZero) {
  Walk w;
  auto market = dimension("Branch", KAVFInclude, KAVFSparse, 1, {{"Wold", {}}, {"Eden", {}}});
  // Outline order, not job order.
  EXPECT_EQ(w.run(*market), (std::vector<std::string>{"Bexley/Eden", "Mill End/Eden",
                                                      "Sandy Heights/Wold", "Dalton/Wold"}));
  EXPECT_EQ(w.levels, 2);
}

// Row Cover is a leaf at level 0 while Coop's children reach level 1, so every record is 14 bytes.
// The third record, from byte 28, is Row Cover's number right-aligned, then one blank field.
TEST(HierarchyWriter, ShorterBranchesArePaddedWithBlankFields) {
  Walk w;
  auto product =
      dimension("Product", KAVFInclude, KAVFSparse, 1, {{"Coop", {}}, {"Row Cover", {}}});
  std::string path = w.dir.file("hier");
  ASSERT_EQ(w.hierarchy.writeHierarchyFile(product.get(), path.c_str(), w.levels), 0);
  EXPECT_EQ(w.levels, 2);
  const std::string file = varsift::testing::readFile(path);
  ASSERT_EQ(file.size(), 3u * 14);
  EXPECT_EQ(file.substr(28),
            std::string(6 - std::to_string(w.writer.items().find("Row Cover")).size(), ' ') +
                std::to_string(w.writer.items().find("Row Cover")) + "      \r\n");
  EXPECT_EQ(decode(file, 2, w.writer),
            (std::vector<std::string>{"Duck Coop/Coop", "Coop Compact/Coop", "Row Cover"}));
}

// Eden keeps only Mill End. All of Wold's children are non-additive, so Wold is written as a leaf
// at level 0 followed by a blank field.
TEST(HierarchyWriter, NonAdditiveMembersAndTheirSubtreesAreLeftOut) {
  Walk w;
  auto market = dimension("Branch", KAVFInclude, KAVFSparse, 1,
                          {{"Eden", {"Bexley"}}, {"Wold", {"Sandy Heights", "Dalton"}}});
  // Wold keeps no child and becomes a leaf itself.
  EXPECT_EQ(w.run(*market), (std::vector<std::string>{"Mill End/Eden", "Wold"}));
  EXPECT_EQ(w.levels, 2);
}

// Eden is a select leaf and is not descended; Bexley below it is found as an include member of its
// own.
TEST(HierarchyWriter, SelectDimensionsAreNotDescended) {
  Walk w;
  auto market = dimension("Branch", KAVFSelect, KAVFSparse, 1, {{"Eden", {}}, {"Bexley", {}}});
  EXPECT_EQ(w.run(*market, 0), (std::vector<std::string>{"Eden", "Bexley"}));
  EXPECT_EQ(w.levels, 1);
}

TEST(HierarchyWriter, WithoutHierarchiesEveryRecordHoldsTheLeafOnly) {
  Walk w;
  auto market = dimension("Branch", KAVFInclude, KAVFSparse, 1, {{"Eden", {}}});
  EXPECT_EQ(w.run(*market, 0), (std::vector<std::string>{"Bexley", "Mill End"}));
  EXPECT_EQ(w.levels, 1);
}

// A childless single include member starts at -1 and is moved to field 0, which gives one field.
TEST(HierarchyWriter, SingleLeafIncludeMemberGivesOneRecord) {
  Walk w;
  auto product = dimension("Product", KAVFInclude, KAVFSparse, 1, {{"Row Cover", {}}});
  EXPECT_EQ(w.run(*product), (std::vector<std::string>{"Row Cover"}));
  EXPECT_EQ(w.levels, 1);
}

// Duck Coop is met again as a shared instance; because it is an include member, the repeat is
// skipped rather than fatal.
TEST(HierarchyWriter, IncludeMemberMetAgainAsSharedInstanceIsSkipped) {
  Walk w;
  auto product = dimension("Product", KAVFInclude, KAVFSparse, 1, {{"Duck Coop", {}}});
  EXPECT_EQ(w.run(*product), (std::vector<std::string>{"Duck Coop"}));
}

// No name matches, so no leaf is written and the deepest leaf stays at depth 0.
TEST(HierarchyWriter, MembersMissingFromTheOutlineGiveAnEmptyFile) {
  Walk w;
  auto product = dimension("Product", KAVFInclude, KAVFSparse, 1, {{"Garden Hoe", {}}});
  EXPECT_EQ(w.run(*product), std::vector<std::string>{});
  EXPECT_EQ(w.levels, 0);
}

// Inside the included Product subtree a member is met twice, which ends the process with code 1.
TEST(HierarchyWriterDeathTest, SharedMemberInsideAnIncludedSubtreeEndsTheRun) {
  Walk w;
  auto product = dimension("Product", KAVFInclude, KAVFSparse, 1, {{"Product", {}}});
  std::string path = w.dir.file("hier");
  int32_t levels = 0;
  EXPECT_EXIT(w.hierarchy.writeHierarchyFile(product.get(), path.c_str(), levels),
              ::testing::ExitedWithCode(1), "");
}

TEST(HierarchyWriter, BranchesUpToTwentyMembersFitDeeperOnesFail) {
  Walk w("Deep");
  // Below L2 the chain holds L3 .. L22: twenty members.
  auto chain = dimension("Chain", KAVFInclude, KAVFSparse, 1, {{"L2", {}}});
  std::vector<std::string> records = w.run(*chain);
  EXPECT_EQ(w.levels, 20);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].substr(0, 8), "L22/L21/");
  // Below Chain it holds L1 .. L22: more than a record can take.
  auto whole = dimension("Chain", KAVFInclude, KAVFSparse, 1, {{"Chain", {}}});
  int32_t levels = 0;
  EXPECT_EQ(w.hierarchy.writeHierarchyFile(whole.get(), w.dir.file("deep").c_str(), levels), -2);
  EXPECT_EQ(KAVFMessage::messageId(), 8342);
}

// The file cannot be opened, so writeHierarchyFile returns -2 before any walk.
TEST(HierarchyWriter, UnwritablePathFails) {
  Walk w;
  auto product = dimension("Product", KAVFInclude, KAVFSparse, 1, {{"Coop", {}}});
  int32_t levels = 0;
  EXPECT_EQ(w.hierarchy.writeHierarchyFile(product.get(), w.dir.file("no/such").c_str(), levels),
            -2);
}

}  // namespace
