// Benchmark of siftadmin import: a flat fact table of N rows (the example bicycle-shop table,
// scaled up in towns) imported into a new store.
//
//   import_bench [--rows N] [--towns T] [--dir DIR] [--keep]
//       N default 10000000; T default N / 792 (36 months x 11 items, about two rows per cell);
//       DIR default a temporary folder, removed at the end unless --keep.
//
// The table is written by one child process and imported by another, so that the import's peak
// memory (max RSS) is its own. Prints, per phase, wall and CPU time, rows per second and peak
// memory, and the size of the table and of the store. As a peer, the sqlite3 shell (when
// installed) loads the same file with ".import" and sums it into one row per cell with
// GROUP BY, run the same way.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
#include "flat_example.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Phase {
  double wall = 0, cpu = 0;
  long max_rss_kb = 0;
  int status = -1;
};

// Runs fn in a child process; its exit status, wall and CPU time and peak memory.
template <typename Fn>
Phase RunChild(Fn fn) {
  Phase p;
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) std::_Exit(fn());
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  p.wall = std::chrono::duration<double>(Clock::now() - start).count();
  p.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
          ru.ru_stime.tv_usec / 1e6;
  p.max_rss_kb = ru.ru_maxrss;
  p.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return p;
}

// Flushed, so that no child process inherits unwritten output.
void Print(const char* name, const Phase& p, long rows) {
  std::printf(
      "%-8s wall %7.2f s  cpu %7.2f s  %9.0f rows/s (wall)  %9.0f rows/cpu-s  peak %6.1f MiB%s\n",
      name, p.wall, p.cpu, rows / p.wall, rows / p.cpu, p.max_rss_kb / 1024.0,
      p.status == 0 ? "" : "  FAILED");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  long rows = 10000000;
  int towns = 0;
  std::string dir;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rows" && i + 1 < argc) {
      rows = std::atol(argv[++i]);
    } else if (a == "--towns" && i + 1 < argc) {
      towns = std::atoi(argv[++i]);
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--keep") {
      keep = true;
    } else {
      std::cerr << "usage: import_bench [--rows N] [--towns T] [--dir DIR] [--keep]\n";
      return 2;
    }
  }
  if (towns <= 0) towns = static_cast<int>(std::max(12L, rows / 792));
  bool temp = dir.empty();
  if (temp) {
    char tmpl[] = "/tmp/varsift-import-bench-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  const std::string table = dir + "/facts.csv", store = dir + "/store.db";
  std::filesystem::remove(store);

  Phase gen = RunChild([&] {
    std::ofstream out(table, std::ios::binary | std::ios::trunc);
    varsift::server::FlatExampleOptions options;
    options.months = 36;
    options.towns = towns;
    options.row_limit = rows;
    varsift::server::WriteFlatExample(out, options);
    out.flush();
    return out ? 0 : 1;
  });
  std::printf("table: %ld rows, %d towns x 36 months x 11 items, %.0f MiB\n", rows, towns,
              std::filesystem::file_size(table) / 1048576.0);
  Print("write", gen, rows);

  std::string summary_file = dir + "/summary.txt";
  Phase import = RunChild([&] {
    auto r = varsift::server::testing::RunAdminOn(
        store, {"import", "Bench", "Facts", table, "--dimension", "Time=Year,Quarter,Month",
                "--dimension", "Shop=Region,Town", "--dimension", "Product=Category,Item",
                "--measure", "Revenue", "--measure", "Units"});
    std::ofstream(summary_file) << r.out << r.err;
    return r.status;
  });
  std::ifstream s(summary_file);
  std::cout << s.rdbuf() << std::flush;
  Print("import", import, rows);
  std::printf("store: %.0f MiB\n", std::filesystem::file_size(store) / 1048576.0);

  const char* shell = "/usr/bin/sqlite3";
  if (access(shell, X_OK) == 0) {
    const std::string script = dir + "/peer.sql", peer = dir + "/peer.db";
    std::ofstream(script) << ".mode csv\n.import " << table
                          << " facts\nCREATE TABLE cells AS SELECT Month, Town, Item, "
                             "sum(Revenue), sum(Units) FROM facts GROUP BY Month, Town, Item;\n"
                             "SELECT count(*) FROM cells;\n";
    Phase p = RunChild([&] {
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 0, script.c_str(), O_RDONLY, 0);
      const char* args[] = {shell, peer.c_str(), nullptr};
      pid_t pid;
      if (posix_spawn(&pid, shell, &actions, nullptr, const_cast<char**>(args), environ) != 0)
        return 1;
      int status = 0;
      waitpid(pid, &status, 0);
      return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    });
    Print("sqlite3", p, rows);
    std::printf("ratio import / sqlite3: wall %.2f, cpu %.2f, peak %.2f\n", import.wall / p.wall,
                import.cpu / p.cpu, double(import.max_rss_kb) / p.max_rss_kb);
  }
  if (temp && !keep) std::filesystem::remove_all(dir);
  return gen.status == 0 && import.status == 0 ? 0 : 1;
}
