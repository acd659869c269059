// Helpers shared by the fuzz targets: a private working directory and file helpers.
//
// Every target runs in a directory of its own under the system's temporary location, made on
// first use and entered, so that relative names in an input stay inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varsift::fuzz {

// The working directory (absolute); made and entered on the first call.
const std::string& workDir();

// Writes `content` to `name` in the working directory (relative names) or at the path given.
void writeFile(const std::string& name, std::string_view content);

// Removes every entry of the working directory whose name is not in `keep`.
void removeAllBut(const std::vector<std::string>& keep);

// The fuzz input as text.
inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits the input at the first `separator`: the text before it and the text after it (empty
// when the separator does not occur).
std::pair<std::string_view, std::string_view> splitAt(std::string_view text,
                                                      std::string_view separator);

}  // namespace varsift::fuzz
