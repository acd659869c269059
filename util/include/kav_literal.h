// KAVLiteral: a string constant of the driver (XML tag, option word, message text).
//
// Every literal is checked when it is constructed, at program start for constants at
// namespace scope: it may hold only the 82 characters a-z, A-Z, 0-9, the blank and
// . , : ; ? ( ) ' " / - _ & + % * = < >, so that it reads the same in every code page.
// A literal with any other character ends the program through the assertion facility.

#ifndef VARSIFT_UTIL_KAV_LITERAL_H_
#define VARSIFT_UTIL_KAV_LITERAL_H_

#include <cstring>

#include "kav_assert.h"

class KAVLiteral {
 public:
  KAVLiteral(const char* stringliteral)  // NOLINT: stands where a text is expected
      : ivText(stringliteral) {
    // clang-format off
    KAV_ASSERT(strlen(stringliteral)== strspn(stringliteral, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,:;?()'\"/-_&+%*=<>"));  // NOLINT
    // clang-format on
  }
  operator const char*() const { return ivText; }  // NOLINT
  const char* c_str() const { return ivText; }

 private:
  const char* ivText;
};

#endif  // VARSIFT_UTIL_KAV_LITERAL_H_
