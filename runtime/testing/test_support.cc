/*
 * Test helpers: a scratch directory whose tree is deleted on destruction, whole-file reads and
 * writes, a sorted directory listing, and program launchers. runProgram spawns a program with
 * stdin from /dev/null and stdout and stderr sent to files in its own scratch directory. It waits
 * for the program and returns the exit status and both outputs. startProgram spawns without
 * redirection or waiting. The file helpers swallow errors, so a missing file reads as empty.
 */
#include "test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

extern char** environ;

namespace varsift::testing {
namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::string templ = (fs::temp_directory_path() / "varsift-test-XXXXXX").string();
  // mkdtemp rewrites the Xs inside the string's own buffer, so templ becomes the created path.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing if the removal fails.
  fs::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  // Using symlink_status means a dangling link still counts as existing.
  return fs::exists(fs::symlink_status(path, ec));
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  // Returns file names only, sorted so that tests can compare them with a fixed list; an
  // unreadable directory gives an empty list.
  for (const auto& e : fs::directory_iterator(path, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

namespace {
// The pointers point into program and args, which must outlive the returned vector.
std::vector<char*> argvOf(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}
}  // namespace

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& cwd, const std::vector<std::string>& env) {
  ScratchDir io;
  std::string outPath = io.file("out"), errPath = io.file("err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // Made absolute before the directory change below, so a relative program path resolves against
  // the caller's directory.
  std::string absProgram = fs::absolute(program).string();
  std::string oldCwd = fs::current_path().string();
  // The process's own working directory is changed around the spawn because the child inherits it,
  // and it is restored right after.
  if (!cwd.empty()) fs::current_path(cwd);
  std::vector<std::string> envStore;
  // An entry of `env` replaces the variable of the same name.
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& x : env)
      replaced |= x.substr(0, x.find('=') + 1) == entry.substr(0, entry.find('=') + 1);
    if (!replaced) envStore.emplace_back(*e);
  }
  for (const auto& e : env) envStore.push_back(e);
  std::vector<char*> envp;
  // These pointers stay valid only while envStore is left unchanged.
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  auto argv = argvOf(absProgram, args);
  pid_t pid;
  int rc = posix_spawn(&pid, absProgram.c_str(), &actions, nullptr, argv.data(), envp.data());
  if (!cwd.empty()) fs::current_path(oldCwd);
  posix_spawn_file_actions_destroy(&actions);
  RunResult result;
  // If the spawn fails, the default RunResult is returned without waiting or reading output.
  if (rc != 0) return result;
  int wstatus = 0;
  // Retries the wait when a signal interrupts it.
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // status is set only on a normal exit, so a child killed by a signal leaves it at its default.
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  return result;
}

pid_t startProgram(const std::string& program, const std::vector<std::string>& args) {
  auto argv = argvOf(program, args);
  pid_t pid;
  // Unlike runProgram, this uses the path as given and inherits the caller's descriptors and
  // directory; the caller must wait on the pid.
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Prefixes the build directory when the build defines one; otherwise the path is returned
// unchanged.
std::string builtProgram(const std::string& relative) {
#ifdef VARSIFT_BINARY_DIR
  return std::string(VARSIFT_BINARY_DIR) + "/" + relative;
#else
  return relative;
#endif
}

}  // namespace varsift::testing
