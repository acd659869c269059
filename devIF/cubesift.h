// cubesift: one mining run from the XML job file to the ranked CSV file.
//
// The driver reads its options (from the command line, or as one TAB-separated line on standard
// input with "-stdin"), reads the job, extracts the cube's level-0 data and hierarchies into a
// private temporary directory, runs the kernel `siftcore` and writes the CSV result.
// Exit statuses: 0 for a complete run, 1 for every failure, 99 when the converter for the OLAP
// interface cannot be set up, 130 or 143 when the run was ended by SIGINT or SIGTERM: the driver
// then ends the kernel, reports message 8352, writes progress 8114 and removes its temporary
// directory. A kernel that fails without an error record of its own (killed, or crashed) is
// reported with message 8351.
#ifndef VARSIFT_DEVIF_CUBESIFT_H_
#define VARSIFT_DEVIF_CUBESIFT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "kav_string.h"
#include "parameter.h"

// Room of the argument vector built from standard input: the program name and 49 tokens.
constexpr int KAV_MAX_STDIN_ARGS = 50;
// Longest line read from standard input, and longest token kept from it.
constexpr size_t KAV_MAX_STDIN_LINE = 19999;
constexpr size_t KAV_MAX_STDIN_TOKEN = 4095;

// Replaces argc/argv by the vector built from one line of standard input: entry 0 is
// "cubesift.exe", then the line's TAB-separated tokens. Returns 0, or -2 when the line holds
// more tokens than the vector has room for (traced; argc/argv stay unchanged).
int readArgumentsFromStdin(int& argc, char**& argv);

// Finds "-encoding" in argv[1 .. argc-2] and makes that converter the default (the platform's
// default without the option, or as fallback when the name is unknown). Returns the status of
// the requested converter, negative on failure.
int16_t setEncoding(int argc, char** argv, KAVString& encoding);

// Fills the logon and file fields of the record from the option pairs. 0, or -2 when a required
// option is missing (usage text traced).
int parseCommandLine(int argc, char** argv, KAVFParameter& param);

// Writes the usage text as one trace line.
void printUsage();
// The usage text that printUsage traces.
std::string usageText();

// Appends the kernel command line to `command`.
void buildKernelCommand(KAVString& command, const KAVFParameter& param, const KAVString& parFile,
                        const KAVString& resultFile, const KAVString& tempDir);

// The kernel's argument vector, word for word the command line of buildKernelCommand without
// the quoting: the kernel is started without a shell.
std::vector<std::string> kernelArguments(const KAVFParameter& param, const KAVString& parFile,
                                         const KAVString& resultFile, const KAVString& tempDir);

// Path of the kernel program: beside this program, in ../kernel/ relative to it (the build
// tree), else the first "siftcore" on PATH. Empty when none is found.
std::string findKernelProgram();

// Starts the kernel with the arguments (no shell) and waits for it. Its exit status, or -1
// when it could not be started or did not exit normally; `signal`, when given, receives the
// signal that ended it (0 for none). While it runs, an interrupt of the driver ends it too.
int runKernel(const std::vector<std::string>& args, int* signal = nullptr);

// The run sequence; returns the exit status or ends the process.
int cubesiftMain(int argc, char** argv);

#endif  // VARSIFT_DEVIF_CUBESIFT_H_
