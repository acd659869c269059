// Writing a text file of siftadmin (a job, the list of changed names) so that a reader sees the
// old file or the new one, never a part.
#ifndef VARSIFT_SERVER_TEXT_FILE_H_
#define VARSIFT_SERVER_TEXT_FILE_H_

#include <string>
#include <string_view>

#include "store.h"

namespace varsift::server {

// Writes `text` to a file beside `path`, flushes it to the disk and renames it over `path`; in
// place where a rename cannot serve (a device, a pipe, a file in a directory the program may not
// write). The programs' one writer, varsift::replaceFile, with the store's status.
Status WriteFileAtomically(const std::string& path, std::string_view text);

}  // namespace varsift::server

#endif  // VARSIFT_SERVER_TEXT_FILE_H_
