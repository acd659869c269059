// KAVFHierarchyWriter: walks the open outline and writes, for one row dimension, the hierarchy
// file the kernel reads: one record per leaf of the included part of the dimension, holding the
// item numbers of the leaf and its ancestors (leaf first), each right-aligned in 6 columns,
// trailing unused fields blank, then "\r\n".
//
// The walk runs twice: a counting pass finds the depth of the deepest leaf, which fixes the
// record length, and a writing pass writes the records.
#ifndef VARSIFT_DEVIF_HIERARCHY_WRITER_H_
#define VARSIFT_DEVIF_HIERARCHY_WRITER_H_

#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "item_hash.h"
#include "kav_string.h"
#include "olap_api.h"

class KAVFDimensionParameter;
class KAVFIncludeMember;
class KAVFOlapConnection;
class KAVFOlapWriteReport;

class KAVFHierarchyWriter {
 public:
  // Members of a branch that a record can hold.
  static constexpr int32_t kMaxDepth = 20;

  // Neither object is owned.
  KAVFHierarchyWriter(KAVFOlapWriteReport* reportWriter, KAVFOlapConnection* connection);

  // Writes the hierarchy file of the dimension and sets levels to the number of 6-column fields
  // per record (withHierarchies 1: the depth of the deepest leaf, else 1). 0 or -2.
  int writeHierarchyFile(KAVFDimensionParameter* dim, const char* path, int32_t& levels);

  void setWithHierarchies(int32_t flag) { ivWithHierarchies = flag; }
  // The path of a member written with its hierarchy: the names from the level below the
  // include member down to the member itself. nullptr for a member no file holds with its
  // ancestors.
  const std::vector<std::string>* memberPath(const std::string& name) const;
  int32_t getWithHierarchies() const { return ivWithHierarchies; }
  // The position of a leaf in the walk of its dimension's outline (outline order), or -1.
  int64_t leafOrder(const std::string& name) const;

  // One pass over every dimension of the outline. 0 or -2.
  int writeParFileOfDimension(KAVFDimensionParameter* dim, std::ostream& out);
  // Visits one member and its subtree.
  void nextNode(EssMember member, int32_t level, KAVFIncludeMember* include,
                KAVFDimensionParameter* dim, std::ostream& out);
  // The include member of the dimension with exactly this name, or nullptr.
  static KAVFIncludeMember* testifIncludeMember(KAVFDimensionParameter* dim, const char* name);
  // Whether the name is one of the include member's non-additive members.
  static bool testifExcludeMember(KAVFIncludeMember* include, const char* name);
  // Whether the child is a non-additive member of the include member; a child whose record
  // cannot be read is not excluded.
  bool isExcludedChild(KAVFIncludeMember* include, EssMember child);

 private:
  enum class Pass { kCounting, kWriting };

  // nextNode for the first child and each of its following siblings.
  void visitChildren(EssMember firstChild, int32_t level, KAVFIncludeMember* include,
                     KAVFDimensionParameter* dim, std::ostream& out);
  void writeLeaf(int32_t level, std::ostream& out);
  // Reports a failure that makes the file unusable; the pass then returns -2.
  void fail();

  KAVFOlapWriteReport* ivReportWriter;
  KAVFOlapConnection* ivConnection;
  Pass ivPass = Pass::kCounting;
  int32_t ivMaxDepth = 0;
  int32_t ivWithHierarchies = 1;
  bool ivFailed = false;
  std::array<KAVString, kMaxDepth> ivPath;
  std::unique_ptr<KAVFItemHash> ivVisited;
  std::string ivRecord;
  std::unordered_map<std::string, std::vector<std::string>> ivPaths;
  std::unordered_map<std::string, int64_t> ivLeafOrder;
};

#endif  // VARSIFT_DEVIF_HIERARCHY_WRITER_H_
