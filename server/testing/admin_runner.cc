/*
 * Runs one RunAdmin call for a test, putting the store option first, feeding `input` as standard
 * input and returning the exit status and both output streams as strings.
 */
#include "admin_runner.h"

#include <sstream>

#include "admin.h"

namespace varsift::server::testing {

AdminResult RunAdminOn(const std::string& store, std::vector<std::string> args,
                       const std::string& input) {
  args.insert(args.begin(), {"--store", store});
  std::istringstream in(input);
  std::ostringstream out, err;
  AdminResult result;
  result.status = RunAdmin(args, in, out, err);
  result.out = out.str();
  result.err = err.str();
  return result;
}

}  // namespace varsift::server::testing
