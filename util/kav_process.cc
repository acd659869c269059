/*
 * Keeps, per signal number, a stack of callbacks that run when that signal arrives. The first
 * registration for a signal installs a shared handler with sigaction and saves the previous
 * disposition. When the signal comes, mySigHandler puts the saved disposition back, runs the
 * callbacks newest first, and raises the signal again so the old disposition takes effect.
 * atEndSignal registers one callback for a fixed set of terminating signals, and atTheEnd also
 * registers it with atexit. Calls return 0 on success and -2 on failure, except that atEndSignal
 * returns 1 on success.
 */
#include "kav_process.h"

#include <signal.h>

#include <csignal>
#include <cstdlib>

namespace {

// Holds one signal's state. Slot i of withSignal and plain together hold one callback, and count
// slots are filled. Callbacks are never removed. installed is true while handleSignal is the
// disposition.
struct SigStack {
  struct sigaction previous;  // disposition before the library's handler
  bool installed;
  KAVUProcess::SignalHandler withSignal[KAVUProcess::stackMax];
  KAVUProcess::PlainHandler plain[KAVUProcess::stackMax];
  int count;
  volatile sig_atomic_t handling;
};

// Plain data, zero-initialised before any code runs, so the signal handler can use it.
SigStack sigStacks[KAVUProcess::nbSignals];

void handleSignal(int sig) {
  KAVUProcess::mySigHandler(sig);
}

// The range and capacity checks come before installation, so a refused call leaves the signal's
// disposition unchanged.
int push(int sig, KAVUProcess::SignalHandler withSignal, KAVUProcess::PlainHandler plain) {
  if (sig <= 0 || sig >= KAVUProcess::nbSignals) return -2;
  SigStack& stack = sigStacks[sig];
  if (stack.count >= KAVUProcess::stackMax) return -2;
  if (!stack.installed) {
    struct sigaction action = {};
    action.sa_handler = handleSignal;
    sigemptyset(&action.sa_mask);
    // The old disposition is stored in stack.previous, where mySigHandler restores it from.
    if (sigaction(sig, &action, &stack.previous) != 0) return -2;
    stack.installed = true;
  }
  stack.withSignal[stack.count] = withSignal;
  stack.plain[stack.count] = plain;
  ++stack.count;
  return 0;
}

constexpr int kEndSignals[] = {SIGILL, SIGFPE, SIGSEGV, SIGTERM, SIGABRT, SIGINT};

// Stops at the first signal that fails, so signals earlier in the list keep the callback.
template <typename Handler>
int atEndSignals(Handler handler) {
  for (int sig : kEndSignals) {
    int status = KAVUProcess::atSignal(sig, handler);
    if (status < 0) return status;
  }
  return 1;
}

}  // namespace

int KAVUProcess::atSignal(int sig, SignalHandler handler) {
  if (handler == nullptr) return -2;
  return push(sig, handler, nullptr);
}

int KAVUProcess::atSignal(int sig, PlainHandler handler) {
  if (handler == nullptr) return -2;
  return push(sig, nullptr, handler);
}

int KAVUProcess::atEndSignal(SignalHandler handler) {
  return atEndSignals(handler);
}

int KAVUProcess::atEndSignal(PlainHandler handler) {
  return atEndSignals(handler);
}

int KAVUProcess::atNormalExit(PlainHandler handler) {
  if (handler == nullptr) return -2;
  return std::atexit(handler) == 0 ? 0 : -2;
}

// The atexit entry is made first and stays even if a signal registration then fails.
int KAVUProcess::atTheEnd(PlainHandler handler) {
  int status = atNormalExit(handler);
  if (status < 0) return status;
  status = atEndSignal(handler);
  return status < 0 ? status : 0;
}

// sa_flags has no SA_NODEFER, so sig stays blocked while this handler runs. The raise at the end
// is then delivered after the handler returns, under the restored disposition.
void KAVUProcess::mySigHandler(int sig) {
  if (sig <= 0 || sig >= nbSignals) return;
  SigStack& stack = sigStacks[sig];
  if (stack.installed) {
    sigaction(sig, &stack.previous, nullptr);
    stack.installed = false;
  } else {
    // This branch is reached when no handler of ours is installed, for example on a direct call.
    // The signal then falls back to the default action.
    signal(sig, SIG_DFL);
  }
  stack.handling = 1;
  // Runs in reverse order of registration: if first and then second were added, second runs before
  // first.
  for (int i = stack.count - 1; i >= 0; --i) {
    if (stack.withSignal[i] != nullptr) {
      stack.withSignal[i](sig);
    } else if (stack.plain[i] != nullptr) {
      stack.plain[i]();
    }
  }
  stack.handling = 0;
  sync_raise(sig);
}

int KAVUProcess::sync_raise(int sig) {
  return raise(sig) == 0 ? 1 : -2;
}

// Returns 0 for signal numbers outside the table.
int KAVUProcess::handlerCount(int sig) {
  if (sig <= 0 || sig >= nbSignals) return 0;
  return sigStacks[sig].count;
}
