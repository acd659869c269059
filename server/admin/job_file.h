// Writes a mining job for a database: every cell dimension included from its dimension member,
// one measure, ready for cubesift. The format is described in docs/job-file.md.
#ifndef VARSIFT_SERVER_JOB_FILE_H_
#define VARSIFT_SERVER_JOB_FILE_H_

#include <string>

#include "outline.h"
#include "store.h"

namespace varsift::server {

struct JobFileOptions {
  std::string measure;  // empty: the first level-0 member of the accounts dimension
  int limit = 50;       // rows of the ranked result
  std::string fit;      // "default" or "robust"; empty: the attribute is left out
  int sweeps = 0;       // 1 to 50; 0: the attribute is left out
};

// The job file's text, or a failure (no such measure, no accounts dimension to take one from).
Status MakeJobFile(const Outline& outline, const std::string& app, const std::string& db,
                   const JobFileOptions& options, std::string* xml);

}  // namespace varsift::server

#endif  // VARSIFT_SERVER_JOB_FILE_H_
