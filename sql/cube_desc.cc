/*
 * Parses a dimension given as NAME=COL1,COL2: the text before the first '=' is the name, and the
 * comma-separated pieces after it are the level columns in order.
 */
#include "cube_desc.h"

#include <stdexcept>

namespace siftsql {

DimDesc parseDim(const std::string& text) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) {
    throw std::invalid_argument("a dimension is NAME=COLUMN,...: " + text);
  }
  DimDesc d;
  d.name = text.substr(0, eq);
  size_t start = eq + 1;
  // Using `<=` lets a trailing comma or a bare "t=" reach an empty column and throw. For example,
  // "t=a,b" yields {a, b}, and "t=a," throws.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string col = text.substr(start, comma - start);
    if (col.empty()) throw std::invalid_argument("an empty level column in: " + text);
    d.levelColumns.push_back(std::move(col));
    start = comma + 1;
  }
  return d;
}

}  // namespace siftsql
