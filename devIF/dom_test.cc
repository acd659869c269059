// Reading well-formed job files into the job records. The failure paths end the process and are
// tested with the cubesift program (cubesift_test.cc).
#include "dom.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "parameter.h"
#include "test_support.h"

namespace {

using varsift::testing::ScratchDir;
using varsift::testing::writeFile;

// Sets the thread's default converter for one test and puts back "UTF-8" when the scope ends, even
// after a failed expectation, so later tests start from UTF-8 whatever they had set before.
struct ConverterScope {
  explicit ConverterScope(const char* name) { EXPECT_EQ(KAVString::setDefaultConverter(name), 0); }
  ~ConverterScope() { KAVString::setDefaultConverter("UTF-8"); }
};

// Each test gets its own scratch directory and a fresh parameter record.
class KAVFDOMTest : public ::testing::Test {
 protected:
  // Loads the bytes as a job file with the default converter.
  void load(const std::string& bytes) {
    // The file name is fixed, so every load in a test overwrites the same file.
    writeFile(scratch_.file("job.xml"), bytes);
    // ASSERT_EQ here only leaves this helper on failure. A defective file never returns at all,
    // because the loader ends the process.
    ASSERT_EQ(
        readXmlFile(param_, scratch_.file("job.xml").c_str(), 0, KAVString::getDefaultConverter()),
        0);
  }
  ScratchDir scratch_;
  KAVFParameter param_;
};

// Builds a job whose root always carries the four attributes used by every test. The extra root
// attributes are appended after them, and the body goes between the root tags.
std::string job(const std::string& rootAttributes, const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<deviation-detection-interface subject-application=\"Supply\" "
         "subject-database=\"Batch\" version=\"8.1\" description=\"\" " +
         rootAttributes + ">\n" + body + "</deviation-detection-interface>\n";
}

// Besides the ordinary fields, this shows that "sensitivity" and "olap-password" in the file do
// not reach the record. It also shows that absent or empty member names become empty strings
// rather than ending the run.
TEST_F(KAVFDOMTest, FillsTheRecords) {
  ConverterScope utf8("UTF-8");
  load(
      job("target-limit=\"25\" olap-password=\"ignored\" sensitivity=\"3\"",
          "<dimension-table number-dimensions=\"3\">\n"
          " <dimension name=\"Measures\" type=\"measure\" storage-type=\"dense\" position=\"0\"/>\n"
          " <dimension name=\"Branch\" type=\"include\" storage-type=\"sparse\" position=\"-2\">\n"
          "  <member member-name=\"Eden\">\n"
          "   <non-additive-member nonadd-member-name=\"Mill End\"/>\n"
          "   <non-additive-member/>\n"
          "  </member>\n"
          "  <member member-name=\"\"/>\n"
          " </dimension>\n"
          "</dimension-table>\n"
          // Dimensions outside the table count like those inside it.
          "<extra><dimension name=\"Period\" type=\"select\" storage-type=\"dense\" "
          "position=\"7\"/></extra>\n"));

  EXPECT_STREQ(param_.getSubjectApplication()->c_str(), "Supply");
  EXPECT_STREQ(param_.getSubjectDatabase()->c_str(), "Batch");
  EXPECT_STREQ(param_.getVersion()->c_str(), "8.1");
  EXPECT_STREQ(param_.getDescription()->c_str(), "");
  EXPECT_EQ(param_.getTargetLimit(), 25);
  EXPECT_EQ(param_.getSensitivity(), 0.0);
  EXPECT_EQ(param_.getOlapPassword(), nullptr);
  // Three dimensions: two inside the table and "Period" inside <extra>. The count comes from every
  // dimension element in the document, not only the children of the table.
  ASSERT_EQ(param_.getNumberOfDimensions(), 3);

  KAVFDimensionParameter* measures = param_.getDimension(0);
  ASSERT_NE(measures, nullptr);
  EXPECT_EQ(measures->getType(), KAVFMeasure);
  EXPECT_EQ(measures->getStorage(), KAVFDense);
  EXPECT_EQ(measures->getNumberIncludeMember(), 0);
  // With no members, getMember gives the dimension's own name.
  EXPECT_STREQ(measures->getMember().c_str(), "Measures");

  KAVFDimensionParameter* market = param_.getDimension(1);
  ASSERT_NE(market, nullptr);
  EXPECT_EQ(market->getType(), KAVFInclude);
  EXPECT_EQ(market->getStorage(), KAVFSparse);
  EXPECT_EQ(market->getPosition(), -2);
  ASSERT_EQ(market->getNumberIncludeMember(), 2);
  // With members present, getMember gives the name of the first member.
  EXPECT_STREQ(market->getMember().c_str(), "Eden");
  KAVFIncludeMember* east = market->getIncludeMember(0);
  ASSERT_EQ(east->getNumberNonAdditiveMember(), 2);
  EXPECT_STREQ(east->getNonAdditiveMember(0).c_str(), "Mill End");
  // A non-additive member without its name attribute still takes a slot, holding an empty string.
  EXPECT_STREQ(east->getNonAdditiveMember(1).c_str(), "");
  EXPECT_STREQ(market->getIncludeMember(1)->getName().c_str(), "");

  // The dimension found outside the table takes the third slot and keeps its own position.
  KAVFDimensionParameter* year = param_.getDimension(2);
  ASSERT_NE(year, nullptr);
  EXPECT_EQ(year->getType(), KAVFSelect);
  EXPECT_EQ(year->getPosition(), 7);
}

// Each row gives the root attributes and the values expected in the record. Rows that leave the
// trailing fields out expect the defaults: robust off, 0 sweeps, findings not by level.
TEST_F(KAVFDOMTest, FlagAndLimitRules) {
  ConverterScope utf8("UTF-8");
  struct Case {
    std::string attributes;
    int32_t limit, hierarchies, debug;
    bool robust = false;
    int32_t sweeps = 0;
    bool byLevel = false;
  };
  // Traced from the rows: target-limit 0 becomes 100 and -5 becomes 0. The flag values match
  // case-sensitively, so "Off" and "On" switch the flags while "off", "on" and empty values leave
  // hierarchies at 1 and debug at 0. A sweeps value of 50 is the top of its range and is accepted.
  const Case cases[] = {
      {"target-limit=\"0\"", 100, 1, 0},
      {"target-limit=\"-5\"", 0, 1, 0},
      {"target-limit=\"3\" hierarchy=\"Off\" debug=\"On\"", 3, 0, 1},
      {"target-limit=\"3\" hierarchy=\"off\" debug=\"on\"", 3, 1, 0},
      {"target-limit=\"3\" hierarchy=\"\" debug=\"\"", 3, 1, 0},
      {"target-limit=\"3\" fit=\"robust\" sweeps=\"3\"", 3, 1, 0, true, 3},
      {"target-limit=\"3\" fit=\"default\" sweeps=\"50\"", 3, 1, 0, false, 50},
      {"target-limit=\"3\" findings-order=\"level\"", 3, 1, 0, false, 0, true},
      {"target-limit=\"3\" findings-order=\"worth\"", 3, 1, 0, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    // A fresh record for each row, so no value carries over from the row before.
    KAVFParameter p;
    writeFile(scratch_.file("job.xml"),
              job(c.attributes, "<dimension-table number-dimensions=\"0\"/>"));
    // A null converter makes the loader use the thread's default converter, which is UTF-8 here.
    ASSERT_EQ(readXmlFile(p, scratch_.file("job.xml").c_str(), 0, nullptr), 0);
    EXPECT_EQ(p.getTargetLimit(), c.limit);
    EXPECT_EQ(p.getWithHierarchies(), c.hierarchies);
    EXPECT_EQ(p.getDebugStatus(), c.debug);
    EXPECT_EQ(p.getRobustFit(), c.robust);
    EXPECT_EQ(p.getSweeps(), c.sweeps);
    EXPECT_EQ(p.getFindingsByLevel(), c.byLevel);
  }
}

// Names reach the records in the driver's encoding, whatever the job file's own encoding.
TEST_F(KAVFDOMTest, NamesInTheDriversEncoding) {
  // Each case pairs the converter the driver uses with the encoding the file declares. It gives a
  // name's bytes as written in the file and as expected in the record.
  struct Case {
    const char* converter;
    std::string declaredEncoding;
    std::string fileName;  // the name as written in the file's encoding
    std::string native;    // the name as the driver holds it
  };
  const Case cases[] = {
      {"UTF-8", "UTF-8", "M\xC3\xBCller \xE6\x9D\xB1\xE4\xBA\xAC",
       "M\xC3\xBCller \xE6\x9D\xB1\xE4\xBA\xAC"},
      {"ISO-8859-1", "UTF-8", "M\xC3\xBCller", "M\xFCller"},
      {"UTF-8", "ISO-8859-1", "M\xFCller", "M\xC3\xBCller"},
      {"windows-1252", "ISO-8859-1", "\xC9t\xE9", "\xC9t\xE9"},
      {"Shift_JIS", "UTF-8", "\xE6\x9D\xB1\xE4\xBA\xAC", "\x93\x8C\x8B\x9E"},
      {"Shift_JIS", "Shift_JIS", "\x93\x8C\x8B\x9E", "\x93\x8C\x8B\x9E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.converter) + " from " + c.declaredEncoding);
    // The scope is rebuilt on each pass, so each case starts from its own converter and leaves
    // UTF-8 behind.
    ConverterScope conv(c.converter);
    std::string xml = "<?xml version=\"1.0\" encoding=\"" + c.declaredEncoding +
                      "\"?>\n<deviation-detection-interface subject-application=\"" + c.fileName +
                      "\" subject-database=\"Batch\" target-limit=\"1\" version=\"7.1\" "
                      "description=\"x\"><dimension-table number-dimensions=\"1\">"
                      "<dimension name=\"" +
                      c.fileName +
                      "\" type=\"measure\" storage-type=\"dense\" position=\"1\"/>"
                      "</dimension-table></deviation-detection-interface>";
    KAVFParameter p;
    writeFile(scratch_.file("job.xml"), xml);
    // The converter is read after the scope has set it, so the loader gets the one chosen for this
    // case.
    ASSERT_EQ(readXmlFile(p, scratch_.file("job.xml").c_str(), 0, KAVString::getDefaultConverter()),
              0);
    EXPECT_EQ(std::string(p.getSubjectApplication()->c_str()), c.native);
    // The dimension has no members, so both its name and getMember must come out in the driver's
    // encoding.
    EXPECT_EQ(std::string(p.getDimension(0)->getName().c_str()), c.native);
    EXPECT_EQ(std::string(p.getDimension(0)->getMember().c_str()), c.native);
  }
}

// A large job is read in one pass: every dimension and member lands in its slot.
TEST_F(KAVFDOMTest, LargeJobFile) {
  ConverterScope utf8("UTF-8");
  constexpr int kDims = 20000;
  std::string dims;
  for (int d = 0; d < kDims; ++d) {
    std::string n = std::to_string(d);
    dims += "<dimension name=\"D" + n + "\" type=\"select\" storage-type=\"dense\" position=\"" +
            n + "\"><member member-name=\"M" + n + "a\"/><member member-name=\"M" + n +
            "b\"><non-additive-member nonadd-member-name=\"N" + n + "\"/></member></dimension>\n";
  }
  // The declared count matches the number of dimension elements written.
  load(job("target-limit=\"1\"", "<dimension-table number-dimensions=\"" + std::to_string(kDims) +
                                     "\">" + dims + "</dimension-table>"));
  ASSERT_EQ(param_.getNumberOfDimensions(), kDims);
  // Samples the first, second, middle and last dimensions rather than all 20000.
  for (int d : {0, 1, kDims / 2, kDims - 1}) {
    std::string n = std::to_string(d);
    KAVFDimensionParameter* dim = param_.getDimension(d);
    ASSERT_NE(dim, nullptr);
    EXPECT_EQ(std::string(dim->getName().c_str()), "D" + n);
    ASSERT_EQ(dim->getNumberIncludeMember(), 2);
    EXPECT_EQ(std::string(dim->getMember().c_str()), "M" + n + "a");
    // Member "a" was written with no children, so its non-additive count is 0.
    EXPECT_EQ(dim->getIncludeMember(0)->getNumberNonAdditiveMember(), 0);
    EXPECT_EQ(std::string(dim->getIncludeMember(1)->getNonAdditiveMember(0).c_str()), "N" + n);
  }
}

// A UTF-16 file with a byte-order mark. All of its text lies in the basic plane, so there is one
// code unit per character.
TEST_F(KAVFDOMTest, Utf16JobFile) {
  ConverterScope utf8("UTF-8");
  std::u16string text =
      u"\uFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?><deviation-detection-interface "
      u"subject-application=\"\u00C5rhus\" subject-database=\"Batch\" target-limit=\"1\" "
      u"version=\"7.1\" description=\"x\"><dimension-table number-dimensions=\"0\"/>"
      u"</deviation-detection-interface>";
  std::string bytes;
  // Each unit is written low byte first, so the file is little-endian: '<' (0x003C) becomes 0x3C
  // 0x00 and the mark becomes 0xFF 0xFE.
  for (char16_t u : text) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  load(bytes);
  // The name is read from UTF-16 and reaches the record in the UTF-8 set by the scope.
  EXPECT_STREQ(param_.getSubjectApplication()->c_str(), "\xC3\x85rhus");
}

}  // namespace
