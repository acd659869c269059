// The registry under the C API: the handles of instances, login contexts and open outlines,
// and what every API area shares (locking a context, the message callback, access checks, the
// active database, reports, cells of notes).
#pragma once

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "olap_api.h"
#include "report.h"
#include "store.h"

namespace varsift::server::api {

inline constexpr size_t kPieceSize = 64 * 1024;

inline constexpr size_t kMaxScript = 16 * 1024 * 1024;

inline constexpr int kReadBits =
    ESS_ACCESS_READ | ESS_ACCESS_WRITE | ESS_ACCESS_CALC | ESS_ACCESS_DESIGN;

inline constexpr int kSupervisorBits =
    ESS_ACCESS_READ | ESS_ACCESS_WRITE | ESS_ACCESS_CALC | ESS_ACCESS_DESIGN;

struct Object {
  enum class Kind { kInstance, kContext, kOutline };
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  const Kind kind;
  std::mutex mu;  // one call at a time per object
};

struct Instance : Object {
  Instance() : Object(Kind::kInstance) {}
  EssMessageFunc func = nullptr;
  void* user_context = nullptr;
};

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

struct OutlineObj : Object {
  OutlineObj() : Object(Kind::kOutline) {}
  EssInstance instance = 0;
  std::shared_ptr<const Outline> outline;
};

class Registry {
 public:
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
    if (h == 0 || it == objects_.end() || it->second->kind != kind) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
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

Registry& Objects();

// Outlines are shared between contexts while their version stays the same.
std::shared_ptr<const Outline> CachedOutline(Store& store, const DbRow& db, Status* status);

EssStatus Notify(EssInstance inst, const Status& s);

template <typename T>
T* Alloc(size_t count = 1) {
  return static_cast<T*>(std::calloc(count ? count : 1, sizeof(T)));
}

void CopyField(char* dst, size_t size, std::string_view src);

bool Missing(const char* s);

// Runs fn with the context locked; a failure goes to the instance's message callback.
template <typename Fn>
EssStatus WithContext(EssContext h, Fn fn) {
  auto ctx = Objects().Get<Context>(h, Object::Kind::kContext);
  if (!ctx) return ESS_STS_BAD_HANDLE;
  Status s;
  {
    std::lock_guard<std::mutex> lock(ctx->mu);
    if (!ctx->store) return ESS_STS_BAD_HANDLE;  // logged out meanwhile
    s = fn(*ctx);
    if (ctx->store->in_transaction()) ctx->store->Rollback();
  }
  // The callback runs unlocked: it may call the API again, also on this context.
  return Notify(ctx->instance, s);
}

template <typename Fn>
EssStatus WithOutline(EssOutline h, EssMember member, Fn fn) {
  auto obj = Objects().Get<OutlineObj>(h, Object::Kind::kOutline);
  if (!obj) return ESS_STS_BAD_HANDLE;
  const Outline& o = *obj->outline;
  if (member == 0 || member > o.members.size()) {
    return Notify(obj->instance,
                  Error(ESS_STS_BAD_HANDLE, "member handle " + std::to_string(member) +
                                                " does not belong to this outline"));
  }
  return Notify(obj->instance, fn(o, static_cast<int32_t>(member - 1)));
}

int EffectiveBits(Context& ctx, const DbRow& db, Status* s);

// Looks a database up and checks that the user may read it.
std::optional<DbRow> ReadableDb(Context& ctx, const char* app, const char* db, Status* s,
                                int* bits = nullptr);

// The active database, checked again on every use (it may have been deleted or access revoked).
std::optional<DbRow> ActiveDb(Context& ctx, Status* s, int* bits = nullptr);

Status RunReport(Context& ctx, const std::string& script, bool output);

// The cell a member combination names: the names of every cell dimension, '\t' separated.
Status CellOf(const Outline& o, uint16_t count, const EssMemberName* members, std::string* cell);

// Opens the active database for a note call: checks rights, returns the outline.
std::shared_ptr<const Outline> NoteDb(Context& ctx, bool write, Status* s, DbRow* db_out);

void FillDesc(const Stmt& q, EssLroDesc* d);

}  // namespace varsift::server::api
