/*
 * Builds a small store once per process with admin commands (an application, a database, its
 * outline and data from CSV text), then opens it and keeps the store, database and outline for the
 * fuzz targets. Any failing step aborts, since no target can run without the scenario. The
 * scenario is allocated and never freed.
 */
#include "server_scenario.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "admin_runner.h"
#include "fuzz_support.h"

namespace varsift::fuzz {

// Rows give parent, member, storage and type; an empty parent starts a dimension.
const char* const kScenarioOutline =
    "parent,member,storage,type\n"
    ",Measures,dense,accounts\n"
    "Measures,Units,,\n"
    "Measures,Returns,,\n"
    ",Region,sparse,\n"
    "Region,North,,\n"
    "North,Oslo,,\n"
    "North,Tromso,,\n"
    "Region,South,,\n"
    "South,Lyon,,\n"
    ",Product,sparse,\n"
    "Product,Kettles,,\n"
    "Kettles,Steel,,\n"
    "Kettles,Glass,,\n"
    "Product,Lamps,,\n";

// The #Missing row means loading also meets a missing cell.
const char* const kScenarioData =
    "Measures,Region,Product,value\n"
    "Units,Oslo,Steel,12\n"
    "Units,Tromso,Glass,7.5\n"
    "Returns,Lyon,Lamps,#Missing\n"
    "Returns,Oslo,Lamps,3\n";

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "varsift fuzz: %s\n", what.c_str());
  std::abort();
}

void admin(std::vector<std::string> args) {
  // The first argument is the command name, used in the failure message.
  auto r = server::testing::RunAdminOn(workDir() + "/store.db", args);
  if (r.status != 0) fail(args[0] + ": " + r.err);
}

}  // namespace

ServerScenario& serverScenario() {
  // A static local, so the setup runs only on the first call and later calls share its result.
  static ServerScenario* scenario = [] {
    writeFile("outline.csv", kScenarioOutline);
    writeFile("data.csv", kScenarioData);
    admin({"create-app", "Shop"});
    admin({"create-db", "Shop", "Stock"});
    // The outline is loaded before the data, whose rows name its members.
    admin({"load-outline", "Shop", "Stock", "outline.csv"});
    admin({"load-data", "Shop", "Stock", "data.csv"});
    auto* s = new ServerScenario;
    server::Status status;
    s->store =
        server::Store::Open(workDir() + "/store.db", server::Store::Mode::kOpenExisting, &status);
    if (!s->store) fail(status.message);
    auto db = s->store->FindDb("Shop", "Stock", &status);
    if (!db) fail(status.message);
    s->db = *db;
    s->outline = s->store->LoadOutline(s->db, &status);
    if (!s->outline) fail(status.message);
    return s;
  }();
  return *scenario;
}

}  // namespace varsift::fuzz
