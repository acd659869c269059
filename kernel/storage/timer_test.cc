/*
 * Checks the timer against real sleeps: totals grow only while running, hold still when stopped
 * and add up across intervals. It also checks that a second start is ignored and that print output
 * matches its format, named or not.
 */
#include "storage/timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

namespace {

// Both totals start and stop at the same instants, so their whole seconds must agree, and the
// milliseconds must be normalized.
double firstSeconds(const Timer& t) {
  TimerValue a, b;
  t.elapsed(a, b);
  EXPECT_EQ(a.sec, b.sec);
  EXPECT_GE(a.msec, 0);
  EXPECT_LT(a.msec, 1000);
  return a.seconds();
}

TEST(TimerTest, AccumulatesIntervalsAndHoldsStillWhenStopped) {
  Timer t("stage", true);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  t.stop();
  double one = firstSeconds(t);
  // The bound is 1 ms under the sleep because each clock reading is truncated to whole
  // milliseconds.
  EXPECT_GE(one, 0.029);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(firstSeconds(t), one);  // stopped: no change
  t.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  t.start();  // already running: no restart
  t.stop();
  double two = firstSeconds(t);
  EXPECT_GE(two, one + 0.029);
  // A loose upper bound, catching a total that counted the stopped gap or doubled an interval.
  EXPECT_LT(two, one + 1.0);

  std::ostringstream a, b;
  t.print(a);
  t.print(b);
  EXPECT_EQ(a.str(), b.str());
  EXPECT_TRUE(std::regex_match(
      a.str(), std::regex("  Timer Name: stage\n  Real: [0-9.e-]+ sec.     Real: [0-9.e-]+ "
                          "sec.   \n")))
      << a.str();
}

TEST(TimerTest, UnnamedTimerPrintsOnlyTheTimes) {
  Timer t;
  std::ostringstream out;
  t.print(out);
  // A never-started timer has zero totals, which the stream prints as "0".
  EXPECT_EQ(out.str(), "  Real: 0 sec.     Real: 0 sec.   \n");
}

}  // namespace
