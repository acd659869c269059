// siftadmin: administers the embedded OLAP server's store.
#include <iostream>
#include <string>
#include <vector>

#include "admin.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return varsift::server::RunAdmin(args, std::cin, std::cout, std::cerr);
}
