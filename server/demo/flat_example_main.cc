// siftflat: writes an example flat fact table (bicycle shop sales, or their order lines) as CSV.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "flat_example.h"
#include "flat_orders.h"

namespace {

constexpr const char* kUsage =
    "usage: siftflat FILE [--kind shops|orders] [--months N] [--towns N] [--rows-per-cell N]\n"
    "                [--rows N]\n"
    "Writes an example flat fact table of bicycle shop sales to FILE (\"-\": standard output).\n"
    "--kind shops (the default): columns Year, Quarter, Month, Region, Town, Category, Item,\n"
    "Revenue, Units; one row per sale batch, so that a cell may be given in several rows.\n"
    "--kind orders: one row per order line, columns Ordered, Shipped (ISO dates), FiscalYear,\n"
    "FiscalMonth (1..12, from April), Channel, Region, Town, Category, Item, Sales, Quantity,\n"
    "Profit, Discount; a town name under two regions, a channel named Shop, item names with\n"
    "double quotes and over 80 bytes, a few \"N/A\" discounts. Defaults: 24 months, 12 towns,\n"
    "1 to 3 rows per cell; --rows N repeats the cells until N rows are written.\n";

// Accepts only a whole, non-negative decimal number with nothing after it. Otherwise the option
// falls through to the bad-argument branch, e.g. --months -3.
bool Number(const char* text, long long* v) {
  char* end = nullptr;
  *v = std::strtoll(text, &end, 10);
  return end != text && *end == '\0' && *v >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  varsift::server::FlatExampleOptions options;
  std::string path;
  bool orders = false;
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
    // A missing value or any word other than shops or orders makes --kind a bad argument, not a
    // path.
    if (a == "--kind" && i + 1 < argc &&
        (std::strcmp(argv[i + 1], "shops") == 0 || std::strcmp(argv[i + 1], "orders") == 0)) {
      orders = std::strcmp(argv[++i], "orders") == 0;
    } else if ((a == "--months" || a == "--towns" || a == "--rows-per-cell" || a == "--rows") &&
               i + 1 < argc && Number(argv[i + 1], &v)) {
      // Consumes the value. The counts are stored as int, except --rows, which keeps 64 bits.
      ++i;
      if (a == "--months") options.months = static_cast<int>(v);
      if (a == "--towns") options.towns = static_cast<int>(v);
      if (a == "--rows-per-cell") options.rows_per_cell = static_cast<int>(v);
      if (a == "--rows") options.row_limit = v;
    } else if (path.empty() && (a == "-" || a.rfind("--", 0) != 0)) {
      // The first argument that is - or does not start with -- becomes the output; a later one of
      // that kind is rejected.
      path = a;
    } else {
      std::cerr << "siftflat: bad argument " << a << "\n" << kUsage;
      return 2;
    }
  }
  // A missing FILE exits with 2, like a bad argument; write failures exit with 1.
  if (path.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  auto write = [&](std::ostream& out) {
    if (orders)
      varsift::server::WriteFlatOrders(out, options);
    else
      varsift::server::WriteFlatExample(out, options);
  };
  if (path == "-") {
    write(std::cout);
    return std::cout.flush() ? 0 : 1;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  write(out);
  // Flushing before the check makes a failed open and a failed write both show as a bad stream;
  // the file is truncated first, so a failure can leave it partly written.
  out.flush();
  if (!out) {
    std::cerr << "siftflat: cannot write " << path << "\n";
    return 1;
  }
  return 0;
}
