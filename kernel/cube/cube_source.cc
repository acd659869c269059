/*
 * Adapts the kernel's Cube to the CubeSource interface that the cube computation reads. Dimension
 * counts and names come from the cube itself. Member counts, first-hierarchy parents and display
 * names come from its schema's dimensions. The cells come from a data cursor over the cube and the
 * space directory. The adapter holds the cube by reference, so the cube must outlive it.
 */
#include "cube/cube_source.h"

#include <string>
#include <utility>

#include "input/cube.h"
#include "input/db_iter.h"

namespace {

class KernelCube : public CubeSource {
 public:
  KernelCube(Cube& cube, std::string spaceDir) : cube_(cube), spaceDir_(std::move(spaceDir)) {}

  int numDimensions() const override { return cube_.numDimensions(); }
  int32_t levelCount(int d) const override {
    const CubeDimension& dim = cube_.dimension(d);
    // A dimension without hierarchies counts as two levels: "All" and its members.
    return dim.hierarchies.empty() ? 2 : static_cast<int32_t>(dim.hierarchies[0].levels.size());
  }
  std::string dimensionName(int d) const override { return cube_.dimension(d).name; }
  uint32_t numMembers(int d) const override { return dimension(d).numMembers(); }
  uint32_t parent(int d, uint32_t member) const override {
    const Dimension& dim = dimension(d);
    // Only the first hierarchy is climbed; without any hierarchy every member reports 0, meaning
    // no parent.
    return dim.numHierarchies() > 0 ? dim.hierarchy(0).firstParent(member) : 0;
  }
  std::string displayName(int d, uint32_t member) const override {
    const Dimension& dim = dimension(d);
    // Member 0 and numbers past numMembers have no member record, so the number itself is
    // returned; e.g. member 7 of a 5-member dimension gives "7".
    if (member == 0 || member > dim.numMembers()) return std::to_string(member);
    return std::string(dim.member(member).displayName());
  }
  std::unique_ptr<RecordSource> openCells() override {
    return DataCursor::of(cube_, spaceDir_).newIterator();
  }
  bool cellsSorted() const override { return true; }

 private:
  const Dimension& dimension(int d) const { return cube_.schema().dimension(d); }
  Cube& cube_;
  std::string spaceDir_;
};

}  // namespace

std::unique_ptr<CubeSource> newCubeSource(Cube& cube, const std::string& spaceDir) {
  return std::make_unique<KernelCube>(cube, spaceDir);
}
