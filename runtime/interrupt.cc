/*
 * One detached thread waits synchronously for SIGTERM and SIGINT after they are blocked. Deferrals
 * hold a process-wide recursive mutex, and the handler thread takes that mutex for good. The
 * handler function is swapped under its own mutex, so a later startInterruptHandling only changes
 * what the already-waiting thread will call.
 */
#include "interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace varsift {
namespace {

std::atomic<bool> g_interrupted{false};
// Set only on the waiting thread, so onInterruptThread is false everywhere else.
thread_local bool t_handlerThread = false;

// Held by every InterruptDeferral and, from the signal on, by the handler's thread for good.
std::recursive_mutex& deferralGate() {
  static std::recursive_mutex m;
  return m;
}

std::mutex& handlerMutex() {
  static std::mutex m;
  return m;
}
std::function<void(int)>& currentHandler() {
  static std::function<void(int)> handler;
  return handler;
}

sigset_t endingSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void startInterruptHandling(std::function<void(int)> handler) {
  {
    std::lock_guard<std::mutex> lock(handlerMutex());
    currentHandler() = std::move(handler);
  }
  // A program that runs more than once in a process (the fuzz targets) starts one thread.
  static std::once_flag started;
  std::call_once(started, [] {
    sigset_t set = endingSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
      int signal = 0;
      // Repeats until sigwait succeeds; a nonzero return leaves signal unusable.
      while (sigwait(&set, &signal) != 0) {
      }
      t_handlerThread = true;
      g_interrupted = true;
      // Open deferrals finish first and new ones in other threads block. Being recursive, it still
      // lets the handler open deferrals on this thread.
      deferralGate().lock();  // never released: the process ends below
      std::function<void(int)> handler;
      {
        std::lock_guard<std::mutex> lock(handlerMutex());
        // Copied so that the handler runs without handlerMutex held.
        handler = currentHandler();
      }
      if (handler) handler(signal);
      _exit(128 + signal);
    }).detach();
  });
}

bool interrupted() {
  return g_interrupted;
}

InterruptDeferral::InterruptDeferral() {
  deferralGate().lock();
}

InterruptDeferral::~InterruptDeferral() {
  deferralGate().unlock();
}

bool onInterruptThread() {
  return t_handlerThread;
}

void waitIfInterrupted() {
  if (!g_interrupted) return;
  // pause returns after any caught signal, so the loop keeps the thread parked until _exit.
  for (;;) pause();
}

int initSpawnSignals(posix_spawnattr_t* attributes) {
  int rc = posix_spawnattr_init(attributes);
  if (rc != 0) return rc;
  sigset_t none, ending = endingSignals();
  sigemptyset(&none);
  rc = posix_spawnattr_setsigmask(attributes, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attributes, &ending);
  if (rc == 0)
    rc = posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // On any failure after init the attributes are already destroyed; callers destroy them only
  // after a zero result.
  if (rc != 0) posix_spawnattr_destroy(attributes);
  return rc;
}

const char* signalName(int signal, char (&buffer)[32]) {
  if (signal == SIGTERM) return "SIGTERM";
  if (signal == SIGINT) return "SIGINT";
  std::snprintf(buffer, sizeof buffer, "signal %d", signal);
  return buffer;
}

}  // namespace varsift
