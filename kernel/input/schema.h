// The cube schema: dimensions, their hierarchies, the levels of each hierarchy and the members.
//
// Members are identified by their number in the dimension's NameTable (1 .. numMembers()); the
// input cells carry these numbers. A hierarchy is read from its hierarchy file: every record is
// a leaf followed by its ancestors, nearest first. The key of a leaf is its field text; the key
// of the ancestor in field i is the decimal number i followed by the field text, so the same
// text on two levels gives two members. Every chain ends at the member "All".
//
// Depth: a member without parents ("All") has depth 1, any other member 1 + the largest depth of
// its parents. The number of levels is the largest depth; a member of depth d lies on level
// (number of levels - d), so leaves of full-length chains are level 0 and "All" is the top
// level. A leaf of a shorter (ragged) chain lands on a higher level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "input/file_desc.h"
#include "input/name_table.h"

class Dimension;
class Hierarchy;

// Longest dimension, hierarchy or level name.
inline constexpr size_t kMaxNameLen = 31;

// A member of a dimension.
class Member {
 public:
  Member(const Dimension* dimension, uint32_t number, uint8_t prefixLen)
      : dimension_(dimension), number_(number), prefixLen_(prefixLen) {}

  const Dimension& dimension() const { return *dimension_; }
  uint32_t number() const { return number_; }
  std::string_view key() const;
  // The key without its level prefix: the field text the member was read from.
  std::string_view displayName() const { return key().substr(prefixLen_); }

 private:
  const Dimension* dimension_;
  uint32_t number_;
  uint8_t prefixLen_;  // digits of the field index in ancestor keys, 0 for leaves and "All"
};

// One level of a hierarchy: level 0 holds the leaves of full chains, the top level "All".
class Level {
 public:
  Level(int index, std::string name, const Hierarchy* hierarchy)
      : index_(index), name_(std::move(name)), hierarchy_(hierarchy) {}

  int index() const { return index_; }
  const std::string& name() const { return name_; }
  const Hierarchy& hierarchy() const { return *hierarchy_; }
  int32_t numMembers() const { return static_cast<int32_t>(members_.size()); }
  // Member numbers in the order of their index within the level.
  uint32_t member(int32_t i) const { return members_[i]; }
  const std::vector<uint32_t>& members() const { return members_; }

  // The member `levelsUp` levels above `member`: its first parent in the hierarchy, taken that
  // many times. The climb stops at a member without parents (the top of its chain), which is
  // then the result. levelsUp < 1 fails with id 8200 and "Level::ancestor parlevel <= 0".
  static uint32_t ancestor(const Hierarchy& hierarchy, uint32_t member, int levelsUp);

 private:
  friend class Hierarchy;
  int index_;
  std::string name_;
  const Hierarchy* hierarchy_;
  std::vector<uint32_t> members_;
};

// One hierarchy of a dimension with its taxonomy (the parent links between members).
class Hierarchy {
 public:
  // Reads "<name> <record limit>" and, unless the limit is 0, the file description and the
  // hierarchy file, inserting its keys into the dimension's name table.
  Hierarchy(std::istream& in, Dimension& dimension, int index);
  ~Hierarchy();
  Hierarchy(const Hierarchy&) = delete;
  Hierarchy& operator=(const Hierarchy&) = delete;

  const std::string& name() const { return name_; }
  int index() const { return index_; }
  const Dimension& dimension() const { return *dimension_; }
  // Records read at most when above 0; 0 means the hierarchy has no file.
  int64_t recordLimit() const { return recordLimit_; }
  bool hasFile() const { return recordLimit_ != 0; }
  // The hierarchy file's description, nullptr without a file.
  const FileDesc* fileDesc() const { return fileDesc_.get(); }

  int numLevels() const { return static_cast<int>(levels_.size()); }
  const Level& level(int i) const { return *levels_[i]; }
  // Members without children.
  int32_t numLeaves() const { return numLeaves_; }
  // Members of depth d (1 .. numLevels()).
  int32_t membersAtDepth(int depth) const { return depthCounts_[depth]; }

  // Taxonomy of a member number of the dimension. Members that do not occur in this hierarchy
  // have no node: no parents, no children, depth 0.
  bool hasNode(uint32_t member) const { return member < nodes_.size() && nodes_[member].present; }
  int numParents(uint32_t member) const;
  // Parent i (0 = first linked) of the member.
  uint32_t parent(uint32_t member, int i) const;
  uint32_t firstParent(uint32_t member) const {
    return member < nodes_.size() ? nodes_[member].parent : 0;
  }
  int32_t numChildren(uint32_t member) const {
    return hasNode(member) ? nodes_[member].numChildren : 0;
  }
  int depth(uint32_t member) const { return hasNode(member) ? nodes_[member].depth : 0; }
  // Level of the member (numLevels() - depth), -1 without a node.
  int levelOf(uint32_t member) const {
    return hasNode(member) ? numLevels() - nodes_[member].depth : -1;
  }
  // Position of the member in its level's member list, -1 without a node.
  int32_t indexInLevel(uint32_t member) const {
    return hasNode(member) ? static_cast<int32_t>(nodes_[member].levelIndex) : -1;
  }
  // Bytes held by the taxonomy (statistics only).
  size_t taxonomyBytes() const;

 private:
  friend class Dimension;

  struct Node {
    uint32_t parent = 0;       // first parent, 0 = none
    uint32_t moreParents = 0;  // 1 + index into extraParents_ when there are more, else 0
    int32_t numChildren = 0;
    int32_t depth = 0;
    uint32_t levelIndex = 0;
    bool present = false;
  };

  void readFile(Dimension& dimension);
  void noFileLevels();
  Node& node(uint32_t member);
  void link(uint32_t child, uint32_t parent);
  void computeDepths();
  void buildLevels();
  // Fills the levels' member lists in member-number order.
  void fillLevels();
  std::string levelName(const std::string& name) const;

  std::string name_;
  int index_;
  const Dimension* dimension_;
  int64_t recordLimit_ = 0;
  std::unique_ptr<FileDesc> fileDesc_;
  std::vector<Node> nodes_;                          // indexed by member number
  std::vector<std::vector<uint32_t>> extraParents_;  // parents after the first, per node
  std::vector<int32_t> depthCounts_;                 // indexed by depth
  int32_t numLeaves_ = 0;
  std::vector<std::unique_ptr<Level>> levels_;
};

// A dimension: its hierarchies, its member keys and its members.
class Dimension {
 public:
  // Reads "<name> <number of hierarchies>" and every hierarchy, then creates the members.
  Dimension(std::istream& in, int index);
  ~Dimension();
  Dimension(const Dimension&) = delete;
  Dimension& operator=(const Dimension&) = delete;

  const std::string& name() const { return name_; }
  int index() const { return index_; }
  int numHierarchies() const { return static_cast<int>(hierarchies_.size()); }
  const Hierarchy& hierarchy(int i) const { return *hierarchies_[i]; }

  NameTable& names() { return names_; }
  const NameTable& names() const { return names_; }
  uint32_t numMembers() const { return static_cast<uint32_t>(members_.size() - 1); }
  // Member of a number in 1 .. numMembers().
  const Member& member(uint32_t number) const { return members_[number]; }
  // Leaves of the first hierarchy.
  int32_t numLeaves() const { return hierarchies_.empty() ? 0 : hierarchies_[0]->numLeaves(); }

  // Number of a key met in the data, adding a new member when the key is new.
  uint32_t findOrAddMember(std::string_view key);
  // Number of a key, 0 when there is no such member.
  uint32_t findMember(std::string_view key) const { return names_.find(key); }

 private:
  friend class Hierarchy;
  // Inserts a key read from a hierarchy file; prefixLen is the length of its level prefix.
  uint32_t insertKey(std::string_view key, uint8_t prefixLen);

  std::string name_;
  int index_;
  NameTable names_;
  std::vector<uint8_t> prefixLens_;  // per member number, while hierarchies are read
  std::vector<std::unique_ptr<Hierarchy>> hierarchies_;
  std::vector<Member> members_;  // index 0 unused
};

// The schema section of the parameter file: the dimensions in file order.
class Schema {
 public:
  // Reads "<label> <number of dimensions>" and every dimension.
  explicit Schema(std::istream& in);
  ~Schema();
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;

  int numDimensions() const { return static_cast<int>(dimensions_.size()); }
  Dimension& dimension(int d) { return *dimensions_[d]; }
  const Dimension& dimension(int d) const { return *dimensions_[d]; }
  // Bytes of one cell value.
  static constexpr int kValueSize = 4;

 private:
  std::vector<std::unique_ptr<Dimension>> dimensions_;
};

inline std::string_view Member::key() const {
  return dimension_->names().key(number_);
}
