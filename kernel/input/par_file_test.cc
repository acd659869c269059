/*
 * Tests ParFile and DataFileScan against files written to a scratch directory. The fixture builds
 * a parameter file in the driver's layout, and each test edits that text and then checks either
 * the parsed values or the id and parameter of the KAVFException caught by failureOf.
 * CaptureOutput sends the kernel message stream into a string, so tests can also search the
 * printed messages. The last test applies random edits to the valid text and requires every run
 * either to parse or to fail with an id in the kernel's message range.
 */
#include "input/par_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <sstream>

#include "input/input_files_testing.h"
#include "message_ids.h"
#include "test_support.h"

using kernel_testing::CaptureOutput;
using kernel_testing::dataDesc;
using kernel_testing::dataRecord;
using kernel_testing::failureOf;
using kernel_testing::hierDesc;
using kernel_testing::hierRecord;
using varsift::testing::ScratchDir;
using varsift::testing::writeFile;

namespace {

// One dimension entry for driverParFile; levels is the number of fields in its hierarchy file.
struct DimLayout {
  std::string name;
  std::string hierFile;  // empty: record limit 0
  int levels = 0;
};

// The parameter file as the driver writes it.
std::string driverParFile(const std::vector<DimLayout>& dims, const std::string& dataFile) {
  // Each dimension gets exactly one hierarchy, Default, with limit -1 followed by a file
  // description, or with limit 0 and none.
  std::string s = "Version 1.2\r\nDataType ZORFILE\r\n\r\nSchema-Parameters\r\nNumDims " +
                  std::to_string(dims.size()) + "\r\n\r\n";
  for (const DimLayout& d : dims) {
    s += d.name + " 1\r\n";
    if (d.hierFile.empty()) {
      s += "Default 0\r\n\r\n";
    } else {
      s += "Default -1\r\n" + hierDesc(d.hierFile, d.levels) + "\r\n";
    }
  }
  // MaxTrans -1 asks for all records. The data description has one member field per dimension,
  // followed by the value field.
  s += "\r\nData-Parameters\r\nMaxTrans -1\r\nasciiData\r\nNumFiles 1\r\n" +
       dataDesc(dataFile, static_cast<int>(dims.size()));
  return s;
}

class ParFileTest : public ::testing::Test {
 protected:
  // Two dimensions: "11" with a three-level hierarchy file, "12" without one.
  void SetUp() override {
    // The data records name members 1 and 4 in the first dimension, both of which appear in the
    // hierarchy records.
    writeFile(dir_.file("hier"), hierRecord({1, 2, 3}) + hierRecord({4, 2, 3}));
    writeFile(dir_.file("data"), dataRecord({1, 7}, "2.5") + dataRecord({4, 8}, "1"));
    parText_ = driverParFile({{"11", dir_.file("hier"), 3}, {"12", "", 0}}, dir_.file("data"));
  }

  std::string writePar(const std::string& text) {
    writeFile(dir_.file("par"), text);
    return dir_.file("par");
  }

  kernel_testing::Failure parse(const std::string& text) {
    std::string name = writePar(text);
    // The parsed file is dropped at once; only a raised failure is reported.
    return failureOf([&] { ParFile p(name); });
  }

  ScratchDir dir_;
  std::string parText_;
  // One capture covers the whole test, so messages from several cases can be searched afterwards.
  CaptureOutput output_;
};

TEST_F(ParFileTest, ReadsTheDriverLayout) {
  ParFile p(writePar(parText_));
  EXPECT_EQ(p.version(), "1.2");
  EXPECT_EQ(p.dataType(), "ZORFILE");
  EXPECT_EQ(p.maxTrans(), -1);
  EXPECT_FALSE(p.binaryData());
  EXPECT_EQ(p.dataMode(), "asciiData");
  ASSERT_EQ(p.schema().numDimensions(), 2);
  EXPECT_EQ(p.schema().dimension(0).name(), "11");
  EXPECT_EQ(p.schema().dimension(0).hierarchy(0).fileDesc()->path(), dir_.file("hier"));
  EXPECT_FALSE(p.schema().dimension(1).hierarchy(0).hasFile());

  ASSERT_EQ(p.numDataFiles(), 1);
  const FileDesc& d = p.dataFile(0);
  EXPECT_EQ(d.path(), dir_.file("data"));  // the "\r" of the path line is not part of it
  // 31 bytes: two member fields of 6 digits plus a blank, 15 value columns, and 2 for "\r\n".
  EXPECT_EQ(d.recLen(), 7 * 2 + 17);
  ASSERT_EQ(d.numFields(), 3);
  EXPECT_EQ(d.field(1).name(), "2");
  // The field line "2 1 8 13" gives 1-based columns 8 to 13, stored as 0-based start 7 with length
  // 6.
  EXPECT_EQ(d.field(1).segment(0).start, 7);
  EXPECT_EQ(d.field(1).segment(0).length, 6);
  // The value field runs from column 15 to column 29, which is 15 columns.
  EXPECT_EQ(d.field(2).totalLength(), 15);
  EXPECT_TRUE(p.constraints().empty());
}

TEST_F(ParFileTest, AcceptsPlainLineEnds) {
  std::string text = parText_;
  // Each erase removes the "\r" of a pair and keeps the "\n".
  for (size_t i; (i = text.find("\r\n")) != std::string::npos;) text.erase(i, 1);
  ParFile p(writePar(text));
  EXPECT_EQ(p.dataFile(0).path(), dir_.file("data"));
  EXPECT_EQ(p.schema().dimension(0).hierarchy(0).numLevels(), 4);
}

TEST_F(ParFileTest, VersionAndDataType) {
  // rest begins at the blank line before Schema-Parameters, so each head replaces both the version
  // line and the data-type line.
  std::string rest = parText_.substr(parText_.find("\r\n\r\nSchema"));
  struct Case {
    std::string head;
    int id;
    std::string param;
  } cases[] = {
      {"Version 1.2\r\nDataType ZORFILE", 0, ""},
      {"V 1.1", 0, ""},                                  // 1.1 has no data-type line
      {"Version 1.2", msg::kParameterEntry, "ZORFILE"},  // next pair taken as the data type
      {"Version 1.2\r\nDataType ASCII", msg::kParameterEntry, "ZORFILE"},
      {"Version 2.0\r\nDataType ZORFILE", msg::kParameterEntry, "Version 1.2"},
      {"", msg::kParameterEntry, "Version 1.2"},
  };
  // With the empty head the first words are "Schema-Parameters NumDims", so "NumDims" is read as
  // the version and refused.
  for (const Case& c : cases) {
    auto f = parse(c.head + rest);
    EXPECT_EQ(f.id, c.id) << c.head;
    EXPECT_EQ(f.param, c.param) << c.head;
  }
}

TEST_F(ParFileTest, SkipsWordsBeforeSections) {
  std::string text = parText_;
  // The words are skipped because the parser searches for each section word rather than expecting
  // it next.
  text.insert(text.find("Schema-Parameters"), "any words here\r\n");
  text.insert(text.find("Data-Parameters"), "Comment more words\r\n");
  ParFile p(writePar(text));
  EXPECT_EQ(p.schema().numDimensions(), 2);
  EXPECT_EQ(p.numDataFiles(), 1);
}

// A NumDims smaller than the dimension entries that follow would leave a dimension out of the
// analysis: refused with 8218 "NumDims", whether the extra entry has a hierarchy file or not.
// Other words before "Data-Parameters" are still skipped.
TEST_F(ParFileTest, MoreDimensionEntriesThanNumDims) {
  // The third entry ends either "Default 0" or "Default -1" plus a file description; in both forms
  // its fourth word is a number, so both are caught.
  for (const std::string& third : {std::string(), dir_.file("hier")}) {
    std::string text = driverParFile(
        {{"11", dir_.file("hier"), 3}, {"12", "", 0}, {"13", third, 3}}, dir_.file("data"));
    // 9 is the length of "NumDims 3".
    text.replace(text.find("NumDims 3"), 9, "NumDims 2");
    auto f = parse(text);
    EXPECT_EQ(f.id, msg::kParameterEntry) << third;
    EXPECT_EQ(f.param, "NumDims") << third;
  }
  EXPECT_NE(output_.text().find("NumDims is 2 but dimension entry 13 follows the last one"),
            std::string::npos)
      << output_.text();
  std::string text = parText_;
  // This line has four words, but its second word is not a number, so it does not read as a
  // dimension entry.
  text.insert(text.find("Data-Parameters"), "Comment written on 2024-05-01\r\n");
  EXPECT_EQ(parse(text).id, 0);
}

TEST_F(ParFileTest, MissingSectionWords) {
  for (const char* word : {"Schema-Parameters", "Data-Parameters"}) {
    std::string text = parText_;
    // Replacing either word leaves the search running to the end of the stream.
    text.replace(text.find(word), std::string(word).size(), "Other");
    auto f = parse(text);
    EXPECT_EQ(f.id, msg::kParameterEntry);
    EXPECT_EQ(f.param, word);
  }
  EXPECT_NE(output_.text().find("search_token: The following parameter is missing "
                                "(Data-Parameters) in the parameter file\n"),
            std::string::npos);
}

TEST_F(ParFileTest, OverLongWords) {
  std::string text = parText_;
  // 256 characters is one more than the longest word allowed.
  text.insert(text.find("Schema-Parameters"), std::string(256, 'x') + " ");
  auto f = parse(text);
  EXPECT_EQ(f.id, msg::kInternal);
  EXPECT_EQ(f.param, "search_token:: buf > MaxStringLen");

  text = parText_;
  text.insert(text.find("Schema-Parameters"), std::string(255, 'x') + " ");
  EXPECT_EQ(parse(text).id, 0);  // 255 characters are fine

  text = parText_;
  // The data-mode word is read through the same word limit, so an over-long one fails too.
  text.replace(text.find("asciiData"), 9, std::string(300, 'a'));
  EXPECT_EQ(parse(text).id, msg::kInternal);
}

TEST_F(ParFileTest, UnreadableParameterFile) {
  // An absent file, a directory and an empty name are all refused, each with the name as
  // parameter.
  for (const std::string& name : {dir_.file("absent"), dir_.path(), std::string()}) {
    auto f = failureOf([&] { ParFile p(name); });
    EXPECT_EQ(f.id, msg::kParameterFileUnreadable) << name;
    EXPECT_EQ(f.param, name);
  }
  EXPECT_NE(output_.text().find("ParFile::ParFile Cannot read parameter file " +
                                dir_.file("absent") + "\n"),
            std::string::npos);
}

TEST_F(ParFileTest, BadFileDescriptions) {
  // Replaces the data file's field lines / counts.
  std::string head = parText_.substr(0, parText_.rfind("RecLen"));
  struct Case {
    std::string tail;
    int id;
    std::string param;
  } cases[] = {
      {"RecLen 31\r\nNumFields 3\r\n1 1 1 6\r\n2 1 8 13\r\n3 1 15 29\r\n", 0, ""},
      {"RecLen 31\r\nNumFields 3\r\n1 1 1 6\r\n2 x 8 13\r\n3 1 15 29\r\n", msg::kFieldInvalid, "2"},
      {"RecLen 31\r\nNumFields 3\r\n1 1 1 6\r\n2 1 8\r\n", msg::kFieldInvalid, "2"},  // cut short
      {"RecLen 31\r\nNumFields 3\r\n1 1 1 6\r\n2 1 8 13\r\n3 1 15 40\r\n", msg::kFieldInvalid,
       "3"},  // > RecLen
      {"RecLen 31\r\nNumFields 3\r\n1 1 0 6\r\n2 1 8 13\r\n3 1 15 29\r\n", msg::kFieldInvalid, "1"},
      {"RecLen 31\r\nNumFields 3\r\n1 1 6 3\r\n2 1 8 13\r\n3 1 15 29\r\n", msg::kFieldInvalid, "1"},
      {"RecLen 31\r\nNumFields 3\r\n1 -1\r\n", msg::kFieldInvalid, "1"},
      {"RecLen 31\r\nNumFields 3\r\n1 1000000000\r\n", msg::kFieldInvalid,
       "1"},  // no huge allocation
      {"RecLen 31\r\nNumFields 1\r\n1 1 1 6\r\n", msg::kInternal,
       ""},  // fewer fields than dimensions
      {"RecLen 0\r\nNumFields 3\r\n", msg::kInternal, ""},
      {"RecLen -31\r\nNumFields 3\r\n", msg::kInternal, ""},
      {"RecLen 99999999999\r\nNumFields 3\r\n", msg::kInternal, ""},
      {"RecLen abc\r\nNumFields 3\r\n", msg::kParameterEntry, "RecLen"},
      {"RecLen 31\r\nNumFields\r\n", msg::kParameterEntry, "NumFields"},
      {"RecLen", msg::kParameterEntry, "RecLen"},
  };
  for (const Case& c : cases) {
    auto f = parse(head + c.tail);
    EXPECT_EQ(f.id, c.id) << c.tail;
    // For kInternal the parameter is a whole message text, so only the id is compared.
    if (c.id != msg::kInternal) {
      EXPECT_EQ(f.param, c.param) << c.tail;
    }
  }
}

TEST_F(ParFileTest, PathLongerThan255CharactersIsAccepted) {
  // The full path is far longer than the 255-character word limit, so it passes only because paths
  // are read as whole lines.
  std::string longDir = dir_.path() + "/" + std::string(200, 'd');
  ASSERT_EQ(mkdir(longDir.c_str(), 0700), 0);
  std::string data = longDir + "/" + std::string(100, 'f');
  writeFile(data, dataRecord({1, 7}, "1"));
  std::string text = parText_;
  text.replace(text.rfind(dir_.file("data")), dir_.file("data").size(), data);
  ParFile p(writePar(text));
  EXPECT_EQ(p.dataFile(0).path(), data);
}

TEST_F(ParFileTest, SeveralDataFilesAndConstraints) {
  std::string text = parText_;
  // 10 is the length of "NumFiles 1"; a second description is then appended.
  text.replace(text.find("NumFiles 1"), 10, "NumFiles 2");
  text += dataDesc(dir_.file("data2"), 2);
  // Two slots, with only field 1 bounded to 10 ..= 20.
  text += "Constraints 2\r\n1 10 20\r\n";
  ParFile p(writePar(text));
  ASSERT_EQ(p.numDataFiles(), 2);
  EXPECT_EQ(p.dataFile(1).path(), dir_.file("data2"));
  const Constraints& c = p.constraints();
  ASSERT_EQ(c.numSlots(), 2u);
  EXPECT_FALSE(c.bound(0).set);
  EXPECT_TRUE(c.bound(1).set);

  // Field 0 holds 999999, yet it passes because slot 0 has no bound; the third value lies beyond
  // the slots and is never read.
  const char* inside[] = {"999999", "    10", "1"};
  const char* below[] = {"1", "     9", "1"};
  const char* above[] = {"1", "21", "1"};
  // "  abc " reads as 0, which is below 10.
  const char* text0[] = {"1", "  abc ", "1"};  // no number reads as 0
  EXPECT_TRUE(c.accepts(inside, 3));
  EXPECT_FALSE(c.accepts(below, 3));
  EXPECT_FALSE(c.accepts(above, 3));
  EXPECT_FALSE(c.accepts(text0, 3));
  // Binary references are compared directly, with no text parsing.
  int32_t refs[] = {5, 20};
  EXPECT_TRUE(c.accepts(refs, 2));
  refs[1] = 21;
  EXPECT_FALSE(c.accepts(refs, 2));
}

TEST_F(ParFileTest, BadConstraints) {
  struct Case {
    std::string tail;
    int id;
  } cases[] = {
      {"Constraints 2\r\n", 0},
      {"Other words\r\n", 0},  // only the word "Constraints" starts the table
      {"Constraints 3\r\n0 1 2\r\n", msg::kInternal},      // more slots than dimensions
      {"Constraints 2\r\n2 1 2\r\n", msg::kInternal},      // index outside the slots
      {"Constraints 2\r\n0 1\r\n", msg::kParameterEntry},  // line cut short
      {"Constraints 2\r\n0 a 2\r\n", msg::kParameterEntry},
      {"Constraints\r\n", msg::kParameterEntry},
  };
  // Each tail is appended after the complete data section.
  for (const Case& c : cases) EXPECT_EQ(parse(parText_ + c.tail).id, c.id) << c.tail;
}

TEST_F(ParFileTest, BinaryData) {
  std::string text = parText_.substr(0, parText_.find("asciiData"));
  // "binaryData" with no file name after it fails because the name word is missing.
  auto f = parse(text + "binaryData\r\n");
  EXPECT_EQ(f.id, msg::kParameterEntry);
  ParFile p(writePar(text + "binaryData " + dir_.file("cells.bin") + "\r\n"));
  EXPECT_TRUE(p.binaryData());
  EXPECT_EQ(p.binaryFileName(), dir_.file("cells.bin"));
  // Binary mode reads no file descriptions.
  EXPECT_EQ(p.numDataFiles(), 0);
}

// ---------------------------------------------------------------------------------------------
// DataFileScan

class DataFileScanTest : public ::testing::Test {
 protected:
  // Two fields: columns 1-3 and the two segments 5-6 + 8-8; RecLen 10 with "\r\n".
  FileDesc desc(const std::string& name, int32_t recLen = 10) {
    // Segments are {0-based start, length}, so "a" covers columns 1-3 and "b" joins columns 5-6
    // with column 8.
    std::vector<Field> fields;
    fields.emplace_back("a", std::vector<Field::Segment>{{0, 3}});
    fields.emplace_back("b", std::vector<Field::Segment>{{4, 2}, {7, 1}});
    return FileDesc(name, recLen, std::move(fields));
  }

  std::vector<std::string> scanAll(const FileDesc& d) {
    DataFileScan scan(d);
    std::vector<std::string> out;
    int n;
    // next returns null at the end; n receives the field count.
    while (const char* const* v = scan.next(&n)) {
      EXPECT_EQ(n, 2);
      // Each value ends with a NUL right after its characters.
      EXPECT_EQ(v[0][3], '\0');
      out.push_back(std::string(v[0]) + "|" + std::string(v[1]));
    }
    return out;
  }

  ScratchDir dir_;
  CaptureOutput output_;
};

TEST_F(DataFileScanTest, CutsFieldsOutOfFixedRecords) {
  // Each line, "\r\n" included, is exactly the 10-byte record length.
  writeFile(dir_.file("f"), "abc de f\r\nghi jk l\r\n");
  EXPECT_EQ(scanAll(desc(dir_.file("f"))), (std::vector<std::string>{"abc|def", "ghi|jkl"}));
}

TEST_F(DataFileScanTest, LineEndVariantsAndTails) {
  struct Case {
    const char* content;
    std::vector<std::string> records;
  } cases[] = {
      {"abc de f\nghi jk l\n", {"abc|def", "ghi|jkl"}},  // "\n" line ends
      {"abc de f\r\nghi jk l", {"abc|def", "ghi|jkl"}},  // last line end missing
      {"abc de f\r\nghi jk l\r", {"abc|def", "ghi|jkl"}},
      {"abc de f\nghi jk l", {"abc|def", "ghi|jkl"}},
      {"abc de f\r\n\r\n", {"abc|def"}},  // trailing empty line
      {"abc de f\r\n      \r\n", {"abc|def"}},
      {"      ", {}},  // 6 blank bytes: no record
  };
  for (const Case& c : cases) {
    writeFile(dir_.file("f"), c.content);
    EXPECT_EQ(scanAll(desc(dir_.file("f"))), c.records) << c.content;
  }
}

TEST_F(DataFileScanTest, IncompleteLastRecordIsAnError) {
  // The second record has only 5 of its 10 bytes.
  writeFile(dir_.file("f"), "abc de f\r\nghi j");
  auto f = failureOf([&] { scanAll(desc(dir_.file("f"))); });
  EXPECT_EQ(f.id, msg::kInternal);
  EXPECT_NE(f.param.find(dir_.file("f")), std::string::npos);
}

TEST_F(DataFileScanTest, WrongRecordLengthShiftsTheRecords) {
  writeFile(dir_.file("f"), "abc de f\r\nghi jk l\r\nmno pq r\r\n");
  // One byte too small: the second record starts one byte late, the tail is left over.
  auto f = failureOf([&] {
    std::vector<std::string> r = scanAll(desc(dir_.file("f"), 9));
    EXPECT_EQ(r.at(0), "abc|def");
    EXPECT_EQ(r.at(1), "\nghi|jkl");
  });
  // The bytes left after the last full 9-byte record are more than line ends, so the scan fails as
  // it does for an incomplete record.
  EXPECT_EQ(f.id, msg::kInternal);
}

TEST_F(DataFileScanTest, OpenFailures) {
  writeFile(dir_.file("five"), "12345");
  writeFile(dir_.file("six"), "123456");
  struct Case {
    std::string name;
    int id;
  } cases[] = {
      {"", msg::kNoInputFile},
      {dir_.file("absent"), msg::kInputFileUnopenable},
      {dir_.file("five"), msg::kInputFileEmpty},
      {dir_.path(), msg::kInputFileEmpty},  // a directory reads as nothing
  };
  for (const Case& c : cases) {
    auto f = failureOf([&] { DataFileScan scan(desc(c.name)); });
    EXPECT_EQ(f.id, c.id) << c.name;
    if (c.id != msg::kNoInputFile) {
      EXPECT_EQ(f.param, c.name);
    }
  }
  EXPECT_NE(output_.text().find("DataFileScan::DataFileScan The data file (" + dir_.file("five") +
                                ") is empty\n"),
            std::string::npos);
  EXPECT_NE(output_.text().find("DataFileScan::DataFileScan No data file specified\n"),
            std::string::npos);
  // Six bytes are not empty; with RecLen 17 they hold no complete record.
  FileDesc d = desc(dir_.file("six"), 17);
  auto f = failureOf([&] { DataFileScan scan(d); });
  EXPECT_EQ(f.id, 0);
}

TEST_F(DataFileScanTest, LongFilesCrossReadBlocks) {
  std::string content;
  // Each formatted record is 10 bytes, so the file is 3,000,000 bytes.
  const int n = 300000;  // about 3 MB: several read blocks
  for (int i = 0; i < n; ++i) {
    char rec[16];
    // Widths 3, 1, 2, 1, 1 and 2 add up to 10, matching RecLen 10.
    std::snprintf(rec, sizeof rec, "%03d %02d %d\r\n", i % 1000, i % 100, i % 10);
    content += rec;
  }
  writeFile(dir_.file("f"), content);
  FileDesc d = desc(dir_.file("f"));
  DataFileScan scan(d);
  int count = 0, fields;
  while (const char* const* v = scan.next(&fields)) {
    char expect[8];
    // Field b joins the two-digit column pair and the last digit; for example, record 1234 gives
    // "344".
    std::snprintf(expect, sizeof expect, "%02d%d", count % 100, count % 10);
    ASSERT_EQ(std::string(v[1]), expect) << count;
    ++count;
  }
  EXPECT_EQ(count, n);
  EXPECT_EQ(scan.recordsRead(), n);
}

// ---------------------------------------------------------------------------------------------
// Mangled parameter files: every outcome is a parsed file or a KAVFException.

TEST_F(ParFileTest, MangledParameterFilesNeverCrash) {
  // A fixed seed makes every run apply the same edits.
  std::mt19937 rng(20261215);
  const std::string tokens[] = {"0",
                                "-1",
                                "99999999999",
                                "1000000",
                                "Schema-Parameters",
                                "Data-Parameters",
                                "binaryData",
                                "Constraints",
                                "\r\n",
                                " ",
                                "1.1",
                                std::string(300, 'w'),
                                "\n\n",
                                "All"};
  std::string name = dir_.file("par");
  int parsed = 0, failed = 0;
  // Every round starts again from the valid text, with one to four edits.
  for (int round = 0; round < 2000; ++round) {
    std::string text = parText_;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      if (text.empty()) break;
      size_t at = rng() % text.size();
      switch (rng() % 6) {
        case 0:  // delete a run
          text.erase(at, 1 + rng() % 12);
          break;
        case 1:  // a random byte
          text[at] = static_cast<char>(rng() % 256);
          break;
        case 2:  // a token
          text.insert(at, tokens[rng() % std::size(tokens)]);
          break;
        case 3:  // duplicate a run
          // The copied run starts inside the text and is cut short at its end.
          text.insert(at, text.substr(rng() % text.size(), 1 + rng() % 40));
          break;
        case 4:  // cut the file
          // Cutting the file anywhere checks that a parse stopping early still ends in a failure.
          text.resize(at);
          break;
        case 5: {  // replace a number by another
          size_t d = text.find_first_of("0123456789", at);
          if (d != std::string::npos) text.replace(d, 1, std::to_string(rng() % 40));
          break;
        }
      }
    }
    writeFile(name, text);
    KAVFException::clear();
    try {
      ParFile p(name);
      ++parsed;
    } catch (const KAVFException&) {
      ++failed;
      // Every raised id must lie within the range bounded by kInternal and kUnknownMember.
      EXPECT_GE(KAVFException::getId(), msg::kInternal);
      EXPECT_LE(KAVFException::getId(), msg::kUnknownMember);
    }
  }
  // Both outcomes must occur, so the edits neither always break the file nor always leave it
  // valid.
  EXPECT_GT(parsed, 0);
  EXPECT_GT(failed, 0);
}

}  // namespace
