/*
 * Answers metadata queries over a parsed parameter file through typed handles, and builds the
 * Cube's tree of dimensions, hierarchies and levels from those answers. A handle carries a type
 * tag and an untyped object pointer, and its accessors cast only when the tag matches. For each
 * query kind, countOf validates the handle before OLAPGetMetaDataHandle walks that kind. The Cube
 * constructor opens the parameter file, then asks for dimensions, their hierarchies and their
 * levels, copying names and member counts once.
 */
#include "input/cube.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "kavf_exception.h"
#include "message_stream.h"

namespace {

// Each handle failure in this file is written as "who: reason" to the kernel stream and then
// raised with id 8200; the function never returns.
[[noreturn]] void badHandle(const char* who, const char* reason) {
  std::string text = std::string(who) + ": " + reason;
  varsift::messageStream() << text << '\n';
  KAVFException::raise(8200, text);
}

template <class T>
const T* expect(const MetaHandle& h, MetaHandle::Type type, const char* who) {
  // Both a handle of another type and one with a null object are rejected before the cast, so
  // callers can dereference the result directly.
  if (h.type != type || h.object == nullptr) badHandle(who, "handle does not match the kind");
  return static_cast<const T*>(h.object);
}

// Count of objects of a kind; nullopt for kinds without a result.
std::optional<int32_t> countOf(const MetaHandle& object, const MetaHandle& context, int kind,
                               const char* who) {
  switch (kind) {
    case 0:
      return expect<ParFile>(object, MetaHandle::kCube, who)->schema().numDimensions();
    case 1:
      return expect<Dimension>(object, MetaHandle::kDimension, who)->numHierarchies();
    case 2:
      return expect<Hierarchy>(object, MetaHandle::kHierarchy, who)->numLevels();
    case 3:
      return expect<Level>(object, MetaHandle::kLevel, who)->numMembers();
    case 4:
      // Member handles are checked through memberOf, which also rejects member number 0 and
      // numbers above the dimension's member count.
      if (object.memberOf() == nullptr) badHandle(who, "handle does not match the kind");
      return 1;
    case 5: {
      if (object.memberOf() == nullptr) badHandle(who, "handle does not match the kind");
      const Hierarchy* h = expect<Hierarchy>(context, MetaHandle::kHierarchy, who);
      // The addresses are compared, so the context hierarchy must belong to the very Dimension the
      // member handle points to.
      if (&h->dimension() != object.dimension()) {
        badHandle(who, "the hierarchy is not one of the member's dimension");
      }
      return h->numParents(object.member);
    }
    default:
      // Kinds 6 to 11 are reported, but like other unknown kinds they yield nullopt, which both
      // public queries treat as no result while still returning 0.
      if (kind >= 6 && kind <= 11) {
        varsift::messageStream() << who << ": Not yet implemented" << '\n';
      }
      return std::nullopt;
  }
}

}  // namespace

const ParFile* MetaHandle::cube() const {
  return type == kCube ? static_cast<const ParFile*>(object) : nullptr;
}
const Dimension* MetaHandle::dimension() const {
  // Member handles store their Dimension in object, so this accessor serves both kDimension and
  // kMember.
  return type == kDimension || type == kMember ? static_cast<const Dimension*>(object) : nullptr;
}
const Hierarchy* MetaHandle::hierarchy() const {
  return type == kHierarchy ? static_cast<const Hierarchy*>(object) : nullptr;
}
const Level* MetaHandle::level() const {
  return type == kLevel ? static_cast<const Level*>(object) : nullptr;
}
const Member* MetaHandle::memberOf() const {
  if (type != kMember || object == nullptr) return nullptr;
  const Dimension* d = static_cast<const Dimension*>(object);
  // Member numbers are 1-based: with 5 members, numbers 1 to 5 resolve, while 0 and 6 give
  // nullptr.
  if (member == 0 || member > d->numMembers()) return nullptr;
  return &d->member(member);
}

std::unique_ptr<ParFile> metaOpenCube(const std::string& parFileName) {
  return std::make_unique<ParFile>(parFileName);
}

void metaCloseCube(std::unique_ptr<ParFile> cube) {
  cube.reset();
}

int OLAPGetMetaDataCount(const MetaHandle& object, const MetaHandle& context, int kind,
                         int32_t* count) {
  std::optional<int32_t> n = countOf(object, context, kind, "OLAPGetMetaDataCount");
  // On nullopt, *count keeps whatever the caller set; the Cube constructor starts from 0 and so
  // gets an empty list.
  if (n) *count = *n;
  return 0;
}

int OLAPGetMetaDataHandle(const MetaHandle& object, const MetaHandle& context, int kind,
                          int32_t first, int32_t number, MetaHandle* out) {
  const char* who = "OLAPGetMetaDataHandle";
  // Calling countOf first validates the handle types for the kind, so the switch below
  // dereferences the accessors without null checks.
  std::optional<int32_t> n = countOf(object, context, kind, who);
  if (!n) return 0;
  // The sum is formed in 64 bits so it cannot wrap. With 4 objects, first 2 and number 3 reach
  // index 4 and fail, while first 2 and number 2 pass.
  if (first < 0 || number < 0 || int64_t{first} + number > *n) {
    badHandle(who, "index out of range");
  }
  for (int32_t i = 0; i < number; ++i) {
    const int32_t k = first + i;
    switch (kind) {
      case 0:
        out[i] = MetaHandle::of(object.cube()->schema().dimension(k));
        break;
      case 1:
        out[i] = MetaHandle::of(object.dimension()->hierarchy(k));
        break;
      case 2:
        out[i] = MetaHandle::of(object.hierarchy()->level(k));
        break;
      case 3: {
        const Level* l = object.level();
        out[i] = MetaHandle::ofMember(l->hierarchy().dimension(), l->member(k));
        break;
      }
      // Kind 4 has a count of 1, so only k = 0 arrives here.
      case 4:
        out[i] = MetaHandle::of(*object.dimension());
        break;
      case 5:
        out[i] = MetaHandle::ofMember(*object.dimension(),
                                      context.hierarchy()->parent(object.member, k));
        break;
    }
  }
  return 0;
}

int32_t metaGetName(const MetaHandle& handle, char* buffer, int32_t bufferSize) {
  std::string_view name;
  switch (handle.type) {
    case MetaHandle::kDimension:
      name = handle.dimension()->name();
      break;
    case MetaHandle::kHierarchy:
      name = handle.hierarchy()->name();
      break;
    case MetaHandle::kLevel:
      name = handle.level()->name();
      break;
    case MetaHandle::kMember:
      if (handle.memberOf() == nullptr) badHandle("metaGetName", "no such member");
      name = handle.memberOf()->displayName();
      break;
    case MetaHandle::kCube:
      name = handle.cube()->fileName();
      break;
    default:
      badHandle("metaGetName", "no object");
  }
  // A non-positive size writes nothing. Otherwise one byte is kept for the terminator, so "Region"
  // in a buffer of 4 becomes "Reg" and the result is 3.
  if (bufferSize <= 0) return 0;
  size_t n = std::min(name.size(), static_cast<size_t>(bufferSize - 1));
  std::memcpy(buffer, name.data(), n);
  buffer[n] = '\0';
  return static_cast<int32_t>(n);
}

Cube::Cube(const std::string& parFileName) : name_(parFileName) {
  parFile_ = metaOpenCube(parFileName);
  // The empty context handle is enough because kinds 0 to 3 never read it; names over 255 bytes
  // are cut by the 256-byte buffer.
  const MetaHandle none;
  char buffer[256];
  auto nameOf = [&](const MetaHandle& h) {
    int32_t n = metaGetName(h, buffer, sizeof buffer);
    return std::string(buffer, static_cast<size_t>(n));
  };
  auto handles = [&](const MetaHandle& object, int kind) {
    int32_t count = 0;
    OLAPGetMetaDataCount(object, none, kind, &count);
    std::vector<MetaHandle> out(static_cast<size_t>(count));
    OLAPGetMetaDataHandle(object, none, kind, 0, count, out.data());
    return out;
  };

  for (const MetaHandle& dh : handles(MetaHandle::of(*parFile_), 0)) {
    // The Dimension is fetched again from the mutable schema by its index, because a handle only
    // yields a const Dimension.
    CubeDimension dim{&parFile_->schema().dimension(dh.dimension()->index()), nameOf(dh), {}};
    for (const MetaHandle& hh : handles(dh, 1)) {
      CubeHierarchy hier{hh.hierarchy(), nameOf(hh), {}};
      for (const MetaHandle& lh : handles(hh, 2)) {
        int32_t members = 0;
        OLAPGetMetaDataCount(lh, none, 3, &members);
        hier.levels.push_back({lh.level(), nameOf(lh), members});
      }
      dim.hierarchies.push_back(std::move(hier));
    }
    dimensions_.push_back(std::move(dim));
  }
}

Cube::~Cube() {
  // The body runs before members are destroyed, so without this reset data_ would outlive the
  // parameter file that metaCloseCube releases.
  data_.reset();  // the data cursor reads the schema's files
  metaCloseCube(std::move(parFile_));
}

void printSchemaStatistics(const Cube& cube, std::ostream& out) {
  out << "Cube Name " << cube.name() << '\n';
  out << "Number of dimension " << cube.numDimensions() << '\n';
  for (int d = 0; d < cube.numDimensions(); ++d) {
    const CubeDimension& dim = cube.dimension(d);
    out << " Dimension " << d << ' ' << dim.name << '\n';
    for (size_t h = 0; h < dim.hierarchies.size(); ++h) {
      const CubeHierarchy& hier = dim.hierarchies[h];
      out << "  Hierarchy " << h << " number of levels " << hier.levels.size() << '\n';
      // The bound l + 1 < size skips the last level, "All"; a hierarchy with 3 levels prints Level
      // 0 and Level 1.
      for (size_t l = 0; l + 1 < hier.levels.size(); ++l) {
        out << "    Level " << l << " number of members " << hier.levels[l].numMembers << '\n';
      }
    }
  }
}
