// The PostgreSQL dialect on a real server: initdb and pg_ctl in a scratch folder, reached
// only through a unix socket there, stopped at the end; the result against siftcore's.
#include <glob.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "script_writer.h"
#include "sql_testing.h"

namespace {

using siftsql_testing::RandomCube;
using siftsql_testing::ResultRows;
using varsift::testing::readFile;
using varsift::testing::runProgram;
using varsift::testing::ScratchDir;
using varsift::testing::writeFile;

// The folder of initdb and pg_ctl of the installed PostgreSQL (Debian keeps them out of
// PATH), or "".
std::string postgresBin() {
  glob_t g;
  std::string found;
  if (glob("/usr/lib/postgresql/*/bin/pg_ctl", 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
    found = g.gl_pathv[g.gl_pathc - 1];
    found.resize(found.size() - std::string("/pg_ctl").size());
  }
  globfree(&g);
  return found;
}

// A server of its own in `dir`. The server refuses to run as root: as root every command runs
// as the "postgres" user that the Debian package creates, which then owns the folder.
class Server {
 public:
  Server(const std::string& bin, const std::string& dir) : bin_(bin), dir_(dir) {
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam("postgres");
      if (!pw) {
        ADD_FAILURE() << "running as root without a postgres user";
        return;
      }
      asUser_ = "postgres";
      if (::chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) ADD_FAILURE() << "chown " << dir;
    }
    auto r = run(bin_ + "/initdb", {"-D", dir_ + "/data", "-A", "trust", "-U", "sift", "--no-sync",
                                    "-E", "UTF8", "--locale", "C"});
    if (r.status != 0) {
      ADD_FAILURE() << "initdb: " << r.out << r.err;
      return;
    }
    r = run(bin_ + "/pg_ctl",
            {"-D", dir_ + "/data", "-l", dir_ + "/log", "-w", "-o",
             "-k " + dir_ + " -c listen_addresses='' -p 5499 -c fsync=off", "start"});
    started_ = r.status == 0;
    if (!started_) ADD_FAILURE() << "pg_ctl start: " << r.out << r.err << readFile(dir_ + "/log");
  }
  ~Server() {
    if (started_) run(bin_ + "/pg_ctl", {"-D", dir_ + "/data", "-w", "-m", "fast", "stop"});
  }
  bool started() const { return started_; }

  // Runs the SQL file through psql; with `query`, returns its rows tab-separated.
  varsift::testing::RunResult psql(const std::string& file, const std::string& query = "") {
    std::vector<std::string> args = {"-h", dir_,       "-p", "5499", "-U", "sift",
                                     "-d", "postgres", "-X", "-q",   "-v", "ON_ERROR_STOP=1"};
    if (!file.empty()) args.insert(args.end(), {"-f", file});
    if (!query.empty()) args.insert(args.end(), {"-A", "-t", "-F", "\t", "-c", query});
    return run(bin_ + "/psql", args);
  }
  // The rows of a query, each split at tabs.
  std::vector<std::vector<std::string>> rows(const std::string& query) {
    auto r = psql("", query);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::vector<std::string>> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> fields;
      size_t start = 0;
      for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
        fields.push_back(line.substr(start, tab - start));
      }
      fields.push_back(line.substr(start));
      out.push_back(std::move(fields));
    }
    return out;
  }

 private:
  varsift::testing::RunResult run(const std::string& program,
                                  const std::vector<std::string>& args) {
    if (asUser_.empty()) return runProgram(program, args, dir_);
    std::vector<std::string> a = {"-u", asUser_, "--", program};
    a.insert(a.end(), args.begin(), args.end());
    return runProgram("/usr/sbin/runuser", a, dir_);
  }

  std::string bin_, dir_, asUser_;
  bool started_ = false;
};

TEST(ScriptPostgresTest, SameExceptionsAsTheKernel) {
  const std::string bin = postgresBin();
  if (bin.empty()) {
    GTEST_SKIP() << "the PostgreSQL binaries are absent (scripts/setup.sh installs postgresql)";
  }
  ScratchDir scratch;
  const std::string dir = scratch.file("pg");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0711), 0);  // the server's user passes through
  Server server(bin, dir);
  ASSERT_TRUE(server.started());

  RandomCube cube({3, 2, 1}, 3, 0.5, 21);
  writeFile(dir + "/facts.sql",
            cube.createFactTable("TEXT", "DOUBLE PRECISION") + ";\n" + cube.insertFacts());
  auto r = server.psql(dir + "/facts.sql");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  siftsql::FitSettings def, robust;
  robust.robust = true;
  robust.sweeps = 2;
  struct Fit {
    const char* name;
    siftsql::FitSettings settings;
    std::vector<std::string> kernelArgs;
  } fits[] = {{"default", def, {}}, {"robust", robust, {"-robust", "-maxIter", "2"}}};
  for (const Fit& f : fits) {
    SCOPED_TRACE(f.name);
    std::ostringstream script;
    siftsql::ScriptOptions options;
    options.boundaryRows = true;
    siftsql::writeScript(cube.desc(), f.settings, siftsql::Dialect(siftsql::DialectId::kPostgres),
                         options, script);
    writeFile(dir + "/script.sql", script.str());
    r = server.psql(dir + "/script.sql");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string cols;
    for (const auto& d : cube.desc().dims) cols += "COALESCE(\"" + d.name + "\", ''), ";
    ResultRows kernel = cube.runKernel(f.kernelArgs);
    ASSERT_GT(kernel.size(), 0u);
    kernel.expectSame(
        ResultRows::fromQuery(server.rows("SELECT " + cols +
                                          "level, measure, expected FROM "
                                          "sift_result"),
                              cube.dims()),
        ResultRows::keys(server.rows("SELECT " + cols + "x FROM sift_boundary"), cube.dims()));
  }
}

}  // namespace
