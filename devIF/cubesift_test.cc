// The cubesift program as a process: command line, standard-input mode, encoding, job-file
// defects and the side files each failure leaves.
#include "cubesift.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cubesift_testing.h"
#include "kavf_exception.h"
#include "message_ids.h"

namespace {

using namespace cubesift_testing;  // the helpers and fixture of these tests

TEST_F(CubesiftTest, NoArgumentsWritesTheUsageText) {
  Result r = runCubesift({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(withoutPrefixes(r.out), kUsage);
}

TEST_F(CubesiftTest, MissingArgumentReportsWithLogFile) {
  // Every option but -cleanupfile is given, so the required set is incomplete.
  Result r = runCubesift({"-userid", "tester", "-password", kPassword, "-parmfile", dir("job.xml"),
                          "-resultfile", dir("out.csv"), "-errfile", dir("err.xml"), "-logfile",
                          dir("log.txt")});
  EXPECT_EQ(r.status, 1);
  // The error document's two parameters are the program name and the log file, in that order.
  EXPECT_EQ(readFile(dir("err.xml")),
            errorDocument(msg::kArgumentsMissing, {"cubesift", dir("log.txt")}));
  std::string log = withoutPrefixes(readFile(dir("log.txt")));
  EXPECT_NE(log.find(kUsage), std::string::npos);
  EXPECT_NE(log.find("ERROR: not all necessary commandline arguments were present!\n"),
            std::string::npos);
  // The log shows the password only as asterisks.
  EXPECT_NE(log.find("ivOlapPassword: ********\n"), std::string::npos);
  // Nothing of the run was made.
  EXPECT_FALSE(fileExists(dir("cleanup.txt")));
  // Neither the cleanup file nor anything under tmp exists, because the argument check comes
  // before both are made.
  EXPECT_TRUE(listDir(dir("tmp")).empty());
}

TEST_F(CubesiftTest, MissingArgumentWithoutLogFileWritesNoErrorDocument) {
  // Without -logfile the error file reads as empty, and the error line goes to standard output
  // instead; "-encoding" is the last word and has no partner.
  Result r = runCubesift({"-userid", "tester", "-errfile", dir("err.xml"), "-encoding"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(readFile(dir("err.xml")), "");
  EXPECT_NE(r.out.find("ERROR: not all necessary commandline arguments were present!"),
            std::string::npos);
}

TEST_F(CubesiftTest, OptionsParsedInPairs) {
  // An unknown word is skipped with its partner; a later option replaces an earlier one; a
  // last word without partner is ignored; "-encoding" in a value position still selects.
  writeFile(dir("later.xml"), jobFile(kRoot, kDims));
  // The 18 words of options() come first, so the extra words pair up from an even position.
  // (-unknown, -parmfile) is skipped, and (-parmfile, later.xml) replaces job.xml. "-encoding",
  // though it falls where -location expects its value, still makes ISO-8859-1 the encoding.
  // (-location, host2) then wins over the earlier location, and -dangling stands alone.
  Result r =
      runCubesift(options({"-unknown", "-parmfile", "-parmfile", dir("later.xml"), "-location",
                           "-encoding", "ISO-8859-1", "x", "-location", "host2", "-dangling"}));
  // The run still ends with status 1 and cleans up like any failed run.
  EXPECT_EQ(r.status, 1);
  std::string log = readFile(dir("log.txt"));
  EXPECT_NE(log.find("Encoding = ISO-8859-1\n"), std::string::npos);
  // The << log prints the whole log when the check fails.
  EXPECT_NE(log.find("ivParmFile: " + dir("later.xml") + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ivOlapServer: host2\n"), std::string::npos) << log;
  expectCleanedUp();
}

TEST_F(CubesiftTest, DefaultServerAndEncodingAsLastWord) {
  writeFile(dir("job.xml"), jobFile(kRoot, kDims));
  // No -location is given, so the log names localhost as the server; the dangling -encoding takes
  // no value.
  Result r = runCubesift(options({"-encoding"}));
  EXPECT_EQ(r.status, 1);
  std::string log = readFile(dir("log.txt"));
  EXPECT_NE(log.find("ivOlapServer: localhost\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("8300"), std::string::npos);
}

TEST_F(CubesiftTest, UnknownEncodingEndsWith99AfterCleanUp) {
  writeFile(dir("job.xml"), jobFile(kRoot, kDims));
  // An encoding that no converter knows is refused only after the temporary directory exists, and
  // with status 99 instead of 1.
  Result r = runCubesift(options({"-encoding", "no-such-codepage"}));
  EXPECT_EQ(r.status, 99);
  EXPECT_EQ(readFile(dir("err.xml")),
            errorDocument(msg::kEncodingUnavailable, {"no-such-codepage"}));
  std::string log = readFile(dir("log.txt"));
  // The log names the run's temporary directory under the -tmpdir base, with a trailing slash;
  // expectCleanedUp then shows it is gone again.
  EXPECT_NE(log.find("Kernel uses temporary directory " + dir("tmp") + "/"), std::string::npos);
  expectCleanedUp();
}

TEST_F(CubesiftTest, StandardInputLineActsAsCommandLine) {
  std::string line;
  // Joins the options with tabs; pop_back drops the tab after the last value.
  for (const auto& a : options()) line += a + "\t";
  line.pop_back();
  // Trailing carriage returns, line feeds and tabs are no part of the last value.
  Result r = runCubesift({"-stdin"}, line + "\t\r\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(readFile(dir("err.xml")), errorDocument(msg::kJobFileMissing, {dir("job.xml")}));
  // The cleanup file lists the log and the progress file, one per line, followed by an empty line.
  EXPECT_EQ(readFile(dir("cleanup.txt")), dir("log.txt") + "\n" + dir("progress.txt") + "\n\n");
}

TEST_F(CubesiftTest, StandardInputLimits) {
  // An empty line is one empty argument: required options are missing.
  Result empty = runCubesift({"-stdin"}, "\n");
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.out.find("ERROR: not all necessary commandline arguments were present!"),
            std::string::npos);

  // A token is cut after 4095 characters.
  std::string longName = dir(std::string(5000, 'j'));
  std::vector<std::string> args = options();
  args[5] = longName;
  std::string line;
  for (const auto& a : args) line += a + "\t";
  Result cut = runCubesift({"-stdin"}, line + "\n");
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(readFile(dir("err.xml")),
            errorDocument(msg::kJobFileMissing, {longName.substr(0, 4095)}));

  // More than 49 tokens are refused.
  std::string many;
  // Fifty tokens, one more than the limit of 49.
  for (int i = 0; i < 50; ++i) many += "-x\t";
  Result tooMany = runCubesift({"-stdin"}, many + "\n");
  EXPECT_EQ(tooMany.status, 1);
  EXPECT_NE(tooMany.out.find("more than 49 arguments on standard input"), std::string::npos);

  // Characters after the first 19999 of the line are not read: the cleanup file option,
  // placed beyond them, is missing.
  fs::remove(dir("cleanup.txt"));
  std::vector<std::string> shortArgs = options();
  // Drops -cleanupfile and its value from the end; the 20000 characters of padding then push them
  // past character 19999.
  shortArgs.resize(shortArgs.size() - 2);
  std::string head;
  for (const auto& a : shortArgs) head += a + "\t";
  head += "-pad\t" + std::string(20000, 'p') + "\t-cleanupfile\t" + dir("cleanup.txt") + "\n";
  Result longLine = runCubesift({"-stdin"}, head);
  EXPECT_EQ(longLine.status, 1);
  EXPECT_FALSE(fileExists(dir("cleanup.txt")));
}

TEST_F(CubesiftTest, UnwritableCleanupFileEndsBeforeTheTemporaryDirectory) {
  std::vector<std::string> args = options();
  // The cleanup file is the last value of options(), and its directory does not exist.
  args.back() = dir("no-such-dir/cleanup.txt");
  Result r = runCubesift(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(readFile(dir("err.xml")),
            errorDocument(msg::kCleanupFileUnwritable, {dir("no-such-dir/cleanup.txt")}));
  EXPECT_NE(
      readFile(dir("log.txt"))
          .find("To cleanup file " + dir("no-such-dir/cleanup.txt") + " could not be written"),
      std::string::npos);
  // The run ends before any temporary directory is made under tmp.
  EXPECT_TRUE(listDir(dir("tmp")).empty());
}

TEST(KernelCommandTest, OptionalFilesOnlyWhenNamed) {
  KAVFParameter bare;
  KAVString command("before: ");
  // buildKernelCommand appends to what the command already holds, as the kept "before: " shows,
  // and quotes each file name, so "p f" stays one value; kernelArguments gives the same call as
  // separate words without quotes.
  buildKernelCommand(command, bare, "p f", "r", "t");
  EXPECT_STREQ(command.c_str(), "before: siftcore  -par \"p f\"  -resFile  \"r\"  -space \"t\"");
  EXPECT_EQ(kernelArguments(bare, "p f", "r", "t"),
            (std::vector<std::string>{"siftcore", "-par", "p f", "-resFile", "r", "-space", "t"}));

  KAVFParameter full;
  // Cleanup and progress files are added only when set on the parameter, with cleanup first.
  full.setCleanupFile("c");
  full.setProgressFile("g");
  KAVString both;
  buildKernelCommand(both, full, "p", "r", "t");
  EXPECT_STREQ(both.c_str(),
               "siftcore  -par \"p\"  -resFile  \"r\"  -space \"t\"  -cleanupfile  \"c\"  "
               "-progfile  \"g\"");
  EXPECT_EQ(kernelArguments(full, "p", "r", "t"),
            (std::vector<std::string>{"siftcore", "-par", "p", "-resFile", "r", "-space", "t",
                                      "-cleanupfile", "c", "-progfile", "g"}));

  // The job's fit comes last.
  KAVFParameter robust;
  // A robust fit adds -robust, and the sweeps add -maxIter with their number, after all the file
  // options.
  robust.setRobustFit(true);
  robust.setSweeps(3);
  KAVString fit;
  buildKernelCommand(fit, robust, "p", "r", "t");
  EXPECT_STREQ(fit.c_str(),
               "siftcore  -par \"p\"  -resFile  \"r\"  -space \"t\"  -robust  -maxIter 3");
  EXPECT_EQ(kernelArguments(robust, "p", "r", "t"),
            (std::vector<std::string>{"siftcore", "-par", "p", "-resFile", "r", "-space", "t",
                                      "-robust", "-maxIter", "3"}));
}

TEST_F(CubesiftTest, TemporaryDirectoryThatCannotBeMade) {
  // Two levels of 150 characters each make a base path so long that the program cannot make its
  // temporary directory inside it.
  std::string deep = dir(std::string(150, 'a') + "/" + std::string(150, 'b'));
  fs::create_directories(deep);
  std::vector<std::string> args = options();
  // Index 15 is the value after -tmpdir in options().
  args[15] = deep;  // -tmpdir
  writeFile(dir("job.xml"), jobFile(kRoot, kDims));
  Result r = runCubesift(args);
  EXPECT_EQ(r.status, 1);
  std::string head = errorDocument(msg::kTempDirUnavailable, {deep + "/"});
  std::string err = readFile(dir("err.xml"));
  // Only the text up to the last double quote of the expected document is compared; what follows
  // may differ.
  EXPECT_EQ(err.substr(0, head.rfind('"')), head.substr(0, head.rfind('"'))) << err;
  // The progress file holds the same single line as after a job-file defect.
  EXPECT_EQ(readFile(dir("progress.txt")), "8114\n");
  // Nothing is left inside the deep base.
  EXPECT_TRUE(listDir(deep).empty());
  EXPECT_EQ(readFile(dir("cleanup.txt")), dir("log.txt") + "\n" + dir("progress.txt") + "\n\n");
}

// ---- Job-file defects -------------------------------------------------------------------------

struct JobCase {
  // The label that SCOPED_TRACE shows for a failing case.
  const char* name;
  // The whole job file written for the case.
  std::string xml;
  // The message id the error document must carry.
  int id;
  // The expected message parameters, in order.
  std::vector<std::string> params;
};

std::string dimensionTable(const std::string& count, const std::string& dims) {
  // The count is passed as text, so non-numeric, huge and negative counts can be written as they
  // are.
  return "<dimension-table number-dimensions=\"" + count + "\">\n" + dims + "</dimension-table>\n";
}

// One well-formed measure dimension.
const std::string kMeasure =
    "<dimension name=\"Measures\" type=\"measure\" storage-type=\"dense\" position=\"1\"/>\n";

std::vector<JobCase> jobCases() {
  std::string root = kRoot;
  // Removes attr="value" from kRoot: b is where the name starts, the first quote after b opens the
  // value, and e is the next quote, which closes it. For "description" the cut takes
  // description="d" and leaves the blank before it.
  auto rootWithout = [&](const std::string& attr) {
    size_t b = root.find(attr + "=");
    size_t e = root.find('"', root.find('"', b) + 1);
    return root.substr(0, b) + root.substr(e + 1);
  };
  auto rootWith = [&](const std::string& attr, const std::string& value) {
    // Drops the attribute and appends it again with the new value at the end of the attribute
    // list.
    return rootWithout(attr) + " " + attr + "=\"" + value + "\"";
  };
  // One dimension declared as one, so the dimension table itself passes.
  std::string table1 = dimensionTable("1", kMeasure);
  // In the time-dimension cases, replace(16, 0, ...) inserts the attribute right after
  // "<dimension-table", the first 16 characters of kDims. 2147483647 is the largest int32_t; with
  // one dimension found, the counts differ. In the bomb, each &d; becomes ten &c;, each &c; ten
  // &b; and each &b; ten &a;, so the ten references in the description need 10+100+1000+10000
  // expansions.
  return {
      {"not well-formed", "<deviation-detection-interface", msg::kJobFileNotParsed, {}},
      {"wrong root", "<job/>", msg::kJobTagMissing, {"deviation-detection-interface"}},
      {"no dimension-table", jobFile(root, kMeasure), msg::kJobTagMissing, {"dimension-table"}},
      {"application missing",
       jobFile(rootWithout("subject-application"), table1),
       msg::kJobAttributeMissing,
       {"subject-application", "deviation-detection-interface"}},
      {"description missing",
       jobFile(rootWithout("description"), table1),
       msg::kJobAttributeMissing,
       {"description", "deviation-detection-interface"}},
      {"target-limit missing",
       jobFile(rootWithout("target-limit"), table1),
       msg::kJobAttributeMissing,
       {"target-limit", "deviation-detection-interface"}},
      {"target-limit no integer",
       jobFile(rootWith("target-limit", "abc"), table1),
       msg::kJobAttributeNotInteger,
       {"target-limit", "deviation-detection-interface"}},
      {"version", jobFile(rootWith("version", "7.2"), table1), msg::kJobVersion, {"7.2", "7.1"}},
      {"fit unknown",
       jobFile(root + " fit=\"Robust\"", table1),
       msg::kJobAttributeValue,
       {"Robust", "fit", "deviation-detection-interface"}},
      {"sweeps no integer",
       jobFile(root + " sweeps=\"three\"", table1),
       msg::kJobAttributeNotInteger,
       {"sweeps", "deviation-detection-interface"}},
      {"sweeps out of range",
       jobFile(root + " sweeps=\"0\"", table1),
       msg::kJobAttributeValue,
       {"0", "sweeps", "deviation-detection-interface"}},
      {"number-dimensions missing",
       jobFile(root, "<dimension-table>" + kMeasure + "</dimension-table>"),
       msg::kJobAttributeMissing,
       {"number-dimensions", "dimension-table"}},
      {"number-dimensions no integer",
       jobFile(root, dimensionTable("two", kMeasure)),
       msg::kJobAttributeNotInteger,
       {"number-dimensions", "dimension-table"}},
      {"time-dimension names the measure",
       jobFile(root, std::string(kDims).replace(16, 0, " time-dimension=\"Measures\"")),
       msg::kJobAttributeValue,
       {"Measures", "time-dimension", "dimension-table"}},
      {"time-dimension names no dimension of the job",
       jobFile(root, std::string(kDims).replace(16, 0, " time-dimension=\"Period\"")),
       msg::kJobAttributeValue,
       {"Period", "time-dimension", "dimension-table"}},
      {"too many dimensions",
       jobFile(root, dimensionTable("2", kMeasure + kMeasure + kMeasure)),
       msg::kJobDimensionCount,
       {"3", "dimension", "2"}},
      {"huge declared count",
       jobFile(root, dimensionTable("2147483647", kMeasure)),
       msg::kJobDimensionCount,
       {"1", "dimension", "2147483647"}},
      {"negative declared count",
       jobFile(root, dimensionTable("-1", "")),
       msg::kJobDimensionCount,
       {"0", "dimension", "-1"}},
      {"type capitalised",
       jobFile(root, dimensionTable("1",
                                    "<dimension name=\"M\" type=\"Measure\" "
                                    "storage-type=\"dense\" position=\"1\"/>")),
       msg::kJobAttributeValue,
       {"Measure", "type", "dimension"}},
      {"storage-type wrong",
       jobFile(root, dimensionTable("1",
                                    "<dimension name=\"M\" type=\"measure\" "
                                    "storage-type=\"packed\" position=\"1\"/>")),
       msg::kJobAttributeValue,
       {"packed", "storage-type", "dimension"}},
      {"position no integer",
       jobFile(root, dimensionTable("1",
                                    "<dimension name=\"M\" type=\"measure\" "
                                    "storage-type=\"dense\" position=\"1.5\"/>")),
       msg::kJobAttributeNotInteger,
       {"position", "dimension"}},
      {"dimension name missing",
       jobFile(root, dimensionTable("1",
                                    "<dimension type=\"measure\" "
                                    "storage-type=\"dense\" position=\"1\"/>")),
       msg::kJobAttributeMissing,
       {"name", "dimension"}},
      {"member name missing",
       jobFile(root, dimensionTable("1",
                                    "<dimension name=\"M\" type=\"measure\" "
                                    "storage-type=\"dense\" position=\"1\">"
                                    "<member/></dimension>")),
       msg::kJobAttributeMissing,
       {"member-name", "member"}},
      {"external entity",
       jobFile(root,
               "<dimension-table number-dimensions=\"1\">&x;" + kMeasure + "</dimension-table>",
               "<?xml version=\"1.0\"?>\n<!DOCTYPE deviation-detection-interface "
               "[<!ENTITY x SYSTEM \"file:///etc/hostname\">]>\n"),
       msg::kJobFileNotParsed,
       {}},
      {"entity expansion bomb",
       jobFile(rootWith("description", "&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;"), table1,
               "<?xml version=\"1.0\"?>\n<!DOCTYPE deviation-detection-interface ["
               "<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
               "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
               "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>\n"),
       msg::kJobFileNotParsed,
       {}},
      // The external DTD would be a fatal error if it were read; the file fails later.
      {"external DTD not read",
       jobFile(rootWith("version", "9.9"), table1,
               "<?xml version=\"1.0\"?>\n<!DOCTYPE deviation-detection-interface SYSTEM "
               "\"bad.dtd\">\n"),
       msg::kJobVersion,
       {"9.9", "7.1"}},
  };
}

TEST_F(CubesiftTest, JobFileDefectsEndTheRunCleanly) {
  // The file that the external DTD case names exists and is no DTD, so reading it would make the
  // parse fail.
  writeFile(dir("bad.dtd"), "<!ELEMENT <<< this is no DTD");
  for (const JobCase& c : jobCases()) {
    // Each case runs the program afresh in the same directory; SCOPED_TRACE names the case in any
    // failure message.
    SCOPED_TRACE(c.name);
    writeFile(dir("job.xml"), c.xml);
    Result r = runCubesift(options());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readFile(dir("err.xml")), errorDocument(c.id, c.params));
    // Every defect leaves the same progress line.
    EXPECT_EQ(readFile(dir("progress.txt")), "8114\n");
    expectCleanedUp();
  }
}

// A name the driver's encoding cannot hold would reach the server as another name.
TEST_F(CubesiftTest, NameOutsideTheEncodingIsRefused) {
  // The application name is given as raw bytes that ISO-8859-1 cannot hold.
  writeFile(dir("job.xml"),
            jobFile("subject-application=\"\xE6\x9D\xB1\xE4\xBA\xAC\" subject-database=\"B\" "
                    "target-limit=\"1\" version=\"7.1\" description=\"d\"",
                    kDims));
  Result r = runCubesift(options({"-encoding", "ISO-8859-1"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      readFile(dir("err.xml")),
      errorDocument(msg::kJobAttributeValue, {"\xE6\x9D\xB1\xE4\xBA\xAC", "subject-application",
                                              "deviation-detection-interface"}));
  expectCleanedUp();

  // The same name passes where the encoding holds it.
  Result ok = runCubesift(options({"-encoding", "Shift_JIS"}));
  EXPECT_EQ(ok.status, 1);
  // The run fails later for another reason, so only the content of the error document tells the
  // two runs apart.
  EXPECT_EQ(readFile(dir("err.xml")).find("8307"), std::string::npos);
}

TEST_F(CubesiftTest, EndlessJobFileIsRefused) {
  std::vector<std::string> args = options();
  // /dev/zero exists and never ends; the job file reader stops at its size bound, and the run
  // reports the file as not parsed.
  args[5] = "/dev/zero";
  Result r = runCubesift(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(readFile(dir("err.xml")), errorDocument(msg::kJobFileNotParsed, {}));
  expectCleanedUp();
}

TEST_F(CubesiftTest, DeeplyNestedJobFileIsReadWithoutCrash) {
  std::string open, close;
  // 200000 nested <n> elements make up the whole body of the root.
  for (int i = 0; i < 200000; ++i) {
    open += "<n>";
    close += "</n>";
  }
  writeFile(dir("job.xml"), jobFile(kRoot, open + close));
  Result r = runCubesift(options());
  EXPECT_EQ(r.status, 1);
  // Parsing the nesting succeeds, and the run ends only because the root has no dimension-table
  // child.
  EXPECT_EQ(readFile(dir("err.xml")), errorDocument(msg::kJobTagMissing, {"dimension-table"}));
  expectCleanedUp();
}

}  // namespace
