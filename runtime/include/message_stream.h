// The program's message stream: standard output, or the kernel output stream in siftcore.
#pragma once

#include <ostream>

namespace varsift {
std::ostream& messageStream();
// nullptr restores standard output.
void setMessageStream(std::ostream* stream);

// Within its scope the calling thread's messages go to `stream` instead (a worker's buffer, so
// that what workers report reaches the output in a fixed order).
class ThreadMessageStream {
 public:
  explicit ThreadMessageStream(std::ostream* stream);
  ~ThreadMessageStream();
  ThreadMessageStream(const ThreadMessageStream&) = delete;
  ThreadMessageStream& operator=(const ThreadMessageStream&) = delete;

 private:
  std::ostream* previous_;
};
}  // namespace varsift
