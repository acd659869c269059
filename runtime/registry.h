// Internal: the temporary-name registry and the open-file registry.
#pragma once

namespace varsift::detail {
// Adds an open-file entry when name is a registered temporary file.
void registerOpenFile(int fd, const char* name);
void unregisterOpenFile(int fd);
}  // namespace varsift::detail
