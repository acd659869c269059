// The C API: outlines and their members.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "api_registry.h"
#include "olap_api.h"
#include "servers_config.h"

using namespace varsift::server;
using namespace varsift::server::api;

namespace {
template <typename Step>
EssStatus Navigate(EssOutline outline, EssMember member, EssMember* out, Step step) {
  // The result is cleared before any check, so a bad handle or member still leaves the caller with
  // 0, the "no member" value.
  if (out) *out = 0;
  return WithOutline(outline, member, [&](const Outline& o, int32_t m) {
    if (!out) return Error(ESS_STS_BAD_ARGUMENT, "result pointer is null");
    int32_t next = step(o, m);
    *out = next >= 0 ? static_cast<EssMember>(next + 1) : 0;
    return Status::Ok();
  });
}
}  // namespace

namespace {
Status TextResult(const std::string& text, char** out) {
  // Empty text leaves the result as the null its caller already stored, so an empty alias, name or
  // formula comes back as null with success.
  if (text.empty()) return Status::Ok();
  // The copy is made with malloc so that EssOtlFreeStructure, which calls std::free, can release
  // it.
  char* r = static_cast<char*>(std::malloc(text.size() + 1));
  if (!r) return Error(ESS_STS_NO_MEMORY, "out of memory");
  std::memcpy(r, text.c_str(), text.size() + 1);
  *out = r;
  return Status::Ok();
}
}  // namespace

extern "C" {

EssStatus EssOtlOpenOutline(EssContext context, const EssObjectDef* object, int lock,
                            int keep_transaction, EssOutline* outline) {
  if (outline) *outline = 0;
  (void)keep_transaction;
  return WithContext(context, [&](Context& ctx) {
    if (!object || !outline)
      return Error(ESS_STS_BAD_ARGUMENT, "EssOtlOpenOutline needs an object and a result pointer");
    if (object->type != ESS_OBJTYPE_OUTLINE)
      return Error(ESS_STS_BAD_ARGUMENT, "the object is not an outline");
    if (lock) return Error(ESS_STS_UNSUPPORTED, "outlines can only be opened for reading");
    // When both names are given, the outline's file name must equal the database name, ignoring
    // case.
    if (object->file_name && object->db && strcasecmp(object->file_name, object->db) != 0) {
      return Error(ESS_STS_NOT_FOUND,
                   std::string("outline object ") + object->file_name + " does not exist");
    }
    // The read is opened inside WithContext, which rolls the store back after this lambda returns.
    Status s = ctx.store->BeginRead();
    if (!s.ok()) return s;
    auto row = ReadableDb(ctx, object->app, object->db, &s);
    if (!row) return s;
    // The outline may be shared with other contexts through the cache, so the handle holds a const
    // shared pointer and never a copy of its own.
    auto o = CachedOutline(*ctx.store, *row, &s);
    if (!o) return s;
    auto obj = std::make_shared<OutlineObj>();
    // The owning instance is kept so that errors on this outline reach that instance's message
    // callback, and so that EssTerm can find and remove the handle.
    obj->instance = ctx.instance;
    obj->outline = std::move(o);
    *outline = Objects().Add(obj);
    return Status::Ok();
  });
}

EssStatus EssOtlCloseOutline(EssOutline outline) {
  auto obj = Objects().Get<OutlineObj>(outline, Object::Kind::kOutline);
  if (!obj) return ESS_STS_BAD_HANDLE;
  // Dropping the registry's reference lets the outline be freed once no other context holds it,
  // and its cache entry then expires.
  Objects().Remove(outline);
  return 0;
}

EssStatus EssOtlGetFirstMember(EssOutline outline, EssMember* member) {
  if (member) *member = 0;
  auto obj = Objects().Get<OutlineObj>(outline, Object::Kind::kOutline);
  if (!obj) return ESS_STS_BAD_HANDLE;
  if (!member) return Notify(obj->instance, Error(ESS_STS_BAD_ARGUMENT, "result pointer is null"));
  *member = static_cast<EssMember>(obj->outline->dims[0].root + 1);
  return 0;
}

EssStatus EssOtlGetChild(EssOutline outline, EssMember member, EssMember* child) {
  return Navigate(outline, member, child,
                  [](const Outline& o, int32_t m) { return o.members[m].first_child; });
}

EssStatus EssOtlGetNextSibling(EssOutline outline, EssMember member, EssMember* sibling) {
  return Navigate(outline, member, sibling, [](const Outline& o, int32_t m) -> int32_t {
    const OutlineMember& mem = o.members[m];
    // Top-level members have no parent; for them the roots of the dimensions act as siblings, so
    // the root of dimension 0 leads to the root of dimension 1, and the root of the last dimension
    // gives -1, which becomes 0.
    if (mem.parent >= 0) return mem.next_sibling;
    size_t d = mem.dim + 1;  // dimensions are the siblings at the top
    return d < o.dims.size() ? o.dims[d].root : -1;
  });
}

EssStatus EssOtlGetParent(EssOutline outline, EssMember member, EssMember* parent) {
  return Navigate(outline, member, parent,
                  [](const Outline& o, int32_t m) { return o.members[m].parent; });
}

EssStatus EssOtlGetNextSharedMember(EssOutline outline, EssMember member, EssMember* next) {
  return Navigate(outline, member, next,
                  [](const Outline& o, int32_t m) { return o.members[m].next_instance; });
}

EssStatus EssOtlFindMember(EssOutline outline, const char* name, EssMember* member) {
  if (member) *member = 0;
  auto obj = Objects().Get<OutlineObj>(outline, Object::Kind::kOutline);
  if (!obj) return ESS_STS_BAD_HANDLE;
  if (!name || !member)
    return Notify(obj->instance, Error(ESS_STS_BAD_ARGUMENT, "EssOtlFindMember needs a name"));
  // A name that is not found is not an error: the call returns 0 with the handle set to 0.
  int32_t m = obj->outline->Find(name);
  *member = m >= 0 ? static_cast<EssMember>(m + 1) : 0;
  return 0;
}

EssStatus EssOtlGetMemberInfo(EssOutline outline, EssMember member, EssMemberInfo** info) {
  if (info) *info = nullptr;
  return WithOutline(outline, member, [&](const Outline& o, int32_t m) {
    if (!info) return Error(ESS_STS_BAD_ARGUMENT, "result pointer is null");
    const OutlineMember& mem = o.members[m];
    const OutlineDimension& dim = o.dims[mem.dim];
    // Alloc zero-fills the structure, so fields not set below read as zero; the caller releases it
    // with EssOtlFreeStructure.
    EssMemberInfo* r = Alloc<EssMemberInfo>();
    if (!r) return Error(ESS_STS_NO_MEMORY, "out of memory");
    CopyField(r->name, sizeof r->name, mem.name);
    r->level = mem.level;
    r->generation = mem.generation;
    r->consolidation = mem.consolidation;
    // A shared member reports shared storage in place of its own storage value.
    r->data_storage = mem.is_shared() ? uint16_t{ESS_STORAGE_SHARED} : uint16_t{mem.storage};
    r->dimension_type = dim.type;
    r->dimension_storage = dim.storage;
    // Dimensions are numbered from one here, so the member's zero-based dimension index 0 is
    // reported as 1.
    r->dimension_number = static_cast<uint16_t>(mem.dim + 1);
    r->child_count = mem.child_count;
    r->is_shared = mem.is_shared() ? 1 : 0;
    *info = r;
    return Status::Ok();
  });
}

EssStatus EssOtlGetMemberAlias(EssOutline outline, EssMember member, uint16_t alias_table,
                               char** alias) {
  if (alias) *alias = nullptr;
  return WithOutline(outline, member, [&](const Outline& o, int32_t m) {
    if (!alias) return Error(ESS_STS_BAD_ARGUMENT, "result pointer is null");
    if (alias_table != 0)
      return Error(ESS_STS_NOT_FOUND, "only the default alias table (0) exists");
    const OutlineMember& mem = o.members[m];
    // A shared member has no alias of its own and reports the alias of its base member.
    return TextResult(mem.is_shared() ? o.members[mem.base].alias : mem.alias, alias);
  });
}

EssStatus EssOtlGetGenName(EssOutline outline, EssMember member, uint16_t generation, char** name) {
  if (name) *name = nullptr;
  return WithOutline(outline, member, [&](const Outline& o, int32_t m) {
    if (!name) return Error(ESS_STS_BAD_ARGUMENT, "result pointer is null");
    const std::vector<std::string>& names = o.dims[o.members[m].dim].level_names;
    // Generation 2 maps to level_names[0] and generation 3 to level_names[1]; generations 0 and 1,
    // or any without a stored name, succeed with a null result.
    if (generation < 2 || static_cast<size_t>(generation) - 2 >= names.size()) return Status::Ok();
    return TextResult(names[generation - 2], name);
  });
}

EssStatus EssOtlGetMemberFormula(EssOutline outline, EssMember member, char** formula) {
  if (formula) *formula = nullptr;
  return WithOutline(outline, member, [&](const Outline& o, int32_t m) {
    if (!formula) return Error(ESS_STS_BAD_ARGUMENT, "result pointer is null");
    return TextResult(o.members[m].formula, formula);
  });
}

EssStatus EssOtlGetAttributeInfo(EssOutline outline, EssMember member, EssAttributeInfo** info) {
  if (info) *info = nullptr;
  return WithOutline(outline, member, [&](const Outline& o, int32_t m) {
    if (!info) return Error(ESS_STS_BAD_ARGUMENT, "result pointer is null");
    const OutlineMember& mem = o.members[m];
    // Only members of attribute dimensions carry an attribute data type; any other member fails
    // with not found.
    if (!o.IsAttributeDim(mem.dim)) {
      return Error(ESS_STS_NOT_FOUND, "member \"" + mem.name + "\" is not an attribute member");
    }
    EssAttributeInfo* r = Alloc<EssAttributeInfo>();
    if (!r) return Error(ESS_STS_NO_MEMORY, "out of memory");
    r->data_type = o.dims[mem.dim].attr_type;
    *info = r;
    return Status::Ok();
  });
}

EssStatus EssOtlFreeStructure(EssOutline outline, void* structure) {
  if (!Objects().Get<OutlineObj>(outline, Object::Kind::kOutline)) return ESS_STS_BAD_HANDLE;
  // Only the outline handle is checked; the structure is freed whatever outline it came from, and
  // std::free accepts null.
  std::free(structure);
  return 0;
}

}  // extern "C"
