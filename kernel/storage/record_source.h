// The interface of anything that hands out fixed-length records one by one.
#pragma once

// Anything that hands out fixed-length records one by one: input scans, record files, sorts.
class RecordSource {
 public:
  virtual ~RecordSource() = default;
  // The next record, valid until the next call; nullptr at the end.
  virtual const char* next() = 0;
};
