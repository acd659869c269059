// The problems of a flat table, gathered while it is read so that one attempt reports them all:
// grouped by kind, each group with the hint of what would accept it, each problem with file,
// line and column, a limited number listed per kind and the rest counted.
#ifndef VARSIFT_SERVER_FLAT_PROBLEMS_H_
#define VARSIFT_SERVER_FLAT_PROBLEMS_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "flat_table.h"

namespace varsift::server {

enum class ProblemKind {
  kFieldCount,
  kEmpty,
  kBadDate,
  kRepeatedName,
  kMixedColumn,
  kNotANumber,
  kRange,
  kCount
};

class ProblemList {
 public:
  explicit ProblemList(const FlatSource& source, size_t shown = 10)
      : source_(source), shown_(shown) {}

  void Add(ProblemKind kind, int64_t line, int column, const std::string& message);
  // Problems of the kind that are counted, not listed.
  void Count(ProblemKind kind, int64_t more);
  bool empty() const { return total_ == 0; }
  // The failure naming every problem.
  Status Report() const;

 private:
  struct Group {
    std::vector<std::string> listed;
    int64_t count = 0;
  };
  const FlatSource& source_;
  size_t shown_;
  int64_t total_ = 0;
  std::array<Group, static_cast<size_t>(ProblemKind::kCount)> groups_;
};

}  // namespace varsift::server

#endif  // VARSIFT_SERVER_FLAT_PROBLEMS_H_
