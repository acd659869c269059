#include "result_file.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "report_error.h"

namespace varsift::report {
namespace {

constexpr std::string_view kVersionPrefix = "Varsift Version ";
constexpr std::string_view kTrailer[] = {"@Expected", "@Magnitude", "@Bitmap"};

struct Field {
  std::string text;
  bool quoted = false;
};

// Builds the error messages for one line. It keeps a reference to the name, so the name must
// outlive it.
class FileError {
 public:
  FileError(const std::string& name, size_t line) : ivName(name), ivLine(line) {}
  [[noreturn]] void fail(const std::string& what) const {
    throw ReportError(ivName + " line " + std::to_string(ivLine) + ": " + what +
                      " (not a result file written by cubesift)");
  }

 private:
  const std::string& ivName;
  size_t ivLine;
};

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// Splits a line into its fields: quoted texts or bare words, separated by commas with blanks
// allowed around them.
std::vector<Field> splitLine(std::string_view line, const FileError& error) {
  std::vector<Field> fields;
  size_t i = 0;
  while (true) {
    while (i < line.size() && isBlank(line[i])) ++i;
    Field field;
    // Inside a quoted text a doubled quote stands for one quote: "a""b" yields a"b.
    if (i < line.size() && line[i] == '"') {
      field.quoted = true;
      ++i;
      while (true) {
        if (i >= line.size()) error.fail("a quoted text is not closed");
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field.text += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field.text += line[i++];
      }
      while (i < line.size() && isBlank(line[i])) ++i;
      // After the closing quote only blanks may come before the comma or the line end.
      if (i < line.size() && line[i] != ',') error.fail("text after a closing quote");
    } else {
      size_t end = line.find(',', i);
      if (end == std::string_view::npos) end = line.size();
      // A bare word keeps its inner blanks and loses the trailing ones: " 216 ," gives 216.
      size_t last = end;
      while (last > i && isBlank(line[last - 1])) --last;
      field.text = std::string(line.substr(i, last - i));
      i = end;
    }
    fields.push_back(std::move(field));
    // A trailing comma therefore yields one more, empty field, and an empty line yields one empty
    // bare field.
    if (i >= line.size()) break;
    ++i;  // the comma
  }
  return fields;
}

double parseNumber(const Field& field, const char* what, const FileError& error) {
  double value = 0;
  const char* begin = field.text.data();
  const char* end = begin + field.text.size();
  // A number must be bare and consumed whole by from_chars, so a quoted "216", 216x and an empty
  // field are all refused.
  if (!field.quoted && begin != end) {
    auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec == std::errc() && ptr == end) return value;
  }
  error.fail(std::string("the ") + what + " \"" + field.text + "\" is not a number");
}

void parseHeader(const std::vector<Field>& fields, ResultFile& file, const FileError& error) {
  const size_t trailer = std::size(kTrailer);
  // At least five columns: the three trailing ones, the measure and one dimension.
  if (fields.size() < trailer + 2) {
    error.fail("the heading has " + std::to_string(fields.size()) +
               " columns; expected the dimensions, the measure, @Expected, @Magnitude and "
               "@Bitmap");
  }
  for (size_t k = 0; k < trailer; ++k) {
    const Field& f = fields[fields.size() - trailer + k];
    if (!f.quoted || f.text != kTrailer[k]) {
      error.fail("heading column " + std::to_string(fields.size() - trailer + k + 1) + " is \"" +
                 f.text + "\", expected \"" + std::string(kTrailer[k]) + "\"");
    }
  }
  // For example, seven columns give three dimensions with the measure fourth; the loop checks the
  // dimension names and the measure alike.
  const size_t dims = fields.size() - trailer - 1;
  for (size_t k = 0; k <= dims; ++k) {
    if (!fields[k].quoted || fields[k].text.empty()) {
      error.fail("heading column " + std::to_string(k + 1) + " is not a quoted name");
    }
    if (k < dims) file.dimensions.push_back(fields[k].text);
  }
  file.measure = fields[dims].text;
}

ResultRow parseRow(const std::vector<Field>& fields, size_t dims, const FileError& error) {
  // Each row has one field per dimension, then the value, the expected value, the magnitude and
  // the bitmap.
  if (fields.size() != dims + 4) {
    error.fail("the row has " + std::to_string(fields.size()) + " fields, the heading " +
               std::to_string(dims + 4));
  }
  ResultRow row;
  for (size_t k = 0; k < dims; ++k) {
    if (!fields[k].quoted || fields[k].text.empty()) {
      error.fail("field " + std::to_string(k + 1) + " is not a quoted member name");
    }
    row.members.push_back(fields[k].text);
  }
  row.actual = parseNumber(fields[dims], "value", error);
  row.expected = parseNumber(fields[dims + 1], "expected value", error);
  row.magnitude = parseNumber(fields[dims + 2], "magnitude", error);
  const Field& bitmap = fields[dims + 3];
  // The bitmap must be bare and hold one 0 or 1 per dimension, such as 111 for three; it is
  // checked but not kept.
  if (bitmap.quoted || bitmap.text.size() != dims ||
      bitmap.text.find_first_not_of("01") != std::string::npos) {
    error.fail("the bitmap \"" + bitmap.text + "\" is not " + std::to_string(dims) +
               " digits 0 or 1");
  }
  return row;
}

}  // namespace

ResultFile ParseResultFile(std::string_view text, const std::string& name) {
  ResultFile file;
  size_t lineNumber = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // A final newline ends the loop without adding an empty last line.
    pos = end + 1;
    ++lineNumber;
    // Drops the carriage return of CRLF line ends.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    FileError error(name, lineNumber);
    if (lineNumber == 1) {
      std::vector<Field> fields = splitLine(line, error);
      if (fields.size() != 1 || !fields[0].quoted ||
          fields[0].text.compare(0, kVersionPrefix.size(), kVersionPrefix) != 0) {
        error.fail("the first line is not \"Varsift Version ...\"");
      }
      // "Varsift Version 7.1" leaves 7.1.
      file.version = fields[0].text.substr(kVersionPrefix.size());
      continue;
    }
    // Blank rows are skipped, but a blank heading line is refused.
    if (line.find_first_not_of(" \t") == std::string_view::npos) {
      if (lineNumber == 2) error.fail("the heading line is empty");
      continue;
    }
    std::vector<Field> fields = splitLine(line, error);
    if (lineNumber == 2) {
      parseHeader(fields, file, error);
    } else {
      file.rows.push_back(parseRow(fields, file.dimensions.size(), error));
      file.rows.back().line = lineNumber;
    }
  }
  if (lineNumber < 2) {
    FileError(name, lineNumber + 1).fail(lineNumber == 0 ? "the file is empty" : "no heading line");
  }
  return file;
}

ResultFile ReadResultFile(const std::string& path) {
  // Binary mode keeps the bytes as they are; the parser drops the carriage returns itself.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ReportError("cannot read the result file " + path);
  std::ostringstream text;
  text << in.rdbuf();
  // bad() catches a read that failed partway through the file.
  if (in.bad()) throw ReportError("cannot read the result file " + path);
  return ParseResultFile(text.str(), path);
}

}  // namespace varsift::report
