// Runs siftadmin's commands in this process: how tests and benchmarks fill a scratch store.
#ifndef VARSIFT_SERVER_TESTING_ADMIN_RUNNER_H_
#define VARSIFT_SERVER_TESTING_ADMIN_RUNNER_H_

#include <string>
#include <vector>

namespace varsift::server::testing {

struct AdminResult {
  int status = 0;  // siftadmin's exit status
  std::string out;
  std::string err;
};

// Runs one siftadmin command (`args`, the command first) on the store file `store`, with
// `input` as its standard input.
AdminResult RunAdminOn(const std::string& store, std::vector<std::string> args,
                       const std::string& input = "");

}  // namespace varsift::server::testing

#endif  // VARSIFT_SERVER_TESTING_ADMIN_RUNNER_H_
