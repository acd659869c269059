// siftdemo: writes the demo sales cube (outline and level-0 data) into a folder.
//
//   siftdemo OUTDIR   ->  OUTDIR/sales_outline.csv, OUTDIR/sales_data.csv
#include <fstream>
#include <iostream>
#include <string>

#include "demo_cube.h"

// Exits 0 for help, version or success, 2 for bad usage, and 1 when a file cannot be opened or
// written. OUTDIR must already exist, because the streams do not create folders.
int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::cout << "usage: siftdemo OUTDIR\nWrites the demo sales cube into OUTDIR: "
                 "sales_outline.csv (outline) and sales_data.csv (level-0 data), the files that "
                 "siftadmin load-outline and load-data read.\n";
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::cout << "siftdemo (Varsift) 7.1\n";
    return 0;
  }
  if (argc != 2) {
    std::cerr << "usage: siftdemo OUTDIR\n";
    return 2;
  }
  const std::string dir = argv[1];
  std::ofstream outline(dir + "/sales_outline.csv", std::ios::binary);
  std::ofstream data(dir + "/sales_data.csv", std::ios::binary);
  if (!outline || !data) {
    std::cerr << "siftdemo: cannot write into " << dir << "\n";
    return 1;
  }
  varsift::server::demo::WriteDemoOutline(outline);
  long cells = varsift::server::demo::WriteDemoData(data);
  // Closing flushes the buffers, so a write that fails only at flush shows up in the stream state
  // checked next.
  outline.close();
  data.close();
  if (!outline || !data) {
    std::cerr << "siftdemo: writing into " << dir << " failed\n";
    return 1;
  }
  std::cout << "wrote " << dir << "/sales_outline.csv and " << dir << "/sales_data.csv (" << cells
            << " cells)\n";
  return 0;
}
