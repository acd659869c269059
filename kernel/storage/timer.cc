/*
 * Keeps two wall-clock totals, each a whole-second count plus milliseconds. start stamps both
 * start slots with the same instant, stop adds the interval since then to both totals, and elapsed
 * adds the running interval to copies without changing the totals. add keeps milliseconds in 0 ...
 * 999 by borrowing and carrying seconds.
 */
#include "storage/timer.h"

#include <chrono>

Timer::Timer(const char* name, bool startNow) {
  if (name) name_ = name;
  if (startNow) start();
}

// Splits epoch milliseconds into seconds and a remainder, e.g. 1234567 ms gives {1234, 567}.
TimerValue Timer::now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return TimerValue{ms / 1000, static_cast<int32_t>(ms % 1000)};
}

// Adds to - from into acc; e.g. from {5, 900} to {7, 100} gives {1, 200}, and acc {0, 900} becomes
// {1, 1100}, carried to {2, 100}.
void Timer::add(TimerValue& acc, const TimerValue& from, const TimerValue& to) {
  int64_t sec = to.sec - from.sec;
  int32_t msec = to.msec - from.msec;
  if (msec < 0) {  // borrow a second
    msec += 1000;
    --sec;
  }
  acc.sec += sec;
  acc.msec += msec;
  if (acc.msec >= 1000) {  // carry
    acc.msec -= 1000;
    ++acc.sec;
  }
}

void Timer::start() {
  // A second start while running keeps the first start instant.
  if (running_) return;
  start_[0] = start_[1] = now();
  running_ = true;
}

void Timer::stop() {
  if (!running_) return;
  TimerValue t = now();
  add(total_[0], start_[0], t);
  add(total_[1], start_[1], t);
  running_ = false;
}

void Timer::elapsed(TimerValue& first, TimerValue& second) const {
  first = total_[0];
  second = total_[1];
  // While running, the current interval is added to the copies only, so the method stays const.
  if (running_) {
    TimerValue t = now();
    add(first, start_[0], t);
    add(second, start_[1], t);
  }
}

void Timer::print(std::ostream& out) const {
  if (name_) out << "  Timer Name: " << *name_ << '\n';
  TimerValue a, b;
  elapsed(a, b);
  out << "  Real: " << a.seconds() << " sec.   ";
  out << "  Real: " << b.seconds() << " sec.   ";
  out << '\n';
}
