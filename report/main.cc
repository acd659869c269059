// The siftreport program.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "siftreport.h"

int main(int argc, char** argv) {
  // Any standard exception thrown while running is reported on stderr with the program's prefix
  // and ends with status 1.
  try {
    // Starting at argv + 1 drops the program name, so args holds only the user's arguments.
    std::vector<std::string> args(argv + 1, argv + argc);
    return varsift::report::RunSiftReport(args, std::cin, std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "siftreport: " << e.what() << "\n";
    return 1;
  }
}
