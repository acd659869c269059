// The program's message stream: standard output, or the kernel output stream in siftcore.
#pragma once

#include <ostream>

namespace varsift {
std::ostream& messageStream();
// nullptr restores standard output.
void setMessageStream(std::ostream* stream);
}  // namespace varsift
