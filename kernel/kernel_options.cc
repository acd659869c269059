/*
 * Turns the kernel's command-line words into KernelOptions and KernelFiles, and prints the usage
 * texts. parseFrom walks the words from left to right. Where "-options" names an options file, it
 * splices that file's words in at that point. Every other word is looked up in a table of option
 * rows, whose handler gets the word and, if the row takes a value, the following word. The same
 * table supplies the lines appended to the fixed usage text. Unknown words, bad values,
 * "-version", "-help" and "-secret" stop the parse by raising a KAVFException.
 */
#include "kernel_options.h"

#include <sched.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <system_error>

#include "kavf_exception.h"
#include "kavf_file.h"
#include "message_ids.h"

namespace {
// The longest word the options file reader keeps in one piece.
constexpr size_t kMaxWord = 255;
// Options files may name options files; a file naming itself would never end.
constexpr int kMaxOptionsDepth = 32;
// The value of "-threads": a whole decimal number 1 ... 256 and nothing else ("3.5", "2x" and
// "1e1" are refused, not cut to a number), else id 8213 with "-threads".
int32_t threadCountOption(const std::string& word) {
  int32_t n = 0;
  const char* end = word.data() + word.size();
  auto [stop, ec] = std::from_chars(word.data(), end, n);
  // from_chars accepts a leading minus, so "-3" parses and is then refused by the range check; a
  // leading plus or space fails to parse at all.
  if (word.empty() || ec != std::errc() || stop != end || n < 1 || n > 256) {
    KAVFException::raise(msg::kUnknownOption, "-threads");
  }
  return n;
}

}  // namespace

// An explicit "-threads" value wins. Otherwise the count is the CPUs in the process's affinity
// mask, at least 1, and 1 if the mask cannot be read.
int32_t KernelOptions::threadCount() const {
  if (threads > 0) return threads;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(CPU_COUNT(&set), 1);
  return 1;
}

// strtoll reads a leading decimal number and ignores the rest, so "32MB" gives 32 and "x" gives 0,
// with no error raised.
int64_t kernelToInt(const std::string& word) {
  return std::strtoll(word.c_str(), nullptr, 10);
}

// strtod likewise reads only a leading number, so a word without one gives 0.
double kernelToDouble(const std::string& word) {
  return std::strtod(word.c_str(), nullptr);
}

// Splits the file on whitespace into words. An empty file gives no words; a file that cannot be
// opened raises kInternal.
std::vector<std::string> KernelCommandLine::readOptionsFile(const std::string& name) {
  KAVFIFStream in(name.c_str(), KAVF_IN);
  if (!in.is_open())
    KAVFException::raise(msg::kInternal, "read_options_file: Error opening options file");
  std::vector<std::string> words;
  words.reserve(64);
  std::string word;
  char c;
  // Pushes a non-empty word and clears the moved-from string so it can be reused.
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
  // Keeps the last word when the file does not end in whitespace.
  finish();
  return words;
}

// Top-level words are parsed at nesting depth 0.
void KernelCommandLine::parse(const std::vector<std::string>& words) {
  parseFrom(words, 0);
}

namespace {

// What an option's handler may change.
struct OptionTarget {
  // References, so handlers write straight into the command line's own options, files and output
  // stream.
  KernelOptions& options;
  KernelFiles& files;
  std::ostream& out;
};

// Names match exactly and are case-sensitive; any other value raises kUnknownAlgorithm with the
// value.
int32_t algorithmValue(const std::string& value) {
  if (value == "aggs") return ALG_AGGS;
  if (value == "single") return ALG_SINGLE;
  if (value == "multi") return ALG_MULTI;
  if (value == "timeSingle") return ALG_TIME_SINGLE;
  if (value == "timeMulti") return ALG_TIME_MULTI;
  KAVFException::raise(msg::kUnknownAlgorithm, value);
}

// One row per option word. The parser looks a word up here; the usage text is the fixed text
// below followed by the `added` lines of the rows that have them (options the fixed text does not
// name).
struct OptionRow {
  // Compared exactly with each command-line word.
  const char* word;
  // Whether the row consumes the following word as its value.
  bool takesValue;
  // Receives the option word and its value; the value is empty for rows that take none.
  void (*apply)(OptionTarget& t, const std::string& word, const std::string& value);
  // Usage lines printed under "Added options"; empty for options the fixed text already names.
  std::initializer_list<const char*> added;
};

using W = const std::string&;
// Row order sets the order of the added usage lines; lookup takes the first row whose word
// matches.
const OptionRow kOptionRows[] = {
    {"-par", true, [](OptionTarget& t, W, W v) { t.files.parFile = v; }, {}},
    {"-logfile", true, [](OptionTarget& t, W, W v) { t.files.logFile = v; }, {}},
    {"-mem",
     true,
     [](OptionTarget& t, W, W v) { t.options.memBytes = kernelToInt(v) * int64_t{1048576}; },
     {}},
    {"-threads",
     true,
     [](OptionTarget& t, W, W v) { t.options.threads = threadCountOption(v); },
     {"  -threads <n> (threads to compute with; default: the cores the process may use)"}},
    {"-space", true, [](OptionTarget& t, W, W v) { t.files.spaceDir = v; }, {}},
    {"-resDir", true, [](OptionTarget& t, W, W v) { t.files.resDir = v; }, {}},
    {"-resFile", true, [](OptionTarget& t, W, W v) { t.options.resFile = v; }, {}},
    {"-agg", true, [](OptionTarget& t, W, W v) { t.files.aggFile = v; }, {}},
    {"-cleanupfile", true, [](OptionTarget& t, W, W v) { t.files.cleanupFile = v; }, {}},
    {"-errfile", true, [](OptionTarget& t, W, W v) { t.files.errFile = v; }, {}},
    {"-progfile", true, [](OptionTarget& t, W, W v) { t.files.progFile = v; }, {}},
    {"-alg", true, [](OptionTarget& t, W, W v) { t.options.alg = algorithmValue(v); }, {}},
    {"-model", true, [](OptionTarget& t, W, W v) { t.options.model = v; }, {}},
    {"-modelType", true, [](OptionTarget& t, W, W v) { t.options.modelType = v; }, {}},
    {"-order",
     true,
     [](OptionTarget& t, W, W v) {
       t.options.order = v;
       // Records that "-order" was given, even if its value is empty.
       t.options.hasOrder = true;
     },
     {}},
    {"-thres",
     true,
     [](OptionTarget& t, W, W v) { t.options.thres = static_cast<float>(kernelToDouble(v)); },
     {}},
    {"-thresPercent",
     true,
     [](OptionTarget& t, W, W v) {
       // The percent becomes a fraction: "0.1" gives 0.001.
       t.options.thresPercent = static_cast<float>(kernelToDouble(v) * 0.01);
     },
     {}},
    {"-maxIter",
     true,
     [](OptionTarget& t, W, W v) { t.options.maxIter = static_cast<int32_t>(kernelToInt(v)); },
     {}},
    {"-debug", true, [](OptionTarget& t, W, W v) { t.options.debug = v; }, {}},
    {"-explain", false, [](OptionTarget& t, W, W) { t.options.explain = true; }, {}},
    {"-textExplain", false, [](OptionTarget& t, W, W) { t.options.textExplain = true; }, {}},
    {"-summary", false, [](OptionTarget& t, W, W) { t.options.summary = true; }, {}},
    {"-scale", false, [](OptionTarget& t, W, W) { t.options.scale = true; }, {}},
    {"-robust",
     false,
     [](OptionTarget& t, W, W) { t.options.robust = true; },
     {"  -robust (every effect is the median of its group's residuals: one outlying cell does",
      "     not move the values expected for its neighbours; not with -modelType Counts)"}},
    {"-var", false, [](OptionTarget& t, W, W) { t.options.var = true; }, {}},
    {"-ess", false, [](OptionTarget& t, W, W) { t.options.ess = true; }, {}},
    {"-single", false, [](OptionTarget& t, W, W) { t.options.single = true; }, {}},
    {"-first", false, [](OptionTarget& t, W, W) { t.options.first = true; }, {}},
    {"-noname", false, [](OptionTarget& t, W, W) { t.options.names = false; }, {}},
    {"-batch", false, [](OptionTarget& t, W, W) { t.options.batch = false; }, {}},
    {"-data",
     true,
     [](OptionTarget& t, W, W v) {
       t.files.dataFile = v;
       // Marks that "-data" appeared, whatever the value.
       t.files.dataGiven = true;
     },
     {}},
    {"-timer",
     true,
     [](OptionTarget& t, W, W v) { t.files.timerMinutes = static_cast<int32_t>(kernelToInt(v)); },
     {}},
    {"-version",
     false,
     [](OptionTarget&, W, W) { KAVFException::raise(msg::kVersionShown, "May 10, 1995"); },
     {}},
    {"-help",
     false,
     [](OptionTarget& t, W, W) {
       // The usage is written before the raise, so the text is out even though the parse stops
       // here.
       KernelCommandLine::printUsage(t.out);
       KAVFException::raise(msg::kUsageShown);
     },
     {}},
    {"-secret",
     false,
     [](OptionTarget& t, W, W) {
       // "-secret" prints its own separate text, not built from the table.
       KernelCommandLine::printSecretUsage(t.out);
       KAVFException::raise(msg::kUsageShown);
     },
     {}},
};

// A linear search over the table; nullptr for a word no row has.
const OptionRow* findOption(const std::string& word) {
  for (const OptionRow& row : kOptionRows) {
    if (word == row.word) return &row;
  }
  return nullptr;
}

// The usage text as the kernel has always printed it, line by line.
const char* const kUsageLines[] = {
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
    " -resFile <file-name> (for storing exceptions, default: 'Exceptions')",
    " -errfile <file-name> (for storing Errors-Messages)",
};

}  // namespace

// depth counts how many options files enclose these words.
void KernelCommandLine::parseFrom(const std::vector<std::string>& words, int depth) {
  const size_t n = words.size();
  OptionTarget target{options_, files_, out_};
  for (size_t i = 0; i < n; ++i) {
    const std::string& w = words[i];
    // "-options" and its file name are consumed here and never echoed. The file's words are parsed
    // in place, so later words override them and they override earlier ones.
    if (w == "-options") {
      // A missing file name raises the same message as a file that cannot be opened.
      if (i + 1 >= n) {
        KAVFException::raise(msg::kInternal, "read_options_file: Error opening options file");
      }
      const std::string& file = words[++i];
      // The check comes before reading: with the top level at depth 0, 32 nested files are read
      // and the 33rd is refused.
      if (depth >= kMaxOptionsDepth) {
        KAVFException::raise(msg::kInternal, "read_options_file: options files nested too deeply");
      }
      parseFrom(readOptionsFile(file), depth + 1);
      continue;
    }
    // Echoed before the lookup, so an unknown word is also in the echo.
    echo_.push_back(w);
    const OptionRow* row = findOption(w);
    if (!row) KAVFException::raise(msg::kUnknownOption, w);
    // An option that takes a value consumes the next word, whatever it is; at the end of the
    // words the value is empty.
    static const std::string kNone;
    const std::string* value = &kNone;
    if (row->takesValue) {
      if (i + 1 < n) {
        value = &words[++i];
        echo_.push_back(*value);
      } else {
        // Stepping past the last word ends the loop once the handler has run with the empty value.
        ++i;
      }
    }
    // A handler that raises stops the parse with the earlier settings already applied.
    row->apply(target, w, *value);
  }
}

// The fixed lines come first, then one block holding each row's added lines in table order.
void KernelCommandLine::printUsage(std::ostream& out) {
  for (const char* line : kUsageLines) out << line << '\n';
  // The options added since: a block of their own after the text above.
  out << '\n' << "Added options:" << '\n';
  for (const OptionRow& row : kOptionRows) {
    for (const char* line : row.added) out << line << '\n';
  }
  // Flushed because "-help" raises straight after printing.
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
