/*
 * Writes one dimension's hierarchy file by walking the outline depth first from each top-level
 * member. Once the walk meets an include member by name, it carries that include member down
 * through its subtree. Outside an included subtree the level does not advance, so ancestors above
 * the include member only overwrite ivPath at the current level. Inside it, each child goes one
 * level deeper and ivPath holds the branch from the start level down to the member. A member that
 * keeps no descended child is a leaf and goes to writeLeaf. writeHierarchyFile runs the walk twice
 * over the same state, and the writing pass relies on the depth the counting pass leaves in
 * ivMaxDepth.
 */
#include "hierarchy_writer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "kavf_file.h"
#include "kavf_trace.h"
#include "message.h"
#include "message_ids.h"
#include "olap_connection.h"
#include "parameter.h"
#include "run_end.h"
#include "write_report.h"

namespace {

constexpr int32_t kFieldWidth = 6;

// Right-aligns the number in kFieldWidth columns, so 42 becomes four spaces then "42"; a number
// with more than six digits is appended without padding.
void appendField(std::string& out, int32_t number) {
  std::string digits = std::to_string(number);
  if (digits.size() < static_cast<size_t>(kFieldWidth))
    out.append(kFieldWidth - digits.size(), ' ');
  out += digits;
}

// The member record of the outline, released with EssFree on the connection's instance.
class MemberInfo {
 public:
  // Status and record come from one EssOtlGetMemberInfo call made at construction.
  MemberInfo(EssInstance instance, EssOutline outline, EssMember member) : ivInstance(instance) {
    ivStatus = EssOtlGetMemberInfo(outline, member, &ivInfo);
  }
  // Frees only a record that was handed out; a failing free is traced and otherwise ignored.
  ~MemberInfo() {
    if (ivInfo != nullptr && EssFree(ivInstance, ivInfo) != 0) {
      KAVF_TRACE("ERROR in nextNode while trying to free memory\n");
    }
  }
  // Not copyable, so one record is never freed twice.
  MemberInfo(const MemberInfo&) = delete;
  MemberInfo& operator=(const MemberInfo&) = delete;

  EssStatus status() const { return ivStatus; }
  // Requires both a zero status and a non-null record; name() reads through the record, so callers
  // test ok() first.
  bool ok() const { return ivStatus == 0 && ivInfo != nullptr; }
  const char* name() const { return ivInfo->name; }

 private:
  EssInstance ivInstance;
  EssMemberInfo* ivInfo = nullptr;
  EssStatus ivStatus;
};

}  // namespace

// Neither pointer is owned; the visited set made here is replaced at the start of every pass.
KAVFHierarchyWriter::KAVFHierarchyWriter(KAVFOlapWriteReport* reportWriter,
                                         KAVFOlapConnection* connection)
    : ivReportWriter(reportWriter),
      ivConnection(connection),
      ivVisited(std::make_unique<KAVFItemHash>(16384, 0.6f)) {}

void KAVFHierarchyWriter::fail() {
  ivFailed = true;
}

// The counting pass writes nothing and only raises ivMaxDepth, which the writing pass needs so
// that every record can be padded to one length.
int KAVFHierarchyWriter::writeHierarchyFile(KAVFDimensionParameter* dim, const char* path,
                                            int32_t& levels) {
  KAVF_TRACE("Generate Hierachy file with Name: ", path);
  KAVFOFStream out;
  if (KAVFOpenKernelFile(out, path) != 0) return -2;
  // ivPaths and ivLeafOrder are not cleared, so they gather the leaves and paths of every
  // dimension written through this writer, keeping the first entry for each name.
  ivFailed = false;
  ivPass = Pass::kCounting;
  ivMaxDepth = 0;
  // Each pass starts with an empty visited set; names left from an earlier dimension or from the
  // counting pass would otherwise count as second instances and end the run.
  ivVisited = std::make_unique<KAVFItemHash>(16384, 0.6f);
  if (writeParFileOfDimension(dim, out) != 0) {
    out.close();
    return -2;
  }
  ivPass = Pass::kWriting;
  ivVisited = std::make_unique<KAVFItemHash>(16384, 0.6f);
  if (writeParFileOfDimension(dim, out) != 0) {
    out.close();
    return -2;
  }
  if (KAVFCloseKernelFile(out, path) != 0) return -2;
  // An outline with no included leaf leaves ivMaxDepth at 0, so with hierarchies levels is 0 and
  // the file is empty.
  levels = ivWithHierarchies == 1 ? ivMaxDepth : 1;
  return 0;
}

int KAVFHierarchyWriter::writeParFileOfDimension(KAVFDimensionParameter* dim, std::ostream& out) {
  const EssOutline outline = ivConnection->getOutline();
  EssMember member = 0;
  EssStatus sts = EssOtlGetFirstMember(outline, &member);
  if (sts != 0) {
    KAVF_TRACE("ERROR in writeParFileOfDimension: ESSOtlGetFirstMember fails: ", sts);
    return -2;
  }
  if (member == 0) {
    KAVF_TRACE("No first member is available");
    return -2;
  }
  // With exactly one include member the walk starts at -1, so that member takes no field and its
  // children fill field 0 (Branch alone gives "Bexley/Eden"). With several, each include member
  // sits in field 0 beside its children.
  const int32_t startLevel = dim->getNumberIncludeMember() == 1 ? -1 : 0;
  // A recorded failure stops the loop. A failing sibling lookup only ends the walk early and still
  // yields 0.
  while (member != 0 && !ivFailed) {
    nextNode(member, startLevel, nullptr, dim, out);
    EssMember next = 0;
    sts = EssOtlGetNextSibling(outline, member, &next);
    if (sts != 0) {
      KAVF_TRACE("ERROR in nextNode: EssOtlGetNextSibiling failed: ", sts);
      break;
    }
    member = next;
  }
  return ivFailed ? -2 : 0;
}

KAVFIncludeMember* KAVFHierarchyWriter::testifIncludeMember(KAVFDimensionParameter* dim,
                                                            const char* name) {
  for (int32_t i = 0; i < dim->getNumberIncludeMember(); ++i) {
    KAVFIncludeMember* im = dim->getIncludeMember(i);
    if (im != nullptr && std::strcmp(im->getName().c_str(), name) == 0) return im;
  }
  return nullptr;
}

bool KAVFHierarchyWriter::testifExcludeMember(KAVFIncludeMember* include, const char* name) {
  for (int32_t i = 0; i < include->getNumberNonAdditiveMember(); ++i) {
    if (std::strcmp(include->getNonAdditiveMember(i).c_str(), name) == 0) return true;
  }
  return false;
}

bool KAVFHierarchyWriter::isExcludedChild(KAVFIncludeMember* include, EssMember child) {
  MemberInfo info(ivConnection->getInstance(), ivConnection->getOutline(), child);
  if (!info.ok()) return false;
  return testifExcludeMember(include, info.name());
}

void KAVFHierarchyWriter::nextNode(EssMember member, int32_t level, KAVFIncludeMember* include,
                                   KAVFDimensionParameter* dim, std::ostream& out) {
  // Once a failure is recorded, every pending call returns at once, including siblings still
  // waiting on the stack.
  if (ivFailed) return;
  const EssOutline outline = ivConnection->getOutline();
  MemberInfo info(ivConnection->getInstance(), outline, member);
  // A member whose record cannot be read is skipped with its subtree, and the pass does not fail.
  if (!info.ok()) {
    KAVF_TRACE("ERROR in nextNode: EssOtlGetMemberInfo failed: ", info.status());
    return;
  }
  const char* name = info.name();

  // include arrives non-null only from a parent inside an included subtree; otherwise this member
  // may itself start one.
  bool includeRoot = false;
  if (include == nullptr) {
    include = testifIncludeMember(dim, name);
    includeRoot = include != nullptr;
  }

  EssMember firstChild = 0;
  EssStatus childSts = EssOtlGetChild(outline, member, &firstChild);
  // At level -1 only a childless member takes a slot, and it is moved to slot 0; any other member
  // at that level stays out of the branch.
  if (level < 0) {
    if (childSts == 0 && firstChild == 0) {
      level = 0;
      ivPath[0] = name;
    }
  } else if (include != nullptr) {
    // Only members inside an included subtree can take a record's slot beyond the first.
    if (level >= kMaxDepth) {
      KAVF_TRACE("ERROR: member ", name, " of dimension ", dim->getName(), " lies more than ",
                 kMaxDepth, " levels below the top of its hierarchy");
      KAVFMessage::write(msg::kHierarchyTooDeep,
                         "The hierarchy of dimension {0} is deeper than {1} levels.",
                         dim->getName().c_str(), std::to_string(kMaxDepth).c_str(), name);
      fail();
      return;
    }
    ivPath[level] = name;
  } else {
    // Outside an included subtree the index is clamped to the last slot; such ancestors are never
    // written, and the include member found at the same level overwrites the slot.
    ivPath[std::min(level, kMaxDepth - 1)] = name;
  }

  // Outside an included subtree nothing is written, and the children are visited at the same
  // level.
  if (include == nullptr) {
    if (childSts != 0) {
      KAVF_TRACE("ERROR in nextNode: EssOtlGetChild failed: ", childSts);
      return;
    }
    visitChildren(firstChild, level, nullptr, dim, out);
    return;
  }

  // A non-additive member is dropped with its whole subtree; its parent did not count it, so the
  // parent can become a leaf instead.
  if (testifExcludeMember(include, name)) return;
  // find returns an item number of 1 or more, or -1, so > 0 means the name was already met in this
  // pass. An include member met again as a shared instance is skipped quietly; any other repeat
  // ends the run with exit code 1.
  if (ivVisited->find(name) > 0) {
    if (includeRoot) return;
    KAVF_TRACE("Multiple instances of a member were found: ", name);
    KAVFMessage::write(msg::kMultipleInstances, "Multiple instances of a member were found", name);
    KAVFEndRun(1);
  }
  ivVisited->insert(name);

  // Select dimensions never descend, so each selected member is a leaf. Elsewhere a member is a
  // leaf only when it has no children or every child is non-additive.
  if (dim->getType() != KAVFSelect) {
    if (childSts != 0) {
      KAVF_TRACE("ERROR in nextNode: EssOtlGetChild failed: ", childSts);
      return;
    }
    int32_t counted = 0;
    for (EssMember child = firstChild; child != 0;) {
      if (!isExcludedChild(include, child)) ++counted;
      EssMember next = 0;
      if (EssOtlGetNextSibling(outline, child, &next) != 0) break;
      child = next;
    }
    if (counted > 0) {
      // The include member is passed down, so exclusion and depth checks keep applying at level +
      // 1.
      visitChildren(firstChild, level + 1, include, dim, out);
      return;
    }
  }
  if (level < 0) {
    // The one include member has children but none is descended: it is the leaf itself.
    level = 0;
    ivPath[0] = name;
  }
  writeLeaf(level, out);
  if (includeRoot && dim->getType() == KAVFSelect && childSts == 0) {
    // Selected members below this one are leaves of their own.
    visitChildren(firstChild, level, nullptr, dim, out);
  }
}

void KAVFHierarchyWriter::visitChildren(EssMember firstChild, int32_t level,
                                        KAVFIncludeMember* include, KAVFDimensionParameter* dim,
                                        std::ostream& out) {
  const EssOutline outline = ivConnection->getOutline();
  // A recorded failure stops the loop; a failing sibling lookup ends it quietly.
  for (EssMember child = firstChild; child != 0 && !ivFailed;) {
    nextNode(child, level, include, dim, out);
    EssMember next = 0;
    EssStatus sts = EssOtlGetNextSibling(outline, child, &next);
    if (sts != 0) {
      KAVF_TRACE("ERROR in nextNode: EssOtlGetNextSibiling failed ", sts);
      return;
    }
    child = next;
  }
}

const std::vector<std::string>* KAVFHierarchyWriter::memberPath(const std::string& name) const {
  auto it = ivPaths.find(name);
  return it == ivPaths.end() ? nullptr : &it->second;
}

// -1 for a name never written as a leaf.
int64_t KAVFHierarchyWriter::leafOrder(const std::string& name) const {
  auto it = ivLeafOrder.find(name);
  return it == ivLeafOrder.end() ? -1 : it->second;
}

void KAVFHierarchyWriter::writeLeaf(int32_t level, std::ostream& out) {
  // The counting pass only keeps the deepest leaf: a leaf at level 2 needs three fields.
  if (ivPass == Pass::kCounting) {
    ivMaxDepth = std::max(ivMaxDepth, level + 1);
    return;
  }
  // The first leaf with a given name keeps its position; positions count from 0 across every leaf
  // this writer has written.
  ivLeafOrder.try_emplace(std::string(ivPath[level].c_str(), ivPath[level].size()),
                          static_cast<int64_t>(ivLeafOrder.size()));
  std::string& record = ivRecord;
  record.clear();
  // With hierarchies: the leaf and every ancestor up to the start level; else the leaf only.
  const int32_t last = ivWithHierarchies == 1 ? 0 : level;
  // Fields run from the leaf down to slot 0, so a leaf at level 1 gives its own number and then
  // its parent's.
  for (int32_t i = level; i >= last; --i) {
    int32_t number = ivReportWriter->getItemNumber(ivPath[i]);
    // A name without an item number makes the record unwritable, and the pass then returns -2.
    if (number < 0) {
      fail();
      return;
    }
    appendField(record, number);
  }
  if (ivWithHierarchies == 1) {
    // Blank fields fill the record up to ivMaxDepth fields. With depth 2, a leaf at level 0 gets
    // one number, six spaces and "\r\n", 14 bytes in all.
    record.append(static_cast<size_t>(ivMaxDepth - level - 1) * kFieldWidth, ' ');
    // Each prefix of the branch is stored under its last member, so ancestors get their paths as
    // well; try_emplace keeps the first path found for a name.
    std::vector<std::string> path;
    for (int32_t i = 0; i <= level; ++i) {
      path.emplace_back(ivPath[i].c_str(), ivPath[i].size());
      ivPaths.try_emplace(path.back(), path);
    }
  }
  record += "\r\n";
  out.write(record.data(), static_cast<std::streamsize>(record.size()));
}
