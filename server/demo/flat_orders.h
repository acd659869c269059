// A second example flat table, of order lines, with the traits real tables bring: two columns
// of ISO dates (Ordered, Shipped; a shop sale ships the day it is made), fiscal month numbers
// 1..12 under fiscal years, a town name under two regions (Newport), a channel named like the
// geography dimension of the mining example (Shop), item names with double quotes and over 80
// bytes, a Profit column that is often negative and a Discount column with a few "N/A".
// Columns:
//   Ordered, Shipped, FiscalYear, FiscalMonth, Channel, Region, Town, Category, Item,
//   Sales, Quantity, Profit, Discount
// Town sizes are heavy-tailed, small towns leave many item and channel cells empty, sales
// follow a trend and the seasons with noise per cell, and a few cells carry planted deviations.
#ifndef VARSIFT_SERVER_FLAT_ORDERS_H_
#define VARSIFT_SERVER_FLAT_ORDERS_H_

#include <cstdint>
#include <ostream>

#include "flat_example.h"

namespace varsift::server {

// One planted deviation: the Quantity, Sales and Profit of the item in the town (of the region)
// in the order month are multiplied by the factor, on every channel.
struct OrdersPlanted {
  const char* month;
  const char* region;
  const char* town;
  const char* item;
  double factor;
};
inline constexpr OrdersPlanted kOrdersPlanted[] = {
    {"2025-06", "West", "Wexham", "Tandem", 8.0},             // a club's group order
    {"2024-10", "South", "Holbrook", "Rain jacket", 0.1},     // a delivery that never came
    {"2025-03", "West", "Newport", "Wheel 28\" alloy", 6.0},  // a rental fleet refitted
};

// Writes the order lines as CSV (header first, "\n" line ends, fields quoted where they hold a
// comma or a quote); the options mean what they mean for the shop table. Returns the rows.
int64_t WriteFlatOrders(std::ostream& out, const FlatExampleOptions& options);

}  // namespace varsift::server

#endif  // VARSIFT_SERVER_FLAT_ORDERS_H_
