// The administration commands behind siftadmin: applications, databases, outline and data loads,
// users and access rights, listings and exports. Each change is one transaction.
#ifndef VARSIFT_SERVER_ADMIN_H_
#define VARSIFT_SERVER_ADMIN_H_

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "data_load.h"
#include "outline.h"
#include "store.h"

namespace varsift::server {

// Access levels of grant and the bits they give.
int AccessLevelBits(const std::string& level);  // -1 for an unknown level

// Runs one siftadmin command line (args without the program name). Returns the exit status:
// 0 success, 1 failure, 2 usage error.
int RunAdmin(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
             std::ostream& err);

}  // namespace varsift::server

#endif  // VARSIFT_SERVER_ADMIN_H_
