/*
 * Tests the name table, the schema built from a parameter stream and its hierarchy file, and the
 * metadata handle interface over a cube opened from a parameter file. The name table tests pin
 * down three things: the hash, the numbering of keys from 1 in insertion order, and the moment the
 * slot table doubles. SchemaTest writes a hierarchy file into a scratch directory and parses a
 * one-dimension schema that points at it, so each test chooses the records, the level count and
 * the record limit. CubeTest extends this with a complete parameter file and a data file. Failures
 * are checked by their error id through failureOf, and printed messages through the captured
 * output.
 */
#include "input/schema.h"

#include <gtest/gtest.h>

#include <sstream>

#include "input/cube.h"
#include "input/input_files_testing.h"
#include "input/par_file.h"
#include "test_support.h"

using kernel_testing::CaptureOutput;
using kernel_testing::failureOf;
using kernel_testing::hierDesc;
using kernel_testing::hierRecord;
using kernel_testing::item;
using varsift::testing::ScratchDir;
using varsift::testing::writeFile;

namespace {

// ---------------------------------------------------------------------------------------------
// NameTable

TEST(NameTableTest, HashIsTheSignedPolynomialInThirteen) {
  // The hash adds each character times 13 to the power of its position, in 32-bit unsigned
  // arithmetic, so the empty key hashes to 0 and a one-character key hashes to its character code.
  EXPECT_EQ(NameTable::hash(""), 0u);
  EXPECT_EQ(NameTable::hash("a"), 97u);
  // The first character has weight 1 and the second weight 13: "ab" gives 97 + 98 * 13 = 1371.
  EXPECT_EQ(NameTable::hash("ab"), 97u + 98u * 13u);
  // '\xff' is read as -1, and -1 taken to 32 unsigned bits is 0xFFFFFFFF; an unsigned reading
  // would have given 255.
  EXPECT_EQ(NameTable::hash("\xff"), 0xFFFFFFFFu);  // characters are signed
  // 0x80 as a signed char is -128, so the second term subtracts 1664 and the sum wraps below zero.
  EXPECT_EQ(NameTable::hash("a\x80"), 97u - 128u * 13u);
  // 13^i wraps in 32 bits.
  std::string longKey(20, '1');
  // Recomputes the hash of twenty '1' characters (code 49) with the same wrapping arithmetic, p
  // running through 13^i mod 2^32.
  uint32_t h = 0, p = 1;
  for (int i = 0; i < 20; ++i, p *= 13) h += 49u * p;
  EXPECT_EQ(NameTable::hash(longKey), h);
}

// Numbers start at 1 and follow insertion order. Keys compare byte for byte, so leading spaces, a
// prefix digit or a trailing zero byte each make a new key.
TEST(NameTableTest, NumbersInInsertionOrderAndExactKeys) {
  NameTable t;
  bool isNew;
  EXPECT_EQ(t.insert("All", &isNew), 1u);
  EXPECT_TRUE(isNew);
  EXPECT_EQ(t.insert("    17"), 2u);
  EXPECT_EQ(t.insert("1    17"), 3u);
  EXPECT_EQ(t.insert(std::string_view("    17\0", 7)), 4u);  // longer by a zero byte
  // Inserting a known key returns its existing number and clears isNew, without using up a number.
  EXPECT_EQ(t.insert("    17", &isNew), 2u);
  EXPECT_FALSE(isNew);
  // find returns 0 for an absent key; three leading spaces are not four.
  EXPECT_EQ(t.find("   17"), 0u);
  EXPECT_EQ(t.find("1    17"), 3u);
  EXPECT_EQ(t.count(), 4u);
  EXPECT_EQ(t.key(3), "1    17");
  // The stored key keeps its embedded zero byte, so its length is 7 and not 6.
  EXPECT_EQ(t.key(4).size(), 7u);
}

// size() counts slots, which start at 16384 here; the load check runs at the start of insert,
// against the count before the new key is added.
TEST(NameTableTest, DoublesBeforeTheInsertThatFindsItOverSixTenths) {
  NameTable t;
  // 0.6 * 16384 = 9830.4: 9830 keys stay at 16384 slots, the 9831st tips it over.
  for (int i = 1; i <= 9831; ++i) ASSERT_EQ(t.insert(std::to_string(i)), uint32_t(i));
  EXPECT_EQ(t.size(), 16384u);
  EXPECT_EQ(t.find("1"), 1u);  // a plain lookup leaves the table alone
  EXPECT_EQ(t.size(), 16384u);
  EXPECT_EQ(t.insert("1"), 1u);  // the next insert doubles first, even for a known key
  EXPECT_EQ(t.size(), 32768u);
  for (int i = 9832; i <= 200000; ++i) ASSERT_EQ(t.insert(std::to_string(i)), uint32_t(i));
  for (int i = 1; i <= 200000; i += 7) ASSERT_EQ(t.find(std::to_string(i)), uint32_t(i));
  // 200000 keys exceed 0.6 * 262144 = 157286.4 but stay below 0.6 * 524288 = 314572.8, so the
  // table ends at 524288 slots.
  EXPECT_EQ(t.size(), 524288u);
}

// ---------------------------------------------------------------------------------------------
// Hierarchies

class SchemaTest : public ::testing::Test {
 protected:
  // A schema of one dimension "11" whose hierarchy file holds the records; fields are six
  // columns wide and named "0", "1", ...
  std::unique_ptr<Schema> read(const std::string& records, int levels,
                               const std::string& limit = "-1") {
    // The file has to exist before the Schema is built, because parsing opens it through the path
    // in the description.
    writeFile(dir_.file("hier"), records);
    // One dimension named "11" with one hierarchy "Default", whose record limit is the given text,
    // followed by hierDesc's file description; the CRLF line ends check that the parser accepts
    // them.
    std::istringstream in("NumDims 1\r\n11 1\r\nDefault " + limit + "\r\n" +
                          hierDesc(dir_.file("hier"), levels));
    // The Schema reads the whole stream in its constructor; a malformed input raises there, which
    // other tests catch with failureOf.
    return std::make_unique<Schema>(in);
  }

  // Keys of a level's members, in level order.
  static std::vector<std::string> keys(const Dimension& d, const Level& l) {
    std::vector<std::string> out;
    // A level's members are member numbers of the dimension; the name table turns each one back
    // into its key.
    for (uint32_t m : l.members()) out.emplace_back(d.names().key(m));
    return out;
  }

  // An ancestor's key is its field number followed by the item text, so one text on two fields
  // gives two distinct keys; leaf keys carry no prefix.
  static std::string anc(int field, int n) { return std::to_string(field) + item(n); }

  ScratchDir dir_;
  CaptureOutput output_;
};

// Two fields give one level per field plus the top level "All"; levels are named by their field
// number.
TEST_F(SchemaTest, OneRecordGivesThreeLevels) {
  auto s = read(hierRecord({17, 42}), 2);
  const Dimension& d = s->dimension(0);
  const Hierarchy& h = d.hierarchy(0);
  ASSERT_EQ(h.numLevels(), 3);
  EXPECT_EQ(h.level(0).name(), "0");
  EXPECT_EQ(h.level(1).name(), "1");
  EXPECT_EQ(h.level(2).name(), "All");
  EXPECT_EQ(keys(d, h.level(0)), std::vector<std::string>{item(17)});
  EXPECT_EQ(keys(d, h.level(1)), std::vector<std::string>{anc(1, 42)});
  EXPECT_EQ(keys(d, h.level(2)), std::vector<std::string>{"All"});
  // "All" is inserted first, then the chain in file order.
  EXPECT_EQ(d.names().key(1), "All");
  // A leaf key has no prefix, so the leaf's display name equals its key.
  EXPECT_EQ(d.member(d.names().find(item(17))).displayName(), item(17));
  // The ancestor's display name drops the field prefix "1".
  EXPECT_EQ(d.member(h.level(1).member(0)).displayName(), item(42));
  EXPECT_EQ(h.numLeaves(), 1);
  EXPECT_EQ(d.numLeaves(), 1);
}

TEST_F(SchemaTest, RaggedChainsTwoParentsAndSharedTexts) {
  // Leaves 1, 2 under 10 under 100; leaf 3 stops after 11 (ragged); leaf 2 also under 12, which
  // hangs directly below "All"; the text 100 also stands on level 1 under leaf 4.
  auto s = read(hierRecord({1, 10, 100}) + hierRecord({2, 10, 100}) + hierRecord({3, 11, 0}) +
                    hierRecord({2, 12, 0}) + hierRecord({4, 100, 100}),
                3);
  Dimension& d = s->dimension(0);
  const Hierarchy& h = d.hierarchy(0);
  ASSERT_EQ(h.numLevels(), 4);
  // findMember maps a key to its member number in the dimension.
  auto num = [&](const std::string& key) { return d.findMember(key); };

  // Leaf 2 keeps both parents in file order; its depth follows the deeper parent.
  ASSERT_EQ(h.numParents(num(item(2))), 2);
  EXPECT_EQ(h.parent(num(item(2)), 0), num(anc(1, 10)));
  EXPECT_EQ(h.parent(num(item(2)), 1), num(anc(1, 12)));
  // Parent 10 is at depth 3 and parent 12 at depth 2 below "All". The deeper one puts leaf 2 at
  // depth 4, which is level 0.
  EXPECT_EQ(h.levelOf(num(item(2))), 0);

  // Ragged: leaf 3 and its parent 11 sit one level higher than the full chains.
  EXPECT_EQ(h.levelOf(num(item(3))), 1);
  // Levels count down from the top: "All" is level 3 at depth 1, so a member at depth 2 is on
  // level 2.
  EXPECT_EQ(h.levelOf(num(anc(1, 11))), 2);
  EXPECT_EQ(h.levelOf(num(anc(1, 12))), 2);

  // The text 100 on two levels gives two members.
  EXPECT_NE(num(anc(1, 100)), num(anc(2, 100)));
  EXPECT_EQ(d.member(num(anc(1, 100))).displayName(), item(100));
  EXPECT_EQ(d.member(num(anc(2, 100))).displayName(), item(100));

  // Members of each level in ascending member number, indexed within the level.
  EXPECT_EQ(keys(d, h.level(0)), (std::vector<std::string>{item(1), item(2), item(4)}));
  EXPECT_EQ(keys(d, h.level(1)), (std::vector<std::string>{anc(1, 10), item(3), anc(1, 100)}));
  EXPECT_EQ(keys(d, h.level(2)), (std::vector<std::string>{anc(2, 100), anc(1, 11), anc(1, 12)}));
  EXPECT_EQ(keys(d, h.level(3)), std::vector<std::string>{"All"});
  // Leaf 3 is the second member of level 1, at index 1 counting from 0.
  EXPECT_EQ(h.indexInLevel(num(item(3))), 1);
  // A ragged leaf is shown as its own text, without losing a character.
  EXPECT_EQ(d.member(num(item(3))).displayName(), item(3));

  // Leaf 3 counts as a leaf even though it stands on level 1.
  EXPECT_EQ(h.numLeaves(), 4);
  EXPECT_EQ(h.numChildren(num(anc(2, 100))), 2);  // 10 and 100 below it
  // Only "All" is at depth 1; depth 4 holds leaves 1, 2 and 4.
  EXPECT_EQ(h.membersAtDepth(1), 1);
  EXPECT_EQ(h.membersAtDepth(4), 3);
}

// Twelve fields give thirteen levels. Fields 10 and 11 carry a two-digit prefix, and the display
// name must drop both digits.
TEST_F(SchemaTest, TwoDigitLevelPrefixes) {
  std::vector<int> chain;
  for (int i = 1; i <= 12; ++i) chain.push_back(i);
  auto s = read(hierRecord(chain), 12);
  const Dimension& d = s->dimension(0);
  const Hierarchy& h = d.hierarchy(0);
  ASSERT_EQ(h.numLevels(), 13);
  uint32_t m = h.level(10).member(0);
  EXPECT_EQ(d.member(m).key(), "10" + item(11));
  EXPECT_EQ(d.member(m).displayName(), item(11));
  // Climbing ten steps from the only leaf reaches the member of level 10.
  EXPECT_EQ(Level::ancestor(h, h.level(0).member(0), 10), m);
}

// Leaf 1 appears in two records, first under 10 and then under 11.
TEST_F(SchemaTest, AncestorClimbsFirstParents) {
  auto s = read(hierRecord({1, 10, 100}) + hierRecord({1, 11, 101}) + hierRecord({3, 12, 0}), 3);
  Dimension& d = s->dimension(0);
  const Hierarchy& h = d.hierarchy(0);
  uint32_t leaf = d.findMember(item(1));
  EXPECT_EQ(Level::ancestor(h, leaf, 1), d.findMember(anc(1, 10)));  // first parent wins
  // Level 2 is reached through 10 from the first record, so the result is its field-2 text 100,
  // not 101.
  EXPECT_EQ(Level::ancestor(h, leaf, 2), d.findMember(anc(2, 100)));
  EXPECT_EQ(Level::ancestor(h, leaf, 3), d.findMember("All"));
  // A short chain stops at the top instead of running off it.
  EXPECT_EQ(Level::ancestor(h, d.findMember(item(3)), 3), d.findMember("All"));
  // Levels of 0 and below are refused with id 8200 and a message that names the function.
  for (int bad : {0, -1}) {
    auto f = failureOf([&] { Level::ancestor(h, leaf, bad); });
    EXPECT_EQ(f.id, 8200);
    EXPECT_EQ(f.param, "Level::ancestor parlevel <= 0");
  }
}

// A positive limit reads only the first records, so limit "2" leaves leaf 3 out; a negative limit
// reads every record.
TEST_F(SchemaTest, RecordLimit) {
  std::string records = hierRecord({1, 10}) + hierRecord({2, 10}) + hierRecord({3, 11});
  EXPECT_EQ(read(records, 2, "2")->dimension(0).hierarchy(0).level(0).numMembers(), 2);
  EXPECT_EQ(read(records, 2, "-5")->dimension(0).hierarchy(0).level(0).numMembers(), 3);
}

TEST_F(SchemaTest, NoFileHierarchyHasTwoEmptyLevels) {
  // Dimension "11" has hierarchy Default with limit 0 and no file description; dimension "12" has
  // two such hierarchies, A and B.
  std::istringstream in("NumDims 2\n11 1\nDefault 0\n\n12 2\nA 0\nB 0\n");
  Schema s(in);
  Dimension& d = s.dimension(0);
  const Hierarchy& h = d.hierarchy(0);
  EXPECT_FALSE(h.hasFile());
  ASSERT_EQ(h.numLevels(), 2);
  // With no file, the bottom level takes the dimension's name.
  EXPECT_EQ(h.level(0).name(), "11");
  EXPECT_EQ(h.level(1).name(), "All");
  EXPECT_EQ(h.level(0).numMembers(), 0);
  EXPECT_EQ(d.numMembers(), 0u);
  // Data members join the dimension.
  EXPECT_EQ(d.findOrAddMember(item(5)), 1u);
  EXPECT_EQ(d.findOrAddMember(item(6)), 2u);
  EXPECT_EQ(d.findOrAddMember(item(5)), 1u);
  EXPECT_EQ(d.numMembers(), 2u);
  EXPECT_EQ(d.member(2).displayName(), item(6));
  // Members added this way get no node in the hierarchy.
  EXPECT_FALSE(h.hasNode(1));
  EXPECT_EQ(s.dimension(1).numHierarchies(), 2);
}

TEST_F(SchemaTest, LongLevelNamesAreCut) {
  std::string name(40, 'n');
  writeFile(dir_.file("hier"), hierRecord({1, 2}));
  std::istringstream in("NumDims 1\n11 1\nDefault -1\n" + dir_.file("hier") +
                        "\nRecLen 14\nNumFields 2\n" + name + " 1 1 6\n1 1 7 12\n");
  Schema s(in);
  // Level names longer than 31 characters are cut to 31, and a line reporting the cut is printed.
  EXPECT_EQ(s.dimension(0).hierarchy(0).level(0).name(), std::string(31, 'n'));
  EXPECT_EQ(output_.text(), "Level name: " + name + " truncated to 31 characters \n");
}

TEST_F(SchemaTest, MalformedHierarchies) {
  struct Case {
    std::string what;
    std::string schema;   // parameter text after "NumDims"
    std::string records;  // hierarchy file
    int id;
  } cases[] = {
      {"blank leaf", "1\n11 1\nD -1\n", hierRecord({1, 10}) + hierRecord({0, 10}), 8200},
      {"name too long", "1\n" + std::string(32, 'd') + " 1\nD 0\n", "", 8200},
      {"no hierarchies", "1\n    11 0\n", "", 8200},
      {"no dimensions", "0\n", "", 8200},
      {"missing hierarchy", "2\n11 1\nD 0\n", "", 8218},
      {"record limit no number", "1\n11 1\nD x\n", "", 8218},
      {"missing file", "1\n11 1\nD -1\n", "", 8221},
      {"short file", "1\n11 1\nD -1\n", "1 2\r\n", 8223},
  };
  // Each case prefixes its text with "NumDims " and expects the listed error id from the Schema
  // constructor.
  for (const Case& c : cases) {
    std::string text = "NumDims " + c.schema;
    // A case with no records leaves the file from an earlier case in place.
    if (!c.records.empty()) writeFile(dir_.file("hier"), c.records);
    // Only schemas with a "D -1" hierarchy read a file, so only they get a description; "missing
    // file" points at a path that is never written.
    if (c.schema.find("D -1") != std::string::npos) {
      text += hierDesc(c.what == "missing file" ? dir_.file("absent") : dir_.file("hier"), 2);
    }
    std::istringstream in(text);
    auto f = failureOf([&] { Schema s(in); });
    EXPECT_EQ(f.id, c.id) << c.what;
  }
}

TEST_F(SchemaTest, CollidingKeysAreCaught) {
  // Two-column leaves and one-column ancestors: the leaf "1x" and the ancestor x of field 1
  // share the key "1x".
  auto schemaFor = [&](const std::string& records) {
    writeFile(dir_.file("h"), records);
    std::istringstream in("NumDims 1\n  d 1\nD -1\n" + dir_.file("h") +
                          "\nRecLen 5\nNumFields 2\n0 1 1 2\n1 1 3 3\n");
    return failureOf([&] { Schema s(in); });
  };
  // 1x -> 1y and 1y -> 1x: a cycle.
  auto f = schemaFor("1xy\r\n1yx\r\n");
  EXPECT_EQ(f.id, 8200);
  EXPECT_NE(f.param.find("cycle"), std::string::npos);
  // 1a -> 1b -> 1c -> All: four levels from two fields.
  f = schemaFor("1ab\r\n1bc\r\n");
  EXPECT_EQ(f.id, 8200);
  // The chain needs more levels than two fields plus "All" provide, and the message says so.
  EXPECT_NE(f.param.find("levels"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Metadata interface and Cube

class CubeTest : public SchemaTest {
 protected:
  // Dimension 21 reads leaves 1 and 2 under 10 and leaf 3 under 11 from the hierarchy file.
  // Dimension 22 has limit 0 and no file. The data file holds one record.
  void SetUp() override {
    writeFile(dir_.file("hier"), hierRecord({1, 10}) + hierRecord({2, 10}) + hierRecord({3, 11}));
    writeFile(dir_.file("data"), "     1      5            1.5\r\n");
    std::string par =
        "Version 1.2\r\nDataType ZORFILE\r\n\r\nSchema-Parameters\r\nNumDims 2\r\n"
        "\r\n21 1\r\nDefault -1\r\n" +
        hierDesc(dir_.file("hier"), 2) +
        "\r\n22 1\r\nDefault 0\r\n\r\n\r\nData-Parameters\r\nMaxTrans -1\r\n"
        "asciiData\r\nNumFiles 1\r\n" +
        kernel_testing::dataDesc(dir_.file("data"), 2);
    writeFile(dir_.file("par"), par);
  }
};

TEST_F(CubeTest, CountsHandlesAndNames) {
  // metaOpenCube hands back an owned cube, which metaCloseCube takes back at the end.
  auto cube = metaOpenCube(dir_.file("par"));
  const MetaHandle none;
  const MetaHandle c = MetaHandle::of(*cube);
  int32_t n = -1;
  // Kind 0 counts the cube's dimensions; the empty handle stands where no second handle applies.
  OLAPGetMetaDataCount(c, none, 0, &n);
  EXPECT_EQ(n, 2);
  MetaHandle dims[2];
  // The arguments are kind 0, start index 0 and count 2, filling dims.
  OLAPGetMetaDataHandle(c, none, 0, 0, 2, dims);
  char buf[256];
  // metaGetName returns the number of characters written: "22" gives 2.
  EXPECT_EQ(metaGetName(dims[1], buf, sizeof buf), 2);
  EXPECT_STREQ(buf, "22");

  MetaHandle hier, levels[3];
  // Kind 1 lists a dimension's hierarchies, kind 2 a hierarchy's levels, kind 3 a level's members.
  OLAPGetMetaDataHandle(dims[0], none, 1, 0, 1, &hier);
  OLAPGetMetaDataCount(hier, none, 2, &n);
  EXPECT_EQ(n, 3);
  OLAPGetMetaDataHandle(hier, none, 2, 0, 3, levels);
  OLAPGetMetaDataCount(levels[1], none, 3, &n);
  // Level 1 holds the ancestors 10 and 11.
  EXPECT_EQ(n, 2);
  MetaHandle members[2];
  OLAPGetMetaDataHandle(levels[1], none, 3, 0, 2, members);
  metaGetName(members[1], buf, sizeof buf);
  EXPECT_STREQ(buf, item(11).c_str());            // display name without the level prefix
  // A 3-byte buffer fits two characters plus the terminating zero, and the return value counts
  // those two.
  EXPECT_EQ(metaGetName(members[1], buf, 3), 2);  // cut to the buffer
  EXPECT_STREQ(buf, "  ");

  // Kind 4: the member's dimension; kind 5: its parents in a hierarchy.
  MetaHandle leaf;
  // Index 2 of level 0 is leaf 3, whose only parent is 11.
  OLAPGetMetaDataHandle(levels[0], none, 3, 2, 1, &leaf);
  OLAPGetMetaDataCount(leaf, none, 4, &n);
  EXPECT_EQ(n, 1);
  MetaHandle dim;
  OLAPGetMetaDataHandle(leaf, none, 4, 0, 1, &dim);
  EXPECT_EQ(dim.dimension(), dims[0].dimension());
  // Kind 5 takes the hierarchy as its second handle.
  OLAPGetMetaDataCount(leaf, hier, 5, &n);
  EXPECT_EQ(n, 1);
  MetaHandle parent;
  OLAPGetMetaDataHandle(leaf, hier, 5, 0, 1, &parent);
  // The member's key keeps the field prefix that the display name drops.
  EXPECT_EQ(parent.memberOf()->key(), "1" + item(11));

  // Kinds without a result leave the count alone.
  n = -7;
  EXPECT_EQ(OLAPGetMetaDataCount(c, none, 6, &n), 0);
  EXPECT_EQ(OLAPGetMetaDataHandle(c, none, 11, 0, 1, nullptr), 0);
  EXPECT_EQ(OLAPGetMetaDataCount(c, none, 12, &n), 0);
  EXPECT_EQ(n, -7);
  EXPECT_EQ(output_.text(),
            "OLAPGetMetaDataCount: Not yet implemented\n"
            "OLAPGetMetaDataHandle: Not yet implemented\n");

  // Handles that do not fit the kind, indices outside the list.
  EXPECT_EQ(failureOf([&] { OLAPGetMetaDataCount(dims[0], none, 2, &n); }).id, 8200);
  // Start 1 with count 2 reaches past the cube's two dimensions.
  EXPECT_EQ(failureOf([&] { OLAPGetMetaDataHandle(c, none, 0, 1, 2, dims); }).id, 8200);
  // Kind 5 without a hierarchy as the second handle fails.
  EXPECT_EQ(failureOf([&] { OLAPGetMetaDataCount(leaf, none, 5, &n); }).id, 8200);
  metaCloseCube(std::move(cube));
}

TEST_F(CubeTest, ModelAndStatistics) {
  // Building a Cube straight from the parameter file gives a model of names, member counts and
  // handles into the schema.
  Cube cube(dir_.file("par"));
  ASSERT_EQ(cube.numDimensions(), 2);
  const CubeDimension& d0 = cube.dimension(0);
  EXPECT_EQ(d0.name, "21");
  ASSERT_EQ(d0.hierarchies.size(), 1u);
  EXPECT_EQ(d0.hierarchies[0].name, "Default");
  ASSERT_EQ(d0.hierarchies[0].levels.size(), 3u);
  EXPECT_EQ(d0.hierarchies[0].levels[0].numMembers, 3);
  // Each level entry points at the schema Level it describes.
  EXPECT_EQ(d0.hierarchies[0].levels[1].handle, &d0.handle->hierarchy(0).level(1));
  EXPECT_EQ(d0.hierarchies[0].levels[2].name, "All");

  std::ostringstream out;
  // The statistics list every level except the top "All": levels 0 and 1 for dimension 21, and
  // level 0 for dimension 22.
  printSchemaStatistics(cube, out);
  EXPECT_EQ(out.str(), "Cube Name " + dir_.file("par") +
                           "\n"
                           "Number of dimension 2\n"
                           " Dimension 0 21\n"
                           "  Hierarchy 0 number of levels 3\n"
                           "    Level 0 number of members 3\n"
                           "    Level 1 number of members 2\n"
                           " Dimension 1 22\n"
                           "  Hierarchy 0 number of levels 2\n"
                           "    Level 0 number of members 0\n");
}

// siftcore reads the schema and prints its statistics after the command-line echo.
TEST_F(CubeTest, SiftcorePrintsTheSchemaStatistics) {
  // Runs the built program in the scratch directory with its output captured.
  auto r = varsift::testing::runProgram(varsift::testing::builtProgram("kernel/siftcore"),
                                        {"-par", dir_.file("par"), "-space", dir_.path(),
                                         "-resFile", dir_.file("res"), "-alg", "aggs"},
                                        dir_.path());
  // The statistics must follow the version line and a blank line, in one unbroken block.
  EXPECT_NE(r.out.find("Output File Version: 7.1\n\nCube Name " + dir_.file("par") +
                       "\nNumber of dimension 2\n Dimension 0 21\n"
                       "  Hierarchy 0 number of levels 3\n"
                       "    Level 0 number of members 3\n"
                       "    Level 1 number of members 2\n Dimension 1 22\n"
                       "  Hierarchy 0 number of levels 2\n"
                       "    Level 0 number of members 0\n"),
            std::string::npos)
      << r.out;

  // A parameter file whose hierarchy file has vanished ends with the file's id.
  std::remove(dir_.file("hier").c_str());
  r = varsift::testing::runProgram(varsift::testing::builtProgram("kernel/siftcore"),
                                   {"-par", dir_.file("par")}, dir_.path());
  // A failed schema read ends the process with status 255.
  EXPECT_EQ(r.status, 255);
  // The error report names the id and then the path of the missing file.
  EXPECT_NE(r.out.find("Error Number :8221\nError Message:" + dir_.file("hier") + " \n"),
            std::string::npos)
      << r.out;
}

}  // namespace
