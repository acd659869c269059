#include "message_stream.h"

#include <iostream>

namespace varsift {
namespace {
std::ostream* g_stream = nullptr;
}
std::ostream& messageStream() {
  return g_stream ? *g_stream : std::cout;
}
void setMessageStream(std::ostream* stream) {
  g_stream = stream;
}
}  // namespace varsift
