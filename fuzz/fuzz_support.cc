/*
 * Makes a private temporary directory on first use, enters it and removes it at normal exit; the
 * file helpers then work on relative names inside it. writeFile and removeAllBut both go through
 * workDir, so whichever runs first creates the directory, and the removal handler can still reach
 * the path during exit because the string is never freed.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace varsift::fuzz {

const std::string& workDir() {
  // Never destroyed: the exit handler below still needs it.
  static const std::string* dir = [] {
    std::string templ = (fs::temp_directory_path() / "varsift-fuzz-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, which is why the buffer is passed writable; failing to
    // create or enter the directory aborts, since every relative name depends on it.
    if (!::mkdtemp(templ.data()) || ::chdir(templ.c_str()) != 0) {
      std::perror("varsift fuzz: working directory");
      std::abort();
    }
    // Removed when the fuzzer ends normally; a crash leaves it for a look.
    std::atexit([] {
      std::error_code ec;
      // The error_code overload keeps a failed removal from throwing inside the exit handler.
      fs::remove_all(workDir(), ec);
    });
    return new std::string(templ);
  }();
  return *dir;
}

void writeFile(const std::string& name, std::string_view content) {
  // Called for its effect: the directory exists and is current before the relative name is opened.
  workDir();
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void removeAllBut(const std::vector<std::string>& keep) {
  std::error_code ec;
  // With the error_code overload an unreadable directory gives an empty loop instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(workDir(), ec)) {
    std::string name = entry.path().filename().string();
    bool kept = false;
    for (const std::string& k : keep) kept = kept || k == name;
    if (!kept) fs::remove_all(entry.path(), ec);
  }
}

std::pair<std::string_view, std::string_view> splitAt(std::string_view text,
                                                      std::string_view separator) {
  size_t at = text.find(separator);
  // For example, splitting "a\n==\nb" at "\n==\n" gives "a" and "b"; without the separator the
  // whole text comes first and the second part is empty.
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + separator.size())};
}

}  // namespace varsift::fuzz
