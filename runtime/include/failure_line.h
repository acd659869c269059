// The one line a program prints on standard error when it fails: what went wrong in words, the
// message id and its parameters (the file or value concerned), and where the full record is.
#pragma once

#include <string>
#include <vector>

namespace varsift {

// Version of the programs, as --version shows it.
inline constexpr const char* kVersion = "7.1";

// A short description of a message id of the driver or the kernel; nullptr for an unknown id.
const char* messageMeaning(int id);

// "<program>: error <id>: <meaning>: <params>; full record in <errFile>, log in <logFile>".
// An empty errFile or logFile is left out (with a hint to give one).
std::string failureLine(const std::string& program, int id, const std::vector<std::string>& params,
                        const std::string& errFile, const std::string& logFile);

}  // namespace varsift
