// Conversion helpers shared by the units of KAVString.

#ifndef VARSIFT_UTIL_KAV_STRING_INTERNAL_H_
#define VARSIFT_UTIL_KAV_STRING_INTERNAL_H_

#include <unicode/uchar.h>
#include <unicode/ucnv.h>

#include <cstddef>
#include <string>

namespace kav_internal {

// The calling thread's UTF-8 converter (CCSID 1208), opened on first use.
UConverter* utf8Converter();
UConverter* converterOrDefault(UConverter* conv);

// Native bytes to UTF-16 and back. On an ICU error they write the conversion message to
// standard error, leave `out` empty and return -1; otherwise 0. Bytes that the code page
// cannot map become ICU's substitution character.
int toUTF16(UConverter* conv, const char* src, size_t length, std::u16string& out);
int fromUTF16(UConverter* conv, const char16_t* src, size_t length, std::string& out);

// U+0020 or ICU white space.
bool isBlank(UChar32 c);

}  // namespace kav_internal

#endif  // VARSIFT_UTIL_KAV_STRING_INTERNAL_H_
