// bench_aggs: the whole aggregate-only run ("-alg aggs") on a cube written by gencube: schema,
// input scan and sort, every group-by of the lattice, and the aggregate text output. Prints wall
// time, level-0 cells per second, cells written across the lattice, temporary bytes and peak
// resident memory.
//
//   bench_aggs <parameter file> [--mem MB] [--space DIR] [--out FILE] [--first]
//
// Temporary files go to the space directory (default: $TMPDIR); the output file is removed at
// the end unless --out is given.
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "bench_util.h"
#include "cube/aggs_run.h"
#include "input/cube.h"
#include "input/db_iter.h"
#include "kavf_exception.h"
#include "kavf_temp.h"
#include "kernel_options.h"

// The parameter file must come first; the options after it may appear in any order.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: bench_aggs <parameter file> [--mem MB] [--space DIR] [--out FILE] "
                 "[--first]\n");
    return 2;
  }
  // The algorithm is forced to aggregates only; the other options keep KernelOptions' defaults
  // unless --mem or --first change them.
  KernelOptions options;
  options.alg = ALG_AGGS;
  std::string space = varsift::systemTempDir() + "/";
  std::string outFile;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // --mem is given in MiB and stored in bytes, e.g. --mem 256 becomes 268435456.
    if (a == "--mem" && i + 1 < argc) options.memBytes = std::stoll(argv[++i]) * 1048576;
    if (a == "--space" && i + 1 < argc) space = std::string(argv[++i]) + "/";
    if (a == "--out" && i + 1 < argc) outFile = argv[++i];
    if (a == "--first") options.first = true;
  }
  bool keepOut = !outFile.empty();
  // Without --out, the output goes into the space directory with the pid in its name so that
  // concurrent runs do not collide, and it is deleted at the end.
  if (outFile.empty()) outFile = space + "bench_aggs_out_" + std::to_string(getpid());
  // Kernel messages are discarded, so writing them costs no terminal or disk time.
  std::ofstream log("/dev/null");
  try {
    double t0 = benchutil::now();
    Cube cube(argv[1]);
    auto source = newCubeSource(cube);
    SetAggInfo("", source->shape(), log);
    double tSchema = benchutil::now() - t0;

    double t1 = benchutil::now();
    // The cursor bound to this cube does the scan and sort when opened; this is timed apart from
    // the lattice, and the same cursor is queried afterwards for record count and sort stats.
    DataCursor::of(cube).open();
    double tScan = benchutil::now() - t1;

    double t2 = benchutil::now();
    // RunContext bundles source, scratch directory, memory limit and log for RunAggs, which
    // returns the counts printed below.
    RunContext ctx{*source, space, options.memBytes - 1, log, {}};
    ComputeStats s = RunAggs(ctx, options, outFile);
    double tCompute = benchutil::now() - t2;
    double total = benchutil::now() - t0;

    // If stat fails, st stays zeroed and the output size prints as 0.
    struct stat st {};
    stat(outFile.c_str(), &st);
    const DataCursor& cursor = DataCursor::of(cube);
    const double n = static_cast<double>(cursor.numRecords());
    // Input bytes are the sorted cell file (records times the record length for this many
    // dimensions) plus the run files of the input sort.
    const double inputBytes = n * static_cast<double>(cellRecordLength(cube.numDimensions())) +
                              static_cast<double>(cursor.sortStats().runBytes);
    // Temporary bytes add the lattice's node files and sort runs to the input bytes.
    const double tempBytes = static_cast<double>(s.nodeFileBytes + s.sortRunBytes) + inputBytes;
    std::printf("\naggs: %s, -mem %lld\n", argv[1],
                static_cast<long long>(options.memBytes / 1048576));
    std::printf("  level-0 cells      %.0f\n", n);
    std::printf("  schema             %.2f s\n", tSchema);
    std::printf("  input scan, sort   %.2f s\n", tScan);
    std::printf(
        "  lattice + output   %.2f s (%lld group-bys; %lld parents read: %lld sorted whole, %lld "
        "group by group; %lld records sorted)\n",
        tCompute, static_cast<long long>(s.nodesComputed), static_cast<long long>(s.parentsRead),
        static_cast<long long>(s.sorts), static_cast<long long>(s.groupSorts),
        static_cast<long long>(s.recordsSorted));
    std::printf("  wall time          %.2f s, %.0f level-0 cells/s\n", total, n / total);
    std::printf("  cells written      %lld across the lattice\n",
                static_cast<long long>(s.cellsWritten));
    std::printf(
        "  temporary bytes    %.1f MB (node files %.1f MB, sort runs %.1f MB, input "
        "%.1f MB)\n",
        tempBytes / 1048576.0, static_cast<double>(s.nodeFileBytes) / 1048576.0,
        static_cast<double>(s.sortRunBytes) / 1048576.0, inputBytes / 1048576.0);
    std::printf("  output             %.1f MB\n", static_cast<double>(st.st_size) / 1048576.0);
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("  CPU time           %.2f s user, %.2f s system\n",
                static_cast<double>(ru.ru_utime.tv_sec) + ru.ru_utime.tv_usec * 1e-6,
                static_cast<double>(ru.ru_stime.tv_sec) + ru.ru_stime.tv_usec * 1e-6);
    std::printf("  peak RSS           %.1f MB\n", benchutil::peakRssMb());
  } catch (const KAVFException&) {
    // On a kernel exception, prints its id and first parameter, then removes temporary files; the
    // output file is not deleted on this path.
    std::fprintf(stderr, "bench_aggs: failed with id %d %s\n", KAVFException::getId(),
                 KAVFException::getParam(0) ? KAVFException::getParam(0) : "");
    KAVFTemp::removeAll();
    return 1;
  }
  KAVFTemp::removeAll();
  // Temporary files are always removed; the output survives only when --out named it.
  if (!keepOut) std::remove(outFile.c_str());
  return 0;
}
