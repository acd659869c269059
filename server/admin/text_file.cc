/*
 * Writes a text file through replaceFile and turns a failure into a store status carrying errno's
 * text.
 */
#include "text_file.h"

#include <cerrno>
#include <cstring>

#include "olap_api.h"
#include "replace_file.h"

namespace varsift::server {

Status WriteFileAtomically(const std::string& path, std::string_view text) {
  if (replaceFile(path, text, nullptr, NewFileMode::kShared)) return Status::Ok();
  return Error(ESS_STS_STORE, "cannot write " + path + ": " + std::strerror(errno));
}

}  // namespace varsift::server
