// Benchmark of the embedded OLAP server: loads N level-0 cells with the siftadmin load path and
// extracts them with a level-0 report through EssReport/EssGetString.
//
//   server_bench [--cells N] [--dir DIR]     (N default 1000000; DIR default a temporary folder)
//
// Each phase runs in a child process so that its peak memory (max RSS) is its own. Prints one
// line per phase: time, cells per second, peak memory.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "admin_runner.h"
#include "olap_api.h"
#include "servers_config.h"

namespace {

using Clock = std::chrono::steady_clock;

// A cube of months × measures × markets × products × channels level-0 cells; ShapeFor fills in
// markets and products.
struct Shape {
  int months = 12;
  int measures = 2;
  int markets = 0;
  int products = 0;
  int channels = 4;
  // The product starts from 1L so it is computed in long, not int.
  long cells() const { return 1L * months * measures * markets * products * channels; }
};

// Markets grow with the square root of the cell count, with at least 10, and products are rounded
// up so that cells() reaches the request. E.g. 1000000 cells give 50 markets, 12 × 2 × 50 × 4 =
// 4800 cells per product, 209 products and 1003200 cells.
Shape ShapeFor(long cells) {
  Shape s;
  s.markets = std::max(10, static_cast<int>(50 * std::sqrt(cells / 1e6)));
  long per_product = 1L * s.months * s.measures * s.markets * s.channels;
  s.products = static_cast<int>((cells + per_product - 1) / per_product);
  return s;
}

// Period always gets 12 months under four quarters. Markets go round-robin to five regions and
// products to 20 families. The data file has one row per cell, with channel varying fastest.
void WriteInputs(const Shape& s, const std::string& dir) {
  std::ofstream o(dir + "/outline.csv");
  o << "parent,member,consolidation,storage,type\n,Period,,dense,time\n";
  for (int q = 0; q < 4; ++q) {
    o << "Period,Q" << q + 1 << ",+,,\n";
    for (int m = q * 3; m < q * 3 + 3; ++m) o << "Q" << q + 1 << ",M" << m + 1 << ",+,,\n";
  }
  // AvgPrice = Sales / Units folds child by child: a report on it takes the non-additive path.
  o << ",Measures,,dense,accounts\nMeasures,Sales,+,,\nMeasures,Units,~,,\n"
       "Measures,AvgPrice,~,,\nAvgPrice,Sales,+,shared,\nAvgPrice,Units,/,shared,\n"
       ",Branch,,sparse,\n";
  for (int r = 0; r < 5; ++r) o << "Branch,Region" << r << ",+,,\n";
  for (int m = 0; m < s.markets; ++m) o << "Region" << m % 5 << ",Mkt" << m << ",+,,\n";
  o << ",Product,,sparse,\n";
  for (int f = 0; f < 20; ++f) o << "Product,Family" << f << ",+,,\n";
  for (int p = 0; p < s.products; ++p) o << "Family" << p % 20 << ",Item" << p << ",+,,\n";
  o << ",Channel,,sparse,\n";
  for (int c = 0; c < s.channels; ++c) o << "Channel,Ch" << c << ",+,,\n";
  std::ofstream d(dir + "/data.csv");
  d << "Period,Measures,Branch,Product,Channel,value\n";
  std::string line;
  unsigned long x = 12345;
  for (int m = 0; m < s.months; ++m) {
    for (int k = 0; k < s.measures; ++k) {
      for (int mk = 0; mk < s.markets; ++mk) {
        for (int p = 0; p < s.products; ++p) {
          for (int c = 0; c < s.channels; ++c) {
            // A linear congruential step seeded with 12345, so every run writes the same values.
            // With a 64-bit unsigned long, x >> 54 gives 0 to 1023, so values run from 100.25 to
            // 1123.25.
            x = x * 6364136223846793005UL + 1442695040888963407UL;
            d << 'M' << m + 1 << (k ? ",Units,Mkt" : ",Sales,Mkt") << mk << ",Item" << p << ",Ch"
              << c << ',' << (100 + (x >> 54)) << ".25\n";
          }
        }
      }
    }
  }
}

// User plus system CPU seconds of this process. Each phase runs in its own child, so the count
// belongs to that phase.
double CpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Peak resident memory since the last ResetPeak (VmHWM), in MiB.
double PeakMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // VmHWM is given in kB. rfind at position 0 tests the line's prefix, and atof skips the blanks
    // after the colon. The ru_maxrss fallback is also in kB on Linux, but ResetPeak does not reset
    // it.
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024.0;
}

// Starts a new peak: logging in hashes the password with 64 MiB of memory, which is not the
// report's doing.
void ResetPeak() {
  // Linux resets the process's VmHWM to its current resident size when "5" is written here.
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Runs fn in a child process; the child prints its own result line.
template <typename Fn>
bool InChild(Fn fn) {
  // Flushing before fork stops output buffered in the parent from being written a second time by
  // the child. The child flushes again because _exit skips the normal flushing at exit.
  std::cout.flush();
  pid_t pid = fork();
  if (pid == 0) {
    int rc = fn();
    std::cout.flush();
    _exit(rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A phase counts as successful only if it exits normally with status 0. The && chain in main
  // skips later phases after a failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int Load(const std::string& dir, long cells) {
  auto admin = [&](std::vector<std::string> args, const std::string& input = "") {
    // Runs one siftadmin command on bench.db with optional standard input. A nonzero status is
    // printed with its error text and returned, so the || chain stops at the first failure.
    auto r = varsift::server::testing::RunAdminOn(dir + "/bench.db", std::move(args), input);
    if (r.status != 0) std::cerr << r.err;
    return r.status;
  };
  if (admin({"create-app", "Bench"}) || admin({"create-db", "Bench", "Cube"}) ||
      admin({"load-outline", "Bench", "Cube", dir + "/outline.csv"})) {
    return 1;
  }
  // Only load-data is timed, but the peak printed covers the whole child, outline load included.
  auto t0 = Clock::now();
  double c0 = CpuSeconds();
  if (admin({"load-data", "Bench", "Cube", dir + "/data.csv"})) return 1;
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = CpuSeconds() - c0;
  std::printf(
      "load     %10ld cells  %7.2f s (cpu %6.2f s)  %10.0f cells/s (per cpu s %10.0f)  peak %7.1f "
      "MiB\n",
      cells, secs, cpu, cells / secs, cells / cpu, PeakMiB());
  // The supervisor created here, with its password given on standard input, is the user Extract
  // logs in as.
  if (admin({"add-user", "bench", "--supervisor"}, "bench-password\n")) return 1;
  return 0;
}

int Extract(const std::string& dir, const char* label, const char* measure, const char* rows) {
  setenv(varsift::server::kStoreEnv, (dir + "/bench.db").c_str(), 1);
  EssInitInfo init{ESS_API_VERSION_60, nullptr, nullptr};
  EssInstance inst = 0;
  EssContext ctx = 0;
  if (EssInit(&init, &inst) ||
      EssLogin(inst, "localhost", "bench", "bench-password", nullptr, nullptr, &ctx) ||
      EssSetActive(ctx, "Bench", "Cube", nullptr)) {
    std::cerr << "login failed\n";
    return 1;
  }
  // The report script holds the formatting commands, the measure as the page member, and the given
  // dimension order on rows. Each dimension is limited to its level-0 members, so every output
  // line is one cell.
  std::string script =
      "{tabdelimit}{supfeed}{noindentgen}{rowrepeat}{decimal VARIABLE}{supcommas}{supbrackets}"
      "{supmissing}{supcolheading}{suppageheading}\n\"" +
      std::string(measure) + "\"\n<ROW (";
  script += rows;
  script += ")\n";
  for (const char* dim : {"Period", "Branch", "Product", "Channel"}) {
    script += std::string("<LINK ( <IDESCENDANTS ( \"") + dim + "\" ) AND  <DIMBOTTOM ( \"" + dim +
              "\" ))\n";
  }
  script += "!";
  ResetPeak();
  // Time, CPU and peak are measured from here on, after login and script building.
  auto t0 = Clock::now();
  double c0 = CpuSeconds();
  if (EssReport(ctx, 1, 0, script.c_str()) != 0) {
    std::cerr << "report failed\n";
    return 1;
  }
  long lines = 0, bytes = 0;
  char* piece = nullptr;
  // Pieces arrive until EssGetString fails or returns null, and each one is freed through EssFree.
  // Newlines are counted as extracted cells.
  while (EssGetString(ctx, &piece) == 0 && piece) {
    for (const char* p = piece; *p; ++p) lines += *p == '\n';
    bytes += static_cast<long>(std::strlen(piece));
    EssFree(inst, piece);
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = CpuSeconds() - c0;
  std::printf(
      "extract  %10ld cells  %7.2f s (cpu %6.2f s)  %10.0f cells/s (per cpu s %10.0f)  peak %7.1f "
      "MiB"
      "  (%s, %.0f MiB of text)\n",
      lines, secs, cpu, lines / secs, lines / cpu, PeakMiB(), label, bytes / 1048576.0);
  EssLogout(ctx);
  EssTerm(inst);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  long cells = 1000000;
  std::string dir;
  // Arguments are read in pairs. Unknown ones are skipped and a trailing odd one is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--cells")) cells = std::atol(argv[i + 1]);
    if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
  }
  bool own_dir = dir.empty();
  if (own_dir) {
    char tmpl[] = "/tmp/server-bench-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  // The loaded cell count is shape.cells(), which may exceed the request.
  Shape shape = ShapeFor(cells);
  std::printf(
      "server bench: %ld cells (%d months x %d measures x %d markets x %d products x %d channels) "
      "in %s\n",
      shape.cells(), shape.months, shape.measures, shape.markets, shape.products, shape.channels,
      dir.c_str());
  auto t0 = Clock::now();
  WriteInputs(shape, dir);
  std::printf("inputs written in %.1f s\n",
              std::chrono::duration<double>(Clock::now() - t0).count());
  // Load runs first, then three reports: rows in the data's key order, rows in reversed order, and
  // AvgPrice in key order. AvgPrice is folded child by child, with the shared Units dividing.
  bool ok = InChild([&] { return Load(dir, shape.cells()); }) && InChild([&] {
              return Extract(dir, "rows in key order", "Sales",
                             "\"Period\", \"Branch\", \"Product\", \"Channel\"");
            }) &&
            InChild([&] {
              return Extract(dir, "rows across key order", "Sales",
                             "\"Channel\", \"Product\", \"Branch\", \"Period\"");
            }) &&
            InChild([&] {
              return Extract(dir, "AvgPrice = Sales / Units, folded per row", "AvgPrice",
                             "\"Period\", \"Branch\", \"Product\", \"Channel\"");
            });
  std::printf("store file %.0f MiB\n", std::filesystem::file_size(dir + "/bench.db") / 1048576.0);
  // A directory given with --dir is kept.
  if (own_dir) std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
