/*
 * Checks the demo cube in two ways: the generated outline must equal the shipped outline file byte
 * for byte, and a fixture loads the generated outline and data into a temporary store through
 * admin commands once per suite. Each test then logs in through the client API as a read-only
 * user. ByMonth runs a report script, joins the returned string pieces and parses month and value
 * lines. The tests use it to compare the planted cells with their neighbouring months, and they
 * also check that a level-0 extraction arrives in whole lines summing to the top total.
 */
#include "demo_cube.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "olap_api.h"
#include "servers_config.h"
#include "test_support.h"

namespace varsift::server {
namespace {

TEST(DemoCubeTest, ShippedOutlineMatchesTheGenerator) {
  std::ifstream shipped(std::string(VARSIFT_SOURCE_DIR) + "/server/demo/sales_outline.csv",
                        std::ios::binary);
  ASSERT_TRUE(shipped);
  std::stringstream want;
  want << shipped.rdbuf();
  std::ostringstream got;
  demo::WriteDemoOutline(got);
  EXPECT_EQ(got.str(), want.str());
}

// Loads the demo cube and reads, through reports, the figures the planted deviations change.
class DemoCubeLoadTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite because loading 253,440 cells is the slow step; the store lives
  // until TearDownTestSuite.
  static void SetUpTestSuite() {
    store_ = new testing::TempStore();
    std::ostringstream outline, data;
    demo::WriteDemoOutline(outline);
    EXPECT_EQ(demo::WriteDemoData(data), 253440);
    EXPECT_EQ(store_->Admin({"create-app", "Outlet"}), 0);
    EXPECT_EQ(store_->Admin({"create-db", "Outlet", "Sales"}), 0);
    EXPECT_EQ(store_->Admin(
                  {"load-outline", "Outlet", "Sales", store_->WriteFile("o.csv", outline.str())}),
              0);
    EXPECT_EQ(
        store_->Admin({"load-data", "Outlet", "Sales", store_->WriteFile("d.csv", data.str())}), 0);
    EXPECT_EQ(store_->Admin({"add-user", "analyst"}, "pw\n"), 0);
    EXPECT_EQ(store_->Admin({"grant", "analyst", "Outlet", "Sales", "read"}), 0);
  }
  static void TearDownTestSuite() { delete store_; }

  // Points the client library at the suite's store through kStoreEnv before EssInit, then logs in
  // as the analyst given read access above.
  void SetUp() override {
    ::setenv(kStoreEnv, store_->path().c_str(), 1);
    EssInitInfo init{ESS_API_VERSION_60, nullptr, nullptr};
    ASSERT_EQ(EssInit(&init, &inst_), 0);
    ASSERT_EQ(EssLogin(inst_, "localhost", "analyst", "pw", nullptr, nullptr, &ctx_), 0);
    ASSERT_EQ(EssSetActive(ctx_, "Outlet", "Sales", nullptr), 0);
  }
  void TearDown() override { EssTerm(inst_); }

  // Runs a script whose rows are months; returns month -> value.
  std::map<std::string, double> ByMonth(const std::string& script) {
    std::map<std::string, double> out;
    EXPECT_EQ(EssReport(ctx_, 1, 0, script.c_str()), 0) << script;
    char* piece = nullptr;
    std::string text;
    // Pieces are taken until the call fails or returns null; each one is copied and then released
    // with EssFree.
    while (EssGetString(ctx_, &piece) == 0 && piece) {
      text += piece;
      EssFree(inst_, piece);
    }
    // Each line is read as a month, a tab, then a value running to the line end; stod throws on a
    // value that is not a number.
    std::istringstream in(text);
    std::string month, value;
    while (std::getline(in, month, '\t') && std::getline(in, value)) out[month] = std::stod(value);
    return out;
  }

  static testing::TempStore* store_;
  EssInstance inst_ = 0;
  EssContext ctx_ = 0;
};
testing::TempStore* DemoCubeLoadTest::store_ = nullptr;

TEST_F(DemoCubeLoadTest, PlantedDeviationsStandOut) {
  auto spike = ByMonth(
      "\"Sales\" \"Texas\" \"Phone-Max\" \"Online\" <ROW (\"Period\") <DIMBOTTOM \"Period\" !");
  ASSERT_EQ(spike.size(), 12u);
  // A planted factor of 5.0 against a bound of 3.5 times the mean of Jun and Aug leaves room for
  // season and noise.
  EXPECT_GT(spike["Jul"], 3.5 * (spike["Jun"] + spike["Aug"]) / 2);

  auto outage = ByMonth(
      "\"Sales\" \"Oregon\" \"Coffee\" \"Retail\" <ROW (\"Period\") <DIMBOTTOM \"Period\" !");
  EXPECT_LT(outage["Mar"], 0.3 * (outage["Feb"] + outage["Apr"]) / 2);

  auto costing = ByMonth(
      "\"Cost\" \"Florida\" \"Nuts-Almond\" \"Wholesale\" <ROW (\"Period\") <DIMBOTTOM \"Period\" "
      "!");
  EXPECT_GT(costing["Oct"], 2.0 * costing["Sep"]);

  auto fair = ByMonth("\"Sales\" \"Nevada\" \"Retail\" <ROW (\"Period\") <DIMBOTTOM \"Period\" !");
  EXPECT_GT(fair["Sep"], 2.0 * (fair["Aug"] + fair["Oct"]) / 2);

  auto collapse = ByMonth(
      "\"Units\" \"Illinois\" \"Camera-Compact\" \"Retail\" <ROW (\"Period\") <DIMBOTTOM "
      "\"Period\" !");
  // Cameras follow the holiday curve, so an unplanted Nov would be about 1.6 * 0.95 / (0.96 *
  // 0.955) ≈ 1.66 times Oct; the 0.1 factor brings it to about 0.17 before rounding, close under
  // the 0.2 bound.
  EXPECT_LT(collapse["Nov"], 0.2 * collapse["Oct"]);

  // Elsewhere the structure is smooth: Texas phones online rise into the holidays.
  EXPECT_GT(spike["Dec"], spike["Jun"]);
  // Gain consolidates Sales - Cost and stays below Sales.
  auto gain = ByMonth("\"Gain\" <ROW (\"Period\") <CHILDREN \"Period\" !");
  auto sales = ByMonth("\"Sales\" <ROW (\"Period\") <CHILDREN \"Period\" !");
  ASSERT_EQ(gain.size(), 4u);
  EXPECT_GT(gain["T1"], 0);
  EXPECT_LT(gain["T1"], sales["T1"]);
}

TEST_F(DemoCubeLoadTest, Level0ExtractionComesInWholeLinesAndAddsUpToTheTotal) {
  const std::string script =
      "{TABDELIMIT}{SUPMISSING}\n\"Sales\"\n<ROW (\"Area\", \"Product\", \"Period\", \"Channel\")\n"
      "<LINK ( <IDESCENDANTS ( \"Area\" ) AND  <DIMBOTTOM ( \"Area\" ))\n"
      "<LINK ( <IDESCENDANTS ( \"Product\" ) AND  <DIMBOTTOM ( \"Product\" ))\n"
      "<LINK ( <IDESCENDANTS ( \"Period\" ) AND  <DIMBOTTOM ( \"Period\" ))\n"
      "<DIMBOTTOM \"Channel\"\n!";
  ASSERT_EQ(EssReport(ctx_, 1, 0, script.c_str()), 0);
  int pieces = 0;
  long lines = 0;
  double sum = 0;
  std::string first_line;
  char* piece = nullptr;
  while (EssGetString(ctx_, &piece) == 0 && piece) {
    ++pieces;
    std::string text = piece;
    EssFree(inst_, piece);
    // Each piece must end in a newline, so no line is split across two pieces.
    ASSERT_EQ(text.back(), '\n');
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (lines++ == 0) first_line = line;
      sum += std::stod(line.substr(line.rfind('\t') + 1));
    }
  }
  EXPECT_GT(pieces, 10);
  // One Sales line per state, item, month and channel: 40 * 44 * 12 * 4 = 84,480.
  EXPECT_EQ(lines, 12 * 40 * 44 * 4);
  EXPECT_EQ(first_line.substr(0, first_line.rfind('\t')),
            "Connecticut\tCoffee-Arabica\tJan\tRetail");
  auto total = ByMonth("\"Sales\" <ROW (\"Period\") \"Period\" !");
  // The lines carry values rounded to cents, so their sum is compared with the top Period total
  // within a relative 1e-6.
  EXPECT_NEAR(total["Period"], sum, sum * 1e-6);
}

}  // namespace
}  // namespace varsift::server
