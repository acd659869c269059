// The interface of anything that hands out fixed-length records one by one.
#pragma once

#include <cstddef>
#include <cstring>

// Anything that hands out fixed-length records one by one: input scans, record files, sorts.
class RecordSource {
 public:
  virtual ~RecordSource() = default;
  // The next record, valid until the next call; nullptr at the end.
  virtual const char* next() = 0;
  // The next record written to `to` (room for its recLen bytes); false at the end. A source
  // that builds its records may build them there, so that they are not copied once more.
  virtual bool nextInto(char* to, size_t recLen) {
    const char* r = next();
    if (!r) return false;
    std::memcpy(to, r, recLen);
    return true;
  }
};
