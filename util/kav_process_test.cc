/*
 * Tests KAVUProcess: refusal of bad arguments, the order in which handlers run, the re-raise after
 * handlers, the stack limit, and the atexit and end-signal registrations. Each death test runs its
 * body in a child process, so handlers and re-raised signals never touch the test runner. Expected
 * output is matched against the child's stderr.
 */
#include "kav_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

void first(int sig) {
  std::fprintf(stderr, "first %d\n", sig);
}
void second() {
  std::fprintf(stderr, "second\n");
}
void atExit() {
  std::fprintf(stderr, "exit handler ran\n");
}

// None of the refused calls may leave a registration behind, which the final count checks.
TEST(KAVUProcessTest, RangeAndNullHandlersAreRejected) {
  EXPECT_EQ(-2, KAVUProcess::atSignal(0, first));
  EXPECT_EQ(-2, KAVUProcess::atSignal(KAVUProcess::nbSignals, first));
  EXPECT_EQ(-2, KAVUProcess::atSignal(-1, second));
  // The cast chooses the SignalHandler overload, because a bare nullptr converts to both handler
  // types and would be ambiguous.
  EXPECT_EQ(-2, KAVUProcess::atSignal(SIGUSR1, static_cast<KAVUProcess::SignalHandler>(nullptr)));
  EXPECT_EQ(0, KAVUProcess::handlerCount(SIGUSR1));
}

// Handlers are installed in a child process so that the test process keeps its dispositions.
TEST(KAVUProcessDeathTest, HandlersRunLatestFirstThenSignalTakesEffect) {
  // second must print before first. The child must then die from SIGUSR1 itself, which shows the
  // disposition was restored before the re-raise.
  EXPECT_EXIT(
      {
        KAVUProcess::atSignal(SIGUSR1, first);
        KAVUProcess::atSignal(SIGUSR1, second);
        KAVUProcess::sync_raise(SIGUSR1);
      },
      ::testing::KilledBySignal(SIGUSR1), "second\nfirst 10\n");
}

TEST(KAVUProcessDeathTest, FullStackRefusesEleventhHandler) {
  EXPECT_EXIT(
      {
        for (int i = 0; i < KAVUProcess::stackMax; ++i) {
          // Each exit code tells the parent which check failed: 3 for a refused registration, 4
          // when the extra one was accepted, 5 for a wrong count.
          if (KAVUProcess::atSignal(SIGUSR2, second) != 0) std::_Exit(3);
        }
        if (KAVUProcess::atSignal(SIGUSR2, first) != -2) std::_Exit(4);
        if (KAVUProcess::handlerCount(SIGUSR2) != KAVUProcess::stackMax) std::_Exit(5);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Three children are run. One exits normally and the atexit handler runs. One raises SIGINT, which
// runs the handler and then kills the child. One calls abort, whose SIGABRT is one of the end
// signals.
TEST(KAVUProcessDeathTest, AtTheEndRunsAtExitAndOnEndSignals) {
  EXPECT_EXIT(
      {
        if (KAVUProcess::atTheEnd(atExit) != 0) std::_Exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "exit handler ran");
  EXPECT_EXIT(
      {
        if (KAVUProcess::atEndSignal(atExit) != 1) std::_Exit(3);
        raise(SIGINT);
      },
      ::testing::KilledBySignal(SIGINT), "exit handler ran");
  EXPECT_EXIT(
      {
        KAVUProcess::atEndSignal(first);
        std::abort();
      },
      ::testing::KilledBySignal(SIGABRT), "first 6");
}

}  // namespace
