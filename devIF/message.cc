/*
 * Keeps the driver's message channel as one process-wide state. setErrorFile opens the error
 * stream. report records the id and texts, traces them, appends an XML document to the error file
 * and writes the progress code. The getters read back the last report, printFailureLine turns it
 * into one line on standard error, and reset restores the empty state. Most changes take the trace
 * channel's recursive lock; setContext and setLogFileName do not.
 */
#include "message.h"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "failure_line.h"
#include "interrupt.h"
#include "kavf_exception.h"
#include "kavf_file.h"
#include "kavf_progress.h"
#include "kavf_trace.h"

namespace {

struct MessageState {
  KAVString errorFileName;
  std::unique_ptr<KAVFOFStream> errorFile;  // open from setErrorFile to the end of the process
  int32_t messageId = 0;
  std::array<KAVString, KAVFMessage::kMaxParams> params;
  int paramCount = 0;
  KAVString contextText;
  int32_t contextNumber = 0;
  KAVString logFileName;
};

MessageState& state() {
  // A function-local static is built on first use, and C++ initialises it only once even across
  // threads.
  static MessageState s;
  return s;
}

}  // namespace

void KAVFMessage::setErrorFile(const KAVString& name) {
  std::lock_guard<std::recursive_mutex> lock(KAVFTrace::channelLock());
  MessageState& s = state();
  s.errorFileName = name;
  // The old stream is closed before the new one is opened, so a failed open leaves no file and
  // later reports go only to the trace and the progress file.
  s.errorFile.reset();
  auto file = std::make_unique<KAVFOFStream>(name.c_str(), KAVF_OUT | KAVF_TRUNC | KAVF_APP);
  if (!file->is_open()) {
    KAVF_TRACE("Cannot open error file, maybe the directory does not exist:");
    KAVF_TRACE(name.c_str());
    return;
  }
  s.errorFile = std::move(file);
}

void KAVFMessage::report(int32_t id, const char* defaultText, Params params) {
  // Once an interrupt is handled only its handler reports (8352, then 8114): what the run's own
  // threads would say afterwards is a consequence of the interrupt, not news.
  varsift::InterruptDeferral hold;
  if (varsift::interrupted() && !varsift::onInterruptThread()) return;
  std::lock_guard<std::recursive_mutex> lock(KAVFTrace::channelLock());
  MessageState& s = state();
  s.messageId = id;
  s.paramCount = 0;
  bool counting = true;
  // Counting stops at the first missing text, but every slot is still stored: "a", nullptr, "c"
  // gives paramCount 1 with slot 2 holding "c".
  for (int i = 0; i < kMaxParams; ++i) {
    counting = counting && params[i].has_value();
    if (counting) ++s.paramCount;
    s.params[i] = params[i] ? *params[i] : KAVString();
  }

  KAVF_TRACE(id);
  KAVF_TRACE(defaultText != nullptr ? defaultText : "");
  KAVF_TRACE("number of parameters:");
  KAVF_TRACE(s.paramCount);
  for (int i = 0; i < s.paramCount; ++i) KAVF_TRACE(s.params[i].c_str());

  if (s.errorFile) {
    std::string utf8[kMaxParams];
    for (int i = 0; i < s.paramCount; ++i) utf8[i] = s.params[i].asUTF8();
    *s.errorFile << KAVFException::formatDocument(id, utf8, s.paramCount);
    // Flushing after each document puts it in the file at once, and the stream's state is checked
    // right after.
    s.errorFile->flush();
    if (!*s.errorFile) {
      KAVF_TRACE(
          "Could not write error message to the error file, maybe the filesystem is full? "
          "Filename was:");
      KAVF_TRACE(s.errorFileName.c_str());
      s.errorFile->clear();  // the next report tries again
    }
  }

  // The progress code is written whether or not an error file is open.
  writeProgress(kProgressError);
}

void KAVFMessage::setContext(const char* text, int32_t number) {
  MessageState& s = state();
  s.contextText = KAVString(text);
  s.contextNumber = number;
}

KAVString KAVFMessage::context() {
  const MessageState& s = state();
  if (s.contextText.empty()) return KAVString();
  // For example, setContext("x", 42) gives " (42) x".
  return " (" + KAVString::fromInt(s.contextNumber) + ") " + s.contextText;
}

int32_t KAVFMessage::messageId() {
  return state().messageId;
}

int KAVFMessage::paramCount() {
  return state().paramCount;
}

KAVString KAVFMessage::param(int index) {
  if (index < 0 || index >= kMaxParams) return KAVString();
  return state().params[index];
}

KAVString KAVFMessage::errorFileName() {
  return state().errorFileName;
}

bool KAVFMessage::errorFileOpen() {
  return state().errorFile != nullptr;
}

void KAVFMessage::setLogFileName(const KAVString& name) {
  state().logFileName = name;
}

void KAVFMessage::printFailureLine() {
  varsift::InterruptDeferral hold;
  if (varsift::interrupted() && !varsift::onInterruptThread()) return;
  std::lock_guard<std::recursive_mutex> lock(KAVFTrace::channelLock());
  const MessageState& s = state();
  const std::string errFile = s.errorFileName.asUTF8(), logFile = s.logFileName.asUTF8();
  std::string line;
  // Id 0 means no driver report since the start or the last reset.
  if (s.messageId == 0) {
    // The kernel's own line and record tell what failed there.
    line = "cubesift: the run failed";
    if (!errFile.empty()) line += "; messages in " + errFile;
    if (!logFile.empty()) line += ", log in " + logFile;
  } else {
    std::vector<std::string> params;
    for (int i = 0; i < s.paramCount; ++i) params.push_back(s.params[i].asUTF8());
    line = varsift::failureLine("cubesift", s.messageId, params, errFile, logFile);
  }
  line += "\n";
  std::fputs(line.c_str(), stderr);
}

void KAVFMessage::reset() {
  std::lock_guard<std::recursive_mutex> lock(KAVFTrace::channelLock());
  // Assigning a fresh state destroys the old stream, which closes the error file; the lock keeps a
  // report from writing meanwhile.
  state() = MessageState();
}
