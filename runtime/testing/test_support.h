// Helpers shared by the tests: a scratch directory, file helpers and running a program.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace varsift::testing {

// A fresh directory under the system's temporary location, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);
// Entries of a directory (names only), sorted.
std::vector<std::string> listDir(const std::string& path);

struct RunResult {
  int status = -1;  // exit status as the shell sees it (0..255), or -1 when it did not exit
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs the program with the arguments (no shell) in `cwd` (empty: current directory), with
// extra environment entries "NAME=value".
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& cwd = "", const std::vector<std::string>& env = {});

// Starts a program in the background; returns its pid.
pid_t startProgram(const std::string& program, const std::vector<std::string>& args);

// Path of a built program: VARSIFT_BINARY_DIR/<relative>.
std::string builtProgram(const std::string& relative);

}  // namespace varsift::testing
