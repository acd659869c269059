// Kill injection for tests, beside the write faults of varsift_io.h: a test forks a child that
// kills itself part way through its writes, then looks at what the child left on disk.
#pragma once

#include <cstdint>

namespace varsift::io {

// After `bytes` more bytes have been written through writeAll, the process writes what fits of
// the next write and kills itself with SIGKILL. WriteFault::clear() ends it.
void killAfterWrites(int64_t bytes);

}  // namespace varsift::io
