// Test helpers: a store in a temporary folder filled through siftadmin commands.
#ifndef VARSIFT_SERVER_TEST_SUPPORT_H_
#define VARSIFT_SERVER_TEST_SUPPORT_H_

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "admin_runner.h"

namespace varsift::server::testing {

// A small cube: Period (Q1: Jan Feb, Q2: Apr), Measures (Gain = Sales - Cost, Units ignored),
// Branch (Eden: ML FH, Wold: DL, Top ~ holding a shared ML).
inline constexpr const char* kOutline =
    "parent,member,alias,consolidation,storage,type,formula\n"
    ",Period,,,dense,time,\n"
    "Period,Q1,First quarter,+,,,\n"
    "Q1,Jan,,+,,,\n"
    "Q1,Feb,,+,,,\n"
    "Period,Q2,,+,,,\n"
    "Q2,Apr,,+,,,\n"
    ",Measures,,,dense,accounts,\n"
    "Measures,Gain,,+,,,Sales - Cost;\n"
    "Gain,Sales,,+,,,\n"
    "Gain,Cost,,-,,,\n"
    "Measures,Units,,~,,,\n"
    ",Branch,,,sparse,,\n"
    "Branch,Eden,,+,,,\n"
    "Eden,ML,Mill End,+,,,\n"
    "Eden,FH,,+,,,\n"
    "Branch,Wold,,+,,,\n"
    "Wold,DL,,+,,,\n"
    "Branch,Top,,~,label,,\n"
    "Top,ML,,+,shared,,\n";

inline constexpr const char* kData =
    "Period,Measures,Branch,value\n"
    "Jan,Sales,ML,100\n"
    "Jan,Cost,ML,40\n"
    "Feb,Sales,ML,110\n"
    "Jan,Sales,DL,200\n"
    "Apr,Sales,FH,50\n"
    "Jan,Units,ML,7\n";

class TempStore {
 public:
  TempStore() {
    char tmpl[] = "/tmp/varsift-server-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/store.db";
  }
  ~TempStore() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }

  std::string WriteFile(const std::string& name, const std::string& text) const {
    std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  // Runs siftadmin on this store; returns the exit status, output in *out and *err.
  int Admin(std::vector<std::string> args, const std::string& input = "",
            std::string* out = nullptr, std::string* err = nullptr) const {
    AdminResult r = RunAdminOn(path_, std::move(args), input);
    if (out) *out = std::move(r.out);
    if (err) *err = std::move(r.err);
    return r.status;
  }

  // Application App, database Db with the small cube, a reader and a writer user.
  void FillSmallCube() {
    Admin({"create-app", "App", "--description", "Test application"});
    Admin({"create-db", "App", "Db", "--description", "Test database"});
    Admin({"load-outline", "App", "Db", WriteFile("outline.csv", kOutline)});
    Admin({"load-data", "App", "Db", WriteFile("data.csv", kData)});
    Admin({"add-user", "reader"}, "pw-reader\n");
    Admin({"add-user", "writer"}, "pw-writer\n");
    Admin({"add-user", "boss", "--supervisor"}, "pw-boss\n");
    Admin({"add-user", "nobody"}, "pw-nobody\n");
    Admin({"grant", "reader", "App", "Db", "read"});
    Admin({"grant", "writer", "App", "Db", "write"});
  }

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace varsift::server::testing

#endif  // VARSIFT_SERVER_TEST_SUPPORT_H_
