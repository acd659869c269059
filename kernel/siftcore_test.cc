// The kernel's command line, options files and failure path, run as a real process.
#include <gtest/gtest.h>

#include <sstream>

#include "kavf_exception.h"
#include "kernel_options.h"
#include "message_ids.h"
#include "test_support.h"

using varsift::testing::readFile;
using varsift::testing::runProgram;
using varsift::testing::ScratchDir;
using varsift::testing::writeFile;

namespace {

// The usage text of "-help", byte for byte: the kernel's long-standing text, then the options
// added since in a block of their own.
const char kUsage[] = R"(Main Parameters:
  -par <parameter-file> 

  -options <option-file> (for command-line parameters)

Display Parameters:
  -logfile <filename> (dump screen output to file instead of stdout)

Tuning Parameters (optional):
  -mem <memory size in MB> (default: 32MB)
  -space <directory-with-lots-of-space>

Information:
  -version (to print the version info)
  -time (measure time spent executing code?  default: no)
Miscelleneous exceptions specific options
  -agg <agg-filename> (optional param to control which input attributes are 
     used for computing exceptions and what aggregate function is used
 -explain (generate explanations for exceptions)
 -textExplain (generate 1-sentence textual explanation too
     has effect only with the explain option
 -model <str> do model selection 
   str='auto' : automically choose model using statiscal methods
   str=<list-of-terms> : user specifies what terms not to use
 -modelType <str> do model selection 
   str='Counts':data indicates counts or frequency (contingency-tables) 
   str='Log_normal': log of the data normally distributed (default)
   str='Normal': data normally distributed
 -order <order-string> (order of input data: use this if data is already sorted in some order and thus save on sorting cost
 -thres <float> (optional user parameter to specify cut-off for exceptions
 -thresPercent <float> (maximum percent of numbers to report as exceptions(default 0.1%)
 -alg <alg-str> (control how to find exceptions)
   alg-str='single':fit a single equation at the most detail level
   alg-str='multi':fit equations at all levels of aggregation
   alg-str='timeSingle':fit special equation along time..
   alg-str='timeMulti':fit special equation along time..
 -summary (summarize to get in-exceptions at aggregate levels)
 -resFile <file-name> (for storing exceptions, default: 'Exceptions')
 -errfile <file-name> (for storing Errors-Messages)

Added options:
  -threads <n> (threads to compute with; default: the cores the process may use)
  -robust (every effect is the median of its group's residuals: one outlying cell does
     not move the values expected for its neighbours; not with -modelType Counts)
)";

// Path of the built kernel binary that the process tests run as a child process.
std::string siftcore() {
  return varsift::testing::builtProgram("kernel/siftcore");
}

// Every option lands in its record even among words the parser only echoes. -thresPercent is a
// percent turned into a fraction, -thres takes the leading number of " 2.5x", and a non-numeric
// -maxIter gives 0. An empty -order still sets hasOrder, and -noname and -batch clear flags that
// default to true. All 25 words are echoed.
TEST(KernelCommandLineTest, OptionsFillTheRecords) {
  KernelOptions o;
  KernelFiles f;
  std::ostringstream out;
  KernelCommandLine cl(o, f, out);
  cl.parse({"-par",    "p.par",  "-mem",     "4096",     "-thresPercent",
            "5",       "-thres", " 2.5x",    "-alg",     "timeMulti",
            "-noname", "-batch", "-explain", "-maxIter", "abc",
            "-model",  "auto",   "-order",   "",         "-data",
            "d",       "-timer", "3",        "-resDir",  "r"});
  EXPECT_EQ(f.parFile, "p.par");
  // 4096 MB is 4294967296 bytes, which is beyond the int32 range.
  EXPECT_EQ(o.memBytes, 4096 * int64_t{1048576});  // 4 GB does not overflow
  EXPECT_FLOAT_EQ(o.thresPercent, 0.05f);
  EXPECT_FLOAT_EQ(o.thres, 2.5f);
  EXPECT_EQ(o.alg, ALG_TIME_MULTI);
  EXPECT_FALSE(o.names);
  EXPECT_FALSE(o.batch);
  EXPECT_TRUE(o.explain);
  EXPECT_EQ(o.maxIter, 0);  // not a number
  EXPECT_EQ(o.model, "auto");
  EXPECT_TRUE(o.hasOrder);
  EXPECT_TRUE(f.dataGiven);
  EXPECT_EQ(cl.echoWords().size(), 25u);

  // The default -mem is 67108864 bytes, which is 64 times 1048576.
  KernelOptions d;  // defaults
  EXPECT_EQ(d.memBytes, 67108864);
  EXPECT_EQ(d.alg, ALG_MULTI);
  EXPECT_TRUE(d.names && d.batch);
  EXPECT_EQ(d.maxIter, 1);
}

// Each case must throw and leave an id and a first parameter, or no parameters, in KAVFException's
// static state. -threads takes only a plain integer from 1 up to a limit below 257: zero,
// decimals, suffixes, exponents, a leading space, 257 and a missing value all fail as an unknown
// option. -version wins over the bogus word after it, and -secret, like -help, ends with the usage
// id and no parameters.
TEST(KernelCommandLineTest, FailuresCarryTheirIds) {
  struct Case {
    std::vector<std::string> words;
    int id;
    const char* param;
  } cases[] = {
      {{"-version", "-bogus"}, msg::kVersionShown, "May 10, 1995"},
      {{"-alg", "Apriori"}, msg::kUnknownAlgorithm, "Apriori"},
      {{"-time"}, msg::kUnknownOption, "-time"},
      {{"-par", "x", "-maxTrans", "5"}, msg::kUnknownOption, "-maxTrans"},
      {{"-threads", "0"}, msg::kUnknownOption, "-threads"},
      {{"-threads", "many"}, msg::kUnknownOption, "-threads"},
      {{"-threads", "3.5"}, msg::kUnknownOption, "-threads"},
      {{"-threads", "2x"}, msg::kUnknownOption, "-threads"},
      {{"-threads", "1e1"}, msg::kUnknownOption, "-threads"},
      {{"-threads", " 4"}, msg::kUnknownOption, "-threads"},
      {{"-threads", "257"}, msg::kUnknownOption, "-threads"},
      {{"-threads"}, msg::kUnknownOption, "-threads"},
      {{"-help"}, msg::kUsageShown, nullptr},
      {{"-secret"}, msg::kUsageShown, nullptr},
      {{"-options", "/nonexistent/opts"},
       msg::kInternal,
       "read_options_file: Error opening options file"},
  };
  // Each case gets fresh records and a fresh parser. The id and parameters are read back through
  // static accessors right after the throw, before the next case replaces them.
  for (const auto& c : cases) {
    KernelOptions o;
    KernelFiles f;
    std::ostringstream out;
    KernelCommandLine cl(o, f, out);
    EXPECT_THROW(cl.parse(c.words), KAVFException) << c.words[0];
    EXPECT_EQ(KAVFException::getId(), c.id) << c.words[0];
    if (c.param) {
      EXPECT_STREQ(KAVFException::getParam(0), c.param);
    } else {
      EXPECT_EQ(KAVFException::getParamCount(), 0);
    }
  }
}

// The usage text is compared byte for byte, so any change to printUsage needs kUsage changed with
// it.
TEST(KernelCommandLineTest, UsageIsTheLongStandingTextThenTheAddedOptions) {
  std::ostringstream out;
  KernelCommandLine::printUsage(out);
  EXPECT_EQ(out.str(), kUsage);

  // The options of the added block are ones the parser takes.
  KernelOptions o;
  KernelFiles f;
  KernelCommandLine cl(o, f, out);
  cl.parse({"-threads", "2", "-robust"});
  EXPECT_EQ(o.threads, 2);
  EXPECT_TRUE(o.robust);
}

// The inner file separates its words with a tab and ends in CRLF, and the outer file indents with
// spaces. Both still split into plain words, which replace each -options pair in place, as the
// echoed words show.
TEST(KernelCommandLineTest, OptionsFilesExpandInPlaceAndMayNest) {
  ScratchDir dir;
  writeFile(dir.file("inner"), "-alg\tsingle\r\n");
  writeFile(dir.file("outer"),
            "-explain\n  -options " + dir.file("inner") + "\n" + std::string(300, 'w'));
  KernelOptions o;
  KernelFiles f;
  std::ostringstream out;
  KernelCommandLine cl(o, f, out);
  EXPECT_THROW(cl.parse({"-first", "-options", dir.file("outer")}), KAVFException);
  // The over-long last word reads as a 255- and a 45-character word; the first is unknown.
  EXPECT_EQ(KAVFException::getId(), msg::kUnknownOption);
  EXPECT_EQ(std::string(KAVFException::getParam(0)), std::string(255, 'w'));
  // Options read before the failing word have already taken effect when parse throws.
  EXPECT_TRUE(o.first && o.explain);
  EXPECT_EQ(o.alg, ALG_SINGLE);
  std::vector<std::string> echoed(cl.echoWords().begin(), cl.echoWords().begin() + 4);
  EXPECT_EQ(echoed, (std::vector<std::string>{"-first", "-explain", "-alg", "single"}));

  // An options file that names itself ends with an error, not a stack overflow.
  writeFile(dir.file("self"), "-options " + dir.file("self"));
  KernelCommandLine loop(o, f, out);
  EXPECT_THROW(loop.parse({"-options", dir.file("self")}), KAVFException);
  EXPECT_EQ(KAVFException::getId(), msg::kInternal);
}

// A missing parameter file fails after the log, progress and cleanup files are set up. The status
// -1 shows as 255 and standard output stays empty. The log gets the echoed command line and the
// exception block, the error file carries the id, and the progress file gets the failure line.
TEST(SiftcoreProcessTest, FailurePathWritesErrorFileProgressAndExitStatus) {
  ScratchDir dir;
  std::string err = dir.file("err.xml"), prog = dir.file("prog"), log = dir.file("k.log"),
              clean = dir.file("cleanup");
  writeFile(clean, "run.log\nprog\n/tmp/x\n123\n");
  auto r = runProgram(siftcore(), {"-errfile", err, "-progfile", prog, "-logfile", log,
                                   "-cleanupfile", clean, "-par", dir.file("missing.par")});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");  // everything went to the log file
  std::string logText = readFile(log);
  EXPECT_NE(logText.find("Command Line: -errfile " + err), std::string::npos);
  EXPECT_NE(logText.find("\nOutput File Version: 7.1\n\n"), std::string::npos);
  EXPECT_NE(logText.find("\nProgramm caught an exception\nError Number :8220\nError Message:" +
                         dir.file("missing.par") + " \n"),
            std::string::npos)
      << logText;
  EXPECT_NE(readFile(err).find("message-id=\"8220\""), std::string::npos);
  EXPECT_EQ(readFile(prog), "8114\n");
  // The kernel registered its own id after the driver's lines.
  std::string cleanText = readFile(clean);
  EXPECT_EQ(cleanText.rfind("run.log\nprog\n/tmp/x\n123\n", 0), 0u);
  EXPECT_GT(cleanText.size(), std::string("run.log\nprog\n/tmp/x\n123\n").size());
}

// -bogus comes before -errfile, so parsing fails before the error file name is known and no error
// document is written; the exception block goes to standard output.
TEST(SiftcoreProcessTest, ParseFailuresBeforeErrfileWriteNoDocument) {
  ScratchDir dir;
  std::string err = dir.file("err.xml");
  auto r = runProgram(siftcore(), {"-bogus", "-errfile", err});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("Error Number :8213\nError Message:-bogus \n"), std::string::npos);
  EXPECT_FALSE(varsift::testing::fileExists(err));

  // An error file in a missing directory is reported and the status stays -1.
  r = runProgram(siftcore(), {"-errfile", dir.file("no/err.xml"), "-version"});
  // Writing the error file fails here because its directory is missing; that failure is printed
  // and the exit status is unchanged.
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("Cannot open errfile" + dir.file("no/err.xml")), std::string::npos);
}

// Both runs name a log file in a missing directory, and openLog silently keeps output on standard
// output.
TEST(SiftcoreProcessTest, HelpPrintsUsageAndUnwritableLogKeepsStandardOutput) {
  ScratchDir dir;
  auto r = runProgram(siftcore(), {"-logfile", dir.file("no/k.log"), "-help"});
  EXPECT_EQ(r.status, 255);
  // "-help" is parsed before the log file opens, so everything is on standard output.
  EXPECT_EQ(
      r.out.rfind(std::string(kUsage) + "\nProgramm caught an exception\nError Number :8212\n", 0),
      0u);

  // Without -cleanupfile the kernel prints that the clean-up file name is invalid. It still echoes
  // the command line and then fails on the missing parameter file.
  r = runProgram(siftcore(), {"-logfile", dir.file("no/k.log"), "-par", dir.file("nope")});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("Invalid name of CleanUpFile\nCommand Line: "), std::string::npos);
  EXPECT_NE(r.out.find("Error Number :8220"), std::string::npos);
}

}  // namespace
