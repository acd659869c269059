/*
 * Program entry point: passes the command-line arguments to siftcoreMain and returns its result.
 */
#include "siftcore.h"

int main(int argc, char** argv) {
  return siftcoreMain(argc, argv);
}
