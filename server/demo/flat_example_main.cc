// siftflat: writes the example flat fact table (bicycle shop sales) as CSV.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "flat_example.h"

namespace {

constexpr const char* kUsage =
    "usage: siftflat FILE [--months N] [--towns N] [--rows-per-cell N] [--rows N]\n"
    "Writes the example flat fact table of bicycle shop sales to FILE (\"-\": standard output):\n"
    "columns Year, Quarter, Month, Region, Town, Category, Item, Revenue, Units; one row per\n"
    "sale batch, so that a cell may be given in several rows. Defaults: 24 months, 12 towns,\n"
    "1 to 3 rows per cell; --rows N repeats the cells until N rows are written.\n";

bool Number(const char* text, long long* v) {
  char* end = nullptr;
  *v = std::strtoll(text, &end, 10);
  return end != text && *end == '\0' && *v >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  varsift::server::FlatExampleOptions options;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    long long v = 0;
    if (a == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (a == "--version") {
      std::cout << "siftflat (Varsift) 7.1\n";
      return 0;
    }
    if ((a == "--months" || a == "--towns" || a == "--rows-per-cell" || a == "--rows") &&
        i + 1 < argc && Number(argv[i + 1], &v)) {
      ++i;
      if (a == "--months") options.months = static_cast<int>(v);
      if (a == "--towns") options.towns = static_cast<int>(v);
      if (a == "--rows-per-cell") options.rows_per_cell = static_cast<int>(v);
      if (a == "--rows") options.row_limit = v;
    } else if (path.empty() && (a == "-" || a.rfind("--", 0) != 0)) {
      path = a;
    } else {
      std::cerr << "siftflat: bad argument " << a << "\n" << kUsage;
      return 2;
    }
  }
  if (path.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  if (path == "-") {
    varsift::server::WriteFlatExample(std::cout, options);
    return std::cout.flush() ? 0 : 1;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  varsift::server::WriteFlatExample(out, options);
  out.flush();
  if (!out) {
    std::cerr << "siftflat: cannot write " << path << "\n";
    return 1;
  }
  return 0;
}
