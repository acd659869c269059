// The C API over the store: handle registry, login contexts, catalog, reports, outlines, notes.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>

#include "olap_api.h"
#include "report.h"
#include "servers_config.h"
#include "store.h"

namespace varsift::server {
namespace {

// Upper size passed to ReportOutput::NextPiece for each piece that EssGetString hands out.
constexpr size_t kPieceSize = 64 * 1024;
// Limit on the total script that EssSendString collects; it is checked before each append, so a
// script of exactly this size is still accepted.
constexpr size_t kMaxScript = 16 * 1024 * 1024;
// A user can read a database when any one of these bits is set for them; ReadableDb, EssLogin and
// the listing calls all test it this way.
constexpr int kReadBits = ESS_ACCESS_READ | ESS_ACCESS_WRITE | ESS_ACCESS_CALC | ESS_ACCESS_DESIGN;
// Supervisors get these bits for every database without a lookup in the store, in EffectiveBits
// and EssGetDatabaseAccess alike.
constexpr int kSupervisorBits =
    ESS_ACCESS_READ | ESS_ACCESS_WRITE | ESS_ACCESS_CALC | ESS_ACCESS_DESIGN;

// Common base of everything a handle can name; the registry stores them all in one map, and kind
// is checked on every lookup so a handle of one kind is never taken for another.
struct Object {
  enum class Kind { kInstance, kContext, kOutline };
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  const Kind kind;
  std::mutex mu;  // one call at a time per object
};

// Per-EssInit state: the caller's message callback and its opaque pointer, both passed back
// unchanged by Notify.
struct Instance : Object {
  Instance() : Object(Kind::kInstance) {}
  EssMessageFunc func = nullptr;
  void* user_context = nullptr;
};

// One login. The store is reset to null on logout or EssTerm, and WithContext treats a null store
// as a dead handle. building_report, report_output and script hold a report assembled by
// EssBeginReport, EssSendString and EssEndReport; output holds a finished report until
// EssGetString drains it.
struct Context : Object {
  Context() : Object(Kind::kContext) {}
  EssInstance instance = 0;
  std::string user;
  bool supervisor = false;
  std::unique_ptr<Store> store;
  std::string active_app, active_db;  // empty when none
  bool building_report = false;
  bool report_output = true;
  std::string script;
  std::unique_ptr<ReportOutput> output;
};

// An opened outline; it keeps the shared outline alive by itself, so it outlasts the cache entry
// and the context it was opened from, and it is removed only by EssOtlCloseOutline or EssTerm.
struct OutlineObj : Object {
  OutlineObj() : Object(Kind::kOutline) {}
  EssInstance instance = 0;
  std::shared_ptr<const Outline> outline;
};

// Maps 32-bit handles to objects under one mutex. Lookups return shared_ptrs, so an object removed
// while another thread is using it stays alive until that thread drops it.
class Registry {
 public:
  // Handles count upward; the loop skips 0, which means no handle, and any number still in use
  // once the counter wraps, so a live handle is never reissued.
  EssInstance Add(std::shared_ptr<Object> obj) {
    std::lock_guard<std::mutex> lock(mu_);
    uint32_t h;
    do {
      h = ++next_;
    } while (h == 0 || objects_.count(h));
    objects_[h] = std::move(obj);
    return h;
  }
  template <typename T>
  std::shared_ptr<T> Get(uint32_t h, Object::Kind kind) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = objects_.find(h);
    // Handle 0, an unknown handle and a handle of another kind all give null, which callers report
    // as ESS_STS_BAD_HANDLE.
    if (h == 0 || it == objects_.end() || it->second->kind != kind) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  // Returns the removed object so the caller can finish with it, for example lock and close a
  // context, after the registry mutex has been released.
  std::shared_ptr<Object> Remove(uint32_t h) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = objects_.find(h);
    if (it == objects_.end()) return nullptr;
    auto obj = std::move(it->second);
    objects_.erase(it);
    return obj;
  }
  // Handles of the contexts and outlines that belong to an instance.
  std::vector<uint32_t> OwnedBy(EssInstance inst) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<uint32_t> out;
    for (const auto& [h, obj] : objects_) {
      if (obj->kind == Object::Kind::kContext && static_cast<Context*>(obj.get())->instance == inst)
        out.push_back(h);
      if (obj->kind == Object::Kind::kOutline &&
          static_cast<OutlineObj*>(obj.get())->instance == inst)
        out.push_back(h);
    }
    return out;
  }

 private:
  std::mutex mu_;
  uint32_t next_ = 0;
  std::unordered_map<uint32_t, std::shared_ptr<Object>> objects_;
};

// The registry is never deleted, so it stays valid for API calls made while static objects are
// being destroyed.
Registry& Objects() {
  static Registry* registry = new Registry();
  return *registry;
}

// Outlines are shared between contexts while their version stays the same.
std::shared_ptr<const Outline> CachedOutline(Store& store, const DbRow& db, Status* status) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<const Outline>> cache;
  const std::string key =
      store.path() + '\n' + std::to_string(db.id) + '\n' + std::to_string(db.outline_version);
  {
    std::lock_guard<std::mutex> lock(mu);
    // operator[] inserts an empty weak_ptr for a new key; that entry reads as expired and is
    // pruned below.
    if (auto o = cache[key].lock()) return o;
  }
  // The load runs without the cache mutex, so loads of different databases do not wait for each
  // other; two threads loading the same key each load it, and the later one's outline ends up in
  // the cache.
  auto outline = store.LoadOutline(db, status);
  if (!outline) return nullptr;
  std::lock_guard<std::mutex> lock(mu);
  // Every insert sweeps out the entries whose outlines have been freed, so the map grows only with
  // outlines still in use.
  for (auto it = cache.begin(); it != cache.end();) {
    it = it->second.expired() ? cache.erase(it) : std::next(it);
  }
  cache[key] = outline;
  return outline;
}

// Turns a Status into the API's return code: 0 on success, else the status code, after the message
// has gone to the instance's callback if the instance still exists and has one.
EssStatus Notify(EssInstance inst, const Status& s) {
  if (s.ok()) return 0;
  if (auto instance = Objects().Get<Instance>(inst, Object::Kind::kInstance)) {
    if (instance->func) {
      instance->func(instance->user_context, s.code, ESS_LEVEL_ERROR, s.message.c_str(),
                     s.message.c_str());
    }
  }
  return s.code;
}

template <typename T>
T* Alloc(size_t count = 1) {
  // calloc zeroes the memory, and a count of 0 still allocates one element, so a successful empty
  // result is a non-null pointer the caller can free like any other.
  return static_cast<T*>(std::calloc(count ? count : 1, sizeof(T)));
}

// Copies at most size - 1 bytes and always terminates; longer text is cut. For size 8 and
// "Scenario", 7 bytes "Scenari" and a '\0' are written.
void CopyField(char* dst, size_t size, std::string_view src) {
  size_t n = std::min(size - 1, src.size());
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// Only a null pointer counts as missing; an empty string is passed on to the store lookups.
bool Missing(const char* s) {
  return s == nullptr;
}

// Runs fn with the context locked; a failure goes to the instance's message callback.
template <typename Fn>
EssStatus WithContext(EssContext h, Fn fn) {
  // The shared_ptr keeps the context alive for this call even if EssLogout removes it from the
  // registry in the meantime.
  auto ctx = Objects().Get<Context>(h, Object::Kind::kContext);
  if (!ctx) return ESS_STS_BAD_HANDLE;
  Status s;
  {
    std::lock_guard<std::mutex> lock(ctx->mu);
    // EssLogout removes the handle before it takes this lock, so a call that got the context just
    // before logout finds the store reset and stops here.
    if (!ctx->store) return ESS_STS_BAD_HANDLE;  // logged out meanwhile
    s = fn(*ctx);
    // Any transaction that fn began and did not commit, for example after an early error return,
    // is rolled back, so a failed write leaves the store unchanged.
    if (ctx->store->in_transaction()) ctx->store->Rollback();
  }
  // The callback runs unlocked: it may call the API again, also on this context.
  return Notify(ctx->instance, s);
}

template <typename Fn>
EssStatus WithOutline(EssOutline h, EssMember member, Fn fn) {
  // Outline calls take no object lock: the outline is const and shared.
  auto obj = Objects().Get<OutlineObj>(h, Object::Kind::kOutline);
  if (!obj) return ESS_STS_BAD_HANDLE;
  const Outline& o = *obj->outline;
  // Member handles are the member's index plus 1; 0 is reserved for "no member", so valid handles
  // run from 1 to members.size(). For 120 members, handles 1 to 120 map to indexes 0 to 119.
  if (member == 0 || member > o.members.size()) {
    return Notify(obj->instance,
                  Error(ESS_STS_BAD_HANDLE, "member handle " + std::to_string(member) +
                                                " does not belong to this outline"));
  }
  return Notify(obj->instance, fn(o, static_cast<int32_t>(member - 1)));
}

// Supervisors skip the per-database lookup; for other users the store decides, and a lookup
// failure is reported through s.
int EffectiveBits(Context& ctx, const DbRow& db, Status* s) {
  if (ctx.supervisor) return kSupervisorBits;
  return ctx.store->AccessBits(ctx.user, db.id, s);
}

// Looks a database up and checks that the user may read it.
std::optional<DbRow> ReadableDb(Context& ctx, const char* app, const char* db, Status* s,
                                int* bits = nullptr) {
  if (Missing(app) || Missing(db)) {
    *s = Error(ESS_STS_BAD_ARGUMENT, "application and database names are required");
    return std::nullopt;
  }
  auto row = ctx.store->FindDb(app, db, s);
  if (!row) return std::nullopt;
  int b = EffectiveBits(ctx, *row, s);
  if (!s->ok()) return std::nullopt;
  if (!(b & kReadBits)) {
    *s = Error(ESS_STS_ACCESS_DENIED,
               "user " + ctx.user + " has no access to " + row->app + "." + row->name);
    return std::nullopt;
  }
  if (bits) *bits = b;
  return row;
}

// The active database, checked again on every use (it may have been deleted or access revoked).
std::optional<DbRow> ActiveDb(Context& ctx, Status* s, int* bits = nullptr) {
  if (ctx.active_app.empty()) {
    *s = Error(ESS_STS_NO_ACTIVE_DB, "no active database: call EssSetActive first");
    return std::nullopt;
  }
  return ReadableDb(ctx, ctx.active_app.c_str(), ctx.active_db.c_str(), s, bits);
}

// Any previous output is dropped first, so a failing report leaves nothing for EssGetString to
// return. The checks run inside a read transaction; errors before ReportOutput::Run leave it open
// for WithContext to roll back.
Status RunReport(Context& ctx, const std::string& script, bool output) {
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
  // The sort buffer size comes from the server setting on each run, so a changed setting applies
  // to the next report.
  s = SortBufferSetting(&sort_buffer);
  if (!s.ok()) return s;
  std::unique_ptr<ReportOutput> out;
  try {
    out = ReportOutput::Run(*ctx.store, *db, outline, std::move(reports), &s, sort_buffer);
  } catch (const std::bad_alloc&) {  // also the sort buffers a large setting asks for
    s = Error(ESS_STS_NO_MEMORY, "out of memory running the report (sort buffers of " +
                                     std::to_string(sort_buffer) + " bytes)");
  }
  // The read ends here on success and on failure of Run alike; the output must not need the read
  // transaction after Run has returned.
  ctx.store->Rollback();  // end of the read
  if (!out) return s;
  // When output is 0 the report still runs and its errors are still reported, but its text is
  // discarded.
  if (output) ctx.output = std::move(out);
  return Status::Ok();
}

// The cell a member combination names: the names of every cell dimension, '\t' separated.
Status CellOf(const Outline& o, uint16_t count, const EssMemberName* members, std::string* cell) {
  if (count > 0 && !members) return Error(ESS_STS_BAD_ARGUMENT, "member list is null");
  std::vector<int32_t> chosen(o.dims.size(), -1);
  for (uint16_t i = 0; i < count; ++i) {
    const char* name = members[i].name;
    // Each name must end within ESS_MBRNAME_LEN bytes; strnlen stops there, so an unterminated
    // buffer is never read past its field.
    size_t len = strnlen(name, ESS_MBRNAME_LEN);
    if (len == ESS_MBRNAME_LEN)
      return Error(ESS_STS_BAD_ARGUMENT,
                   "member name " + std::to_string(i + 1) + " is not terminated");
    int32_t m = o.Find(std::string_view(name, len));
    if (m < 0) return Error(ESS_STS_NOT_FOUND, "unknown member \"" + std::string(name, len) + "\"");
    int d = o.members[m].dim;
    // Attribute dimensions have no place in a cell key and are rejected.
    if (o.IsAttributeDim(d))
      return Error(ESS_STS_BAD_ARGUMENT,
                   "member \"" + std::string(name, len) + "\" is an attribute member");
    if (chosen[d] >= 0 && chosen[d] != m) {
      return Error(ESS_STS_BAD_ARGUMENT,
                   "the cell names two members of dimension " + o.members[o.dims[d].root].name);
    }
    chosen[d] = m;
  }
  cell->clear();
  // The key follows the order of o.cell_dims(), so the same cell gives the same string whatever
  // order the caller listed its members in; notes are stored and found by this exact string.
  for (int d : o.cell_dims()) {
    if (!cell->empty()) cell->push_back('\t');
    cell->append(o.members[chosen[d] >= 0 ? chosen[d] : o.dims[d].root].name);
  }
  return Status::Ok();
}

// Opens the active database for a note call: checks rights, returns the outline.
std::shared_ptr<const Outline> NoteDb(Context& ctx, bool write, Status* s, DbRow* db_out) {
  int bits = 0;
  auto db = ActiveDb(ctx, s, &bits);
  if (!db) return nullptr;
  if (write && !(bits & ESS_ACCESS_WRITE)) {
    *s = Error(ESS_STS_ACCESS_DENIED,
               "user " + ctx.user + " may not change notes of " + db->app + "." + db->name);
    return nullptr;
  }
  *db_out = *db;
  return CachedOutline(*ctx.store, *db, s);
}

// The statement's column order must match the indexes read here; EssLROGetCatalog and
// EssLROListObjects both select id, type, note, user and updated first.
void FillDesc(const Stmt& q, EssLroDesc* d) {
  // columns: id, type, note, user, updated
  d->handle = static_cast<uint32_t>(q.Int(0));
  d->type = static_cast<uint16_t>(q.Int(1));
  CopyField(d->note, sizeof d->note, q.Text(2));
  CopyField(d->user, sizeof d->user, q.Text(3));
  d->updated = q.Int(4);
}

}  // namespace
}  // namespace varsift::server

using namespace varsift::server;

namespace {
// *out is cleared before the handle is checked, so every failure leaves 0 behind. step returns an
// index or -1 for none, which becomes handle 0.
template <typename Step>
EssStatus Navigate(EssOutline outline, EssMember member, EssMember* out, Step step) {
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
// Empty text leaves *out as the caller set it, null in every caller here, and still succeeds;
// otherwise the result is a malloc'd copy with its terminator, for the caller to free.
Status TextResult(const std::string& text, char** out) {
  if (text.empty()) return Status::Ok();
  char* r = static_cast<char*>(std::malloc(text.size() + 1));
  if (!r) return Error(ESS_STS_NO_MEMORY, "out of memory");
  std::memcpy(r, text.c_str(), text.size() + 1);
  *out = r;
  return Status::Ok();
}
}  // namespace

extern "C" {

// The version is checked before the instance is registered, so the callback is called directly
// here: Notify could not find an unregistered instance.
EssStatus EssInit(const EssInitInfo* init, EssInstance* instance) {
  if (!init || !instance) return ESS_STS_BAD_ARGUMENT;
  *instance = 0;
  auto inst = std::make_shared<Instance>();
  inst->func = init->message_func;
  inst->user_context = init->user_context;
  if (init->version < ESS_API_VERSION_60 || init->version > ESS_API_VERSION_65) {
    if (inst->func) {
      inst->func(inst->user_context, ESS_STS_VERSION, ESS_LEVEL_ERROR, "unsupported API version",
                 "unsupported API version");
    }
    return ESS_STS_VERSION;
  }
  *instance = Objects().Add(inst);
  return 0;
}

// Contexts and outlines of the instance go first. Locking each context waits for a call still
// running on it, and the reset store turns later calls that already hold the context into
// ESS_STS_BAD_HANDLE. The instance itself is removed last.
EssStatus EssTerm(EssInstance instance) {
  if (!Objects().Get<Instance>(instance, Object::Kind::kInstance)) return ESS_STS_BAD_HANDLE;
  for (uint32_t h : Objects().OwnedBy(instance)) {
    auto obj = Objects().Remove(h);
    if (obj && obj->kind == Object::Kind::kContext) {
      auto* ctx = static_cast<Context*>(obj.get());
      std::lock_guard<std::mutex> lock(ctx->mu);
      ctx->output.reset();
      ctx->store.reset();
    }
  }
  Objects().Remove(instance);
  return 0;
}

EssStatus EssAlloc(EssInstance instance, size_t size, void** buffer) {
  if (!buffer) return ESS_STS_BAD_ARGUMENT;
  *buffer = nullptr;
  if (!Objects().Get<Instance>(instance, Object::Kind::kInstance)) return ESS_STS_BAD_HANDLE;
  *buffer = std::calloc(size ? size : 1, 1);
  return *buffer ? 0 : Notify(instance, Error(ESS_STS_NO_MEMORY, "out of memory"));
}

// The buffer is released with std::free, which matches the calloc and malloc allocations this API
// hands out.
EssStatus EssFree(EssInstance instance, void* buffer) {
  if (!Objects().Get<Instance>(instance, Object::Kind::kInstance)) return ESS_STS_BAD_HANDLE;
  std::free(buffer);
  return 0;
}

// All outputs are cleared first, so every failure leaves null pointers and zero counts behind.
EssStatus EssLogin(EssInstance instance, const char* server, const char* user, const char* password,
                   uint16_t* db_count, EssAppDbName** dbs, EssContext* context) {
  if (context) *context = 0;
  if (db_count) *db_count = 0;
  if (dbs) *dbs = nullptr;
  if (!Objects().Get<Instance>(instance, Object::Kind::kInstance)) return ESS_STS_BAD_HANDLE;
  if (Missing(server) || Missing(user) || Missing(password) || !context) {
    return Notify(instance, Error(ESS_STS_BAD_ARGUMENT,
                                  "EssLogin needs a server, a user, a password and a context"));
  }
  std::string path;
  Status s = ResolveStorePath(server, &path);
  if (!s.ok()) return Notify(instance, s);
  auto ctx = std::make_shared<Context>();
  ctx->instance = instance;
  // Opening the store precedes the password check; on any failure below, the context has not been
  // registered and is freed on return, closing the store.
  ctx->store = Store::Open(path, Store::Mode::kOpenExisting, &s);
  if (!ctx->store) return Notify(instance, s);
  auto row = ctx->store->FindUser(user, &s);
  if (!row && s.code != ESS_STS_NOT_FOUND) return Notify(instance, s);
  // An unknown user still goes through SpendVerifyTime, and both an unknown user and a wrong
  // password return the same error text.
  if (!row) SpendVerifyTime(password);
  if (!row || !VerifyPassword(row->hash, password)) {
    return Notify(instance, Error(ESS_STS_LOGIN_FAILED,
                                  std::string("login of user ") + user + " to " + server +
                                      " failed: unknown user or wrong password"));
  }
  ctx->user = row->name;
  ctx->supervisor = row->supervisor;
  std::vector<DbRow> readable;
  // Errors from ListDbs and from each EffectiveBits call gather in s and are checked once after
  // the loop.
  for (const DbRow& db : ctx->store->ListDbs(std::nullopt, &s)) {
    if (EffectiveBits(*ctx, db, &s) & kReadBits) readable.push_back(db);
  }
  if (!s.ok()) return Notify(instance, s);
  if (dbs) {
    *dbs = Alloc<EssAppDbName>(readable.size());
    if (!*dbs) return Notify(instance, Error(ESS_STS_NO_MEMORY, "out of memory"));
    for (size_t i = 0; i < readable.size(); ++i) {
      CopyField((*dbs)[i].app, ESS_APPNAME_LEN, readable[i].app);
      CopyField((*dbs)[i].db, ESS_DBNAME_LEN, readable[i].name);
    }
  }
  // The count is clamped to 16 bits while the array holds every database; with 70000 databases the
  // count reads 65535.
  if (db_count) *db_count = static_cast<uint16_t>(std::min<size_t>(readable.size(), UINT16_MAX));
  *context = Objects().Add(ctx);
  return 0;
}

// The handle is removed first so no new call can find it; the lock then waits for a call already
// running on it before the store is closed.
EssStatus EssLogout(EssContext context) {
  auto ctx = Objects().Get<Context>(context, Object::Kind::kContext);
  if (!ctx) return ESS_STS_BAD_HANDLE;
  Objects().Remove(context);
  std::lock_guard<std::mutex> lock(ctx->mu);
  ctx->output.reset();
  ctx->store.reset();
  return 0;
}

EssStatus EssSetActive(EssContext context, const char* app, const char* db, uint16_t* access) {
  if (access) *access = 0;
  return WithContext(context, [&](Context& ctx) {
    Status s;
    int bits = 0;
    auto row = ReadableDb(ctx, app, db, &s, &bits);
    if (!row) return s;
    // The names stored are those from the store's row, not the caller's spelling.
    ctx.active_app = row->app;
    ctx.active_db = row->name;
    if (access) *access = static_cast<uint16_t>(bits);
    return Status::Ok();
  });
}

EssStatus EssClearActive(EssContext context) {
  return WithContext(context, [&](Context& ctx) {
    ctx.active_app.clear();
    ctx.active_db.clear();
    // Report output belongs to the active database, so it goes with it.
    ctx.output.reset();
    return Status::Ok();
  });
}

EssStatus EssGetDatabaseInfo(EssContext context, const char* app, const char* db,
                             EssDbInfo** info) {
  if (info) *info = nullptr;
  return WithContext(context, [&](Context& ctx) {
    if (!info) return Error(ESS_STS_BAD_ARGUMENT, "EssGetDatabaseInfo needs a result pointer");
    Status s = ctx.store->BeginRead();
    if (!s.ok()) return s;
    auto row = ReadableDb(ctx, app, db, &s);
    if (!row) return s;
    auto outline = CachedOutline(*ctx.store, *row, &s);
    // A database without a loadable outline (ESS_STS_NOT_FOUND) is still described, with zero
    // dimensions and members; other errors fail the call.
    if (!outline && s.code != ESS_STS_NOT_FOUND) return s;
    EssDbInfo* r = Alloc<EssDbInfo>();
    if (!r) return Error(ESS_STS_NO_MEMORY, "out of memory");
    CopyField(r->app, sizeof r->app, row->app);
    CopyField(r->db, sizeof r->db, row->name);
    CopyField(r->description, sizeof r->description, row->description);
    r->retrieval_buffer_size = static_cast<uint32_t>(row->retrieval_buffer);
    r->dimension_count = outline ? static_cast<uint32_t>(outline->dims.size()) : 0;
    r->member_count = outline ? static_cast<uint32_t>(outline->members.size()) : 0;
    r->level0_cell_count = static_cast<uint64_t>(row->cell_count);
    *info = r;
    return Status::Ok();
  });
}

EssStatus EssListApplications(EssContext context, uint16_t* count, EssAppName** apps) {
  if (count) *count = 0;
  if (apps) *apps = nullptr;
  return WithContext(context, [&](Context& ctx) {
    if (!count || !apps)
      return Error(ESS_STS_BAD_ARGUMENT, "EssListApplications needs result pointers");
    Status s;
    std::vector<std::string> names;
    for (const DbRow& db : ctx.store->ListDbs(std::nullopt, &s)) {
      // Only adjacent repeats are skipped, so each application gives one name only when ListDbs
      // returns its databases next to each other.
      if ((EffectiveBits(ctx, db, &s) & kReadBits) && (names.empty() || names.back() != db.app))
        names.push_back(db.app);
    }
    // A supervisor gets every application from ListApps instead, including those with no
    // databases; the list built above is discarded.
    if (ctx.supervisor) {
      names.clear();
      for (const AppRow& a : ctx.store->ListApps(&s)) names.push_back(a.name);
    }
    if (!s.ok()) return s;
    *apps = Alloc<EssAppName>(names.size());
    if (!*apps) return Error(ESS_STS_NO_MEMORY, "out of memory");
    for (size_t i = 0; i < names.size(); ++i) CopyField((*apps)[i].name, ESS_APPNAME_LEN, names[i]);
    *count = static_cast<uint16_t>(std::min<size_t>(names.size(), UINT16_MAX));
    return Status::Ok();
  });
}

EssStatus EssListDatabases(EssContext context, const char* app, uint16_t* count,
                           EssAppDbName** dbs) {
  if (count) *count = 0;
  if (dbs) *dbs = nullptr;
  return WithContext(context, [&](Context& ctx) {
    if (!count || !dbs)
      return Error(ESS_STS_BAD_ARGUMENT, "EssListDatabases needs result pointers");
    Status s;
    std::optional<int64_t> app_id;
    if (app) {
      auto a = ctx.store->FindApp(app, &s);
      if (!a) return s;
      app_id = a->id;
    }
    std::vector<DbRow> list;
    for (const DbRow& db : ctx.store->ListDbs(app_id, &s)) {
      if (EffectiveBits(ctx, db, &s) & kReadBits) list.push_back(db);
    }
    if (!s.ok()) return s;
    *dbs = Alloc<EssAppDbName>(list.size());
    if (!*dbs) return Error(ESS_STS_NO_MEMORY, "out of memory");
    for (size_t i = 0; i < list.size(); ++i) {
      CopyField((*dbs)[i].app, ESS_APPNAME_LEN, list[i].app);
      CopyField((*dbs)[i].db, ESS_DBNAME_LEN, list[i].name);
    }
    *count = static_cast<uint16_t>(std::min<size_t>(list.size(), UINT16_MAX));
    return Status::Ok();
  });
}

EssStatus EssGetApplicationState(EssContext context, const char* app, EssAppState** state) {
  if (state) *state = nullptr;
  return WithContext(context, [&](Context& ctx) {
    if (!state || Missing(app))
      return Error(ESS_STS_BAD_ARGUMENT, "EssGetApplicationState needs an application");
    Status s;
    auto a = ctx.store->FindApp(app, &s);
    if (!a) return s;
    int readable = 0;
    auto dbs = ctx.store->ListDbs(a->id, &s);
    // Readability is counted only for the access check below; database_count reports all databases
    // of the application.
    for (const DbRow& db : dbs) readable += (EffectiveBits(ctx, db, &s) & kReadBits) ? 1 : 0;
    if (!s.ok()) return s;
    if (!ctx.supervisor && readable == 0) {
      return Error(ESS_STS_ACCESS_DENIED,
                   "user " + ctx.user + " has no access to application " + a->name);
    }
    EssAppState* r = Alloc<EssAppState>();
    if (!r) return Error(ESS_STS_NO_MEMORY, "out of memory");
    CopyField(r->description, sizeof r->description, a->description);
    r->database_count = static_cast<uint16_t>(dbs.size());
    *state = r;
    return Status::Ok();
  });
}

EssStatus EssGetDatabaseState(EssContext context, const char* app, const char* db,
                              EssDbState** state) {
  if (state) *state = nullptr;
  return WithContext(context, [&](Context& ctx) {
    if (!state) return Error(ESS_STS_BAD_ARGUMENT, "EssGetDatabaseState needs a result pointer");
    Status s;
    auto row = ReadableDb(ctx, app, db, &s);
    if (!row) return s;
    EssDbState* r = Alloc<EssDbState>();
    if (!r) return Error(ESS_STS_NO_MEMORY, "out of memory");
    CopyField(r->description, sizeof r->description, row->description);
    r->retrieval_buffer_size = static_cast<uint32_t>(row->retrieval_buffer);
    *state = r;
    return Status::Ok();
  });
}

EssStatus EssGetDatabaseAccess(EssContext context, const char* user, const char* app,
                               const char* db, uint16_t* count, EssUserDb** records) {
  if (count) *count = 0;
  if (records) *records = nullptr;
  return WithContext(context, [&](Context& ctx) {
    if (!count || !records || Missing(app) || Missing(db)) {
      return Error(ESS_STS_BAD_ARGUMENT,
                   "EssGetDatabaseAccess needs an application, a database and result pointers");
    }
    // A null or empty user means every user, which only a supervisor may ask for; other users may
    // ask only about themselves, matched without regard to case.
    std::string who = user ? user : "";
    if (!ctx.supervisor && (who.empty() || strcasecmp(who.c_str(), ctx.user.c_str()) != 0)) {
      return Error(ESS_STS_ACCESS_DENIED,
                   "only a supervisor may read the access rights of other users");
    }
    Status s;
    auto row = ctx.store->FindDb(app, db, &s);
    if (!row) return s;
    std::vector<UserRow> users;
    if (who.empty()) {
      users = ctx.store->ListUsers(&s);
    } else if (auto u = ctx.store->FindUser(who, &s)) {
      users.push_back(*u);
    } else {
      return s;
    }
    std::vector<int> bits;
    for (const UserRow& u : users)
      bits.push_back(u.supervisor ? kSupervisorBits : ctx.store->AccessBits(u.name, row->id, &s));
    if (!s.ok()) return s;
    *records = Alloc<EssUserDb>(users.size());
    if (!*records) return Error(ESS_STS_NO_MEMORY, "out of memory");
    for (size_t i = 0; i < users.size(); ++i) {
      EssUserDb& r = (*records)[i];
      CopyField(r.user, sizeof r.user, users[i].name);
      CopyField(r.app, sizeof r.app, row->app);
      CopyField(r.db, sizeof r.db, row->name);
      r.access = static_cast<uint16_t>(bits[i]);
    }
    *count = static_cast<uint16_t>(std::min<size_t>(users.size(), UINT16_MAX));
    // s is known to be ok at this point, having been checked before the allocation.
    return s;
  });
}

EssStatus EssGetUser(EssContext context, const char* user, EssUserInfo** info) {
  if (info) *info = nullptr;
  return WithContext(context, [&](Context& ctx) {
    if (!info || Missing(user)) return Error(ESS_STS_BAD_ARGUMENT, "EssGetUser needs a user name");
    // Non-supervisors may read only their own record; names compare without regard to case.
    if (!ctx.supervisor && strcasecmp(user, ctx.user.c_str()) != 0) {
      return Error(ESS_STS_ACCESS_DENIED, "only a supervisor may read other users");
    }
    Status s;
    auto row = ctx.store->FindUser(user, &s);
    if (!row) return s;
    EssUserInfo* r = Alloc<EssUserInfo>();
    if (!r) return Error(ESS_STS_NO_MEMORY, "out of memory");
    CopyField(r->name, sizeof r->name, row->name);
    r->supervisor = row->supervisor ? 1 : 0;
    *info = r;
    return Status::Ok();
  });
}

EssStatus EssReport(EssContext context, int output, int lock, const char* script) {
  return WithContext(context, [&](Context& ctx) {
    // A one-shot report cancels any report being built piece by piece on this context.
    ctx.building_report = false;
    ctx.script.clear();
    if (!script) return Error(ESS_STS_BAD_ARGUMENT, "EssReport needs a script");
    if (lock) return Error(ESS_STS_UNSUPPORTED, "reports that lock cells are not supported");
    return RunReport(ctx, script, output != 0);
  });
}

// Starts collecting a script: EssSendString appends to it and EssEndReport runs it. Previous
// output is dropped at once.
EssStatus EssBeginReport(EssContext context, int output, int lock) {
  return WithContext(context, [&](Context& ctx) {
    if (lock) return Error(ESS_STS_UNSUPPORTED, "reports that lock cells are not supported");
    ctx.output.reset();
    ctx.building_report = true;
    ctx.report_output = output != 0;
    ctx.script.clear();
    return Status::Ok();
  });
}

EssStatus EssSendString(EssContext context, const char* text) {
  return WithContext(context, [&](Context& ctx) {
    if (!ctx.building_report)
      return Error(ESS_STS_REPORT_STATE, "EssSendString without EssBeginReport");
    if (!text) return Error(ESS_STS_BAD_ARGUMENT, "EssSendString needs a text");
    size_t n = std::strlen(text);
    // Going over the limit abandons the whole script, not just this piece; the caller has to call
    // EssBeginReport again.
    if (ctx.script.size() + n > kMaxScript) {
      ctx.building_report = false;
      ctx.script.clear();
      return Error(ESS_STS_BAD_ARGUMENT, "the report script is longer than 16 MiB");
    }
    ctx.script.append(text, n);
    return Status::Ok();
  });
}

EssStatus EssEndReport(EssContext context) {
  return WithContext(context, [&](Context& ctx) {
    if (!ctx.building_report)
      return Error(ESS_STS_REPORT_STATE, "EssEndReport without EssBeginReport");
    ctx.building_report = false;
    // The moved-from string is left in a valid but unspecified state, so it is cleared explicitly.
    std::string script = std::move(ctx.script);
    ctx.script.clear();
    return RunReport(ctx, script, ctx.report_output);
  });
}

// Success with a null piece means no output: none was kept, or it has been read to the end. On the
// end or on an error the output is dropped, so later calls also return null.
EssStatus EssGetString(EssContext context, char** piece) {
  if (piece) *piece = nullptr;
  return WithContext(context, [&](Context& ctx) {
    if (!piece) return Error(ESS_STS_BAD_ARGUMENT, "EssGetString needs a result pointer");
    if (!ctx.output) return Status::Ok();
    std::string text;
    Status s = ctx.output->NextPiece(kPieceSize, &text);
    if (!s.ok() || text.empty()) {
      ctx.output.reset();
      return s;
    }
    char* r = static_cast<char*>(std::malloc(text.size() + 1));
    if (!r) return Error(ESS_STS_NO_MEMORY, "out of memory");
    // std::string keeps a '\0' after its data, so copying size() + 1 bytes gives a terminated C
    // string.
    std::memcpy(r, text.data(), text.size() + 1);
    *piece = r;
    return Status::Ok();
  });
}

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
    // When both are given, the object's file name must equal the database name, compared without
    // regard to case; a file name alone or a database alone is not checked here.
    if (object->file_name && object->db && strcasecmp(object->file_name, object->db) != 0) {
      return Error(ESS_STS_NOT_FOUND,
                   std::string("outline object ") + object->file_name + " does not exist");
    }
    // The read transaction covers the lookup and the load; WithContext rolls it back afterwards,
    // which the outline handle does not need because the outline is held in memory.
    Status s = ctx.store->BeginRead();
    if (!s.ok()) return s;
    auto row = ReadableDb(ctx, object->app, object->db, &s);
    if (!row) return s;
    auto o = CachedOutline(*ctx.store, *row, &s);
    if (!o) return s;
    auto obj = std::make_shared<OutlineObj>();
    // The handle belongs to the context's instance, not the context, so EssTerm removes it but
    // EssLogout leaves it valid.
    obj->instance = ctx.instance;
    obj->outline = std::move(o);
    *outline = Objects().Add(obj);
    return Status::Ok();
  });
}

EssStatus EssOtlCloseOutline(EssOutline outline) {
  auto obj = Objects().Get<OutlineObj>(outline, Object::Kind::kOutline);
  if (!obj) return ESS_STS_BAD_HANDLE;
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
    // Top-level members have parent -1 and are dimension roots; their next sibling is the next
    // dimension's root, and after the last dimension there is none (0).
    if (mem.parent >= 0) return mem.next_sibling;
    size_t d = mem.dim + 1;  // dimensions are the siblings at the top
    return d < o.dims.size() ? o.dims[d].root : -1;
  });
}

EssStatus EssOtlGetParent(EssOutline outline, EssMember member, EssMember* parent) {
  return Navigate(outline, member, parent,
                  [](const Outline& o, int32_t m) { return o.members[m].parent; });
}

// Walks the chain of members that share one base; the chain ends at 0.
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
  // An unknown name is not an error: the call returns 0 with *member set to 0.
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
    EssMemberInfo* r = Alloc<EssMemberInfo>();
    if (!r) return Error(ESS_STS_NO_MEMORY, "out of memory");
    CopyField(r->name, sizeof r->name, mem.name);
    r->level = mem.level;
    r->generation = mem.generation;
    r->consolidation = mem.consolidation;
    // Shared members report ESS_STORAGE_SHARED rather than their own storage, and is_shared says
    // the same.
    r->data_storage = mem.is_shared() ? uint16_t{ESS_STORAGE_SHARED} : uint16_t{mem.storage};
    r->dimension_type = dim.type;
    r->dimension_storage = dim.storage;
    // Dimension numbers are given 1-based.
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
    // A shared member has no alias of its own and shows its base member's alias; an empty alias
    // gives a null pointer.
    return TextResult(mem.is_shared() ? o.members[mem.base].alias : mem.alias, alias);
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

// The structure is freed with std::free, matching the Alloc and malloc results of the outline
// calls.
EssStatus EssOtlFreeStructure(EssOutline outline, void* structure) {
  if (!Objects().Get<OutlineObj>(outline, Object::Kind::kOutline)) return ESS_STS_BAD_HANDLE;
  std::free(structure);
  return 0;
}

EssStatus EssLROAddObject(EssContext context, uint16_t member_count, const EssMemberName* members,
                          EssLroDesc* desc) {
  return WithContext(context, [&](Context& ctx) {
    if (!desc) return Error(ESS_STS_BAD_ARGUMENT, "EssLROAddObject needs an object descriptor");
    // Only cell notes are stored; other object types are refused before anything is written.
    if (desc->type != ESS_LRO_TYPE_CELL_NOTE)
      return Error(ESS_STS_UNSUPPORTED, "only cell notes (type 0) are held");
    size_t len = strnlen(desc->note, ESS_LRO_NOTE_LEN);
    // The note must end within its field; a full field without '\0' is refused rather than cut
    // short.
    if (len == ESS_LRO_NOTE_LEN)
      return Error(ESS_STS_BAD_ARGUMENT, "the note is longer than 599 bytes or not terminated");
    // The write transaction begins before the rights and cell checks, so any failure after this
    // point is rolled back by WithContext.
    Status s = ctx.store->BeginWrite();
    if (!s.ok()) return s;
    DbRow db;
    auto o = NoteDb(ctx, true, &s, &db);
    if (!o) return s;
    std::string cell;
    s = CellOf(*o, member_count, members, &cell);
    if (!s.ok()) return s;
    // Seconds since the epoch; the same value is stored and returned to the caller in
    // desc->updated.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    Stmt q(ctx.store->db(),
           "INSERT INTO notes(db_id, cell, type, note, user, updated) VALUES (?, ?, ?, ?, ?, ?)");
    q.Bind(1, db.id)
        .Bind(2, cell)
        .Bind(3, int64_t{desc->type})
        .Bind(4, std::string_view(desc->note, len));
    q.Bind(5, ctx.user).Bind(6, now);
    if (q.Step() != SQLITE_DONE) return ctx.store->SqlError("cannot store the note");
    const int64_t id = sqlite3_last_insert_rowid(ctx.store->db());
    // Handles are 32 bits on the API; a row id beyond that fails before the commit, so the insert
    // is rolled back.
    if (id > UINT32_MAX) return Error(ESS_STS_INTERNAL, "note numbers are exhausted");
    s = ctx.store->Commit();
    if (!s.ok()) return s;
    // The descriptor is filled only after a successful commit, so the caller never sees a handle
    // that was not stored.
    desc->handle = static_cast<uint32_t>(id);
    CopyField(desc->user, sizeof desc->user, ctx.user);
    desc->updated = now;
    return Status::Ok();
  });
}

EssStatus EssLROGetCatalog(EssContext context, uint16_t member_count, const EssMemberName* members,
                           uint32_t* count, EssLroDesc** catalog) {
  if (count) *count = 0;
  if (catalog) *catalog = nullptr;
  return WithContext(context, [&](Context& ctx) {
    if (!count || !catalog)
      return Error(ESS_STS_BAD_ARGUMENT, "EssLROGetCatalog needs result pointers");
    Status s = ctx.store->BeginRead();
    if (!s.ok()) return s;
    DbRow db;
    auto o = NoteDb(ctx, false, &s, &db);
    if (!o) return s;
    std::string cell;
    s = CellOf(*o, member_count, members, &cell);
    if (!s.ok()) return s;
    Stmt q(
        ctx.store->db(),
        "SELECT id, type, note, user, updated FROM notes WHERE db_id = ? AND cell = ? ORDER BY id");
    q.Bind(1, db.id).Bind(2, cell);
    std::vector<EssLroDesc> out;
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
      out.emplace_back();
      // Zeroing first means every field FillDesc does not set, and any padding, reaches the caller
      // as zero.
      std::memset(&out.back(), 0, sizeof(EssLroDesc));
      FillDesc(q, &out.back());
    }
    if (rc != SQLITE_DONE) return ctx.store->SqlError("cannot read notes");
    *catalog = Alloc<EssLroDesc>(out.size());
    if (!*catalog) return Error(ESS_STS_NO_MEMORY, "out of memory");
    std::copy(out.begin(), out.end(), *catalog);
    *count = static_cast<uint32_t>(out.size());
    return Status::Ok();
  });
}

EssStatus EssLROListObjects(EssContext context, const char* user, int64_t since, uint32_t* count,
                            EssLroInfo** objects) {
  if (count) *count = 0;
  if (objects) *objects = nullptr;
  return WithContext(context, [&](Context& ctx) {
    if (!count || !objects)
      return Error(ESS_STS_BAD_ARGUMENT, "EssLROListObjects needs result pointers");
    Status s = ctx.store->BeginRead();
    if (!s.ok()) return s;
    DbRow db;
    auto o = NoteDb(ctx, false, &s, &db);
    if (!o) return s;
    Stmt q(ctx.store->db(),
           "SELECT id, type, note, user, updated, cell FROM notes WHERE db_id = ?1 "
           "AND (?2 = '' OR user = ?2) AND (?3 < 0 OR updated >= ?3) ORDER BY id");
    q.Bind(1, db.id).Bind(2, std::string_view(user ? user : "")).Bind(3, since);
    std::vector<EssLroDesc> descs;
    std::vector<std::vector<std::string>> cells;
    size_t names = 0;
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
      descs.emplace_back();
      std::memset(&descs.back(), 0, sizeof(EssLroDesc));
      FillDesc(q, &descs.back());
      std::vector<std::string> parts;
      std::string cell = q.Text(5);
      // Splits the stored cell key back into member names at each '\t'; "Jan\tCola\tMarket" gives
      // three names, and a key with no tab gives one.
      for (size_t b = 0;;) {
        size_t e = cell.find('\t', b);
        parts.push_back(cell.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos) break;
        b = e + 1;
      }
      names += parts.size();
      cells.push_back(std::move(parts));
    }
    if (rc != SQLITE_DONE) return ctx.store->SqlError("cannot read notes");
    // One calloc block holds every result: first the EssLroInfo array, then all member names in
    // row order. The extra byte keeps the size non-zero when nothing matches, and the caller frees
    // the whole block with one call.
    const size_t head = descs.size() * sizeof(EssLroInfo);
    char* block = static_cast<char*>(std::calloc(1, head + names * sizeof(EssMemberName) + 1));
    if (!block) return Error(ESS_STS_NO_MEMORY, "out of memory");
    auto* infos = reinterpret_cast<EssLroInfo*>(block);
    auto* name_area = reinterpret_cast<EssMemberName*>(block + head);
    for (size_t i = 0; i < descs.size(); ++i) {
      infos[i].desc = descs[i];
      infos[i].member_count = static_cast<uint32_t>(cells[i].size());
      // Each info points at its own run of names inside the shared area; name_area moves on by the
      // number of names copied for each row.
      infos[i].members = name_area;
      for (const std::string& n : cells[i]) CopyField((name_area++)->name, ESS_MBRNAME_LEN, n);
    }
    *objects = infos;
    *count = static_cast<uint32_t>(descs.size());
    return Status::Ok();
  });
}

EssStatus EssLRODeleteObject(EssContext context, uint16_t member_count,
                             const EssMemberName* members, uint32_t handle) {
  return WithContext(context, [&](Context& ctx) {
    Status s = ctx.store->BeginWrite();
    if (!s.ok()) return s;
    DbRow db;
    auto o = NoteDb(ctx, true, &s, &db);
    if (!o) return s;
    std::string cell;
    s = CellOf(*o, member_count, members, &cell);
    if (!s.ok()) return s;
    // The note must match its id, the active database and the named cell; a right id under another
    // cell is not deleted.
    Stmt q(ctx.store->db(), "DELETE FROM notes WHERE id = ? AND db_id = ? AND cell = ?");
    q.Bind(1, int64_t{handle}).Bind(2, db.id).Bind(3, cell);
    if (q.Step() != SQLITE_DONE) return ctx.store->SqlError("cannot delete the note");
    // No deleted row fails the call, and WithContext then rolls back the open write.
    if (sqlite3_changes(ctx.store->db()) == 0) {
      return Error(ESS_STS_NOT_FOUND, "the cell has no object " + std::to_string(handle));
    }
    return ctx.store->Commit();
  });
}

EssStatus EssLRODeleteCellObjects(EssContext context, uint16_t member_count,
                                  const EssMemberName* members, uint32_t* deleted) {
  if (deleted) *deleted = 0;
  return WithContext(context, [&](Context& ctx) {
    Status s = ctx.store->BeginWrite();
    if (!s.ok()) return s;
    DbRow db;
    auto o = NoteDb(ctx, true, &s, &db);
    if (!o) return s;
    std::string cell;
    s = CellOf(*o, member_count, members, &cell);
    if (!s.ok()) return s;
    Stmt q(ctx.store->db(), "DELETE FROM notes WHERE db_id = ? AND cell = ?");
    q.Bind(1, db.id).Bind(2, cell);
    if (q.Step() != SQLITE_DONE) return ctx.store->SqlError("cannot delete notes");
    // Read before the commit, while it still counts this statement's deletions; *deleted is set
    // only once the commit has succeeded.
    const int n = sqlite3_changes(ctx.store->db());
    s = ctx.store->Commit();
    if (s.ok() && deleted) *deleted = static_cast<uint32_t>(n);
    return s;
  });
}

}  // extern "C"
