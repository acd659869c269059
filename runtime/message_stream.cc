/*
 * Messages go to the calling thread's stream if a ThreadMessageStream is active on it, otherwise
 * to the process-wide stream from setMessageStream, otherwise to std::cout.
 */
#include "message_stream.h"

#include <iostream>

namespace varsift {
namespace {
std::ostream* g_stream = nullptr;
thread_local std::ostream* t_stream = nullptr;
}  // namespace
std::ostream& messageStream() {
  if (t_stream) return *t_stream;
  return g_stream ? *g_stream : std::cout;
}
// Saves the thread's previous stream so that nested scopes restore streams in reverse order.
ThreadMessageStream::ThreadMessageStream(std::ostream* stream) : previous_(t_stream) {
  t_stream = stream;
}
ThreadMessageStream::~ThreadMessageStream() {
  t_stream = previous_;
}
void setMessageStream(std::ostream* stream) {
  g_stream = stream;
}
}  // namespace varsift
