// Wall-clock stage timer with two accumulated times.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

// A time as whole seconds plus milliseconds (0 ... 999).
struct TimerValue {
  int64_t sec = 0;
  int32_t msec = 0;
  double seconds() const { return static_cast<double>(sec) + msec * 0.001; }
};

// Measures stages of the kernel. Both accumulated times measure wall-clock time; they are
// kept apart so that a caller can read one while the other runs on.
class Timer {
 public:
  explicit Timer(const char* name = nullptr, bool startNow = false);

  void start();
  void stop();
  bool running() const { return running_; }
  // The accumulated times, plus the current interval while running.
  void elapsed(TimerValue& first, TimerValue& second) const;
  // "  Timer Name: <name>\n" (named timers only), then "  Real: <sec> sec.   " for each
  // accumulated time, then "\n".
  void print(std::ostream& out) const;

  // Milliseconds of the wall clock (exposed for tests).
  static TimerValue now();

 private:
  static void add(TimerValue& acc, const TimerValue& from, const TimerValue& to);

  std::optional<std::string> name_;
  bool running_ = false;
  TimerValue start_[2];
  TimerValue total_[2];
};
