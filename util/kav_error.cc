/*
 * Keeps one process-wide record of the last error, made of an id and up to four argument strings
 * copied from the caller. Each error() call overwrites the whole record, and the accessors read it
 * back.
 */
#include "kav_error.h"

#include <optional>
#include <string>

namespace {

struct ErrorRecord {
  int32_t id = 0;
  std::optional<std::string> args[4];
};

ErrorRecord& record() {
  static ErrorRecord r;
  return r;
}

const char* arg(int i) {
  const auto& a = record().args[i];
  // An argument passed as null reads back as null; a returned pointer stays valid until the next
  // error() call replaces that string.
  return a ? a->c_str() : nullptr;
}

}  // namespace

int16_t KAVUError::error(int16_t status, int32_t id, const char* arg1, const char* arg2,
                         const char* arg3, const char* arg4) {
  ErrorRecord& r = record();
  r.id = id;
  const char* given[4] = {arg1, arg2, arg3, arg4};
  for (int i = 0; i < 4; ++i) {
    if (given[i] != nullptr) {
      r.args[i] = std::string(given[i]);
    } else {
      r.args[i].reset();
    }
  }
  // The status is passed through unchanged, so callers can write return KAVUError::error(-2, ...).
  return status;
}

int32_t KAVUError::errorId() {
  return record().id;
}
const char* KAVUError::errorArg1() {
  return arg(0);
}
const char* KAVUError::errorArg2() {
  return arg(1);
}
const char* KAVUError::errorArg3() {
  return arg(2);
}
const char* KAVUError::errorArg4() {
  return arg(3);
}
