/*
 * Parses the kernel parameter file in one forward pass over a KAVF input stream. The constructor
 * opens and checks the file, then reads the version lines and skips to Schema-Parameters. Schema
 * reads the dimensions from there, and the parser then skips to Data-Parameters, reads the data
 * section and finally reads the optional constraints table. Each step leaves the stream just after
 * its last word, so the calls must follow the order of the file. Every failure writes a line to
 * the kernel message stream and raises a KAVFException with an id and a parameter. Constraints
 * later filters records against the bounds read here.
 */
#include "input/par_file.h"

#include <sys/stat.h>

#include <charconv>
#include <climits>
#include <string>
#include <vector>

#include "kavf_exception.h"
#include "kavf_file.h"
#include "message_ids.h"
#include "message_stream.h"

// numSet_ counts fields, not calls: setting a field again replaces its bound without counting it
// twice.
void Constraints::set(size_t field, int64_t lower, int64_t upper) {
  Bound& b = bounds_[field];
  if (!b.set) ++numSet_;
  b = {true, lower, upper};
}

int64_t Constraints::textToInt(const char* text) {
  const char* p = text;
  while (par::isSpace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    // Once v reaches the limit, further digits are still consumed, so the number ends only at the
    // first non-digit.
    if (v < (INT64_MAX - 9) / 10) v = v * 10 + (*p - '0');  // saturates instead of overflowing
    ++p;
  }
  return negative ? -v : v;
}

bool Constraints::accepts(const char* const* values, int count) const {
  // Without bounds no value is parsed at all.
  if (numSet_ == 0) return true;
  // Only fields present both in the record and in the slot table are checked, and fields beyond
  // either end always pass.
  size_t n = std::min(bounds_.size(), static_cast<size_t>(count));
  for (size_t i = 0; i < n; ++i) {
    const Bound& b = bounds_[i];
    if (!b.set) continue;
    // Text with no number reads as 0 and is then held to the bound like any other value.
    int64_t v = textToInt(values[i]);
    if (v < b.lower || v > b.upper) return false;
  }
  return true;
}

bool Constraints::accepts(const int32_t* refs, int count) const {
  if (numSet_ == 0) return true;
  size_t n = std::min(bounds_.size(), static_cast<size_t>(count));
  for (size_t i = 0; i < n; ++i) {
    const Bound& b = bounds_[i];
    if (b.set && (refs[i] < b.lower || refs[i] > b.upper)) return false;
  }
  return true;
}

namespace {

// Reads the words up to and including "Data-Parameters" (search_token). Words there that read as
// one more dimension entry (a name, a hierarchy count of 1 or more, a hierarchy name and its
// record limit) mean NumDims counts fewer dimensions than the file describes: id 8218 with
// "NumDims", rather than a dimension left out of the analysis.
void skipToDataSection(std::istream& in, int numDims) {
  // Only the first four words after the schema are kept, enough for one dimension entry: name,
  // hierarchy count, hierarchy name and record limit.
  std::vector<std::string> words;
  std::string w;
  while (par::readWord(in, w, "search_token::")) {
    if (w == "Data-Parameters") break;
    if (words.size() < 4) words.push_back(w);
  }
  // The loop also ends at end of stream. Calling search_token then reports the missing
  // Data-Parameters the same way as a missing Schema-Parameters.
  if (w != "Data-Parameters") search_token(in, "Data-Parameters");  // the missing-word failure
  if (words.size() < 4) return;
  std::optional<int64_t> hierarchies = par::toInt(words[1]);
  // Example: "13 1 Default 0" has count 1 and a numeric limit, so it is refused. "Comment more
  // words here" passes, because "more" is not a number.
  if (!hierarchies || *hierarchies < 1 || !par::toInt(words[3])) return;
  varsift::messageStream() << "ParFile::ParFile NumDims is " << numDims << " but dimension entry "
                           << words[0] << " follows the last one" << '\n';
  KAVFException::raise(msg::kParameterEntry, "NumDims");
}

}  // namespace

ParFile::ParFile(const std::string& fileName) : fileName_(fileName) {
  KAVFIFStream in(fileName.c_str(), KAVF_IN);
  struct stat st;
  // A directory can open as a stream but is no parameter file, so the file mode is checked as
  // well.
  if (!in.is_open() || ::fstat(in.fd(), &st) != 0 || S_ISDIR(st.st_mode)) {
    varsift::messageStream() << "ParFile::ParFile Cannot read parameter file " << fileName << '\n';
    KAVFException::raise(msg::kParameterFileUnreadable, fileName);
  }
  readVersion(in);
  search_token(in, "Schema-Parameters");
  schema_ = std::make_unique<Schema>(in);
  skipToDataSection(in, schema_->numDimensions());
  readDataSection(in);
  readConstraints(in);
}

ParFile::~ParFile() = default;

void ParFile::readVersion(std::istream& in) {
  std::string label;
  if (par::readWord(in, label, "ParFile::ParFile")) {
    // The first word is a label and the second is the version. On an empty stream version_ stays
    // empty, and the check below refuses it.
    par::readWord(in, version_, "ParFile::ParFile");
  }
  std::ostream& out = varsift::messageStream();
  // Only 1.2 has the data-type line; 1.1 goes straight on to the schema.
  if (version_ == "1.2") {
    if (par::readWord(in, label, "ParFile::ParFile")) {
      par::readWord(in, dataType_, "ParFile::ParFile");
    }
    if (dataType_ != "ZORFILE") {
      out << "ParFile::ParFile Expect DataType ZORFILE" << '\n';
      KAVFException::raise(msg::kParameterEntry, "ZORFILE");
    }
  } else if (version_ != "1.1") {
    out << "ParFile::ParFile Expect Version 1.2" << '\n';
    KAVFException::raise(msg::kParameterEntry, "Version 1.2");
  }
}

void ParFile::readDataSection(std::istream& in) {
  par::requireWord(in, "MaxTrans");
  maxTrans_ = par::readInt(in, "MaxTrans");
  dataMode_ = par::requireWord(in, "asciiData");
  // A binary file replaces the file descriptions, and constraints are still read after it.
  if (dataMode_ == "binaryData") {
    binary_ = true;
    binaryFileName_ = par::requireWord(in, "binaryData", kMaxBinaryNameLen);
    return;
  }
  par::requireWord(in, "NumFiles");
  // No file at all is refused when the scan starts (8222, no input file named).
  int64_t numFiles = par::readIntIn(in, "NumFiles", 0, INT32_MAX);
  const int numDims = schema_->numDimensions();
  for (int64_t i = 0; i < numFiles; ++i) {
    auto desc = std::make_unique<FileDesc>(in);
    // Every record names one member per dimension.
    if (desc->numFields() < numDims) {
      std::string text = "ParFile::ParFile data file " + desc->path() + " has " +
                         std::to_string(desc->numFields()) + " fields for " +
                         std::to_string(numDims) + " dimensions";
      varsift::messageStream() << text << '\n';
      KAVFException::raise(msg::kInternal, text);
    }
    dataFiles_.push_back(std::move(desc));
  }
}

void ParFile::readConstraints(std::istream& in) {
  std::string word;
  // Any other word, or the end of the stream, leaves the constraints empty; that word is consumed.
  if (!par::readWord(in, word, "ParFile::ParFile") || word != "Constraints") return;
  const int numDims = schema_->numDimensions();
  // There are at most as many slots as dimensions, one per member field of a record.
  int64_t slots = par::readIntIn(in, "Constraints", 0, numDims);
  constraints_ = Constraints(static_cast<size_t>(slots));
  while (par::readWord(in, word, "ParFile::ParFile")) {
    std::optional<int64_t> index = par::toInt(word);
    if (!index) {
      varsift::messageStream() << "ParFile::ParFile Expect a number for Constraints, found " << word
                               << '\n';
      KAVFException::raise(msg::kParameterEntry, "Constraints");
    }
    // Both bounds are read before the index is checked, so a line cut short fails as a missing
    // number rather than as an index out of range.
    int64_t lower = par::readInt(in, "Constraints");
    int64_t upper = par::readInt(in, "Constraints");
    // Example: with "Constraints 2", indexes 0 and 1 are valid and index 2 is refused.
    if (*index < 0 || *index >= slots) {
      std::string text =
          "ParFile::ParFile constraint field index " + std::to_string(*index) + " is out of range";
      varsift::messageStream() << text << '\n';
      KAVFException::raise(msg::kInternal, text);
    }
    constraints_.set(static_cast<size_t>(*index), lower, upper);
  }
}
