/*
 * Turns input data into fixed-length cell records, each a four-byte member number per dimension
 * followed by a four-byte float value, and serves them sorted. DbIter reads either one binary
 * record file or a series of delimited text files. It maps text keys to member numbers, checks
 * values and members, applies the parameter file's constraints and stops at its transaction limit.
 * DataCursor, attached to the Cube, sorts DbIter's output once into a temporary file and hands out
 * FileIterNode readers over it; the reader it keeps deletes the file.
 */
#include "input/db_iter.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <sstream>

#include "kavf_exception.h"
#include "kavf_file.h"
#include "kavf_temp.h"
#include "message_ids.h"
#include "message_stream.h"

namespace {

// Buffer of the binary record file and of the sorted file's readers.
constexpr size_t kReadBuffer = 1 << 20;

bool isSpace(char c) {
  // These are the six characters the C isspace accepts in the default locale: space, tab, newline,
  // vertical tab, form feed and carriage return.
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// A decimal number as the standard conversion reads it: leading white space skipped, the
// longest prefix that forms a number, 0 when there is none.
double textToDouble(const char* text, size_t length) {
  const char* p = text;
  const char* end = text + length;
  while (p < end && isSpace(*p)) ++p;
  const char* q = p;
  if (q < end && *q == '+') ++q;  // from_chars takes no plus sign
  double v = 0;
  auto [stop, ec] = std::from_chars(q, end, v);
  // from_chars reads "0x10" as 0 and stops at the x, so such text falls to strtod, which gives 16;
  // "  12.5kg" returns 12.5 here.
  if (ec == std::errc() && !(stop < end && (*stop == 'x' || *stop == 'X'))) return v;
  // Text that cannot start any number, such as "abc", gives 0 without strtod. A leading minus, i
  // or n may still begin an infinity, a NaN or another form the C library reads, so those fall
  // through.
  if (ec == std::errc::invalid_argument &&
      !(q < end && (*q == '-' || *q == 'i' || *q == 'I' || *q == 'n' || *q == 'N'))) {
    return 0;  // no number at all
  }
  // Hexadecimal text, out-of-range values and other rare forms: the C library decides.
  return std::strtod(text, nullptr);
}

}  // namespace

DbIter::DbIter(ParFile& parFile)
    : parFile_(parFile),
      numDims_(parFile.schema().numDimensions()),
      recLen_(cellRecordLength(numDims_)),
      limit_(parFile.maxTrans()),
      record_(recLen_) {
  Schema& schema = parFile.schema();
  for (int d = 0; d < numDims_; ++d) {
    Dimension& dim = schema.dimension(d);
    const Hierarchy* first = dim.numHierarchies() > 0 ? &dim.hierarchy(0) : nullptr;
    // Members are validated against the first hierarchy only when it has a file; otherwise checked
    // stays null and unknown text keys become new members.
    dims_.push_back({&dim, first && first->hasFile() ? first : nullptr});
  }
  if (parFile.binaryData()) {
    const std::string& name = parFile.binaryFileName();
    if (!binary_.open(name, KAVF_IN | KAVF_BINARY))
      KAVFException::raise(msg::kInputFileUnopenable, name);
    // Binary input is read in whole records of recLen_ bytes, the layout DbIter itself produces,
    // so nextBinary only copies them.
    binaryReader_ = std::make_unique<RecordReader>(binary_.fd(), recLen_, kReadBuffer,
                                                   "DbIter::next Cannot read ", name);
  } else {
    if (parFile.numDataFiles() == 0) {
      varsift::messageStream() << "DataFileScan::DataFileScan No data file specified" << std::endl;
      KAVFException::raise(msg::kNoInputFile);
    }
    openScan(0);
  }
}

DbIter::~DbIter() = default;

void DbIter::openScan(int fileIndex) {
  // The previous scan is released before the next opens, so at most one text file is open at a
  // time.
  scan_.reset();
  fileIndex_ = fileIndex;
  const FileDesc& desc = parFile_.dataFile(fileIndex);
  // Extra fields are allowed, and the first one past the dimensions is the value. A file with
  // fewer fields than dimensions fails before any of its records is read.
  if (desc.numFields() < numDims_) {
    std::string text = "DbIter::DbIter The data file " + desc.path() + " has " +
                       std::to_string(desc.numFields()) + " fields for " +
                       std::to_string(numDims_) + " dimensions";
    varsift::messageStream() << text << std::endl;
    KAVFException::raise(msg::kInternal, text);
  }
  scan_ = std::make_unique<DataFileScan>(desc);
}

void DbIter::reportEnd() {
  // The count is written once, at the limit or at the end of the last text file; the end of binary
  // input does not write it.
  if (!ended_) varsift::messageStream() << "Num strings read" << count_;
  ended_ = true;
}

void DbIter::unknownMember(const char* text, size_t length) {
  auto& out = varsift::messageStream();
  out << "Error: Found unknown item in data: \"";
  out.write(text, static_cast<std::streamsize>(length));
  out << "\"" << std::endl;
  out << "Reason: Check the recordlength in the parameter file." << std::endl;
  KAVFException::raise(msg::kUnknownMember);
}

void DbIter::badBinaryMember(int dim, int32_t member) {
  const std::string& file = parFile_.binaryFileName();
  std::string record = std::to_string(binaryRecords_);
  varsift::messageStream() << "Error: Found unknown item in data: member number " << member
                           << " of dimension " << dim + 1 << " in record " << record << " of "
                           << file << std::endl;
  KAVFException::raise(msg::kUnknownMember, file, record);
}

void DbIter::valueOutOfRange(const std::string& file, int64_t record, const std::string& text) {
  const std::string message = "DbIter::next Record " + std::to_string(record) + ": the value \"" +
                              text + "\" is not a finite number within the float range";
  varsift::messageStream() << message << " in " << file << std::endl;
  KAVFException::raise(msg::kInternal, message, file);
}

const char* DbIter::next() {
  for (;;) {
    if (ended_) return nullptr;
    // count_ counts only records that passed the constraints, so a limit of 1000 stops after 1000
    // accepted records; a limit of 0 or below means no limit.
    if (limit_ > 0 && count_ >= limit_) {
      reportEnd();
      return nullptr;
    }
    bool accepted = parFile_.binaryData() ? nextBinary() : nextText();
    if (ended_) return nullptr;
    if (accepted) {
      ++count_;
      // The pointer is record_'s buffer, which the next call overwrites.
      return record_.data();
    }
  }
}

// Reads one record into record_; false when the constraints drop it. Sets ended_ at the end.
bool DbIter::nextBinary() {
  const char* rec = binaryReader_->next();
  if (!rec) {
    // A trailing piece shorter than a record is raised as an error instead of being dropped.
    if (binaryReader_->partial() > 0) {
      std::string text =
          "DbIter::next Incomplete record at the end of " + parFile_.binaryFileName();
      varsift::messageStream() << text << std::endl;
      KAVFException::raise(msg::kInternal, text);
    }
    ended_ = true;
    return false;
  }
  // Every record read is counted here, dropped ones included, so the number in messages is the
  // 1-based position in the file.
  ++binaryRecords_;
  std::memcpy(record_.data(), rec, recLen_);
  float value;
  std::memcpy(&value, rec + 4 * static_cast<size_t>(numDims_), 4);
  // NaN and infinities are rejected; a finite float needs no range check.
  if (!std::isfinite(value)) {
    std::ostringstream text;
    text << value;
    valueOutOfRange(parFile_.binaryFileName(), binaryRecords_, text.str());
  }
  refs_.resize(static_cast<size_t>(numDims_));
  if (!refs_.empty()) std::memcpy(refs_.data(), rec, 4 * refs_.size());
  const Constraints& constraints = parFile_.constraints();
  // Constraints are tested before the member check, so the member numbers of a dropped record are
  // never validated.
  if (!constraints.empty() && !constraints.accepts(refs_.data(), numDims_)) return false;
  for (int d = 0; d < numDims_; ++d) {
    const Hierarchy* checked = dims_[d].checked;
    // Member numbers below 1 always fail; higher numbers are checked only in dimensions that have
    // a checked hierarchy.
    if (refs_[d] < 1 || (checked && !checked->hasNode(static_cast<uint32_t>(refs_[d])))) {
      badBinaryMember(d, refs_[d]);
    }
  }
  return true;
}

bool DbIter::nextText() {
  int fields = 0;
  const char* const* values;
  // An exhausted or empty file moves the scan to the next file; the input ends only after the last
  // one.
  while (!(values = scan_->next(&fields))) {
    if (fileIndex_ + 1 >= parFile_.numDataFiles()) {
      scan_.reset();
      reportEnd();
      return false;
    }
    openScan(fileIndex_ + 1);
  }
  char* out = record_.data();
  for (int d = 0; d < numDims_; ++d) {
    const DimInfo& info = dims_[d];
    std::string_view key(values[d], scan_->fieldLength(d));
    uint32_t member;
    // With a checked hierarchy, a key must resolve to a nonzero member that is a node of that
    // hierarchy. Without one, a key seen for the first time is added as a member.
    if (info.checked) {
      member = info.dimension->findMember(key);
      if (member == 0 || !info.checked->hasNode(member)) unknownMember(key.data(), key.size());
    } else {
      member = info.dimension->findOrAddMember(key);
    }
    int32_t ref = static_cast<int32_t>(member);
    std::memcpy(out + 4 * d, &ref, 4);
  }
  // Without a value field, each record counts as 1.
  float value = 1;
  if (fields > numDims_) {
    const double v = textToDouble(values[numDims_], scan_->fieldLength(numDims_));
    // Below the largest float plus half a step the value rounds to a float ("3.4028235e38",
    // the largest float written with float precision, among them); beyond, to infinity.
    if (!(std::fabs(v) < 0x1.ffffffp+127)) {
      std::string text(values[numDims_], scan_->fieldLength(numDims_));
      // Spaces are trimmed from both ends only for the message, and an all-space field becomes
      // empty.
      text.erase(0, std::min(text.find_first_not_of(' '), text.size()));
      text.erase(text.find_last_not_of(' ') + 1);
      valueOutOfRange(scan_->desc().path(), scan_->recordsRead(), text);
    }
    value = static_cast<float>(v);
  }
  std::memcpy(out + 4 * numDims_, &value, 4);
  const Constraints& constraints = parFile_.constraints();
  // Text constraints see the raw field strings and run after the member lookup, so a dropped
  // record's members have already been checked or added.
  return constraints.empty() || constraints.accepts(values, numDims_);
}

FileIterNode::FileIterNode(const std::string& fileName, int numDims, bool ownsFile)
    : fileName_(fileName),
      numDims_(numDims),
      recLen_(cellRecordLength(numDims)),
      ownsFile_(ownsFile) {
  if (!file_.open(fileName, KAVF_IN | KAVF_BINARY)) {
    varsift::messageStream() << "FileIterNode:: open failed : " << fileName << std::endl;
    KAVFException::raise(msg::kInternal, "FileIterNode:: open failed : ");
  }
  reader_ =
      std::make_unique<RecordReader>(file_.fd(), recLen_, kReadBuffer, "FileIterNode::read failed");
}

FileIterNode::~FileIterNode() {
  // Registration is read before the close, and the file is deleted only when this reader owns it.
  bool registered = KAVFTemp::slotOf(fileName_.c_str()) >= 0;
  file_.close();
  // Only a file still registered is deleted: after KAVFTemp::removeAll the name is free.
  if (ownsFile_ && registered) KAVFTemp::removeTempFile(fileName_.c_str());
}

const char* FileIterNode::next() {
  if (const char* rec = reader_->next()) return rec;
  if (reader_->partial() >= 4 * static_cast<size_t>(numDims_) && reader_->partial() > 0) {
    // The member numbers are there but the value is not.
    file_.close();
    varsift::messageStream() << "FileIterNode::read failed" << std::endl;
    KAVFException::raise(msg::kInternal, "FileIterNode::read failed");
  }
  return nullptr;
}

void FileIterNode::rewind() {
  reader_->rewind();
}

DataCursor::~DataCursor() = default;

DataCursor& DataCursor::of(Cube& cube, const std::string& spaceDir) {
  // A cursor already attached is reused, so the input is sorted at most once per cube. The cube
  // owns a new cursor, and the returned reference lives as long as it stays attached.
  if (auto* cursor = dynamic_cast<DataCursor*>(cube.data())) return *cursor;
  auto cursor = std::make_unique<DataCursor>(cube.parFile(), spaceDir);
  DataCursor& ref = *cursor;
  cube.setData(std::move(cursor));
  return ref;
}

void DataCursor::open() {
  if (sorted_) return;
  const int n = numDims();
  std::string name;
  {
    // The block destroys DbIter and the sorter before the sorted file is opened, which closes the
    // input files; the sorter's statistics are kept in stats_.
    DbIter input(parFile_);
    CellKeyComparator order(n);
    Sorter sorter(kInputSortBudget, input.recLen(), order, spaceDir_);
    name = sorter.sortToFile(input, "");
    stats_ = sorter.stats();
  }
  try {
    sorted_ = std::make_unique<FileIterNode>(name, n, /*ownsFile=*/true);
  } catch (...) {
    // No owner holds the temporary file yet, so it is removed here before the exception goes on.
    KAVFTemp::removeTempFile(name.c_str());
    throw;
  }
}

std::unique_ptr<FileIterNode> DataCursor::newIterator() {
  open();
  // Each iterator reads the same sorted file with its own position and does not own it, so
  // destroying one leaves the file for sorted_ and the others.
  return std::make_unique<FileIterNode>(sorted_->fileName(), numDims(), /*ownsFile=*/false);
}

FileIterNode& DataCursor::sorted() {
  // Every caller shares this one reader and its position.
  open();
  return *sorted_;
}
