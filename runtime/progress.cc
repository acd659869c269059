/*
 * Keeps one optional progress-file name; initProgressFile truncates that file and writeProgress
 * appends one code per line, both doing nothing when no name is set.
 */
#include <optional>
#include <string>

#include "kavf_file.h"
#include "kavf_progress.h"
#include "kavf_trace.h"

namespace {
std::optional<std::string>& storedName() {
  static std::optional<std::string> name;
  return name;
}
}  // namespace

void setProgressFile(const char* name) {
  storedName() = name ? std::optional<std::string>(name) : std::nullopt;
}

const char* progressFileName() {
  return storedName() ? storedName()->c_str() : nullptr;
}

void initProgressFile() {
  if (!storedName()) return;
  KAVFOFStream out(storedName()->c_str(), KAVF_OUT | KAVF_TRUNC);
  out.close();
}

// Appends while holding the trace channel's recursive lock; returns 1 only if the stream is still
// good after close, and 0 when no name is set or opening fails.
int16_t writeProgress(int32_t code) {
  if (!storedName()) return 0;
  std::lock_guard<std::recursive_mutex> lock(KAVFTrace::channelLock());
  KAVFOFStream out(storedName()->c_str(), KAVF_OUT | KAVF_APP);
  if (!out.is_open()) return 0;
  out << code << '\n';
  out.close();
  return out ? 1 : 0;
}
