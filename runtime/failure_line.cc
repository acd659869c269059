#include "failure_line.h"

namespace varsift {
namespace {

struct Meaning {
  int id;
  const char* text;
};

// Kernel (siftcore) ids 82xx, driver (cubesift) ids 83xx.
constexpr Meaning kMeanings[] = {
    {8200, "internal or input format error"},
    {8210, "version information requested"},
    {8211, "unknown algorithm (-alg)"},
    {8212, "usage text shown"},
    {8213, "unknown option"},
    {8214, "a file could not be written (is the disk full?)"},
    {8216, "the model type and explanations do not go together"},
    {8217, "out of memory"},
    {8218, "an entry of the kernel parameter file is missing or wrong"},
    {8219, "a field description of the kernel parameter file is invalid"},
    {8220, "the kernel parameter file cannot be read"},
    {8221, "an input file cannot be opened"},
    {8222, "no input file named"},
    {8223, "an input file is empty"},
    {8224, "the data holds a member its hierarchy does not know"},
    {8300, "the encoding cannot be set up (-encoding)"},
    {8301, "the job file is not well-formed XML"},
    {8303, "the job file lacks a required element"},
    {8304, "the job file lacks a required attribute"},
    {8305, "the job file's number-dimensions does not match its dimension elements"},
    {8306, "the job file's structure is not as expected"},
    {8307, "a value of the job file is not allowed"},
    {8308, "the job names no dimension of type measure"},
    {8309, "the job names more than one dimension of type measure"},
    {8310, "the job file's version is not 7.1 or 8.1"},
    {8311, "a required argument is missing"},
    {8312, "an attribute of the job file is not an integer"},
    {8320, "the OLAP interface cannot be initialised"},
    {8321, "login to the OLAP server failed"},
    {8322, "the subject database cannot be made active"},
    {8323, "the outline of the subject database cannot be opened"},
    {8325, "the subject database returned no data"},
    {8327, "the level-0 report failed"},
    {8329, "fetching the report output failed"},
    {8330, "a report dimension does not exist"},
    {8331, "a file cannot be opened for writing"},
    {8332, "a file cannot be closed (is the disk full?)"},
    {8333, "writing a file failed (is the disk full?)"},
    {8335, "the cleanup file cannot be written"},
    {8336, "the job file cannot be opened"},
    {8337, "the result CSV file cannot be opened for writing"},
    {8338, "too many members for the kernel's item numbers"},
    {8340, "reading the outline failed"},
    {8341, "a member occurs more than once in the included subtrees"},
    {8342, "the hierarchy is too deep"},
    {8350, "the kernel's result file cannot be read"},
    {8351, "the kernel ended without an error record of its own (killed or crashed)"},
    {8352, "the run was interrupted (SIGTERM or SIGINT)"},
    {8360, "the temporary directory cannot be created"},
    {8390, "the OLAP interface cannot be initialised"},
    {8391, "login to the OLAP server failed"},
    {8392, "the subject database cannot be made active"},
    {8393, "the outline of the subject database cannot be opened"},
    {8395, "the subject database returned no data"},
    {8397, "the level-0 report failed"},
    {8399, "fetching the report output failed"},
};

}  // namespace

const char* messageMeaning(int id) {
  for (const Meaning& m : kMeanings) {
    if (m.id == id) return m.text;
  }
  return nullptr;
}

std::string failureLine(const std::string& program, int id, const std::vector<std::string>& params,
                        const std::string& errFile, const std::string& logFile) {
  std::string line = program + ": error " + std::to_string(id);
  if (const char* meaning = messageMeaning(id)) line += std::string(": ") + meaning;
  std::string shown;
  for (const std::string& p : params) {
    if (p.empty()) continue;
    shown += (shown.empty() ? "" : ", ") + p;
  }
  if (!shown.empty()) line += ": " + shown;
  line += errFile.empty() ? "; no error file was given (-errfile)" : "; full record in " + errFile;
  if (!logFile.empty()) line += ", log in " + logFile;
  return line;
}

}  // namespace varsift
