// Names read from a flat table: made comparable (look-alikes folded into one name), made fit for
// the store (the mapping rule of "Mine your own data"), and quoted for messages.
#ifndef VARSIFT_SERVER_FLAT_NAMES_H_
#define VARSIFT_SERVER_FLAT_NAMES_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace varsift::server {

// The text of a name field as the import compares it: Unicode normalisation form C, format
// characters (byte order marks, zero-width spaces and joiners, direction marks) removed, and
// white space (tab, no-break space, ideographic space, ...) trimmed from both ends. ASCII text
// only has blanks and tabs trimmed.
std::string NormaliseName(std::string_view text);

// The name under which the store can hold `name`: a double quote becomes two apostrophes
// (72"H -> 72''H), each control character a blank (runs of blanks left as they are, both ends
// trimmed), and a name longer than the store's 80 bytes is cut at a character boundary and ends
// in "~" and eight hexadecimal digits of a hash of the whole name, so that long names that
// share their beginning stay apart. A name the store can hold is returned unchanged.
std::string StoreName(std::string_view name);

// The length of the valid UTF-8 prefix of text (text.size() when all of it is valid).
size_t ValidUtf8Prefix(std::string_view text);

// A hash of the text for the name mapping: FNV-1a over its bytes, 32 bits.
uint32_t NameHash(std::string_view text);

// Text from the input for a message: between double quotes, control bytes escaped as by
// Quoted, invalid UTF-8 bytes as "\xNN", and cut after `max_bytes` bytes with "..." after the
// closing quote.
std::string QuoteInput(std::string_view text, size_t max_bytes = 100);

// The name as it is when it needs no quoting (printable valid UTF-8, no quote or backslash),
// else QuoteInput of it.
std::string ShowName(std::string_view text, size_t max_bytes = 100);

}  // namespace varsift::server

#endif  // VARSIFT_SERVER_FLAT_NAMES_H_
