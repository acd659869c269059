// The progress file: decimal codes, one per line, only ever appended.
#pragma once

#include <cstdint>

// Stores a copy of the name (nullptr: no name).
void setProgressFile(const char* name);
// Creates or empties the stored file; does nothing without a name and reports nothing.
void initProgressFile();
// Appends the code; 1 when written, 0 without a name or when the file cannot be written.
int16_t writeProgress(int32_t code);
// The stored name, or nullptr.
const char* progressFileName();
