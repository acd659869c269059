// Replacing a small side file (cleanup file and the like) so that a reader, or the next run
// after a kill, finds either the old content or the new one, never a part of it.
#pragma once

#include <string>
#include <string_view>

namespace varsift {

// Writes `content` to a new file beside `name` ("<name>.<pid>.new"), flushes it to the disk and
// renames it over `name`, keeping the old file's permission bits. A symbolic link is followed:
// the file it names is replaced. A name that exists but is no regular file (a device, a pipe)
// is written in place, as such a file cannot be replaced. Returns false with errno set on
// failure; the file named is then unchanged and the new file removed. `created`, when given,
// tells whether the new file (or the file in place) could be opened: a failure after that is
// one of writing.
bool replaceFile(const std::string& name, std::string_view content, bool* created = nullptr);

// Reads the whole file into `content`; false with errno set when it cannot be read, or (EFBIG)
// when it holds more than `limit` bytes.
bool readSmallFile(const std::string& name, std::string& content, size_t limit = 1 << 16);

}  // namespace varsift
