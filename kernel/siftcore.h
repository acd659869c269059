// The kernel program: command line, main flow and failure path.
#pragma once

// Runs siftcore; returns the exit status (0, or -1 after a failure).
int siftcoreMain(int argc, char** argv);
