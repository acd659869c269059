/*
 * Keeps the few SQL spellings that differ between the four engines: identifier quoting, float and
 * text types, CREATE TABLE AS, and a grouped median. named and name convert between an engine's
 * string and its id. The other methods only assemble text from strings the caller passes in, and
 * medianSelect builds a whole SELECT from them.
 */
#include "dialect.h"

#include <stdexcept>

namespace siftsql {

// An empty list gives "", and a single item is returned unchanged.
std::string joined(const std::vector<std::string>& items, const std::string& sep) {
  std::string s;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s += sep;
    s += items[i];
  }
  return s;
}

Dialect Dialect::named(const std::string& name) {
  if (name == "sqlite") return Dialect(DialectId::kSqlite);
  if (name == "duckdb") return Dialect(DialectId::kDuckDb);
  if (name == "postgresql") return Dialect(DialectId::kPostgres);
  if (name == "spark") return Dialect(DialectId::kSpark);
  throw std::invalid_argument("unknown dialect " + name + " (sqlite, duckdb, postgresql or spark)");
}

std::string Dialect::name() const {
  switch (id_) {
    case DialectId::kSqlite:
      return "sqlite";
    case DialectId::kDuckDb:
      return "duckdb";
    case DialectId::kPostgres:
      return "postgresql";
    case DialectId::kSpark:
      return "spark";
  }
  // This is reached only if id_ holds a value outside the four enumerators.
  return "";
}

std::string Dialect::quote(const std::string& ident) const {
  // Spark quotes with backticks and the others with double quotes. An embedded quote character is
  // doubled, so a"b becomes "a""b".
  const char q = id_ == DialectId::kSpark ? '`' : '"';
  std::string s(1, q);
  for (char c : ident) {
    s += c;
    if (c == q) s += c;
  }
  return s + q;
}

std::string Dialect::floatType() const {
  switch (id_) {
    case DialectId::kSqlite:
      return "REAL";
    case DialectId::kPostgres:
      return "DOUBLE PRECISION";
    // This branch covers DuckDB and Spark.
    default:
      return "DOUBLE";
  }
}

std::string Dialect::textType() const {
  return id_ == DialectId::kSpark ? "STRING" : "VARCHAR(500)";
}

std::string Dialect::createTableAs(const std::string& table, const std::string& select) const {
  // Only Spark names a storage format.
  const std::string using_ = id_ == DialectId::kSpark ? " USING parquet" : "";
  return "CREATE TABLE " + table + using_ + " AS\n" + select + ";\n";
}

std::string Dialect::medianSelect(const std::vector<std::string>& keys, const std::string& value,
                                  const std::string& from) const {
  const std::string k = joined(keys, ", ");
  // With no keys, lead and groupBy stay empty, so the query yields one row for all of `from`.
  const std::string lead = keys.empty() ? "" : k + ", ";
  const std::string groupBy = keys.empty() ? "" : " GROUP BY " + k;
  switch (id_) {
    case DialectId::kPostgres:
      return "SELECT " + lead + "percentile_cont(0.5) WITHIN GROUP (ORDER BY " + value +
             ") AS eff, COUNT(" + value + ") AS n FROM " + from + groupBy;
    case DialectId::kDuckDb:
      return "SELECT " + lead + "median(" + value + ") AS eff, COUNT(" + value + ") AS n FROM " +
             from + groupBy;
    case DialectId::kSpark:
      return "SELECT " + lead + "percentile(" + value + ", 0.5) AS eff, COUNT(" + value +
             ") AS n FROM " + from + groupBy;
    case DialectId::kSqlite:
      break;
  }
  // The middle row (odd count) or the two middle rows (even count) of each group.
  const std::string part = keys.empty() ? "" : "PARTITION BY " + k + " ";
  // The condition 2*rn BETWEEN cnt AND cnt+2 picks the middle rows. With cnt=5 only rn=3 passes,
  // and with cnt=4 rows 2 and 3 pass, which AVG then averages. MAX(cnt) restores the group's
  // count, and an empty PARTITION clause makes the window span the whole input.
  return "SELECT " + lead + "AVG(" + value + ") AS eff, MAX(cnt) AS n FROM (SELECT " + lead +
         value + ", ROW_NUMBER() OVER (" + part + "ORDER BY " + value + ") AS rn, COUNT(*) OVER (" +
         (keys.empty() ? std::string() : "PARTITION BY " + k) + ") AS cnt FROM " + from +
         ") m WHERE 2 * rn BETWEEN cnt AND cnt + 2" + groupBy;
}

}  // namespace siftsql
