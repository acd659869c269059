/*
 * Maps message ids of the driver and the kernel to short English meanings, and builds the single
 * line a failing program prints. messageMeaning looks an id up in the kMeanings table. failureLine
 * joins the program name, the id, its meaning when one is known, the non-empty parameters, and
 * where the error file and the log are.
 */
#include "failure_line.h"

#include "message_ids.h"

namespace varsift {
namespace {

// One table row: a message id and its fixed text.
struct Meaning {
  int id;
  const char* text;
};

// Kernel (siftcore) ids 82xx, driver (cubesift) ids 83xx.
constexpr Meaning kMeanings[] = {
    {msg::kInternal, "internal or input format error"},
    {msg::kVersionShown, "version information requested"},
    {msg::kUnknownAlgorithm, "unknown algorithm (-alg)"},
    {msg::kUsageShown, "usage text shown"},
    {msg::kUnknownOption, "unknown option"},
    {msg::kWriteFailed, "a file could not be written (is the disk full?)"},
    {msg::kCountsWithExplanations, "the model type and explanations do not go together"},
    {msg::kOutOfMemory, "out of memory"},
    {msg::kParameterEntry, "an entry of the kernel parameter file is missing or wrong"},
    {msg::kFieldInvalid, "a field description of the kernel parameter file is invalid"},
    {msg::kParameterFileUnreadable, "the kernel parameter file cannot be read"},
    {msg::kInputFileUnopenable, "an input file cannot be opened"},
    {msg::kNoInputFile, "no input file named"},
    {msg::kInputFileEmpty, "an input file is empty"},
    {msg::kUnknownMember, "the data holds a member its hierarchy does not know"},
    {msg::kEncodingUnavailable, "the encoding cannot be set up (-encoding)"},
    {msg::kJobFileNotParsed, "the job file is not well-formed XML"},
    {msg::kJobTagMissing, "the job file lacks a required element"},
    {msg::kJobAttributeMissing, "the job file lacks a required attribute"},
    {msg::kJobDimensionCount,
     "the job file's number-dimensions does not match its dimension elements"},
    {msg::kJobNodeNotElement, "the job file's structure is not as expected"},
    {msg::kJobAttributeValue, "a value of the job file is not allowed"},
    {msg::kNoMeasureDimension, "the job names no dimension of type measure"},
    {msg::kSecondMeasureDimension, "the job names more than one dimension of type measure"},
    {msg::kJobVersion, "the job file's version is not 7.1 or 8.1"},
    {msg::kArgumentsMissing, "a required argument is missing"},
    {msg::kJobAttributeNotInteger, "an attribute of the job file is not an integer"},
    {msg::kOlapInitFailed, "the OLAP interface cannot be initialised"},
    {msg::kOlapLoginFailed, "login to the OLAP server failed"},
    {msg::kOlapSetActiveFailed, "the subject database cannot be made active"},
    {msg::kOlapOpenOutlineFailed, "the outline of the subject database cannot be opened"},
    {msg::kNoData, "the subject database returned no data"},
    {msg::kReportFailed, "the level-0 report failed"},
    {msg::kFetchFailed, "fetching the report output failed"},
    {msg::kNoReportDimension, "a report dimension does not exist"},
    {msg::kFileUnopenable, "a file cannot be opened for writing"},
    {msg::kFileNotClosed, "a file cannot be closed (is the disk full?)"},
    {msg::kFileWriteFailed, "writing a file failed (is the disk full?)"},
    {msg::kCleanupFileUnwritable, "the cleanup file cannot be written"},
    {msg::kJobFileMissing, "the job file cannot be opened"},
    {msg::kCsvUnopenable, "the result CSV file cannot be opened for writing"},
    {msg::kTooManyItems, "too many members for the kernel's item numbers"},
    {msg::kOutlineAbort, "reading the outline failed"},
    {msg::kMultipleInstances, "a member occurs more than once in the included subtrees"},
    {msg::kHierarchyTooDeep, "the hierarchy is too deep"},
    {msg::kResultUnreadable, "the kernel's result file cannot be read"},
    {msg::kKernelEndedWithoutRecord,
     "the kernel ended without an error record of its own (killed or crashed)"},
    {msg::kRunInterrupted, "the run was interrupted (SIGTERM or SIGINT)"},
    {msg::kTempDirUnavailable, "the temporary directory cannot be created"},
    {msg::kOlapInitFailedNoMessage, "the OLAP interface cannot be initialised"},
    {msg::kOlapLoginFailedNoMessage, "login to the OLAP server failed"},
    {msg::kOlapSetActiveFailedNoMessage, "the subject database cannot be made active"},
    {msg::kOlapOpenOutlineFailedNoMessage, "the outline of the subject database cannot be opened"},
    {msg::kNoDataNoMessage, "the subject database returned no data"},
    {msg::kReportFailedNoMessage, "the level-0 report failed"},
    {msg::kFetchFailedNoMessage, "fetching the report output failed"},
};

}  // namespace

// Scans the table in order and returns the first match, so an id listed twice would always give
// its earlier text. An id that is not in the table gives nullptr, and the caller then leaves the
// meaning out. Several of the NoMessage ids share their text with the id of the same name without
// the suffix.
const char* messageMeaning(int id) {
  for (const Meaning& m : kMeanings) {
    if (m.id == id) return m.text;
  }
  return nullptr;
}

std::string failureLine(const std::string& program, int id, const std::vector<std::string>& params,
                        const std::string& errFile, const std::string& logFile) {
  // For example, program "siftcore", the id msg::kOutOfMemory, params {"a.par", "", "x"}, errFile
  // "e.xml" and logFile "" give "siftcore: error <id>: out of memory: a.par, x; full record in
  // e.xml".
  std::string line = program + ": error " + std::to_string(id);
  if (const char* meaning = messageMeaning(id)) line += std::string(": ") + meaning;
  std::string shown;
  for (const std::string& p : params) {
    // Empty parameters are skipped, so no separator is doubled. If every parameter is empty, no ":
    // " part is added at all.
    if (p.empty()) continue;
    shown += (shown.empty() ? "" : ", ") + p;
  }
  if (!shown.empty()) line += ": " + shown;
  // An empty errFile gives a hint instead of a path. The log is added after a comma, and only when
  // one is named.
  line += errFile.empty() ? "; no error file was given (-errfile)" : "; full record in " + errFile;
  if (!logFile.empty()) line += ", log in " + logFile;
  return line;
}

}  // namespace varsift
