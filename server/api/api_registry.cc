/*
 * Holds the shared machinery behind the C API: the process-wide handle registry, a cache that
 * shares loaded outlines between contexts, and delivery of failures to an instance's message
 * callback. It also checks access to a named or active database, runs report scripts into a
 * context's output, and builds the tab-separated cell key for a member combination. Database
 * functions first resolve a row and its access bits, then fetch the outline through the cache.
 * Every loaded outline comes from the store inside a read that the caller or WithContext ends.
 */
#include "api_registry.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>

namespace varsift::server::api {

Registry& Objects() {
  // The registry is allocated once on first use and never deleted, so its destructor never runs at
  // exit.
  static Registry* registry = new Registry();
  return *registry;
}

std::shared_ptr<const Outline> CachedOutline(Store& store, const DbRow& db, Status* status) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<const Outline>> cache;
  // The key holds the store path, database id and outline version, so a changed outline version
  // loads fresh and never reuses an older cached entry.
  const std::string key =
      store.path() + '\n' + std::to_string(db.id) + '\n' + std::to_string(db.outline_version);
  {
    std::lock_guard<std::mutex> lock(mu);
    // operator[] inserts an empty weak pointer on a miss; the sweep below removes it again if the
    // load fails on a later call.
    if (auto o = cache[key].lock()) return o;
  }
  // The lock is released while loading, so two threads can load the same outline at once; the
  // later one to finish replaces the cache entry.
  auto outline = store.LoadOutline(db, status);
  if (!outline) return nullptr;
  std::lock_guard<std::mutex> lock(mu);
  for (auto it = cache.begin(); it != cache.end();) {
    // Entries whose outlines no handle or context still holds are dropped here, so the map only
    // grows with outlines that are in use.
    it = it->second.expired() ? cache.erase(it) : std::next(it);
  }
  cache[key] = outline;
  return outline;
}

EssStatus Notify(EssInstance inst, const Status& s) {
  if (s.ok()) return 0;
  if (auto instance = Objects().Get<Instance>(inst, Object::Kind::kInstance)) {
    if (instance->func) {
      // The message goes to the callback twice, both as the short and as the long text.
      instance->func(instance->user_context, s.code, ESS_LEVEL_ERROR, s.message.c_str(),
                     s.message.c_str());
    }
  }
  // The error code is returned whether or not a callback exists or the instance handle is still
  // valid.
  return s.code;
}

void CopyField(char* dst, size_t size, std::string_view src) {
  // size must be at least one; longer text is cut, so "Sales" in a field of size 5 becomes "Sale"
  // and its terminator.
  size_t n = std::min(size - 1, src.size());
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

bool Missing(const char* s) {
  // Only null counts as missing; an empty string passes and is left to the lookup that follows.
  return s == nullptr;
}

int EffectiveBits(Context& ctx, const DbRow& db, Status* s) {
  // Supervisors get every right without a lookup in the store.
  if (ctx.supervisor) return kSupervisorBits;
  return ctx.store->AccessBits(ctx.user, db.id, s);
}

std::optional<DbRow> ReadableDb(Context& ctx, const char* app, const char* db, Status* s,
                                int* bits) {
  if (Missing(app) || Missing(db)) {
    *s = Error(ESS_STS_BAD_ARGUMENT, "application and database names are required");
    return std::nullopt;
  }
  auto row = ctx.store->FindDb(app, db, s);
  if (!row) return std::nullopt;
  int b = EffectiveBits(ctx, *row, s);
  if (!s->ok()) return std::nullopt;
  // Any one of read, write, calc or design rights is enough to count as readable.
  if (!(b & kReadBits)) {
    *s = Error(ESS_STS_ACCESS_DENIED,
               "user " + ctx.user + " has no access to " + row->app + "." + row->name);
    return std::nullopt;
  }
  // The bits are written only on success.
  if (bits) *bits = b;
  return row;
}

std::optional<DbRow> ActiveDb(Context& ctx, Status* s, int* bits) {
  if (ctx.active_app.empty()) {
    *s = Error(ESS_STS_NO_ACTIVE_DB, "no active database: call EssSetActive first");
    return std::nullopt;
  }
  return ReadableDb(ctx, ctx.active_app.c_str(), ctx.active_db.c_str(), s, bits);
}

Status RunReport(Context& ctx, const std::string& script, bool output) {
  // Earlier output is dropped first, so a failed run leaves no stale output for EssGetString.
  ctx.output.reset();
  Status s = ctx.store->BeginRead();
  if (!s.ok()) return s;
  auto db = ActiveDb(ctx, &s);
  if (!db) return s;
  auto outline = CachedOutline(*ctx.store, *db, &s);
  if (!outline) return s;
  std::vector<ReportQuery> reports;
  s = ParseReport(script, *outline, &reports);
  if (!s.ok()) return s;
  size_t sort_buffer;
  s = SortBufferSetting(&sort_buffer);
  if (!s.ok()) return s;
  std::unique_ptr<ReportOutput> out;
  try {
    // With output false the report still runs and can fail, but its result is discarded below.
    out = ReportOutput::Run(*ctx.store, *db, outline, std::move(reports), &s, sort_buffer);
  } catch (const std::bad_alloc&) {  // also the sort buffers a large setting asks for
    s = Error(ESS_STS_NO_MEMORY, "out of memory running the report (sort buffers of " +
                                     std::to_string(sort_buffer) + " bytes)");
  }
  // The read opened above ends here, on success and failure alike, before the output is handed to
  // the context.
  ctx.store->Rollback();  // end of the read
  if (!out) return s;
  if (output) ctx.output = std::move(out);
  return Status::Ok();
}

Status CellOf(const Outline& o, uint16_t count, const EssMemberName* members, std::string* cell) {
  if (count > 0 && !members) return Error(ESS_STS_BAD_ARGUMENT, "member list is null");
  std::vector<int32_t> chosen(o.dims.size(), -1);
  for (uint16_t i = 0; i < count; ++i) {
    const char* name = members[i].name;
    // Names sit in fixed fields of ESS_MBRNAME_LEN bytes; a field with no terminator inside it is
    // rejected, not read past its end.
    size_t len = strnlen(name, ESS_MBRNAME_LEN);
    if (len == ESS_MBRNAME_LEN)
      return Error(ESS_STS_BAD_ARGUMENT,
                   "member name " + std::to_string(i + 1) + " is not terminated");
    int32_t m = o.Find(std::string_view(name, len));
    if (m < 0) return Error(ESS_STS_NOT_FOUND, "unknown member \"" + std::string(name, len) + "\"");
    int d = o.members[m].dim;
    if (o.IsAttributeDim(d))
      return Error(ESS_STS_BAD_ARGUMENT,
                   "member \"" + std::string(name, len) + "\" is an attribute member");
    // Naming the same member twice is allowed; two different members of one dimension are not.
    if (chosen[d] >= 0 && chosen[d] != m) {
      return Error(ESS_STS_BAD_ARGUMENT,
                   "the cell names two members of dimension " + o.members[o.dims[d].root].name);
    }
    chosen[d] = m;
  }
  cell->clear();
  for (int d : o.cell_dims()) {
    if (!cell->empty()) cell->push_back('\t');
    // Cell dimensions without a named member use their root's name, so naming members of two of
    // three dimensions gives two chosen names and the third root's name, joined by tabs.
    cell->append(o.members[chosen[d] >= 0 ? chosen[d] : o.dims[d].root].name);
  }
  return Status::Ok();
}

std::shared_ptr<const Outline> NoteDb(Context& ctx, bool write, Status* s, DbRow* db_out) {
  int bits = 0;
  auto db = ActiveDb(ctx, s, &bits);
  if (!db) return nullptr;
  // Reading notes needs only the readable rights checked by ActiveDb; changing them also needs the
  // write bit.
  if (write && !(bits & ESS_ACCESS_WRITE)) {
    *s = Error(ESS_STS_ACCESS_DENIED,
               "user " + ctx.user + " may not change notes of " + db->app + "." + db->name);
    return nullptr;
  }
  *db_out = *db;
  return CachedOutline(*ctx.store, *db, s);
}

void FillDesc(const Stmt& q, EssLroDesc* d) {
  // columns: id, type, note, user, updated
  d->handle = static_cast<uint32_t>(q.Int(0));
  // The column indexes follow the select order listed above; changing that query means changing
  // these indexes.
  d->type = static_cast<uint16_t>(q.Int(1));
  CopyField(d->note, sizeof d->note, q.Text(2));
  CopyField(d->user, sizeof d->user, q.Text(3));
  d->updated = q.Int(4);
}

}  // namespace varsift::server::api
