/*
 * Reads the parameter file as whitespace-separated words taken straight from the stream buffer.
 * readWord is the base reader; requireWord turns end of input into error 8218; readInt and
 * readIntIn parse a required word as an integer and range-check it; readPathLine reads a whole
 * line so that a path may hold blanks. Each failure raises a KAVFException with id 8200 or 8218,
 * and most of them first write a line to the message stream.
 */
#include "input/par_word.h"

#include <charconv>
#include <climits>

#include "kavf_exception.h"
#include "message_stream.h"

namespace par {

bool readWord(std::istream& in, std::string& word, const char* who, size_t maxLen) {
  word.clear();
  std::streambuf* sb = in.rdbuf();
  // sgetc peeks without consuming, and each snextc consumes the peeked character and peeks the
  // next, so the white space that ends a word stays unread for the next call.
  int c = sb->sgetc();
  while (c != EOF && isSpace(c)) c = sb->snextc();
  if (c == EOF) {
    in.setstate(std::ios::eofbit);
    return false;
  }
  while (c != EOF && !isSpace(c)) {
    // Checked before appending, so a word of exactly maxLen characters is accepted and only a
    // further character fails it.
    if (word.size() >= maxLen) {
      KAVFException::raise(8200, std::string(who) + " buf > MaxStringLen");
    }
    word.push_back(static_cast<char>(c));
    c = sb->snextc();
  }
  return true;
}

std::string requireWord(std::istream& in, const char* what, size_t maxLen) {
  std::string word;
  if (!readWord(in, word, "ParFile::ParFile", maxLen)) {
    varsift::messageStream() << "ParFile::ParFile The following parameter is missing (" << what
                             << ") in the parameter file" << '\n';
    KAVFException::raise(8218, what);
  }
  return word;
}

std::optional<int64_t> toInt(std::string_view word) {
  const char* b = word.data();
  const char* e = b + word.size();
  // from_chars accepts a leading minus but not a plus, so a plus sign is skipped here: "+12" gives
  // 12.
  if (b != e && *b == '+') ++b;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  // Rejects overflow, trailing text ("12a" stops at "a"), and an empty word or a lone "+" (b ==
  // e).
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
    if (line.size() > maxLen) tooLong();  // one more for a "\r"
    line.push_back(static_cast<char>(c));
    c = sb->snextc();
  }
  // A "\r\n" line end leaves its "\r" in the line, and it is removed before the final check, so a
  // path of exactly maxLen characters followed by "\r" passes.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > maxLen) tooLong();
  return true;
}

}  // namespace par

void search_token(std::istream& in, const char* word) {
  std::string w;
  // Every word before the match is consumed, and the stream is left just after the matching word.
  while (par::readWord(in, w, "search_token::")) {
    if (w == word) return;
  }
  varsift::messageStream() << "search_token: The following parameter is missing (" << word
                           << ") in the parameter file" << '\n';
  KAVFException::raise(8218, word);
}
