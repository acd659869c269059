/*
 * Reads the kernel's parameter file, a stream of whitespace-separated words, into a schema, a list
 * of data files or one binary file name, and optional integer bounds per field. The par helpers
 * pull characters straight from the stream buffer, so the character that ends a word stays unread
 * for the next reader. Each failure is written to the message stream and raised as a
 * KAVFException. The ParFile constructor must run its readers in file order: version, the
 * Schema-Parameters section, the Data-Parameters section (whose checks need the schema's dimension
 * count), then the constraints. Constraints::accepts later tests records field by field against
 * the bounds that were set.
 */
#include "par_file.h"

#include <sys/stat.h>

#include <charconv>
#include <climits>

#include "kavf_exception.h"
#include "kavf_file.h"
#include "message_stream.h"

namespace {

// Matches the six characters isspace accepts in the C locale, whatever locale is current.
bool isSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

namespace par {

// Skips whitespace, then collects characters up to the next whitespace or the end of the stream;
// the ending whitespace is only peeked. Returns false with eofbit set when nothing but whitespace
// was left. A word longer than maxLen raises with `who` in the message: with maxLen 3, "abcd"
// raises as its fourth character arrives.
bool readWord(std::istream& in, std::string& word, const char* who, size_t maxLen) {
  word.clear();
  std::streambuf* sb = in.rdbuf();
  int c = sb->sgetc();
  while (c != EOF && isSpace(c)) c = sb->snextc();
  if (c == EOF) {
    in.setstate(std::ios::eofbit);
    return false;
  }
  while (c != EOF && !isSpace(c)) {
    if (word.size() >= maxLen) {
      KAVFException::raise(8200, std::string(who) + " buf > MaxStringLen");
    }
    word.push_back(static_cast<char>(c));
    c = sb->snextc();
  }
  return true;
}

// A missing word is fatal here; `what` names the expected item in the message and is the
// exception's parameter.
std::string requireWord(std::istream& in, const char* what, size_t maxLen) {
  std::string word;
  if (!readWord(in, word, "ParFile::ParFile", maxLen)) {
    varsift::messageStream() << "ParFile::ParFile The following parameter is missing (" << what
                             << ") in the parameter file" << '\n';
    KAVFException::raise(8218, what);
  }
  return word;
}

// Accepts one optional '+' and then needs from_chars to consume the whole rest: "+12" gives 12,
// while "12x", "", "+" and " 12" give nothing.
std::optional<int64_t> toInt(std::string_view word) {
  const char* b = word.data();
  const char* e = b + word.size();
  if (b != e && *b == '+') ++b;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e || b == e) return std::nullopt;
  return v;
}

int64_t readInt(std::istream& in, const char* what) {
  std::string word = requireWord(in, what);
  std::optional<int64_t> v = toInt(word);
  if (!v) {
    varsift::messageStream() << "ParFile::ParFile Expect a number for " << what << ", found "
                             << word << '\n';
    KAVFException::raise(8218, what);
  }
  return *v;
}

int64_t readIntIn(std::istream& in, const char* what, int64_t lo, int64_t hi) {
  int64_t v = readInt(in, what);
  if (v < lo || v > hi) {
    std::string text =
        std::string("ParFile::ParFile ") + what + " " + std::to_string(v) + " is out of range";
    varsift::messageStream() << text << '\n';
    KAVFException::raise(8200, text);
  }
  return v;
}

// Discards the rest of the current line and reads the whole next line, spaces included, as the
// path. Returns false with eofbit set when no character follows that line break; an empty next
// line gives an empty path and true.
bool readPathLine(std::istream& in, std::string& line, size_t maxLen) {
  auto tooLong = [maxLen] {
    std::string text =
        "FileDesc::FileDesc file path longer than " + std::to_string(maxLen) + " characters";
    varsift::messageStream() << text << '\n';
    KAVFException::raise(8200, text);
  };
  line.clear();
  std::streambuf* sb = in.rdbuf();
  int c = sb->sgetc();
  while (c != EOF && c != '\n') c = sb->snextc();
  if (c != EOF) c = sb->snextc();  // past the "\n"
  if (c == EOF) {
    in.setstate(std::ios::eofbit);
    return false;
  }
  // The "\n" that ends the path stays unread; the next word skips it.
  while (c != EOF && c != '\n') {
    // With maxLen 4, "abcd\r" passes and is stripped to "abcd", while "abcde" is caught by the
    // check after the loop.
    if (line.size() > maxLen) tooLong();  // one more for a "\r"
    line.push_back(static_cast<char>(c));
    c = sb->snextc();
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > maxLen) tooLong();
  return true;
}

}  // namespace par

// Consumes and ignores every word up to the first exact match; if the stream ends first, the item
// is reported as missing.
void search_token(std::istream& in, const char* word) {
  std::string w;
  while (par::readWord(in, w, "search_token::")) {
    if (w == word) return;
  }
  varsift::messageStream() << "search_token: The following parameter is missing (" << word
                           << ") in the parameter file" << '\n';
  KAVFException::raise(8218, word);
}

// Setting a field again replaces its bounds without counting it twice, so numSet_ counts distinct
// fields.
void Constraints::set(size_t field, int64_t lower, int64_t upper) {
  Bound& b = bounds_[field];
  if (!b.set) ++numSet_;
  b = {true, lower, upper};
}

// Reads leading whitespace, an optional sign and decimal digits, and ignores what follows: "
// -42abc" gives -42, and text without digits gives 0.
int64_t Constraints::textToInt(const char* text) {
  const char* p = text;
  while (isSpace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    if (v < (INT64_MAX - 9) / 10) v = v * 10 + (*p - '0');  // saturates instead of overflowing
    ++p;
  }
  return negative ? -v : v;
}

// Only the first min(bound slots, count) fields are checked, and unset slots pass. Bounds are
// inclusive, so "7" passes lower 7, upper 7.
bool Constraints::accepts(const char* const* values, int count) const {
  if (numSet_ == 0) return true;
  size_t n = std::min(bounds_.size(), static_cast<size_t>(count));
  for (size_t i = 0; i < n; ++i) {
    const Bound& b = bounds_[i];
    if (!b.set) continue;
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

ParFile::ParFile(const std::string& fileName) : fileName_(fileName) {
  KAVFIFStream in(fileName.c_str(), KAVF_IN);
  struct stat st;
  // fstat also rejects a directory that opened as a stream, giving it the same error as a missing
  // file.
  if (!in.is_open() || ::fstat(in.fd(), &st) != 0 || S_ISDIR(st.st_mode)) {
    varsift::messageStream() << "ParFile::ParFile Cannot read parameter file " << fileName << '\n';
    KAVFException::raise(8220, fileName);
  }
  readVersion(in);
  search_token(in, "Schema-Parameters");
  schema_ = std::make_unique<Schema>(in);
  search_token(in, "Data-Parameters");
  readDataSection(in);
  readConstraints(in);
}

ParFile::~ParFile() = default;

// The first two words are a label, not compared, and the version. Version 1.2 needs a second label
// and the data type ZORFILE; 1.1 has no data type; anything else, an empty file included, is
// rejected.
void ParFile::readVersion(std::istream& in) {
  std::string label;
  if (par::readWord(in, label, "ParFile::ParFile")) {
    par::readWord(in, version_, "ParFile::ParFile");
  }
  std::ostream& out = varsift::messageStream();
  if (version_ == "1.2") {
    if (par::readWord(in, label, "ParFile::ParFile")) {
      par::readWord(in, dataType_, "ParFile::ParFile");
    }
    if (dataType_ != "ZORFILE") {
      out << "ParFile::ParFile Expect DataType ZORFILE" << '\n';
      KAVFException::raise(8218, "ZORFILE");
    }
  } else if (version_ != "1.1") {
    out << "ParFile::ParFile Expect Version 1.2" << '\n';
    KAVFException::raise(8218, "Version 1.2");
  }
}

// The word before each value is consumed as a label without being compared. A mode word of
// binaryData reads one file name and ends the section. Any other mode word means text data: a
// NumFiles label, a count from 1 to INT32_MAX, then that many descriptions read by FileDesc.
void ParFile::readDataSection(std::istream& in) {
  par::requireWord(in, "MaxTrans");
  maxTrans_ = par::readInt(in, "MaxTrans");
  dataMode_ = par::requireWord(in, "asciiData");
  if (dataMode_ == "binaryData") {
    binary_ = true;
    binaryFileName_ = par::requireWord(in, "binaryData", kMaxBinaryNameLen);
    return;
  }
  par::requireWord(in, "NumFiles");
  int64_t numFiles = par::readIntIn(in, "NumFiles", 1, INT32_MAX);
  const int numDims = schema_->numDimensions();
  for (int64_t i = 0; i < numFiles; ++i) {
    auto desc = std::make_unique<FileDesc>(in);
    // Every record names one member per dimension.
    if (desc->numFields() < numDims) {
      std::string text = "ParFile::ParFile data file " + desc->path() + " has " +
                         std::to_string(desc->numFields()) + " fields for " +
                         std::to_string(numDims) + " dimensions";
      varsift::messageStream() << text << '\n';
      KAVFException::raise(8200, text);
    }
    dataFiles_.push_back(std::move(desc));
  }
}

// The section is optional. At the end of the stream, or when the next word is not Constraints,
// nothing is set and that word is consumed. Otherwise a slot count from 0 to the dimension count
// is followed, up to the end of the stream, by triples of index, lower bound and upper bound.
void ParFile::readConstraints(std::istream& in) {
  std::string word;
  if (!par::readWord(in, word, "ParFile::ParFile") || word != "Constraints") return;
  const int numDims = schema_->numDimensions();
  int64_t slots = par::readIntIn(in, "Constraints", 0, numDims);
  constraints_ = Constraints(static_cast<size_t>(slots));
  while (par::readWord(in, word, "ParFile::ParFile")) {
    std::optional<int64_t> index = par::toInt(word);
    if (!index) {
      varsift::messageStream() << "ParFile::ParFile Expect a number for Constraints, found " << word
                               << '\n';
      KAVFException::raise(8218, "Constraints");
    }
    int64_t lower = par::readInt(in, "Constraints");
    int64_t upper = par::readInt(in, "Constraints");
    // Both bounds are read before the index is checked against 0 to slots - 1, so a bad index is
    // reported only after its whole triple has been consumed.
    if (*index < 0 || *index >= slots) {
      std::string text =
          "ParFile::ParFile constraint field index " + std::to_string(*index) + " is out of range";
      varsift::messageStream() << text << '\n';
      KAVFException::raise(8200, text);
    }
    constraints_.set(static_cast<size_t>(*index), lower, upper);
  }
}
