// Test helpers for the kernel's input files: records in the driver's layout, parameter-file
// text and capture of failures and of the kernel output stream.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kavf_exception.h"
#include "message_stream.h"

namespace kernel_testing {

// An item number right-aligned in six columns, or six blanks for 0.
inline std::string item(int n) {
  if (n == 0) return std::string(6, ' ');
  char buf[16];
  std::snprintf(buf, sizeof buf, "%6d", n);
  return buf;
}

// A hierarchy record of six-column fields (0 = blank), ended by "\r\n".
inline std::string hierRecord(const std::vector<int>& fields) {
  std::string r;
  for (int f : fields) r += item(f);
  return r + "\r\n";
}

// The file-description lines of L six-column fields named "0", "1", ... after a record limit.
inline std::string hierDesc(const std::string& path, int levels) {
  std::string s = path + "\r\nRecLen " + std::to_string(6 * levels + 2) + "\r\nNumFields " +
                  std::to_string(levels) + "\r\n";
  for (int j = 0; j < levels; ++j) {
    s += std::to_string(j) + " 1 " + std::to_string(6 * j + 1) + " " + std::to_string(6 * j + 6) +
         "\r\n";
  }
  return s;
}

// A data record: k member items, each followed by a blank, then the value in 15 columns.
inline std::string dataRecord(const std::vector<int>& members, const std::string& value) {
  std::string r;
  for (int m : members) r += item(m) + " ";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%15.15s", value.c_str());
  return r + buf + "\r\n";
}

// The data file description for k dimensions with the value field.
inline std::string dataDesc(const std::string& path, int k) {
  std::string s = path + "\r\nRecLen " + std::to_string(7 * k + 17) + "\r\nNumFields " +
                  std::to_string(k + 1) + "\r\n";
  for (int i = 0; i < k; ++i) {
    s += std::to_string(i + 1) + " 1 " + std::to_string(7 * i + 1) + " " +
         std::to_string(7 * i + 6) + "\r\n";
  }
  s += std::to_string(k + 1) + " 1 " + std::to_string(7 * k + 1) + " " +
       std::to_string(7 * k + 15) + "\r\n";
  return s;
}

struct Failure {
  int id = 0;  // 0: nothing was raised
  std::string param;
};

// Runs f and reports the KAVFException it raised.
inline Failure failureOf(const std::function<void()>& f) {
  KAVFException::clear();
  try {
    f();
  } catch (const KAVFException&) {
    const char* p = KAVFException::getParam(0);
    return {KAVFException::getId(), p ? p : ""};
  }
  return {};
}

// Sends the kernel output stream into a string for the life of the object.
class CaptureOutput {
 public:
  CaptureOutput() { varsift::setMessageStream(&out_); }
  ~CaptureOutput() { varsift::setMessageStream(nullptr); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

}  // namespace kernel_testing
