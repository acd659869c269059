#include "kernel_options.h"

#include <sched.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "kavf_exception.h"
#include "kavf_file.h"
#include "message_ids.h"

namespace {
constexpr size_t kMaxWord = 255;
// Options files may name options files; a file naming itself would never end.
constexpr int kMaxOptionsDepth = 32;
// The value of "-threads": a whole decimal number 1 ... 256 and nothing else ("3.5", "2x" and
// "1e1" are refused, not cut to a number), else id 8213 with "-threads".
int32_t threadCountOption(const std::string& word) {
  int32_t n = 0;
  const char* end = word.data() + word.size();
  auto [stop, ec] = std::from_chars(word.data(), end, n);
  if (word.empty() || ec != std::errc() || stop != end || n < 1 || n > 256) {
    KAVFException::raise(msg::kUnknownOption, "-threads");
  }
  return n;
}

}  // namespace

int32_t KernelOptions::threadCount() const {
  if (threads > 0) return threads;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(CPU_COUNT(&set), 1);
  return 1;
}

int64_t kernelToInt(const std::string& word) {
  return std::strtoll(word.c_str(), nullptr, 10);
}

double kernelToDouble(const std::string& word) {
  return std::strtod(word.c_str(), nullptr);
}

std::vector<std::string> KernelCommandLine::readOptionsFile(const std::string& name) {
  KAVFIFStream in(name.c_str(), KAVF_IN);
  if (!in.is_open())
    KAVFException::raise(msg::kInternal, "read_options_file: Error opening options file");
  std::vector<std::string> words;
  words.reserve(64);
  std::string word;
  char c;
  auto finish = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  while (in.get(c)) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      finish();
    } else {
      // A reader with a 255-character word buffer continues an over-long word as a new word.
      if (word.size() == kMaxWord) finish();
      word += c;
    }
  }
  finish();
  return words;
}

void KernelCommandLine::parse(const std::vector<std::string>& words) {
  parseFrom(words, 0);
}

void KernelCommandLine::parseFrom(const std::vector<std::string>& words, int depth) {
  const size_t n = words.size();
  auto value = [&](size_t& i) -> const std::string& {
    static const std::string kNone;
    if (i + 1 >= n) {
      ++i;
      return kNone;
    }
    echo_.push_back(words[i + 1]);
    return words[++i];
  };
  for (size_t i = 0; i < n; ++i) {
    const std::string& w = words[i];
    if (w == "-options") {
      if (i + 1 >= n) {
        KAVFException::raise(msg::kInternal, "read_options_file: Error opening options file");
      }
      const std::string& file = words[++i];
      if (depth >= kMaxOptionsDepth) {
        KAVFException::raise(msg::kInternal, "read_options_file: options files nested too deeply");
      }
      parseFrom(readOptionsFile(file), depth + 1);
      continue;
    }
    echo_.push_back(w);
    if (w == "-par") {
      files_.parFile = value(i);
    } else if (w == "-logfile") {
      files_.logFile = value(i);
    } else if (w == "-mem") {
      options_.memBytes = kernelToInt(value(i)) * int64_t{1048576};
    } else if (w == "-threads") {
      options_.threads = threadCountOption(value(i));
    } else if (w == "-space") {
      files_.spaceDir = value(i);
    } else if (w == "-resDir") {
      files_.resDir = value(i);
    } else if (w == "-resFile") {
      options_.resFile = value(i);
    } else if (w == "-agg") {
      files_.aggFile = value(i);
    } else if (w == "-cleanupfile") {
      files_.cleanupFile = value(i);
    } else if (w == "-errfile") {
      files_.errFile = value(i);
    } else if (w == "-progfile") {
      files_.progFile = value(i);
    } else if (w == "-alg") {
      const std::string& a = value(i);
      if (a == "aggs") {
        options_.alg = ALG_AGGS;
      } else if (a == "single") {
        options_.alg = ALG_SINGLE;
      } else if (a == "multi") {
        options_.alg = ALG_MULTI;
      } else if (a == "timeSingle") {
        options_.alg = ALG_TIME_SINGLE;
      } else if (a == "timeMulti") {
        options_.alg = ALG_TIME_MULTI;
      } else {
        KAVFException::raise(msg::kUnknownAlgorithm, a);
      }
    } else if (w == "-model") {
      options_.model = value(i);
    } else if (w == "-modelType") {
      options_.modelType = value(i);
    } else if (w == "-order") {
      options_.order = value(i);
      options_.hasOrder = true;
    } else if (w == "-thres") {
      options_.thres = static_cast<float>(kernelToDouble(value(i)));
    } else if (w == "-thresPercent") {
      options_.thresPercent = static_cast<float>(kernelToDouble(value(i)) * 0.01);
    } else if (w == "-maxIter") {
      options_.maxIter = static_cast<int32_t>(kernelToInt(value(i)));
    } else if (w == "-debug") {
      options_.debug = value(i);
    } else if (w == "-explain") {
      options_.explain = true;
    } else if (w == "-textExplain") {
      options_.textExplain = true;
    } else if (w == "-summary") {
      options_.summary = true;
    } else if (w == "-scale") {
      options_.scale = true;
    } else if (w == "-robust") {
      options_.robust = true;
    } else if (w == "-var") {
      options_.var = true;
    } else if (w == "-ess") {
      options_.ess = true;
    } else if (w == "-single") {
      options_.single = true;
    } else if (w == "-first") {
      options_.first = true;
    } else if (w == "-noname") {
      options_.names = false;
    } else if (w == "-batch") {
      options_.batch = false;
    } else if (w == "-data") {
      files_.dataFile = value(i);
      files_.dataGiven = true;
    } else if (w == "-timer") {
      files_.timerMinutes = static_cast<int32_t>(kernelToInt(value(i)));
    } else if (w == "-version") {
      KAVFException::raise(msg::kVersionShown, "May 10, 1995");
    } else if (w == "-help") {
      printUsage(out_);
      KAVFException::raise(msg::kUsageShown);
    } else if (w == "-secret") {
      printSecretUsage(out_);
      KAVFException::raise(msg::kUsageShown);
    } else {
      KAVFException::raise(msg::kUnknownOption, w);
    }
  }
}

void KernelCommandLine::printUsage(std::ostream& out) {
  static const char* const kLines[] = {
      "Main Parameters:",
      "  -par <parameter-file> ",
      "",
      "  -options <option-file> (for command-line parameters)",
      "",
      "Display Parameters:",
      "  -logfile <filename> (dump screen output to file instead of stdout)",
      "",
      "Tuning Parameters (optional):",
      "  -mem <memory size in MB> (default: 32MB)",
      "  -space <directory-with-lots-of-space>",
      "  -threads <n> (threads to compute with; default: the cores the process may use)",
      "",
      "Information:",
      "  -version (to print the version info)",
      "  -time (measure time spent executing code?  default: no)",
      "Miscelleneous exceptions specific options",
      "  -agg <agg-filename> (optional param to control which input attributes are ",
      "     used for computing exceptions and what aggregate function is used",
      " -explain (generate explanations for exceptions)",
      " -textExplain (generate 1-sentence textual explanation too",
      "     has effect only with the explain option",
      " -model <str> do model selection ",
      "   str='auto' : automically choose model using statiscal methods",
      "   str=<list-of-terms> : user specifies what terms not to use",
      " -modelType <str> do model selection ",
      "   str='Counts':data indicates counts or frequency (contingency-tables) ",
      "   str='Log_normal': log of the data normally distributed (default)",
      "   str='Normal': data normally distributed",
      " -order <order-string> (order of input data: use this if data is already sorted in some "
      "order and thus save on sorting cost",
      " -thres <float> (optional user parameter to specify cut-off for exceptions",
      " -thresPercent <float> (maximum percent of numbers to report as exceptions(default 0.1%)",
      " -alg <alg-str> (control how to find exceptions)",
      "   alg-str='single':fit a single equation at the most detail level",
      "   alg-str='multi':fit equations at all levels of aggregation",
      "   alg-str='timeSingle':fit special equation along time..",
      "   alg-str='timeMulti':fit special equation along time..",
      " -summary (summarize to get in-exceptions at aggregate levels)",
      " -robust (every effect is the median of its group's residuals: one outlying cell does",
      "     not move the values expected for its neighbours; not with -modelType Counts)",
      " -resFile <file-name> (for storing exceptions, default: 'Exceptions')",
      " -errfile <file-name> (for storing Errors-Messages)",
  };
  for (const char* line : kLines) out << line << '\n';
  out.flush();
}

void KernelCommandLine::printSecretUsage(std::ostream& out) {
  static const char* const kLines[] = {
      "Main Parameters (binary data):",
      "  -data <data-file> ",
      "",
      "Algorithms:",
      "  -alg <algorithm> (choices: Apriori, ApTid, Hybrid)",
      "",
      "Miscellaneous Paramters:",
      "  -stat  (=> only print statistics)",
      "  -nostat  (=> don't print statistics)",
      "  -convert <file-name> (default: don't convert)",
      "  -timer <max-running-time-in-minutes> (default: infinite)",
      "  -maxTrans <maximum number of transactions> (default: all)",
      "",
  };
  for (const char* line : kLines) out << line << '\n';
  out.flush();
}
