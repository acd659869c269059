// Where the SQL engines differ: quoting, the float type, CREATE TABLE ... AS, grouping sets and
// the median. Everything else siftsql writes is the same standard SQL for every dialect.
#pragma once

#include <string>
#include <vector>

namespace siftsql {

// The items with `sep` between them.
std::string joined(const std::vector<std::string>& items, const std::string& sep);

enum class DialectId { kSqlite, kDuckDb, kPostgres, kSpark };

class Dialect {
 public:
  explicit Dialect(DialectId id) : id_(id) {}
  // "sqlite", "duckdb", "postgresql", "spark"; throws std::invalid_argument otherwise.
  static Dialect named(const std::string& name);
  DialectId id() const { return id_; }
  std::string name() const;

  std::string quote(const std::string& ident) const;
  // The 64-bit float type of CAST.
  std::string floatType() const;
  // The text type member names are cast to.
  std::string textType() const;
  // "CREATE TABLE <table> AS" (with Spark: a Parquet table) and the select after it.
  std::string createTableAs(const std::string& table, const std::string& select) const;
  bool hasGroupingSets() const { return id_ != DialectId::kSqlite; }
  // A select of `keys` and the median of `value` per group of `keys` (the mean of the two
  // middle values for an even count) over `from`, named `eff`, and the group's count `n`.
  std::string medianSelect(const std::vector<std::string>& keys, const std::string& value,
                           const std::string& from) const;

 private:
  DialectId id_;
};

}  // namespace siftsql
