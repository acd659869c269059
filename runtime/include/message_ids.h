// Every message id the programs write to their error-message file, and the progress codes they
// append to the progress file, grouped by program. One line each: what it means, then the
// parameters it carries. docs/messages.md is the catalogue for users (what to do about each);
// a test keeps the two lists equal.
#pragma once

#include <cstdint>

namespace msg {

// Progress codes (the progress file: one code a line, no text).
enum Progress : int32_t {
  kProgressKernelFilesNext = 8100,  // cubesift: the kernel job files are about to be written
  kProgressReadingData = 8102,      // cubesift: reading of the OLAP data begins
  kProgressInputRead = 8104,        // siftcore: the input is read
  kProgressAnalysis = 8106,         // siftcore: analysis stage begins (the fit)
  kProgressOutput = 8108,           // siftcore: analysis stage goes on (the output)
  kProgressKernelDone = 8112,       // cubesift: the kernel finished successfully
  kProgressFailed = 8114,           // siftcore failure path; cubesift after every error message
  kProgressRunComplete = 8116,      // cubesift: the CSV result is written, the run is complete
  kProgressCleanupDone = 8118,      // cleanup: the cleanup program has finished
  kProgressBufferSize = 8150,       // cubesift: the database's retrieval buffer is not 2048 bytes
  kProgressNoHierarchies = 8160,    // cubesift: the job does not use hierarchies
};

// siftcore (the kernel).
enum Kernel : int32_t {
  kInternal = 8200,                 // internal or format error: a diagnostic text[, a file name]
  kVersionShown = 8210,             // "-version" asked: the version date
  kUnknownAlgorithm = 8211,         // unknown "-alg" value: the value
  kUsageShown = 8212,               // "-help" asked, the usage text was printed: none
  kUnknownOption = 8213,            // unknown option: the option
  kWriteFailed = 8214,              // a file write failed (disk full): none
  kCountsWithExplanations = 8216,   // model type "Counts" with explanations: none
  kOutOfMemory = 8217,              // an allocation failed (every program): none
  kParameterEntry = 8218,           // a parameter-file entry missing or wrong: the expected word
  kFieldInvalid = 8219,             // a field description is invalid: the field name
  kParameterFileUnreadable = 8220,  // the parameter file cannot be read: the file name
  kInputFileUnopenable = 8221,      // a hierarchy, data or record file cannot be opened: the name
  kNoInputFile = 8222,              // no input file named: none
  kInputFileEmpty = 8223,           // a hierarchy or data file is too short: the file name
  kUnknownMember = 8224,            // a data member is not in its dimension's hierarchy: none
};

// cubesift (the driver).
enum Driver : int32_t {
  kEncodingUnavailable = 8300,     // no converter for the encoding: the encoding name
  kJobFileNotParsed = 8301,        // the job file is not well-formed XML: none
  kJobTagMissing = 8303,           // a required job-file element is missing: the element
  kJobAttributeMissing = 8304,     // a required attribute is missing: attribute, element
  kJobDimensionCount = 8305,       // dimension elements differ from the count: found, tag, count
  kJobNodeNotElement = 8306,       // a job-file node is not an element: none
  kJobAttributeValue = 8307,       // an attribute has a value not allowed: value, attribute, tag
  kNoMeasureDimension = 8308,      // no dimension of the job is the measure: "measure"
  kSecondMeasureDimension = 8309,  // two dimensions are the measure: "measure"
  kJobVersion = 8310,              // the job file's version is not known: the value, "7.1"
  kArgumentsMissing = 8311,        // required command-line arguments missing: program, log file
  kJobAttributeNotInteger = 8312,  // an attribute is not an integer: attribute, element
  kOlapInitFailed = 8320,          // the OLAP interface cannot start: the server message
  kOlapLoginFailed = 8321,         // the logon fails: server, user, the server message
  kOlapSetActiveFailed = 8322,     // the database cannot be made active: db, app, server, message
  kOlapOpenOutlineFailed = 8323,   // the outline cannot be opened: db, app, server, message
  kNoData = 8325,                  // the database returns no data: db, app, the server message
  kReportFailed = 8327,            // the extraction report fails on the server: the server message
  kFetchFailed = 8329,             // fetching the report output fails: the server message
  kNoReportDimension = 8330,       // a report dimension does not exist: its number
  kFileUnopenable = 8331,          // a file cannot be opened for writing: the path
  kFileNotClosed = 8332,           // a file cannot be closed: the path
  kFileWriteFailed = 8333,         // writing a file failed: the path
  kCleanupFileUnwritable = 8335,   // the cleanup file cannot be written: its name
  kJobFileMissing = 8336,          // the job file does not exist: the file name
  kCsvUnopenable = 8337,           // the CSV result cannot be opened: the path
  kTooManyItems = 8338,            // more member names than the kernel files can number: limit
  kOutlineAbort = 8340,            // a hierarchy file could not be written: none
  kMultipleInstances = 8341,       // a member met twice in the included subtrees: the member
  kHierarchyTooDeep = 8342,        // a hierarchy deeper than the files allow: dim, limit, member
  kResultUnreadable = 8350,        // the kernel's result file cannot be read: the path
  kKernelEndedWithoutRecord = 8351,  // the kernel failed without a record: program, how it ended
  kRunInterrupted = 8352,            // SIGTERM or SIGINT ended the run: the signal's name
  kTempDirUnavailable = 8360,        // the temporary directory cannot be created: its name
  kOlapInitFailedNoMessage = 8390,   // as 8320, no server message recorded: none
  kOlapLoginFailedNoMessage = 8391,  // as 8321 without a server message: server, user
  kOlapSetActiveFailedNoMessage = 8392,    // as 8322 without a server message: db, app, server
  kOlapOpenOutlineFailedNoMessage = 8393,  // as 8323 without a server message: db, app, server
  kNoDataNoMessage = 8395,                 // as 8325 without a server message: db, app
  kReportFailedNoMessage = 8397,           // as 8327 without a server message: none
  kFetchFailedNoMessage = 8399,            // as 8329 without a server message: none
};

}  // namespace msg
