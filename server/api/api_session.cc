// The C API: instances, logins, the active database and the catalog.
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

extern "C" {

EssStatus EssInit(const EssInitInfo* init, EssInstance* instance) {
  if (!init || !instance) return ESS_STS_BAD_ARGUMENT;
  *instance = 0;
  auto inst = std::make_shared<Instance>();
  inst->func = init->message_func;
  inst->user_context = init->user_context;
  // Only API versions from ESS_API_VERSION_60 through ESS_API_VERSION_65 are accepted.
  if (init->version < ESS_API_VERSION_60 || init->version > ESS_API_VERSION_65) {
    // The instance is not registered yet, so its callback is called directly in place of Notify.
    if (inst->func) {
      inst->func(inst->user_context, ESS_STS_VERSION, ESS_LEVEL_ERROR, "unsupported API version",
                 "unsupported API version");
    }
    return ESS_STS_VERSION;
  }
  *instance = Objects().Add(inst);
  return 0;
}

EssStatus EssTerm(EssInstance instance) {
  if (!Objects().Get<Instance>(instance, Object::Kind::kInstance)) return ESS_STS_BAD_HANDLE;
  // Every context and outline of the instance is removed before the instance itself, so none of
  // their handles stays valid.
  for (uint32_t h : Objects().OwnedBy(instance)) {
    auto obj = Objects().Remove(h);
    if (obj && obj->kind == Object::Kind::kContext) {
      auto* ctx = static_cast<Context*>(obj.get());
      // Taking the context's lock waits for a call still running on it; after the store is
      // cleared, WithContext rejects the context.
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

EssStatus EssFree(EssInstance instance, void* buffer) {
  if (!Objects().Get<Instance>(instance, Object::Kind::kInstance)) return ESS_STS_BAD_HANDLE;
  std::free(buffer);
  return 0;
}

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
  ctx->store = Store::Open(path, Store::Mode::kOpenExisting, &s);
  if (!ctx->store) return Notify(instance, s);
  auto row = ctx->store->FindUser(user, &s);
  // Only a not-found user counts as a failed login; any other store error is reported as it is.
  if (!row && s.code != ESS_STS_NOT_FOUND) return Notify(instance, s);
  // An unknown user also goes through SpendVerifyTime before the same login failure as a wrong
  // password, so both cases report one message.
  if (!row) SpendVerifyTime(password);
  if (!row || !VerifyPassword(row->hash, password)) {
    return Notify(instance, Error(ESS_STS_LOGIN_FAILED,
                                  std::string("login of user ") + user + " to " + server +
                                      " failed: unknown user or wrong password"));
  }
  // The stored name is kept, not the name as typed, so later messages and access lookups use the
  // stored form.
  ctx->user = row->name;
  ctx->supervisor = row->supervisor;
  std::vector<DbRow> readable;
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
  if (db_count) *db_count = static_cast<uint16_t>(std::min<size_t>(readable.size(), UINT16_MAX));
  *context = Objects().Add(ctx);
  return 0;
}

EssStatus EssLogout(EssContext context) {
  auto ctx = Objects().Get<Context>(context, Object::Kind::kContext);
  if (!ctx) return ESS_STS_BAD_HANDLE;
  // The handle is removed before locking, so new calls fail at once; the lock then waits for a
  // call already running on the context.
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
    // The names stored are those of the found row, not the arguments as passed.
    ctx.active_app = row->app;
    ctx.active_db = row->name;
    // The rights are returned as found now; ActiveDb checks them again on every later use.
    if (access) *access = static_cast<uint16_t>(bits);
    return Status::Ok();
  });
}

EssStatus EssClearActive(EssContext context) {
  return WithContext(context, [&](Context& ctx) {
    ctx.active_app.clear();
    ctx.active_db.clear();
    // Report output is dropped too, since it belongs to the database that is no longer active.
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
    // A database without an outline is still described, with zero dimensions and members.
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
      // Duplicates are skipped only when they are adjacent, so this relies on ListDbs returning
      // the databases of one application together.
      if ((EffectiveBits(ctx, db, &s) & kReadBits) && (names.empty() || names.back() != db.app))
        names.push_back(db.app);
    }
    // A supervisor's list is replaced by every application, including those with no databases.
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
    // A null application lists readable databases of every application; an unknown name fails with
    // the lookup's status.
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
    for (const DbRow& db : dbs) readable += (EffectiveBits(ctx, db, &s) & kReadBits) ? 1 : 0;
    if (!s.ok()) return s;
    // A user may see an application when at least one of its databases is readable; database_count
    // below still counts all its databases.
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
    std::string who = user ? user : "";
    // A non-supervisor may only ask about themselves, named explicitly and matched ignoring case;
    // a null or empty user lists every user and needs a supervisor.
    if (!ctx.supervisor && (who.empty() || strcasecmp(who.c_str(), ctx.user.c_str()) != 0)) {
      return Error(ESS_STS_ACCESS_DENIED,
                   "only a supervisor may read the access rights of other users");
    }
    Status s;
    // The database is looked up without a readable check; the rights of the caller are settled by
    // the user check above.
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
    return s;
  });
}

EssStatus EssGetUser(EssContext context, const char* user, EssUserInfo** info) {
  if (info) *info = nullptr;
  return WithContext(context, [&](Context& ctx) {
    if (!info || Missing(user)) return Error(ESS_STS_BAD_ARGUMENT, "EssGetUser needs a user name");
    // A non-supervisor may only read their own record, matched ignoring case.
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

}  // extern "C"
