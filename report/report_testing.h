// Test helpers of the report: a small orchard cube in a scratch server store, made with the
// server's admin commands, and result files about it.
//
// Invented: application Grove, database Harvest, user "picker".
//   Season (time): H1 (Apr May Jun), H2 (Jul Aug Sep)
//   Region: North (Ayr Bute), South (Cork Dale Esk)
//   Crop: Fruit (Apple Pear Plum), Nut (Hazel)
//   Measures: Yield, Labour
// Yield = month × region × crop factors (a pure pattern), except the planted cell
// (Aug, Bute, Pear), which holds kPlantedFactor times its pattern value.
#ifndef VARSIFT_REPORT_REPORT_TESTING_H_
#define VARSIFT_REPORT_REPORT_TESTING_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "admin_runner.h"
#include "test_support.h"

namespace report_testing {

constexpr const char* kUser = "picker";
constexpr const char* kPassword = "grove-Key-42";
constexpr double kPlantedFactor = 6;

inline const std::map<std::string, double>& monthFactors() {
  static const std::map<std::string, double> f{{"Apr", 1},   {"May", 1.5}, {"Jun", 2},
                                               {"Jul", 2.5}, {"Aug", 3},   {"Sep", 2}};
  return f;
}
inline const std::map<std::string, double>& regionFactors() {
  static const std::map<std::string, double> f{
      {"Ayr", 10}, {"Bute", 4}, {"Cork", 7}, {"Dale", 5}, {"Esk", 2}};
  return f;
}
inline const std::map<std::string, double>& cropFactors() {
  static const std::map<std::string, double> f{
      {"Apple", 8}, {"Pear", 3}, {"Plum", 2}, {"Hazel", 1}};
  return f;
}

// The level-0 Yield value of a cell as the store holds it.
inline double yieldOf(const std::string& month, const std::string& region,
                      const std::string& crop) {
  double v = monthFactors().at(month) * regionFactors().at(region) * cropFactors().at(crop);
  if (month == "Aug" && region == "Bute" && crop == "Pear") v *= kPlantedFactor;
  return v;
}

// The store, made once per test program; VARSIFT_SERVER_STORE points "localhost" at it.
class GroveStore {
 public:
  GroveStore() : dir_(std::make_unique<varsift::testing::ScratchDir>()) {
    path_ = dir_->file("store.db");
    varsift::testing::writeFile(dir_->file("outline.csv"),
                                "parent,member,storage,type\n"
                                ",Season,dense,time\n"
                                "Season,H1,,\nH1,Apr,,\nH1,May,,\nH1,Jun,,\n"
                                "Season,H2,,\nH2,Jul,,\nH2,Aug,,\nH2,Sep,,\n"
                                ",Measures,dense,accounts\n"
                                "Measures,Yield,,\nMeasures,Labour,,\n"
                                ",Region,sparse,\n"
                                "Region,North,,\nNorth,Ayr,,\nNorth,Bute,,\n"
                                "Region,South,,\nSouth,Cork,,\nSouth,Dale,,\nSouth,Esk,,\n"
                                ",Crop,sparse,\n"
                                "Crop,Fruit,,\nFruit,Apple,,\nFruit,Pear,,\nFruit,Plum,,\n"
                                "Crop,Nut,,\nNut,Hazel,,\n");
    std::ostringstream data;
    data << "Season,Measures,Region,Crop,value\n";
    for (const auto& [month, mf] : monthFactors()) {
      for (const auto& [region, rf] : regionFactors()) {
        for (const auto& [crop, cf] : cropFactors()) {
          data << month << ",Yield," << region << "," << crop << "," << yieldOf(month, region, crop)
               << "\n";
          data << month << ",Labour," << region << "," << crop << "," << mf * rf << "\n";
        }
      }
    }
    varsift::testing::writeFile(dir_->file("data.csv"), data.str());
    admin({"create-app", "Grove"});
    admin({"create-db", "Grove", "Harvest"});
    admin({"load-outline", "Grove", "Harvest", dir_->file("outline.csv")});
    admin({"load-data", "Grove", "Harvest", dir_->file("data.csv")});
    admin({"add-user", kUser}, std::string(kPassword) + "\n");
    admin({"grant", kUser, "Grove", "Harvest", "read"});
  }

  const std::string& path() const { return path_; }

 private:
  void admin(std::vector<std::string> args, const std::string& input = "") {
    auto r = varsift::server::testing::RunAdminOn(path_, args, input);
    ASSERT_EQ(r.status, 0) << args[0] << ": " << r.err;
  }

  std::unique_ptr<varsift::testing::ScratchDir> dir_;
  std::string path_;
};

// Makes the shared store on first use and points the default server at it.
inline const std::string& useGroveStore() {
  static GroveStore store;
  ::setenv("VARSIFT_SERVER_STORE", store.path().c_str(), 1);
  return store.path();
}

// A result file as cubesift writes it for the Yield measure over Crop, Region and Season.
// Each row: the three members, then actual, expected, magnitude.
inline std::string resultText(const std::vector<std::vector<std::string>>& rows) {
  std::string text =
      "\"Varsift Version 7.1\"\n"
      "\"Crop\" ,\"Region\" ,\"Season\" ,\"Yield\" ,\"@Expected\" ,\"@Magnitude\" ,\"@Bitmap\"\n";
  for (const auto& row : rows) {
    for (size_t k = 0; k < 3; ++k) text += "\"" + row[k] + "\" ,";
    text += row[3] + " ," + row[4] + " ," + row[5] + " ,111\n";
  }
  return text;
}

}  // namespace report_testing

#endif  // VARSIFT_REPORT_REPORT_TESTING_H_
