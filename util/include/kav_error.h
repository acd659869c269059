// The record of the last failure of the foundation library.

#ifndef VARSIFT_UTIL_KAV_ERROR_H_
#define VARSIFT_UTIL_KAV_ERROR_H_

#include <cstdint>

class KAVUError {
 public:
  // Stores the id and copies of the four texts (none clears an argument) and returns
  // `status`, so that a failing operation records its error and returns in one step.
  static int16_t error(int16_t status, int32_t id, const char* arg1 = nullptr,
                       const char* arg2 = nullptr, const char* arg3 = nullptr,
                       const char* arg4 = nullptr);

  static int32_t errorId();
  // The stored arguments; none when the argument was not given.
  static const char* errorArg1();
  static const char* errorArg2();
  static const char* errorArg3();
  static const char* errorArg4();

  KAVUError() = delete;
};

// Error ids recorded by the library.
enum : int32_t {
  KAV_ERR_FOPEN = 2191,
  KAV_ERR_FOPEN_NOERRNO = 2192,
  KAV_ERR_FCLOSE = 2193,
  KAV_ERR_FCLOSE_NOERRNO = 2194,
  KAV_ERR_REWIND = 2195,
  KAV_ERR_FWRITE = 2197,
  KAV_ERR_FWRITE_NOERRNO = 2198,
  KAV_ERR_FREAD = 2199,
  KAV_ERR_FREAD_NOERRNO = 2200,
  KAV_ERR_TEMPNAME = 2202,
  KAV_ERR_TEMPNAME_NOERRNO = 2203,
};

#endif  // VARSIFT_UTIL_KAV_ERROR_H_
