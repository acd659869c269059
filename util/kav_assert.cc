/*
 * Reports a failed assertion and ends the process. It appends a record to a newly reserved file in
 * the temporary directory, then sends the message to the replacement handler or to stderr, flushes
 * both C and C++ streams, and aborts.
 */
#include "kav_assert.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "kav_file.h"

namespace {

std::atomic<KAVUAssertHandler> replacement{nullptr};

}  // namespace

KAVUAssertHandler KAVUsetAssertHandler(KAVUAssertHandler handler) {
  return replacement.exchange(handler);
}

void KAVUassert(const char* expression, const char* file, int line) {
  if (expression == nullptr) expression = "";
  if (file == nullptr) file = "";
  // A record per failure in the temporary directory, whatever becomes of the console.
  if (std::optional<std::string> name = KAVUFile::newTempFileName("kavAssertion")) {
    if (FILE* record = std::fopen(name->c_str(), "a")) {
      std::fprintf(record, "Assert failed: %s, file %s, line %d\n", expression, file, line);
      std::fflush(record);
      std::fclose(record);
    }
  }
  // The replacement only changes where the message goes; abort still follows once it returns.
  if (KAVUAssertHandler handler = replacement.load()) {
    handler(expression, file, line);
  } else {
    std::fprintf(stderr, "KAV Assertion failed: %s, file %s, line %d\n", expression, file, line);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::cout.flush();
  std::cerr.flush();
  std::abort();
}
