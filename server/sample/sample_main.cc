// siftsample: writes the sample sales cube (outline and level-0 data) into a folder.
//
//   siftsample OUTDIR   ->  OUTDIR/sales_outline.csv, OUTDIR/sales_data.csv
#include <fstream>
#include <iostream>
#include <string>

#include "sample_cube.h"

int main(int argc, char** argv) {
  // Exit code 2 marks a usage error, and 1 marks an I/O failure.
  if (argc != 2) {
    std::cerr << "usage: siftsample OUTDIR\n";
    return 2;
  }
  const std::string dir = argv[1];
  // Binary mode writes the CSV line endings exactly as given.
  std::ofstream outline(dir + "/sales_outline.csv", std::ios::binary);
  std::ofstream data(dir + "/sales_data.csv", std::ios::binary);
  if (!outline || !data) {
    std::cerr << "siftsample: cannot write into " << dir << "\n";
    return 1;
  }
  varsift::server::sample::WriteSampleOutline(outline);
  long cells = varsift::server::sample::WriteSampleData(data);
  // Closing flushes buffered output, so the second check also catches write failures from the
  // writers and the flush.
  outline.close();
  data.close();
  if (!outline || !data) {
    std::cerr << "siftsample: writing into " << dir << " failed\n";
    return 1;
  }
  std::cout << "wrote " << dir << "/sales_outline.csv and " << dir << "/sales_data.csv (" << cells
            << " cells)\n";
  return 0;
}
