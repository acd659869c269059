// Assertion facility of the foundation library.
//
// A failed assertion leaves a small record file ("kavAssertion...") in the temporary
// directory, reports to standard error (or to an installed replacement handler), flushes
// the standard streams and aborts the process.

#ifndef VARSIFT_UTIL_KAV_ASSERT_H_
#define VARSIFT_UTIL_KAV_ASSERT_H_

// Replacement for the standard report: expression text, file name, line number.
using KAVUAssertHandler = void (*)(const char* expression, const char* file, int line);

// Reports the failed assertion and aborts. Never returns.
[[noreturn]] void KAVUassert(const char* expression, const char* file, int line);

// Installs a replacement for the standard report and returns the handler installed before
// (none at first). The record file is written and the process aborted in every case.
KAVUAssertHandler KAVUsetAssertHandler(KAVUAssertHandler handler);

#define KAV_ASSERT(e) ((e) ? static_cast<void>(0) : KAVUassert(#e, __FILE__, __LINE__))

#endif  // VARSIFT_UTIL_KAV_ASSERT_H_
