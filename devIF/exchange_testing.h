// Test helpers of the data exchange: job records and a small cube in a scratch server store.
#ifndef VARSIFT_DEVIF_EXCHANGE_TESTING_H_
#define VARSIFT_DEVIF_EXCHANGE_TESTING_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "admin_runner.h"
#include "olap_connection.h"
#include "parameter.h"
#include "test_support.h"

namespace exchange_testing {

struct Include {
  const char* name;
  std::vector<const char*> nonAdditive;
};

inline std::unique_ptr<KAVFDimensionParameter> dimension(const char* name, KAVFDimensionType type,
                                                         KAVFStorageType storage, int32_t position,
                                                         std::vector<Include> members) {
  auto dim = std::make_unique<KAVFDimensionParameter>(name, type, storage, position);
  dim->setNumberIncludeMember(static_cast<int32_t>(members.size()));
  for (size_t i = 0; i < members.size(); ++i) {
    auto im = std::make_unique<KAVFIncludeMember>();
    im->setName(members[i].name);
    im->setNumberNonAdditiveMember(static_cast<int32_t>(members[i].nonAdditive.size()));
    for (size_t n = 0; n < members[i].nonAdditive.size(); ++n) {
      im->setNonAdditiveMember(static_cast<int32_t>(n), members[i].nonAdditive[n]);
    }
    dim->setIncludeMember(static_cast<int32_t>(i), std::move(im));
  }
  dim->setMember(members.empty() ? name : members[0].name);
  return dim;
}

// Runs one siftadmin command on the store; fails the test when it fails.
inline void admin(const std::string& store, std::vector<std::string> args,
                  const std::string& input = "") {
  auto r = varsift::server::testing::RunAdminOn(store, args, input);
  ASSERT_EQ(r.status, 0) << args[0] << ": " << r.err;
}

// A store with application "Yard", database "Sales" and user "tester" (supervisor), made once
// per test program and named by VARSIFT_SERVER_STORE so that "localhost" finds it.
class CubeStore {
 public:
  static constexpr const char* kOutline =
      "parent,member,alias,consolidation,storage,type\n"
      ",Measures,,,dense,accounts\n"
      "Measures,Sales,,+,store,\n"
      ",Branch,,,sparse,\n"
      "Branch,Eden,,+,store,\n"
      "Eden,Bexley,,+,store,\n"
      "Eden,Mill End,,+,store,\n"
      "Branch,Wold,,+,store,\n"
      "Wold,Sandy Heights,,+,store,\n"
      "Wold,Dalton,,+,store,\n"
      "Branch,Capital,,+,store,\n"
      "Capital,\"O'Lorn, ST\",,+,store,\n"
      "Capital,Carlton,,+,store,\n"
      "Capital,Carlto,,+,store,\n"
      ",Product,,,sparse,\n"
      "Product,Coop,,+,store,\n"
      "Coop,Duck Coop,,+,store,\n"
      "Coop,Coop Compact,,+,store,\n"
      "Product,Row Cover,,+,store,\n"
      "Product,Front Rack,,~,store,\n"
      "Front Rack,Duck Coop,,+,shared,\n"
      ",Plan,,,dense,\n"
      "Plan,Booked,,+,store,\n"
      "Plan,Target,,+,store,\n";

  static const std::string& path() {
    static CubeStore store;
    return store.ivPath;
  }

  // Cells: Branch x Product x Plan, Sales.
  static std::string data() {
    const char* markets[] = {"Bexley",     "Mill End", "Sandy Heights", "Dalton",
                             "O'Lorn, ST", "Carlton",  "Carlto"};
    const char* products[] = {"Duck Coop", "Coop Compact", "Row Cover"};
    std::string csv = "Measures,Branch,Product,Plan,value\n";
    int v = 10;
    for (const char* m : markets) {
      for (const char* p : products) {
        std::string mq = std::string(m).find(',') != std::string::npos
                             ? "\"" + std::string(m) + "\""
                             : std::string(m);
        csv += std::string("Sales,") + mq + "," + p + ",Booked," + std::to_string(v) + "\n";
        csv += std::string("Sales,") + mq + "," + p + ",Target," + std::to_string(v + 1) + ".5\n";
        v += 7;
      }
    }
    return csv;
  }

 private:
  CubeStore() : ivOwner(getpid()), ivDir(std::make_unique<varsift::testing::ScratchDir>()) {
    ivPath = ivDir->file("store.db");
    admin(ivPath, {"create-app", "Yard"});
    admin(ivPath, {"create-db", "Yard", "Sales"});
    varsift::testing::writeFile(ivDir->file("outline.csv"), kOutline);
    admin(ivPath, {"load-outline", "Yard", "Sales", ivDir->file("outline.csv")});
    varsift::testing::writeFile(ivDir->file("data.csv"), data());
    admin(ivPath, {"load-data", "Yard", "Sales", ivDir->file("data.csv")});
    // A second database with one long chain of members, Chain > L1 > L2 > ... > L22, and Empty.
    std::string chain =
        "parent,member,alias,consolidation,storage,type\n"
        ",Measures,,,dense,accounts\nMeasures,Sales,,+,store,\n,Chain,,,sparse,\n";
    for (int i = 1; i <= 22; ++i) {
      chain += (i == 1 ? std::string("Chain") : "L" + std::to_string(i - 1)) + ",L" +
               std::to_string(i) + ",,+,store,\n";
    }
    chain += "Chain,Empty,,+,store,\n";  // a leaf without cells
    admin(ivPath, {"create-db", "Yard", "Deep"});
    varsift::testing::writeFile(ivDir->file("chain.csv"), chain);
    admin(ivPath, {"load-outline", "Yard", "Deep", ivDir->file("chain.csv")});
    varsift::testing::writeFile(ivDir->file("chain_data.csv"),
                                "Measures,Chain,value\nSales,L22,1\n");
    admin(ivPath, {"load-data", "Yard", "Deep", ivDir->file("chain_data.csv")});
    admin(ivPath, {"add-user", "tester", "--supervisor"}, "secret\n");
    setenv("VARSIFT_SERVER_STORE", ivPath.c_str(), 1);
  }
  // A death test's child leaves the store to the test program.
  ~CubeStore() {
    if (getpid() != ivOwner) static_cast<void>(ivDir.release());
  }
  pid_t ivOwner;
  std::unique_ptr<varsift::testing::ScratchDir> ivDir;
  std::string ivPath;
};

// A connection logged on to Yard/<database> with the outline open.
struct OpenCube {
  KAVFOlapConnection olap;
  explicit OpenCube(const char* database = "Sales") {
    // Other tests of the program may point the default store elsewhere.
    setenv("VARSIFT_SERVER_STORE", CubeStore::path().c_str(), 1);
    EXPECT_EQ(olap.initApi(), 0);
    EXPECT_EQ(olap.login("localhost", "tester", "secret"), 0);
    EXPECT_EQ(olap.setActive("Yard", database), 0);
    EXPECT_EQ(olap.openOutline("Yard", database), 0);
  }
  ~OpenCube() {
    olap.closeOutline();
    olap.clearActive();
    olap.logout();
    olap.term();
  }
};

}  // namespace exchange_testing

#endif  // VARSIFT_DEVIF_EXCHANGE_TESTING_H_
