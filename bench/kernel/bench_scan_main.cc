// bench_scan: the kernel's input scan (parse, convert and sort into the sorted cell file) on a
// cube written by gencube. Prints the schema read time, the scan time, records per second,
// bytes of temporary files and peak resident memory. Temporary files go to $TMPDIR.
//
//   bench_scan <parameter file> [--passes P]
#include <cstdio>
#include <ostream>
#include <streambuf>
#include <string>

#include "bench_util.h"
#include "input/db_iter.h"
#include "input/par_file.h"
#include "kavf_exception.h"
#include "kavf_temp.h"
#include "message_stream.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_scan <parameter file> [--passes P]\n");
    return 2;
  }
  int passes = 1;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--passes") passes = std::stoi(argv[i + 1]);
  }
  try {
    double t0 = benchutil::now();
    ParFile par(argv[1]);
    double tSchema = benchutil::now() - t0;
    double rssSchema = benchutil::currentRssMb();

    DataCursor cursor(par);
    double t1 = benchutil::now();
    double c1 = benchutil::cpuSeconds();
    cursor.open();
    double tScan = benchutil::now() - t1;
    double cScan = benchutil::cpuSeconds() - c1;
    std::printf("\n");

    double t2 = benchutil::now();
    int64_t read = 0;
    for (int p = 0; p < passes; ++p) {
      auto it = cursor.newIterator();
      while (it->next()) ++read;
    }
    double tRead = benchutil::now() - t2;

    const SortStats& s = cursor.sortStats();
    const double n = static_cast<double>(cursor.numRecords());
    const double recLen = static_cast<double>(cellRecordLength(cursor.numDims()));
    std::printf("input scan: %s\n", argv[1]);
    std::printf("  schema read     %.2f s (RSS %.1f MB)\n", tSchema, rssSchema);
    std::printf("  records         %.0f of %.0f bytes\n", n, recLen);
    std::printf("  scan and sort   %.2f s wall, %.2f s CPU\n", tScan, cScan);
    std::printf("  records/s       %.0f wall, %.0f CPU\n", n / tScan, n / cScan);
    std::printf("  run files       %lld (%.1f MB), sorted file %.1f MB\n",
                static_cast<long long>(s.runFiles), static_cast<double>(s.runBytes) / 1048576.0,
                n * recLen / 1048576.0);
    std::printf("  sorted passes   %d in %.2f s, %.0f records/s\n", passes, tRead,
                static_cast<double>(read) / tRead);
    std::printf("  peak RSS        %.1f MB (sort budget 16 MB)\n", benchutil::peakRssMb());
  } catch (const KAVFException&) {
    std::fprintf(stderr, "bench_scan: failed with id %d %s\n", KAVFException::getId(),
                 KAVFException::getParam(0) ? KAVFException::getParam(0) : "");
    KAVFTemp::removeAll();
    return 1;
  }
  KAVFTemp::removeAll();
  return 0;
}
