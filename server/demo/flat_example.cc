/*
 * Generates the bicycle-shop fact table. For each month, town and item it builds one cell's units
 * from a base rate, town size, season, a 1 % monthly trend and noise, applies a planted factor,
 * and derives revenue from price. It then writes the cell as 1 to rows_per_cell rows that share
 * the figures evenly. FlatNoise and AppendFlatNumber are also used by the order-line generator.
 * Every noise draw depends only on month, town and item, so the extra passes that row_limit asks
 * for repeat identical rows.
 */
#include "flat_example.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

namespace varsift::server {
namespace {

constexpr FlatTown kTowns[] = {
    {"Ashby", "North", 1.4},      {"Brookmere", "North", 0.8}, {"Calder", "North", 1.0},
    {"Dunmore", "East", 1.2},     {"Elsworth", "East", 0.7},   {"Fenwick", "East", 0.9},
    {"Greyhaven", "South", 1.6},  {"Holbrook", "South", 1.1},  {"Ivybridge", "South", 0.6},
    {"Juniper Bay", "West", 1.3}, {"Kestrel", "West", 0.9},    {"Wexham", "West", 1.0},
};

struct Item {
  const char* name;
  const char* category;
  double units;  // a month's units in a town of size 1
  double price;
};
constexpr Item kItems[] = {
    {"Roadster", "Bicycles", 14, 640},
    {"Tandem", "Bicycles", 2, 1450},
    {"Cargo bike", "Bicycles", 3, 2900},
    {"Folding bike", "Bicycles", 6, 880},
    {"Chain", "Parts", 60, 24},
    {"Saddle", "Parts", 25, 45},
    {"Tyre", "Parts", 90, 32},
    {"Pedals", "Parts", 30, 38},
    {"Helmet", "Clothing", 40, 65},
    {"Gloves", "Clothing", 35, 22},
    {"Rain jacket", "Clothing", 18, 120},
};

// Season of a category in a month (0 = January): bicycles peak in spring and summer, parts
// follow with a lag, rain jackets in autumn; gloves in winter.
double Season(const Item& item, int month) {
  constexpr double kPi = 3.14159265358979;
  const double phase = 2 * kPi * month / 12.0;
  // Rain jacket peaks between Oct and Nov (9.5) and gloves in Jan; bicycles peak in Jun with ±60
  // %. Every other item, Helmet included, takes the ±30 % curve peaking in Aug.
  if (std::strcmp(item.name, "Rain jacket") == 0)
    return 1 + 0.5 * std::cos(phase - 2 * kPi * 9.5 / 12);
  if (std::strcmp(item.name, "Gloves") == 0) return 1 + 0.5 * std::cos(phase);
  if (std::strcmp(item.category, "Bicycles") == 0)
    return 1 + 0.6 * std::cos(phase - 2 * kPi * 5 / 12);
  return 1 + 0.3 * std::cos(phase - 2 * kPi * 7 / 12);
}

}  // namespace

double FlatNoise(uint64_t a, uint64_t b, uint64_t c, uint64_t salt) {
  // Mixes the coordinates and salt with wrapping multiplies and xor-shifts; x % 2000001 then picks
  // one of 2,000,001 values spaced a millionth apart, starting at -1.
  uint64_t x = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull) * 0xBF58476D1CE4E5B9ull ^
               (c + salt) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  x *= 0xD6E8FEB86659FD93ull;
  x ^= x >> 32;
  return static_cast<double>(x % 2000001) / 1000000.0 - 1.0;
}

void AppendFlatNumber(std::string* line, double v) {
  char buf[32];
  // Rounds to cents first, then to_chars prints the shortest text that reads back the same value,
  // e.g. 3.0 gives 3 and 1234.5678 gives 1234.57.
  auto r = std::to_chars(buf, buf + sizeof buf, std::round(v * 100) / 100);
  line->append(buf, r.ptr);
}

int64_t WriteFlatExample(std::ostream& out, const FlatExampleOptions& options) {
  out << "Year,Quarter,Month,Region,Town,Category,Item,Revenue,Units\n";
  int64_t rows = 0;
  std::string line;
  const int items = static_cast<int>(std::size(kItems));
  const int rows_per_cell = options.rows_per_cell < 1 ? 1 : options.rows_per_cell;
  // A negative row_limit gives exactly one pass. Otherwise passes repeat until that many rows are
  // written, so a limit of 0 writes only the header.
  for (int pass = 0; options.row_limit < 0 ? pass < 1 : rows < options.row_limit; ++pass) {
    for (int m = 0; m < options.months; ++m) {
      const int year = 2024 + m / 12, month = m % 12 + 1;
      char month_name[16], quarter[16];
      std::snprintf(month_name, sizeof month_name, "%d-%02d", year, month);
      std::snprintf(quarter, sizeof quarter, "%d-Q%d", year, (month - 1) / 3 + 1);
      for (int t = 0; t < options.towns; ++t) {
        std::string town, region;
        double size;
        if (t < static_cast<int>(std::size(kTowns))) {
          town = kTowns[t].name;
          region = kTowns[t].region;
          size = kTowns[t].size;
        } else {
          char name[32];
          std::snprintf(name, sizeof name, "Town %06d", t);
          town = name;
          region = kFlatRegions[t % 4];
          // Generated towns: t = 12 is named Town 000012, the region cycles by t % 4, and the size
          // lies between 0.6 and 1.6.
          size = 0.6 + 0.5 * (FlatNoise(t, 7, 7, 3) + 1);
        }
        for (int i = 0; i < items; ++i) {
          const Item& item = kItems[i];
          // Online share grows 1 % a month over the whole chain.
          double units = item.units * size * Season(item, m) * (1 + 0.01 * m) *
                         (1 + 0.04 * FlatNoise(m, t, i, 1));
          double factor = 1;
          // A later matching entry replaces the factor of an earlier one instead of multiplying
          // with it.
          for (const FlatPlanted& p : kFlatPlanted) {
            if (town == p.town && item.name == std::string(p.item) &&
                month_name == std::string(p.month))
              factor = p.factor;
          }
          units *= factor;
          const double revenue = units * item.price * (1 + 0.03 * FlatNoise(m, t, i, 2));
          // The modulo keeps parts between 1 and rows_per_cell. With rows_per_cell 3, a draw of
          // 0.5 gives 0.75 * 3 = 2.25, so 2, so 3 parts; a draw of exactly 1 gives 3 % 3 = 0, so 1
          // part.
          const int parts =
              1 + static_cast<int>((FlatNoise(m, t, i, 3) + 1) / 2 * rows_per_cell) % rows_per_cell;
          for (int k = 0; k < parts && (options.row_limit < 0 || rows < options.row_limit); ++k) {
            line.clear();
            line += std::to_string(year) + "," + quarter + "," + month_name + "," + region + "," +
                    town + "," + item.category + "," + item.name + ",";
            // Each row gets an equal share rounded to cents, so a cell's rows can differ from its
            // total by a few cents.
            AppendFlatNumber(&line, revenue / parts);
            line += ',';
            AppendFlatNumber(&line, units / parts);
            line += '\n';
            out << line;
            ++rows;
          }
        }
      }
    }
  }
  return rows;
}

}  // namespace varsift::server
