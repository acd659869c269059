// KAVUProcess: handlers run at a normal exit and on fatal signals.

#ifndef VARSIFT_UTIL_KAV_PROCESS_H_
#define VARSIFT_UTIL_KAV_PROCESS_H_

class KAVUProcess {
 public:
  using SignalHandler = void (*)(int);
  using PlainHandler = void (*)();

  static constexpr int nbSignals = 65;  // signal numbers 0 to 64
  static constexpr int stackMax = 10;   // handlers per signal

  // Pushes a handler on the signal's stack (installing the library's handler on the first
  // call for the signal): 0, or -2 for a full stack or a signal number out of range.
  static int atSignal(int sig, SignalHandler handler);
  static int atSignal(int sig, PlainHandler handler);
  // atSignal for each end signal: SIGILL, SIGFPE, SIGSEGV, SIGTERM, SIGABRT, SIGINT.
  // The first negative status, else 1.
  static int atEndSignal(SignalHandler handler);
  static int atEndSignal(PlainHandler handler);
  // Registers with the C library's exit handlers: 0 or -2.
  static int atNormalExit(PlainHandler handler);
  // atNormalExit and atEndSignal: 0, or the first negative status.
  static int atTheEnd(PlainHandler handler);
  // The library's signal handler: restores the previous disposition, runs the handlers of
  // the signal from the last registered to the first and raises the signal again.
  static void mySigHandler(int sig);
  // 1, or -2 when raising failed.
  static int sync_raise(int sig);

  // Number of handlers on the signal's stack (0 for numbers out of range).
  static int handlerCount(int sig);

  KAVUProcess() = delete;
};

#endif  // VARSIFT_UTIL_KAV_PROCESS_H_
