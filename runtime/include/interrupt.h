// Ending a program cleanly on SIGTERM or SIGINT.
//
// startInterruptHandling blocks both signals in the calling thread, and so in every thread and
// program it starts afterwards, and starts a thread that waits for them. When one arrives that
// thread marks the program interrupted, runs the program's handler with the signal number and
// ends the process with 128 + the number (130 for SIGINT, 143 for SIGTERM), without running
// exit handlers. Meanwhile the program's own threads go on; where they would end the process
// themselves they call waitIfInterrupted() first, so that the handler finishes its work.
//
// Work that a signal must not cut in two (a directory made and recorded, a record rewritten, a
// message reported) runs inside an InterruptDeferral: the handler starts only when no thread is
// inside one, and once it has started no thread enters one any more.
#pragma once

#include <spawn.h>

#include <functional>

namespace varsift {

// Call before any other thread is started. A second call only replaces the handler.
void startInterruptHandling(std::function<void(int)> handler);

// Whether a signal arrived.
bool interrupted();

// Once a signal arrived, blocks the calling thread for good (the handling thread ends the
// process); returns at once otherwise.
void waitIfInterrupted();

// While one exists, the interrupt handler waits. Once the handler has started, making one blocks
// the thread for good (the handler ends the process); `interrupted()` then tells the
// handler's own thread, which may make them, from the others. Nests.
class InterruptDeferral {
 public:
  InterruptDeferral();
  ~InterruptDeferral();
  InterruptDeferral(const InterruptDeferral&) = delete;
  InterruptDeferral& operator=(const InterruptDeferral&) = delete;
};

// Whether the calling thread is the one that runs the interrupt handler.
bool onInterruptThread();

// Sets up spawn attributes that give a started program an empty signal mask and the default
// handling of SIGTERM and SIGINT. Destroy them with posix_spawnattr_destroy.
int initSpawnSignals(posix_spawnattr_t* attributes);

// "SIGTERM", "SIGINT", else "signal <n>".
const char* signalName(int signal, char (&buffer)[32]);

}  // namespace varsift
