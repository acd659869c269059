/*
 * Collects import problems by kind and turns them into one error. Add counts a problem and keeps
 * its message, formatted by source_.Fail with line and column, only while its kind has fewer than
 * shown_ listed. Count adds to the totals without a message. Report builds a single message: the
 * total, then each kind with a non-zero count with its title, count and hint from Describe, its
 * listed lines, and how many more were not listed.
 */
#include "flat_problems.h"

#include "olap_api.h"

namespace varsift::server {
namespace {

struct KindText {
  const char* title;
  const char* hint;
};

// kCount, and any value not listed, gets empty title and hint.
KindText Describe(ProblemKind kind) {
  switch (kind) {
    case ProblemKind::kFieldCount:
      return {"rows with another number of fields than the header",
              "quote fields that hold the separator; --format tsv for a tab-separated file"};
    case ProblemKind::kEmpty:
      return {"empty or missing levels",
              "fill the level, or leave out the column's --dimension level"};
    case ProblemKind::kBadDate:
      return {"dates that do not read",
              "--date-format FORMAT reads other layouts (strptime, e.g. %d/%m/%Y); --dimension "
              "COLUMN takes the column as names"};
    case ProblemKind::kRepeatedName:
      return {"names that are not unique",
              "--qualify auto (the default) adds the parent to repeated names"};
    case ProblemKind::kMixedColumn:
      return {"columns of numbers with a few other values",
              "--measure COLUMN mines the column (the other values are then refused as such), "
              "--dimension COLUMN takes it as names"};
    case ProblemKind::kNotANumber:
      return {"measure fields that are not numbers",
              "empty the field to leave the value missing, or give the column with --dimension"};
    case ProblemKind::kRange:
      return {"numbers beyond the 32-bit float range", "scale the column down"};
    case ProblemKind::kCount:
      break;
  }
  return {"", ""};
}

}  // namespace

void ProblemList::Add(ProblemKind kind, int64_t line, int column, const std::string& message) {
  // groups_ is indexed by the kind's numeric value.
  Group& g = groups_[static_cast<size_t>(kind)];
  ++g.count;
  ++total_;
  if (g.listed.size() < shown_) g.listed.push_back(source_.Fail(line, column, message).message);
}

void ProblemList::Count(ProblemKind kind, int64_t more) {
  // Zero or negative amounts are ignored, so totals never shrink.
  if (more <= 0) return;
  groups_[static_cast<size_t>(kind)].count += more;
  total_ += more;
}

Status ProblemList::Report() const {
  std::string out = source_.name() + ": " + std::to_string(total_) +
                    (total_ == 1 ? " problem" : " problems") + ", nothing was imported";
  for (size_t k = 0; k < groups_.size(); ++k) {
    const Group& g = groups_[k];
    if (g.count == 0) continue;
    const KindText text = Describe(static_cast<ProblemKind>(k));
    out +=
        "\n" + std::string(text.title) + " (" + std::to_string(g.count) + "; " + text.hint + "):";
    for (const std::string& line : g.listed) out += "\n  " + line;
    // With 12 problems of a kind and 10 listed, this adds "... and 2 more of this kind".
    if (g.count > static_cast<int64_t>(g.listed.size())) {
      out += "\n  ... and " + std::to_string(g.count - static_cast<int64_t>(g.listed.size())) +
             " more of this kind";
    }
  }
  // The result is always an error, with the same message form even when total_ is 0.
  return Error(ESS_STS_BAD_ARGUMENT, out);
}

}  // namespace varsift::server
