// In-memory outline of one database: dimensions and members in outline (pre-)order.
#ifndef VARSIFT_SERVER_OUTLINE_H_
#define VARSIFT_SERVER_OUTLINE_H_

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace varsift::server {

inline constexpr size_t kMaxMemberName = 80;  // bytes, fits the 81-byte member records
inline constexpr int kMaxDepth = 250;         // generations below a dimension
inline constexpr int kMaxDimensions = 64;

struct OutlineMember {
  std::string name;
  std::string alias;    // default alias table; empty for none
  std::string formula;  // empty for none
  int32_t parent = -1;  // -1 for a dimension
  int32_t first_child = -1;
  int32_t next_sibling = -1;
  int32_t base = -1;           // shared instance: index of the base member
  int32_t next_instance = -1;  // base and shared instances chained in outline order
  int32_t subtree_end = 0;     // index after the member's last descendant
  uint16_t dim = 0;
  uint32_t child_count = 0;
  int16_t level = 0;
  int16_t generation = 1;
  uint8_t consolidation = 0;  // ESS_CONSOL_*
  uint8_t storage = 0;        // ESS_STORAGE_*

  bool is_shared() const { return base >= 0; }
};

struct OutlineDimension {
  int32_t root = -1;  // member index of the dimension member
  uint16_t type = 0;  // ESS_DIMTYPE_*
  uint16_t storage = 1;
  uint16_t attr_type = 0;  // ESS_ATTR_* for attribute dimensions
  // Made by the import from a column of dates: members named and ordered by time.
  bool from_dates = false;
  // Names of the levels given at import, generation 2 first; empty when none were given.
  std::vector<std::string> level_names;
};

// A member, its place and its data, and the checks every outline passes. Build one with
// OutlineBuilder or by filling members (pre-order, parent and base set) and calling Finish.
class Outline {
 public:
  std::vector<OutlineMember> members;
  std::vector<OutlineDimension> dims;

  // Links children and instances, computes levels and generations and the name index.
  // Returns an empty string or a description of what is wrong.
  std::string Finish();

  // Index of the (base) member with this exact name, or -1.
  int32_t Find(std::string_view name) const;

  bool IsAttributeDim(int d) const;
  // Dimensions that hold cells (all but attribute dimensions), in outline order.
  const std::vector<int>& cell_dims() const { return cell_dims_; }
  // Position of a dimension among cell_dims(), or -1.
  int CellDimPosition(int d) const { return cell_dim_pos_[d]; }

  // Writes the outline in the parent-child text format read by ParseOutline.
  void Write(std::ostream& out) const;

 private:
  std::unordered_map<std::string_view, int32_t> by_name_;
  std::vector<int> cell_dims_;
  std::vector<int> cell_dim_pos_;
};

struct ParseError {
  int line = 0;    // 1-based
  int column = 0;  // 1-based field number, 0 when the whole line is meant
  std::string message;
  std::string ToString() const;
};

// Reads the parent-child outline text format (see server/README.md). On failure returns null
// and fills *error.
std::unique_ptr<Outline> ParseOutline(std::istream& in, ParseError* error);

// Splits one CSV line into fields ("," separated, fields may be double-quoted with "" for a
// quote). Returns false and sets *bad_column when a quote is not closed or stray text follows it.
bool SplitCsvLine(std::string_view line, std::vector<std::string>* fields, int* bad_column);

// The text between double quotes, for a message: control bytes are shown as "\xNN" (and tab,
// line feed, carriage return as "\t", "\n", "\r"), a backslash as "\\" and a quote as "\"",
// so that what a file holds cannot hide or rewrite a part of the message.
std::string Quoted(std::string_view text);

// Checks a member or dimension name; returns an empty string or the reason it is refused.
std::string CheckMemberName(std::string_view name);

const char* ConsolidationSymbol(int op);
const char* StorageWord(int storage);

}  // namespace varsift::server

#endif  // VARSIFT_SERVER_OUTLINE_H_
