// Trace lines: "<source unit>:<line>  <text>" to standard output or the run's log file.
#pragma once

#include <mutex>
#include <ostream>
#include <sstream>
#include <string>

class KAVFTrace {
 public:
  // Closes any open trace file and opens name for writing (truncated); with no name nothing
  // happens. A file that cannot be opened is traced to standard output.
  static void open(const char* name);
  // Opens name for appending as the new trace file; with no name nothing happens.
  static void reopen(const char* name);
  // Closes the trace file; standard output becomes the trace stream.
  static void close();
  // Destroys the trace file stream; standard output becomes the trace stream.
  static void destroy();
  static std::ostream& stream();

  // Held by every write to the run's output channels: trace lines, the driver's error messages
  // and progress codes. A program's interrupt handler writes them from its own thread, which
  // must neither interleave its lines with the main thread's nor switch the trace stream under
  // it. Recursive, as a message writes trace lines.
  static std::recursive_mutex& channelLock();

  template <class... Parts>
  static void line(const char* unit, int lineNo, const Parts&... parts) {
    std::ostringstream text;
    text << unit << ':' << lineNo << "  ";
    (text << ... << parts);
    emit(text.str());
  }

 private:
  static void emit(const std::string& line);
};

#define KAVF_TRACE(...) KAVFTrace::line(__FILE__, __LINE__, __VA_ARGS__)
