/*
 * Builds the cube schema from the parameter file: Schema reads a label and a dimension count, each
 * Dimension reads its hierarchies in turn, and each Hierarchy either gets two fixed levels (record
 * limit 0) or scans its hierarchy file. While scanning, keys go into the dimension's shared name
 * table through insertKey, and each member is linked to the next field's member as its parent.
 * computeDepths must run before buildLevels, which places members on levels by depth. The
 * dimension records each new key's prefix length while hierarchies are read, then turns every
 * number into a Member. Schema errors are written to the message stream and raised with id 8200.
 */
#include "input/schema.h"

#include <algorithm>
#include <cassert>

#include "input/par_word.h"
#include "kavf_exception.h"
#include "message_stream.h"

namespace {

// readFile sizes nodes_ to this many entries up front; entries not used keep present false and are
// skipped everywhere, and node() still grows the table past it.
constexpr uint32_t kInitialNodes = 16384;

// A dimension or hierarchy name: one word of at most kMaxNameLen characters.
std::string readName(std::istream& in, const char* what, const char* who) {
  std::string name = par::requireWord(in, what);
  if (name.size() > kMaxNameLen) {
    std::string text = std::string(who) + " " + what + " longer than " +
                       std::to_string(kMaxNameLen) + " characters: " + name;
    varsift::messageStream() << text << '\n';
    KAVFException::raise(8200, text);
  }
  return name;
}

[[noreturn]] void schemaError(const std::string& text) {
  varsift::messageStream() << text << '\n';
  KAVFException::raise(8200, text);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Level

uint32_t Level::ancestor(const Hierarchy& hierarchy, uint32_t member, int levelsUp) {
  if (levelsUp <= 0) KAVFException::raise(8200, "Level::ancestor parlevel <= 0");
  for (int i = 0; i < levelsUp; ++i) {
    uint32_t parent = hierarchy.firstParent(member);
    // A first parent of 0 marks the top of the chain. For example, a leaf under "1X" under "All",
    // climbed 5 levels, yields "All".
    if (parent == 0) break;
    member = parent;
  }
  return member;
}

// ---------------------------------------------------------------------------------------------
// Hierarchy

Hierarchy::Hierarchy(std::istream& in, Dimension& dimension, int index)
    : index_(index), dimension_(&dimension) {
  name_ = readName(in, "hierarchy name", "Hierarchy::Hierarchy");
  recordLimit_ = par::readInt(in, "record limit");
  // A limit of 0 means no file, and a negative limit means no cap (see the loop in readFile).
  if (recordLimit_ == 0) {
    noFileLevels();
    return;
  }
  fileDesc_ = std::make_unique<FileDesc>(in);
  if (fileDesc_->numFields() < 1) {
    schemaError("Hierarchy::Hierarchy the file of hierarchy " + name_ + " has no fields");
  }
  readFile(dimension);
}

Hierarchy::~Hierarchy() = default;

void Hierarchy::noFileLevels() {
  // Two levels and no taxonomy: the members come with the data.
  levels_.push_back(std::make_unique<Level>(0, levelName(dimension_->name()), this));
  levels_.push_back(std::make_unique<Level>(1, "All", this));
  // Indexes depths 0 to 2. nodes_ stays empty, so no member has a node in this hierarchy and both
  // levels have no members.
  depthCounts_.assign(3, 0);
}

Hierarchy::Node& Hierarchy::node(uint32_t member) {
  // The vector's own growth doubles its capacity, so the table grows in amortized constant time
  // per member and only the entries in use are initialized.
  if (member >= nodes_.size()) nodes_.resize(size_t{member} + 1);
  return nodes_[member];
}

void Hierarchy::link(uint32_t child, uint32_t parent) {
  node(std::max(child, parent));  // grow once so the references below stay valid
  Node& c = nodes_[child];
  Node& p = nodes_[parent];
  c.present = true;
  p.present = true;
  // A repeated record links the same pair again; returning here keeps numChildren a count of
  // distinct links.
  if (c.parent == parent) return;
  if (c.parent == 0) {
    c.parent = parent;
  } else {
    // moreParents stores the index plus one so that 0 can mean no list.
    if (c.moreParents == 0) {
      extraParents_.emplace_back();
      c.moreParents = static_cast<uint32_t>(extraParents_.size());
    }
    std::vector<uint32_t>& more = extraParents_[c.moreParents - 1];
    if (std::find(more.begin(), more.end(), parent) != more.end()) return;
    more.push_back(parent);
  }
  ++p.numChildren;
}

int Hierarchy::numParents(uint32_t member) const {
  if (!hasNode(member) || nodes_[member].parent == 0) return 0;
  const Node& n = nodes_[member];
  // A member with a first parent and an extra list of 2 has 3 parents.
  return 1 + (n.moreParents ? static_cast<int>(extraParents_[n.moreParents - 1].size()) : 0);
}

uint32_t Hierarchy::parent(uint32_t member, int i) const {
  assert(i >= 0 && i < numParents(member));
  const Node& n = nodes_[member];
  return i == 0 ? n.parent : extraParents_[n.moreParents - 1][i - 1];
}

void Hierarchy::readFile(Dimension& dimension) {
  nodes_.resize(kInitialNodes);
  DataFileScan scan(*fileDesc_);
  const uint32_t all = dimension.insertKey("All", 0);
  node(all).present = true;  // the root, even of a file without records

  // Level prefixes of the ancestor fields: "1", "2", ...
  const int numFields = fileDesc_->numFields();
  std::vector<std::string> prefixes(numFields);
  // prefixes[0] stays empty, so leaf keys are the raw field text, and field 12 text "X" becomes
  // "12X" with prefix length 2.
  for (int i = 1; i < numFields; ++i) prefixes[i] = std::to_string(i);

  std::string key;
  int count;
  int64_t records = 0;
  while (recordLimit_ <= 0 || records < recordLimit_) {
    // count bounds the fields taken from this record.
    if (!scan.next(&count)) break;
    ++records;
    std::string_view leaf = scan.value(0);
    if (DataFileScan::isBlank(leaf)) {
      schemaError("Hierarchy::Hierarchy blank leaf in record " + std::to_string(records) + " of " +
                  fileDesc_->path());
    }
    uint32_t previous = dimension.insertKey(leaf, 0);
    node(previous).present = true;
    for (int i = 1; i < count; ++i) {
      std::string_view text = scan.value(i);
      // A blank ancestor ends the chain early, so the last member read links straight to "All"
      // below and the chain is ragged.
      if (DataFileScan::isBlank(text)) break;
      key.assign(prefixes[i]).append(text);
      uint32_t ancestor = dimension.insertKey(key, static_cast<uint8_t>(prefixes[i].size()));
      link(previous, ancestor);
      previous = ancestor;
    }
    link(previous, all);
  }

  computeDepths();
  buildLevels();
}

void Hierarchy::computeDepths() {
  // depth = 1 for a member without parents, else 1 + the largest depth of its parents. Each
  // member is finished once, after its parents (an explicit stack, so long chains are fine).
  // A member whose chain loops back on itself never gets a depth: that is an error.
  constexpr int32_t kOnStack = -1;
  std::vector<uint32_t> stack;
  // Member 0 is skipped, since numbers start at 1.
  for (uint32_t m = 1; m < nodes_.size(); ++m) {
    if (!nodes_[m].present || nodes_[m].depth != 0) continue;
    stack.push_back(m);
    nodes_[m].depth = kOnStack;
    while (!stack.empty()) {
      uint32_t top = stack.back();
      int32_t deepest = 0;
      uint32_t pending = 0;
      const int parents = numParents(top);
      for (int i = 0; i < parents; ++i) {
        uint32_t p = parent(top, i);
        int32_t d = nodes_[p].depth;
        // A parent still on the stack is reached again through its own descendants, which is a
        // cycle.
        if (d == kOnStack) {
          schemaError("Hierarchy::Hierarchy the hierarchy " + name_ +
                      " has a cycle through member " + std::string(dimension_->names().key(p)));
        }
        // An unfinished parent is pushed first; top stays on the stack and its parents are
        // rescanned once that parent is done.
        if (d == 0) {
          pending = p;
          break;
        }
        deepest = std::max(deepest, d);
      }
      if (pending != 0) {
        nodes_[pending].depth = kOnStack;
        stack.push_back(pending);
        continue;
      }
      // Example: "All" gets depth 1, a member under it depth 2, and a leaf under that depth 3.
      nodes_[top].depth = deepest + 1;
      stack.pop_back();
    }
  }
}

void Hierarchy::buildLevels() {
  int32_t numLevels = 0;
  for (const Node& n : nodes_) {
    if (n.present) numLevels = std::max(numLevels, n.depth);
  }
  // Levels below the top are named after the fields; a chain can only be longer than the
  // fields when keys of different fields collide.
  if (numLevels - 1 > fileDesc_->numFields()) {
    schemaError("Hierarchy::Hierarchy the hierarchy " + name_ + " has " +
                std::to_string(numLevels) + " levels but its file only " +
                std::to_string(fileDesc_->numFields()) + " fields");
  }
  // Entries 1 to numLevels are used, and entry 0 stays 0.
  depthCounts_.assign(static_cast<size_t>(numLevels) + 1, 0);
  for (const Node& n : nodes_) {
    if (!n.present) continue;
    ++depthCounts_[n.depth];
    // Includes the ends of ragged chains, and "All" itself when the file had no records.
    if (n.numChildren == 0) ++numLeaves_;
  }
  for (int i = 0; i + 1 < numLevels; ++i) {
    levels_.push_back(std::make_unique<Level>(i, levelName(fileDesc_->field(i).name()), this));
  }
  levels_.push_back(std::make_unique<Level>(numLevels - 1, "All", this));

  // Index within the level: members in ascending number.
  for (uint32_t m = 1; m < nodes_.size(); ++m) {
    Node& n = nodes_[m];
    if (!n.present) continue;
    // With 4 levels, a depth 4 leaf goes to level 0 and "All" at depth 1 to level 3.
    std::vector<uint32_t>& members = levels_[numLevels - n.depth]->members_;
    n.levelIndex = static_cast<uint32_t>(members.size());
    members.push_back(m);
  }
}

std::string Hierarchy::levelName(const std::string& name) const {
  if (name.size() <= kMaxNameLen) return name;
  varsift::messageStream() << "Level name: " << name << " truncated to " << kMaxNameLen
                           << " characters " << '\n';
  return name.substr(0, kMaxNameLen);
}

size_t Hierarchy::taxonomyBytes() const {
  size_t bytes =
      nodes_.capacity() * sizeof(Node) + extraParents_.capacity() * sizeof(std::vector<uint32_t>);
  for (const auto& more : extraParents_) bytes += more.capacity() * sizeof(uint32_t);
  return bytes;
}

// ---------------------------------------------------------------------------------------------
// Dimension

Dimension::Dimension(std::istream& in, int index) : index_(index), prefixLens_(1, 0) {
  name_ = readName(in, "dimension name", "Dimension::Dimension");
  // At least one hierarchy is required.
  int64_t numHierarchies = par::readIntIn(in, "number of hierarchies", 1, INT32_MAX);
  for (int64_t h = 0; h < numHierarchies; ++h) {
    hierarchies_.push_back(std::make_unique<Hierarchy>(in, *this, static_cast<int>(h)));
  }
  // Members are created only after every hierarchy has inserted its keys. Slot 0 is a placeholder
  // so that members_[n] is member n.
  members_.reserve(size_t{names_.count()} + 1);
  members_.emplace_back(this, 0, 0);
  for (uint32_t n = 1; n <= names_.count(); ++n) members_.emplace_back(this, n, prefixLens_[n]);
  // Prefix lengths are no longer needed; members added later from the data get prefix length 0.
  prefixLens_ = {};
}

Dimension::~Dimension() = default;

uint32_t Dimension::insertKey(std::string_view key, uint8_t prefixLen) {
  bool isNew;
  uint32_t n = names_.insert(key, &isNew);
  // Only a new key records its prefix length, so a key met again in a later hierarchy keeps the
  // first one. One entry per new key keeps prefixLens_[n] aligned with member n after the
  // placeholder at index 0.
  if (isNew) prefixLens_.push_back(prefixLen);
  return n;
}

uint32_t Dimension::findOrAddMember(std::string_view key) {
  bool isNew;
  uint32_t n = names_.insert(key, &isNew);
  // A key first met in the data gets prefix length 0, so its display name is the whole key.
  if (isNew) members_.emplace_back(this, n, 0);
  return n;
}

// ---------------------------------------------------------------------------------------------
// Schema

Schema::Schema(std::istream& in) {
  // The label word is read and its text is not checked.
  par::requireWord(in, "NumDims");
  int64_t numDims = par::readIntIn(in, "NumDims", 1, INT32_MAX);
  for (int64_t d = 0; d < numDims; ++d) {
    dimensions_.push_back(std::make_unique<Dimension>(in, static_cast<int>(d)));
  }
}

Schema::~Schema() = default;
