// Test helpers of the driver: a small cube in a scratch server store, made with the admin
// commands of the server.
#ifndef VARSIFT_DEVIF_DRIVER_TESTING_H_
#define VARSIFT_DEVIF_DRIVER_TESTING_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "admin_runner.h"
#include "test_support.h"

namespace driver_testing {

constexpr const char* kUser = "tester";
constexpr const char* kPassword = "pw-Secret-71";

// Application "Supply" with database "Batch" (2048-byte retrieval buffer) and "Big" (4096),
// both with Measures x Branch x Product and user "tester" with read access.
class TestStore {
 public:
  TestStore() : owner_(getpid()), dir_(std::make_unique<varsift::testing::ScratchDir>()) {
    path_ = dir_->file("store.db");
    varsift::testing::writeFile(dir_->file("outline.csv"),
                                "parent,member,storage,type\n"
                                ",Measures,dense,accounts\n"
                                "Measures,Sales,,\n"
                                ",Branch,sparse,\n"
                                "Branch,Eden,,\n"
                                "Eden,Mill End,,\n"
                                "Eden,Bexley,,\n"
                                "Branch,Wold,,\n"
                                "Wold,Fenham,,\n"
                                "Wold,Selwick,,\n"
                                ",Product,sparse,\n"
                                "Product,Coffee,,\n"
                                "Coffee,Arabica,,\n"
                                "Coffee,Robusta,,\n"
                                "Product,Tea,,\n"
                                "Tea,Green,,\n"
                                "Tea,Black,,\n");
    std::string data = "Measures,Branch,Product,value\n";
    const char* markets[] = {"Mill End", "Bexley", "Fenham", "Selwick"};
    const char* products[] = {"Arabica", "Robusta", "Green", "Black"};
    for (int m = 0; m < 4; ++m) {
      for (int p = 0; p < 4; ++p) {
        double v = 100.0 * (m + 1) * (1 + p * 0.5);
        if (m == 1 && p == 2) v *= 8;  // one planted deviation
        data +=
            std::string("Sales,") + markets[m] + "," + products[p] + "," + std::to_string(v) + "\n";
      }
    }
    varsift::testing::writeFile(dir_->file("data.csv"), data);
    admin({"create-app", "Supply"});
    admin({"add-user", kUser}, std::string(kPassword) + "\n");
    for (const char* db : {"Batch", "Big"}) {
      admin({"create-db", "Supply", db, "--buffer", db == std::string("Big") ? "4096" : "2048"});
      admin({"load-outline", "Supply", db, dir_->file("outline.csv")});
      admin({"load-data", "Supply", db, dir_->file("data.csv")});
      admin({"grant", kUser, "Supply", db, "read"});
    }
  }

  // A death test's child leaves the store to the test program.
  ~TestStore() {
    if (getpid() != owner_) static_cast<void>(dir_.release());
  }

  const std::string& path() const { return path_; }

 private:
  void admin(std::vector<std::string> args, const std::string& input = "") {
    auto r = varsift::server::testing::RunAdminOn(path_, args, input);
    ASSERT_EQ(r.status, 0) << args[0] << ": " << r.err;
  }

  pid_t owner_;
  std::unique_ptr<varsift::testing::ScratchDir> dir_;
  std::string path_;
};

// One store per test program, made on first use and removed when the program ends.
inline const std::string& sharedStorePath() {
  static TestStore store;
  return store.path();
}

}  // namespace driver_testing

#endif  // VARSIFT_DEVIF_DRIVER_TESTING_H_
