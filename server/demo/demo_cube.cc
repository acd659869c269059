// The demo sales cube (application Outlet): outline and deterministic level-0 data.
#include "demo_cube.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace varsift::server::demo {
namespace {

// Indexed by month 0 to 11; the outline, the data lines and the planted rules all compare against
// this same text.
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A census region whose factor scales every state in it; its states become level-0 Area members
// under it, in the order listed.
struct Region {
  const char* name;
  double factor;
  std::vector<const char*> states;
};
// The states of the four census regions, each in alphabetical order.
const std::vector<Region> kRegions = {
    {"Northeast",
     1.15,
     {"Connecticut", "Maine", "Massachusetts", "New Hampshire", "New Jersey", "New York",
      "Pennsylvania", "Vermont"}},
    {"West",
     1.10,
     {"Arizona", "California", "Colorado", "Idaho", "Montana", "Nevada", "New Mexico", "Oregon",
      "Utah", "Washington"}},
    {"South",
     0.90,
     {"Alabama", "Arkansas", "Florida", "Georgia", "Kentucky", "Louisiana", "Maryland",
      "Mississippi", "Oklahoma", "Tennessee", "Texas", "Virginia"}},
    {"Midwest",
     0.85,
     {"Illinois", "Indiana", "Iowa", "Kansas", "Michigan", "Minnesota", "Missouri", "Nebraska",
      "Ohio", "Wisconsin"}},
};

struct Family {
  const char* category;
  const char* name;
  double price;   // typical unit price
  double margin;  // cost share of sales
  double units;   // typical units per state, month and channel
  int season;     // 0 flat, 1 summer, 2 winter, 3 holiday
  std::vector<const char*> items;
};
// Families of one category need not be adjacent, since the outline groups them through kCategories
// and keeps this order within each. Eleven families of four items give 44 items.
const std::vector<Family> kFamilies = {
    {"Beverages",
     "Coffee",
     9.5,
     0.55,
     420,
     2,
     {"Coffee-Arabica", "Coffee-Robusta", "Coffee-Decaf", "Coffee-Espresso"}},
    {"Beverages", "Tea", 6.0, 0.50, 300, 2, {"Tea-Green", "Tea-Black", "Tea-Herbal", "Tea-Chai"}},
    {"Beverages",
     "Juice",
     4.5,
     0.60,
     520,
     1,
     {"Juice-Orange", "Juice-Apple", "Juice-Grape", "Juice-Mango"}},
    {"Snacks",
     "Chips",
     3.0,
     0.45,
     650,
     1,
     {"Chips-Salted", "Chips-BBQ", "Chips-Vinegar", "Chips-Corn"}},
    {"Snacks",
     "Cookies",
     4.0,
     0.48,
     480,
     3,
     {"Cookies-Oat", "Cookies-Choco", "Cookies-Lemon", "Cookies-Butter"}},
    {"Snacks",
     "Nuts",
     7.5,
     0.62,
     260,
     3,
     {"Nuts-Almond", "Nuts-Cashew", "Nuts-Peanut", "Nuts-Mixed"}},
    {"Household",
     "Cleaning",
     5.5,
     0.58,
     310,
     0,
     {"Clean-Spray", "Clean-Wipes", "Clean-Soap", "Clean-Bleach"}},
    {"Household",
     "Paper",
     8.0,
     0.66,
     280,
     0,
     {"Paper-Towel", "Paper-Tissue", "Paper-Napkin", "Paper-Plates"}},
    {"Electronics",
     "Audio",
     85.0,
     0.70,
     40,
     3,
     {"Audio-Buds", "Audio-Headset", "Audio-Speaker", "Audio-Soundbar"}},
    {"Electronics",
     "Phones",
     420.0,
     0.74,
     18,
     3,
     {"Phone-Lite", "Phone-Plus", "Phone-Max", "Phone-Fold"}},
    {"Electronics",
     "Cameras",
     260.0,
     0.72,
     12,
     3,
     {"Camera-Compact", "Camera-Action", "Camera-Mirrorless", "Camera-Instant"}},
};
// Drives the Product level of the outline; a family whose category is missing here is left out of
// the outline, while WriteDemoData still writes its cells.
const char* const kCategories[] = {"Beverages", "Snacks", "Household", "Electronics"};

struct Channel {
  const char* name;
  double share;
  double growth;  // per month
};
// Shares add to 1.0. Growth is linear in the month index, e.g. Online in December (m = 11) is
// scaled by 1 + 0.03 * 11 = 1.33.
const std::vector<Channel> kChannels = {{"Retail", 0.50, -0.005},
                                        {"Online", 0.25, 0.03},
                                        {"Wholesale", 0.15, 0.0},
                                        {"Catalog", 0.10, -0.01}};

// The planted deviations: a factor applied to the named measures of matching cells.
// An empty field matches everything.
struct PlantedRule {
  const char* month;
  const char* state;
  const char* family;  // family name, or an item name
  const char* channel;
  bool sales_units;  // Sales and Units are scaled
  bool cogs;         // Cost is scaled
  // Multiplies the measures the flags select; when several rules match one cell, their factors
  // multiply.
  double factor;
};
// PlantedDeviationsStandOut reads these cells back and expects each to clear a fixed margin, so a
// weaker factor can make that test fail.
const PlantedRule kPlanted[] = {
    {"Jul", "Texas", "Phone-Max", "Online", true, true, 5.0},           // a launch spike
    {"Mar", "Oregon", "Coffee", "Retail", true, true, 0.2},             // a supply outage
    {"Oct", "Florida", "Nuts-Almond", "Wholesale", false, true, 3.0},   // a costing error
    {"Sep", "Nevada", "", "Retail", true, true, 2.5},                   // a trade fair in one state
    {"Nov", "Illinois", "Camera-Compact", "Retail", true, false, 0.1},  // units and sales collapse
};

// Adds a constant, then runs two xor-shift and multiply rounds and a final xor-shift, so that
// nearby inputs give unrelated outputs; all arithmetic wraps modulo 2^64.
uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Deterministic noise in [-1, 1].
double Noise(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t salt) {
  // Chains salt and coordinates through Mix in a fixed order, so the same inputs give the same
  // value on every run; the top 53 bits become a fraction in [0, 1), which is then stretched to
  // start at -1.
  uint64_t h = Mix(Mix(Mix(Mix(Mix(salt) ^ a) ^ b) ^ c) ^ d);
  return static_cast<double>(h >> 11) / static_cast<double>(1ULL << 53) * 2.0 - 1.0;
}

// Kind 1 gives 1.34 in both Jul (6) and Aug (7) and 0.66 in Jan and Feb; kind 2 gives 1.34 in Jan
// and Feb; any other kind is flat at 1.
double Season(int kind, int month) {
  const double pi = 3.14159265358979;
  switch (kind) {
    case 1:
      return 1.0 + 0.35 * std::cos((month - 6.5) * pi / 6.0);  // peak in July
    case 2:
      return 1.0 + 0.25 * std::cos((month - 0.5) * pi / 6.0);  // peak in January
    case 3:
      // Nov (10) gives 1.6 and Dec (11) gives 1.8; the other months sit just under 1, lowest in
      // Jun (5) at 1 - 0.02 * 6 = 0.88.
      return month >= 10 ? 1.6 + 0.2 * (month - 10) : 1.0 - 0.02 * (6 - std::abs(month - 5));
    default:
      return 1.0;
  }
}

// True when want is empty or equals have exactly; have must not be null for the comparison.
bool Matches(const char* want, const char* have) {
  return !*want || std::string(want) == have;
}

}  // namespace

// Writes the dimensions as Period, Measures, Area, Product, Channel, each a row with an empty
// parent followed by its members, parents before children. ShippedOutlineMatchesTheGenerator
// compares this output byte for byte with sales_outline.csv.
void WriteDemoOutline(std::ostream& out) {
  out << "# Outlet sales cube: time, measures, markets, products, channels.\n";
  out << "parent,member,alias,consolidation,storage,type,formula\n";
  out << ",Period,,,dense,time,\n";
  // Each term takes three consecutive months, e.g. q = 1 writes T2, then Apr, May and Jun.
  for (int q = 0; q < 4; ++q) {
    out << "Period,T" << q + 1 << ",Term " << q + 1 << ",+,store,,\n";
    for (int m = q * 3; m < q * 3 + 3; ++m)
      out << "T" << q + 1 << "," << kMonths[m] << ",,+,store,,\n";
  }
  out << ",Measures,,,dense,accounts,\n";
  out << "Measures,Gain,Gross gain,+,store,,Sales - Cost;\n";
  out << "Gain,Sales,Net sales,+,store,,\n";
  out << "Gain,Cost,Cost of stock,-,store,,\n";
  out << "Measures,Units,Units sold,~,store,,\n";
  out << ",Area,,,sparse,country,\n";
  for (const Region& r : kRegions) {
    out << "Area," << r.name << ",,+,store,,\n";
    for (const char* s : r.states) out << r.name << "," << s << ",,+,store,,\n";
  }
  out << ",Product,,,sparse,,\n";
  for (const char* c : kCategories) {
    out << "Product," << c << ",,+,store,,\n";
    for (const Family& f : kFamilies) {
      if (std::string(f.category) != c) continue;
      out << c << "," << f.name << ",,+,store,,\n";
      for (const char* item : f.items) out << f.name << "," << item << ",,+,store,,\n";
    }
  }
  out << ",Channel,,,sparse,,\n";
  for (const Channel& ch : kChannels) out << "Channel," << ch.name << ",,+,store,,\n";
}

// The loops run month, region, state, family, item, channel and then the three measures, so the
// file holds 12 * 40 * 44 * 4 * 3 = 253,440 rows in that order.
long WriteDemoData(std::ostream& out) {
  out << "Period,Measures,Area,Product,Channel,value\n";
  long cells = 0;
  char buf[64];
  for (int m = 0; m < 12; ++m) {
    for (size_t r = 0; r < kRegions.size(); ++r) {
      const Region& region = kRegions[r];
      for (size_t s = 0; s < region.states.size(); ++s) {
        const char* state = region.states[s];
        // Depends only on region and state, so it is fixed over months and products: it lies in
        // [0.6, 3.0). The item factor lies in [0.6, 1.4) and the price multiplier in [0.8, 1.2).
        const double state_size = 0.6 + 2.4 * (Noise(r, s, 7, 7, 1) * 0.5 + 0.5);
        for (size_t fi = 0; fi < kFamilies.size(); ++fi) {
          const Family& f = kFamilies[fi];
          for (size_t i = 0; i < f.items.size(); ++i) {
            const char* item = f.items[i];
            const double item_factor = 0.6 + 0.8 * (Noise(fi, i, 3, 3, 2) * 0.5 + 0.5);
            const double price = f.price * (0.8 + 0.4 * (Noise(fi, i, 5, 5, 3) * 0.5 + 0.5));
            for (size_t c = 0; c < kChannels.size(); ++c) {
              const Channel& ch = kChannels[c];
              // Packs month, region, state, family and item 6 bits apart, so each item cell gets
              // its own noise key; every index below the month stays under 64.
              const uint64_t cell = (((m * 64 + r) * 64 + s) * 64 + fi) * 64 + i;
              double units = f.units * item_factor * state_size * region.factor *
                             Season(f.season, m) * ch.share * (1.0 + ch.growth * m) *
                             (1.0 + 0.04 * Noise(cell, c, 0, 0, 4));
              double sales = units * price * (1.0 + 0.02 * Noise(cell, c, 1, 0, 5));
              double cogs = sales * f.margin * (1.0 + 0.03 * Noise(cell, c, 2, 0, 6));
              // The family field may name a family or a single item. A rule with empty fields
              // matches broadly, e.g. the Nevada rule hits every product sold through Retail there
              // in Sep.
              for (const PlantedRule& p : kPlanted) {
                if (Matches(p.month, kMonths[m]) && Matches(p.state, state) &&
                    Matches(p.channel, ch.name) &&
                    (Matches(p.family, f.name) || Matches(p.family, item))) {
                  if (p.sales_units) {
                    units *= p.factor;
                    sales *= p.factor;
                  }
                  if (p.cogs) cogs *= p.factor;
                }
              }
              // Sales and Cost are rounded to cents and Units to a whole number; %.2f still prints
              // Units with two decimals, e.g. 37 becomes 37.00.
              const double values[3] = {std::round(sales * 100) / 100, std::round(cogs * 100) / 100,
                                        std::round(units)};
              const char* measures[3] = {"Sales", "Cost", "Units"};
              for (int k = 0; k < 3; ++k) {
                std::snprintf(buf, sizeof buf, "%.2f", values[k]);
                out << kMonths[m] << "," << measures[k] << "," << state << "," << item << ","
                    << ch.name << "," << buf << "\n";
                ++cells;
              }
            }
          }
        }
      }
    }
  }
  return cells;
}

}  // namespace varsift::server::demo
