// The words, numbers and path lines the parameter file and the files it names are read as.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

// Longest word of the parameter file.
inline constexpr size_t kMaxWordLen = 255;
// Longest file path line accepted.
inline constexpr size_t kMaxPathLen = 4095;
// Reads words until one equals `word` exactly. A word of 256 or more characters fails with id
// 8200 and "search_token:: buf > MaxStringLen"; reaching the end of the stream writes a line to
// the kernel output stream and fails with id 8218 and the word.
void search_token(std::istream& in, const char* word);

// Primitive readers of the parameter file, shared by its sections.
namespace par {

// The white space between words: blank, tab, line ends, vertical tab and form feed.
inline bool isSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Reads the next word into `word`; false at end of input. A word longer than `maxLen` fails
// with id 8200 and "<who> buf > MaxStringLen".
bool readWord(std::istream& in, std::string& word, const char* who, size_t maxLen = kMaxWordLen);
// Reads a word that must be there; end of input fails with id 8218 and `what`.
std::string requireWord(std::istream& in, const char* what, size_t maxLen = kMaxWordLen);
// Parses a whole word as a decimal integer.
std::optional<int64_t> toInt(std::string_view word);
// Reads a decimal integer; a missing or non-numeric word fails with id 8218 and `what`.
int64_t readInt(std::istream& in, const char* what);
// As readInt, but the value must lie in [lo, hi]; otherwise id 8200 with a text naming `what`.
int64_t readIntIn(std::istream& in, const char* what, int64_t lo, int64_t hi);
// Skips the rest of the current line, then reads the next line without its line end ("\r\n"
// or "\n"). False at end of input. A line longer than maxLen fails with id 8200.
bool readPathLine(std::istream& in, std::string& line, size_t maxLen = kMaxPathLen);

}  // namespace par
