// KAVFMessage: the driver's channel for error messages.
//
// Every failure that the caller must see is reported as one XML error document in the file
// named with "-errfile", which stays open for the whole run and collects one document per
// report. Each report also goes to the trace and appends progress code 8114. The channel
// raises no error and never stops the run.

#ifndef VARSIFT_DEVIF_MESSAGE_H_
#define VARSIFT_DEVIF_MESSAGE_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "kav_string.h"

class KAVFMessage {
 public:
  static constexpr int kMaxParams = 9;
  static constexpr int32_t kProgressError = 8114;

  // Remembers the name, creates or empties the file and keeps it open. A file that cannot be
  // opened is traced; the reports then go to the trace and the progress file only.
  static void setErrorFile(const KAVString& name);

  // Reports one driver error: trace lines (the default text only there), one document in the
  // error file with the texts in UTF-8, then progress code 8114. A missing text (nullptr)
  // ends the parameter list: texts after it are stored but neither counted nor written.
  template <class... Texts>
  static void write(int32_t id, const char* defaultText, const Texts&... texts) {
    static_assert(sizeof...(Texts) <= kMaxParams, "at most nine parameters");
    Params params;
    size_t i = 0;
    ((params[i++] = toText(texts)), ...);
    report(id, defaultText, std::move(params));
  }

  // Stores the last message of the OLAP server.
  static void setContext(const char* text, int32_t number);
  // " (", the number, ") " and the text; the empty text before any server message.
  static KAVString context();

  // The last report, for tests and diagnostics.
  static int32_t messageId();
  static int paramCount();
  // The stored text of a slot, also behind a missing one; empty for an index outside 0..8.
  static KAVString param(int index);
  static KAVString errorFileName();
  static bool errorFileOpen();

  // The run's log file, named in the failure line.
  static void setLogFileName(const KAVString& name);
  // Writes the one line on standard error that tells a person why the run failed: the last
  // report's meaning, id and parameters, and where the error file and the log are.
  static void printFailureLine();

  // Closes the error file and forgets all state (tests).
  static void reset();

 private:
  using Params = std::array<std::optional<KAVString>, kMaxParams>;
  static std::optional<KAVString> toText(const char* s) {
    return s ? std::optional<KAVString>(KAVString(s)) : std::nullopt;
  }
  static std::optional<KAVString> toText(const KAVString& s) { return s; }
  static std::optional<KAVString> toText(const std::string& s) {
    return KAVString(s.data(), s.size());
  }
  static void report(int32_t id, const char* defaultText, Params params);
};

#endif  // VARSIFT_DEVIF_MESSAGE_H_
