/*
 * Starts the cleanup program by passing its arguments to cleanupMain.
 */
#include "cleanup_run.h"

int main(int argc, char** argv) {
  // A return of -2 reaches the caller as exit status 254.
  return cleanupMain(argc, argv);
}
