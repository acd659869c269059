// The kernel program: command line, main flow and failure path.
#pragma once

// Runs siftcore; returns the exit status (0, or -1 after a failure). SIGTERM and SIGINT end the
// process with 143 or 130 after its temporary files are removed.
int siftcoreMain(int argc, char** argv);
