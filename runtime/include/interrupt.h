// Ending a program cleanly on SIGTERM or SIGINT.
//
// startInterruptHandling blocks both signals in the calling thread, and so in every thread and
// program it starts afterwards, and starts a thread that waits for them. When one arrives that
// thread marks the program interrupted, runs the program's handler with the signal number and
// ends the process with 128 + the number (130 for SIGINT, 143 for SIGTERM), without running
// exit handlers. Meanwhile the program's own threads go on; where they would end the process
// themselves they call waitIfInterrupted() first, so that the handler finishes its work.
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

// Sets up spawn attributes that give a started program an empty signal mask and the default
// handling of SIGTERM and SIGINT. Destroy them with posix_spawnattr_destroy.
int initSpawnSignals(posix_spawnattr_t* attributes);

// "SIGTERM", "SIGINT", else "signal <n>".
const char* signalName(int signal, char (&buffer)[32]);

}  // namespace varsift
