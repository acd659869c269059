/*
 * Routes trace lines either to a file or to standard output, with every change guarded by one
 * process-wide recursive lock. A lazily created TraceState holds the file stream and whether
 * output goes to it. open, reopen, close and destroy change that state, and emit writes each line
 * to whichever stream is current. open truncates when no stream object exists yet and appends
 * otherwise, and reopen drops the object first so it always appends.
 */
#include <iostream>
#include <memory>

#include "kavf_file.h"
#include "kavf_trace.h"

namespace {
struct TraceState {
  std::unique_ptr<KAVFOFStream> file;
  bool toFile = false;
};
TraceState& state() {
  static TraceState s;
  return s;
}

void openFile(const char* name, int mode) {
  auto& s = state();
  if (!s.file) s.file = std::make_unique<KAVFOFStream>();
  s.file->close();
  if (s.file->open(name, mode)) {
    s.toFile = true;
  } else {
    // toFile is cleared before tracing, so stream() yields standard output for this message, and
    // the recursive lock lets any nested emit take the lock again.
    s.toFile = false;
    KAVF_TRACE("Cannot open trace file: ", name);
  }
}
}  // namespace

void KAVFTrace::open(const char* name) {
  std::lock_guard<std::recursive_mutex> lock(channelLock());
  if (!name || !*name) return;
  bool existed = state().file != nullptr;
  openFile(name, existed ? (KAVF_OUT | KAVF_APP) : (KAVF_OUT | KAVF_TRUNC));
}

void KAVFTrace::reopen(const char* name) {
  std::lock_guard<std::recursive_mutex> lock(channelLock());
  if (!name || !*name) return;
  state().file.reset();
  openFile(name, KAVF_OUT | KAVF_APP);
}

void KAVFTrace::close() {
  std::lock_guard<std::recursive_mutex> lock(channelLock());
  auto& s = state();
  if (s.file) s.file->close();
  s.toFile = false;
}

void KAVFTrace::destroy() {
  std::lock_guard<std::recursive_mutex> lock(channelLock());
  auto& s = state();
  s.file.reset();
  s.toFile = false;
}

std::recursive_mutex& KAVFTrace::channelLock() {
  static std::recursive_mutex m;
  return m;
}

std::ostream& KAVFTrace::stream() {
  auto& s = state();
  if (s.toFile && s.file) return *s.file;
  return std::cout;
}

void KAVFTrace::emit(const std::string& line) {
  std::lock_guard<std::recursive_mutex> lock(channelLock());
  std::ostream& out = stream();
  out << line << '\n';
  out.flush();
  // Only a failed file write is reported; the line itself goes to standard output with the notice.
  if (!out && &out != &std::cout) {
    std::cout << "Writing trace message to file failed: " << line << std::endl;
  }
}
