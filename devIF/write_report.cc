/*
 * Runs the level-0 report script on the server connection and turns the text pieces the server
 * returns into fixed-width data records in a kernel file. setReport must run first, because it
 * builds the level-0 report whose script writeReport sends. writeReport then calls fetchReport,
 * which opens the file, pulls pieces with EssGetString until none remain, passes each one to
 * writeStringToFile and frees it, and then flushes and closes the file. Member names become item
 * numbers through ivItems, which keeps its numbering across pieces and calls. ivBuffer is reused
 * for each piece, and every failure is traced, written as a message and returned as -2.
 */
#include "write_report.h"

#include <cstring>

#include "kavf_file.h"
#include "kavf_trace.h"
#include "message.h"
#include "message_ids.h"
#include "olap_api.h"
#include "olap_connection.h"
#include "parameter.h"

namespace {

constexpr size_t kMemberWidth = 6;
constexpr size_t kValueWidth = 15;

// Appends the number right-aligned in six columns and a blank ("%6d ").
void appendMemberField(std::string& out, int32_t number) {
  // Digits come out lowest first and are emitted in reverse, so 42 gives four blanks, "42" and a
  // blank. Twelve bytes hold the ten digits of any 32-bit value.
  char digits[12];
  int n = 0;
  uint32_t v = static_cast<uint32_t>(number);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  // A number wider than six columns gets no padding and is not cut, so itemNumberChecked keeps
  // numbers within KAV_MAX_ITEM_NUMBER.
  if (static_cast<size_t>(n) < kMemberWidth) out.append(kMemberWidth - n, ' ');
  while (n > 0) out += digits[--n];
  out += ' ';
}

// Appends the value right-aligned in 15 columns, cut to its first 15 bytes ("%15.15s"), and
// the record's line end.
void appendValueField(std::string& out, std::string_view value) {
  // After the cut the size is at most 15, so the pad count below cannot underflow;
  // "123456789012345678" keeps "123456789012345".
  if (value.size() > kValueWidth) value = value.substr(0, kValueWidth);
  out.append(kValueWidth - value.size(), ' ');
  out.append(value);
  out += "\r\n";
}

}  // namespace

int KAVFOpenKernelFile(KAVFOFStream& out, const char* path) {
  // KAVF_TRUNC drops whatever an earlier run left in the file.
  if (out.open(path, KAVF_OUT | KAVF_TRUNC)) return 0;
  KAVF_TRACE("Cannot open file ", path);
  KAVFMessage::write(msg::kFileUnopenable, "Cannot open file", path);
  return -2;
}

int KAVFCloseKernelFile(KAVFOFStream& out, const char* path) {
  // Flushing first lets a failed write, such as a full disk, be told apart from a failed close;
  // the file is closed on both paths.
  out.flush();
  if (out.fail()) {
    KAVF_TRACE("IO Operation to file ", path, " failed");
    KAVFMessage::write(msg::kFileWriteFailed, "IO Operation to file failed", path);
    out.close();
    return -2;
  }
  out.close();
  if (out.fail()) {
    KAVF_TRACE("Cannot close file ", path);
    KAVFMessage::write(msg::kFileNotClosed, "Cannot close file", path);
    return -2;
  }
  return 0;
}

namespace {

std::string serverMessage() {
  return std::string(KAVFMessage::context().c_str());
}

}  // namespace

KAVFOlapWriteReport::KAVFOlapWriteReport(KAVFParameter* parameters, KAVFOlapConnection* connection)
    : ivParameters(parameters), ivConnection(connection) {}

KAVFOlapWriteReport::~KAVFOlapWriteReport() = default;

int KAVFOlapWriteReport::setReport(KAVFParameter* parameters) {
  ivParameters = parameters;
  const int32_t n = parameters->getNumberOfDimensions();
  // A fresh report replaces any earlier one, sized for the job's dimension count.
  ivLevel0Report = std::make_unique<KAVFOlapLevel0Report>(n);
  for (int32_t i = 0; i < n; ++i) {
    KAVFDimensionParameter* dim = parameters->getDimension(i);
    // Stops at the first missing or refused dimension and leaves the report partly filled.
    if (dim == nullptr || ivLevel0Report->addDimension(dim) != 0) return -2;
  }
  if (ivLevel0Report->getMeasureDimension() == nullptr) {
    // A job without any dimension: there is nothing to measure.
    KAVF_TRACE(
        "Incorrect XML-File: No subject-dimension defined as measure! Therefore deviations can't "
        "be calculated.");
    KAVFMessage::write(msg::kNoMeasureDimension, "", "measure");
    return -2;
  }
  return 0;
}

int32_t KAVFOlapWriteReport::itemNumberChecked(std::string_view name) {
  int32_t found = ivItems.find(name);
  if (found > 0) return found;
  // Only new names meet the limit, so known names still resolve when every number is taken.
  if (ivItems.count() >= KAV_MAX_ITEM_NUMBER) {
    KAVF_TRACE("ERROR: more than ", KAV_MAX_ITEM_NUMBER,
               " distinct member names; item numbers do not fit the 6 columns of the kernel "
               "files");
    KAVFMessage::write(msg::kTooManyItems,
                       "The cube has more distinct member names than the kernel files can number "
                       "(at most {0}).",
                       std::to_string(KAV_MAX_ITEM_NUMBER).c_str());
    return -1;
  }
  return ivItems.insert(name);
}

int32_t KAVFOlapWriteReport::getItemNumber(std::string_view name) {
  return itemNumberChecked(name);
}

int KAVFOlapWriteReport::writeStringToFile(std::ostream& out, std::string_view piece) {
  std::string& buf = ivBuffer;
  buf.clear();
  bool firstLine = true;
  size_t lineStart = 0;   // offset of the current record in buf
  size_t tokenStart = 0;  // offset of the current token in piece
  // Closes a record. ivRecordLength is set from the first record of each piece, so every call
  // overwrites it; lineStart is reset so the next record's length is measured from its own start.
  auto endRecord = [&](std::string_view value) {
    appendValueField(buf, value);
    if (firstLine) {
      ivRecordLength = static_cast<int32_t>(buf.size() - lineStart);
      firstLine = false;
    }
    // Once 65536 bytes have collected they are written and the buffer is emptied, which bounds
    // memory for large pieces.
    if (buf.size() >= (1 << 16)) {
      out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
      buf.clear();
    }
    lineStart = buf.size();
  };
  for (size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    if (c == '\t') {
      // Each TAB ends a member name. On failure the records still in buf are not written, while
      // earlier flushed blocks stay in the stream.
      int32_t number = itemNumberChecked(piece.substr(tokenStart, i - tokenStart));
      if (number < 0) return -2;
      appendMemberField(buf, number);
      tokenStart = i + 1;
    } else if (c == '\n') {
      endRecord(piece.substr(tokenStart, i - tokenStart));
      tokenStart = i + 1;
    }
  }
  // Text after the last line feed is a value of its own.
  if (buf.size() > lineStart || tokenStart < piece.size()) endRecord(piece.substr(tokenStart));
  out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  buf.clear();
  return 0;
}

int KAVFOlapWriteReport::writeReport(const char* dataFilePath) {
  const std::string& script = ivLevel0Report->getReportScript();
  EssStatus sts = EssReport(ivConnection->getContext(), 1, 0, script.c_str());
  if (sts != 0) {
    KAVF_TRACE("ERROR EssReport: ", script, " ReportEND");
    KAVF_TRACE("ERROR EssReport failed: sts = ", sts);
    // The message id depends on whether the server left a message; only then is that message
    // passed along.
    if (KAVFMessage::context().empty()) {
      KAVFMessage::write(msg::kReportFailedNoMessage, "EssReport failed");
    } else {
      KAVFMessage::write(msg::kReportFailed, "EssReport failed", serverMessage().c_str());
    }
    return -2;
  }
  KAVF_TRACE("ReportSTART:\n", script, "ReportEND");
  // The name is kept even when fetching fails afterwards.
  ivDataFileName = dataFilePath;
  if (fetchReport(dataFilePath) != 0) {
    KAVF_TRACE("ERROR writeReport");
    return -2;
  }
  return 0;
}

int KAVFOlapWriteReport::fetchReport(const char* path) {
  const EssContext context = ivConnection->getContext();
  const EssInstance instance = ivConnection->getInstance();
  const KAVString* database = ivParameters->getSubjectDatabase();
  const KAVString* application = ivParameters->getSubjectApplication();
  // A missing database or application name shows as an empty string in messages.
  const char* db = database ? database->c_str() : "";
  const char* app = application ? application->c_str() : "";

  KAVFOFStream out;
  if (KAVFOpenKernelFile(out, path) != 0) return -2;

  char* piece = nullptr;
  EssStatus sts = EssGetString(context, &piece);
  // A failing or empty first fetch means the report produced no rows at all.
  if (sts != 0 || piece == nullptr) {
    KAVF_TRACE("No data in Olap database ", db, " of application ", app);
    KAVF_TRACE("sts: ", sts);
    if (sts != 0 && !KAVFMessage::context().empty()) {
      KAVFMessage::write(msg::kNoData, "No data in Olap database", db, app,
                         serverMessage().c_str());
    } else {
      KAVFMessage::write(msg::kNoDataNoMessage, "No data in Olap database", db, app);
    }
    if (piece != nullptr) EssFree(instance, piece);
    out.close();
    return -2;
  }
  // The loop ends when a fetch succeeds without a piece.
  while (piece != nullptr) {
    int rc = writeStringToFile(out, std::string_view(piece, std::strlen(piece)));
    EssFree(instance, piece);
    piece = nullptr;
    if (rc != 0) {
      // Drain what the server still holds so that the context stays usable.
      while (EssGetString(context, &piece) == 0 && piece != nullptr) {
        EssFree(instance, piece);
        piece = nullptr;
      }
      out.close();
      return -2;
    }
    // A failing later fetch abandons the file, which is closed without a flush check.
    sts = EssGetString(context, &piece);
    if (sts != 0) {
      KAVF_TRACE("Error occured while fetching report");
      if (KAVFMessage::context().empty()) {
        KAVFMessage::write(msg::kFetchFailedNoMessage, "Error occured while fetching report");
      } else {
        KAVFMessage::write(msg::kFetchFailed, "Error occured while fetching report",
                           serverMessage().c_str());
      }
      if (piece != nullptr) EssFree(instance, piece);
      out.close();
      return -2;
    }
  }
  // The close step reports a write that failed while records were written.
  return KAVFCloseKernelFile(out, path);
}
