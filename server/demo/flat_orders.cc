/*
 * Generates the order-line table. For each pass, month, town, item and channel it computes a
 * cell's expected units and may drop the cell by a presence draw. Otherwise it writes 1 to
 * rows_per_cell lines, each with its own order day, shipping delay, quantity, discounted sales,
 * profit and discount. Unlike the shops table, the presence draw, the line count and every line's
 * draws include the pass in their noise key, so later passes write different lines. Text fields go
 * through AppendField and numbers through AppendFlatNumber.
 */
#include "flat_orders.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

namespace varsift::server {
namespace {

// Newport appears under both North and West with different sizes, which is why the planted rules
// match on region as well as town.
constexpr FlatTown kTowns[] = {
    {"Ashby", "North", 1.4},    {"Brookmere", "North", 0.8}, {"Newport", "North", 2.6},
    {"Dunmore", "East", 1.2},   {"Elsworth", "East", 0.5},   {"Greyhaven", "South", 3.1},
    {"Holbrook", "South", 1.1}, {"Ivybridge", "South", 0.4}, {"Juniper Bay", "West", 1.3},
    {"Newport", "West", 0.7},   {"Wexham", "West", 1.0},     {"Kestrel", "West", 0.3},
};

struct Item {
  const char* name;
  const char* category;
  double units;  // a month's units in a town of size 1 on one channel, a quarter
  double price;
  double margin;  // of the list price
  double autumn;  // season: peak month (0 = January)
  double swing;   // season: amplitude
};
// Names may hold double quotes and commas; the two pannier names run past 80 bytes and differ only
// in their last word.
constexpr Item kItems[] = {
    {"Roadster", "Bicycles", 14, 640, 0.22, 5, 0.6},
    {"Tandem", "Bicycles", 2, 1450, 0.18, 5, 0.6},
    {"Cargo bike", "Bicycles", 3, 2900, 0.15, 4, 0.4},
    {"Wheel 28\" alloy", "Parts", 20, 89, 0.35, 7, 0.3},
    {"Frame 19\" steel", "Parts", 4, 310, 0.25, 7, 0.3},
    {"Chain", "Parts", 60, 24, 0.45, 7, 0.3},
    {"Tyre", "Parts", 90, 32, 0.40, 7, 0.3},
    {"Helmet", "Clothing", 40, 65, 0.40, 5, 0.4},
    {"Rain jacket", "Clothing", 18, 120, 0.45, 9.5, 0.5},
    {"Gloves", "Clothing", 35, 22, 0.50, 0, 0.5},
    {"Touring pannier pair, waterproof, 40 litres, reflective strips, quick-release hooks, grey",
     "Luggage", 5, 149, 0.30, 6, 0.5},
    {"Touring pannier pair, waterproof, 40 litres, reflective strips, quick-release hooks, black",
     "Luggage", 3, 149, 0.30, 6, 0.5},
};

struct Channel {
  const char* name;
  double share;
  double delay;     // mean days from order to shipping (a shop sale ships at once)
  double discount;  // the usual discount
};
// Shares add to 1.0; Shop ships the same day and carries no discount.
constexpr Channel kChannels[] = {
    {"Shop", 0.55, 0, 0.0},
    {"Online", 0.35, 3, 0.05},
    {"Trade", 0.10, 6, 0.15},
};

// A field of the CSV: quoted when it holds a comma or a quote.
void AppendField(std::string* line, std::string_view text) {
  // Text with a comma or a quote is wrapped in quotes with each quote doubled, e.g. Wheel 28"
  // alloy becomes "Wheel 28"" alloy". Every field is followed by a comma, so a number can be
  // appended directly.
  if (text.find_first_of(",\"") == std::string_view::npos) {
    line->append(text);
  } else {
    *line += '"';
    for (char c : text) {
      if (c == '"') *line += '"';
      *line += c;
    }
    *line += '"';
  }
  *line += ',';
}

// Prints a calendar day zero-padded as year-month-day, e.g. 2024-02-29.
std::string IsoDate(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd(day);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return text;
}

}  // namespace

int64_t WriteFlatOrders(std::ostream& out, const FlatExampleOptions& options) {
  using namespace std::chrono;
  out << "Ordered,Shipped,FiscalYear,FiscalMonth,Channel,Region,Town,Category,Item,Sales,"
         "Quantity,Profit,Discount\n";
  int64_t rows = 0;
  std::string line;
  const int rows_per_cell = std::max(1, options.rows_per_cell);
  const int items = static_cast<int>(std::size(kItems));
  const int channels = static_cast<int>(std::size(kChannels));
  for (int pass = 0; options.row_limit < 0 ? pass < 1 : rows < options.row_limit; ++pass) {
    for (int m = 0; m < options.months; ++m) {
      const int year = 2024 + m / 12;
      const unsigned month = static_cast<unsigned>(m % 12 + 1);
      const sys_days first =
          year_month_day(std::chrono::year(year), std::chrono::month(month), std::chrono::day(1));
      // Takes the day count from the month's last day, so February 2024 gives 29.
      const int month_days = static_cast<int>(static_cast<unsigned>(
          year_month_day_last(std::chrono::year(year), month_day_last(std::chrono::month(month)))
              .day()));
      char month_name[16];
      std::snprintf(month_name, sizeof month_name, "%d-%02u", year, month);
      // The fiscal year starts in April and is named by the year it starts in.
      const std::string fiscal_year = std::to_string(month >= 4 ? year : year - 1);
      // Fiscal months count from April: April gives (4 + 8) % 12 + 1 = 1, March gives 12 and
      // January gives 10.
      const std::string fiscal_month = std::to_string((month + 8) % 12 + 1);
      for (int t = 0; t < options.towns; ++t) {
        const bool named = t < static_cast<int>(std::size(kTowns));
        std::string town, region;
        double size;
        if (named) {
          town = kTowns[t].name;
          region = kTowns[t].region;
          size = kTowns[t].size;
        } else {
          char name[32];
          std::snprintf(name, sizeof name, "Town %06d", t);
          town = name;
          region = kFlatRegions[t % 4];
          // Pareto: most towns are small, a few are large.
          size = std::min(20.0, 0.3 / std::pow((FlatNoise(t, 7, 7, 3) + 1.0001) / 2.0001, 0.6));
        }
        for (int i = 0; i < items; ++i) {
          const Item& item = kItems[i];
          double factor = 1;
          // Town, region, item and month must all match exactly; a later match replaces the
          // factor.
          for (const OrdersPlanted& p : kOrdersPlanted) {
            if (town == p.town && region == p.region && std::string_view(item.name) == p.item &&
                std::string_view(month_name) == p.month)
              factor = p.factor;
          }
          constexpr double kPi = 3.14159265358979;
          const double season = 1 + item.swing * std::cos(2 * kPi * (m - item.autumn) / 12.0);
          for (int c = 0; c < channels; ++c) {
            const Channel& channel = kChannels[c];
            // Online grows 2 % a month, the others 0.5 %.
            const double trend = 1 + (c == 1 ? 0.02 : 0.005) * m;
            // Example: a Roadster in a town of size 1 sold through Shop, with season and trend at
            // 1, expects 4 * 14 * 1 * 0.55 = 30.8 units.
            const double expected = 4 * item.units * size * channel.share * season * trend;
            // Noise of the cell (key 0), of a pass over it, or of one of its lines; every
            // family and key draws apart from the others.
            const uint64_t cell = static_cast<uint64_t>(i * 8 + c) << 32;
            auto noise = [&](uint64_t family, uint64_t key) {
              return FlatNoise(m, t, cell, family + 16 * key);
            };
            // Small towns do not sell every item on every channel every month.
            const double presence = 1 - 0.85 * std::exp(-expected / 2);
            if ((noise(0, pass) + 1) / 2 > presence) continue;
            const double units = expected * factor * (1 + 0.15 * noise(1, 0));
            // The same modulo as in the shops table keeps parts in 1..rows_per_cell; since the
            // draw uses the pass, a cell can split differently in each pass.
            const int parts =
                1 + static_cast<int>((noise(2, pass) + 1) / 2 * rows_per_cell) % rows_per_cell;
            const double discount = channel.discount * (1 + noise(3, 0));
            for (int k = 0; k < parts && (options.row_limit < 0 || rows < options.row_limit); ++k) {
              // Line keys start at 1, so they never reuse the cell key 0, and they stay distinct
              // across passes while rows_per_cell is at most 64.
              const uint64_t key = 1 + static_cast<uint64_t>(pass) * 64 + k;
              // Maps the draw onto days 0 to month_days - 1; the modulo folds a top draw back to
              // day 0.
              const int day = static_cast<int>((noise(4, key) + 1) / 2 * month_days) % month_days;
              const double u = (noise(5, key) + 1.000001) / 2.000001;
              // -log(u) of a uniform u has mean 1, so the delay averages the channel's days before
              // being cut to whole days and capped at 40; Shop's 0 gives same-day shipping.
              const int delay = static_cast<int>(std::min(40.0, -std::log(u) * channel.delay));
              const sys_days ordered = first + days(day);
              // Each line has at least one unit, so a small cell split into parts can add up to
              // more than its expected units.
              const double quantity = std::max(1.0, std::round(units / parts));
              const double sales = quantity * item.price * (1 - discount);
              // Cost is the list price less the item margin, varied by ±20 %. The discount drawn
              // above runs from 0 to twice the channel's usual discount.
              const double profit =
                  sales - quantity * item.price * (1 - item.margin) * (1 + 0.2 * noise(6, key));
              line.clear();
              AppendField(&line, IsoDate(ordered));
              AppendField(&line, IsoDate(ordered + days(delay)));
              AppendField(&line, fiscal_year);
              AppendField(&line, fiscal_month);
              AppendField(&line, channel.name);
              AppendField(&line, region);
              AppendField(&line, town);
              AppendField(&line, item.category);
              AppendField(&line, item.name);
              AppendFlatNumber(&line, sales);
              line += ',';
              AppendFlatNumber(&line, quantity);
              line += ',';
              AppendFlatNumber(&line, profit);
              line += ',';
              // Trade orders entered by hand sometimes lack their discount.
              if (c == 2 && (noise(7, key) + 1) / 2 < 0.02)
                line += "N/A";
              else
                AppendFlatNumber(&line, discount);
              line += '\n';
              out << line;
              ++rows;
            }
          }
        }
      }
    }
  }
  return rows;
}

}  // namespace varsift::server
