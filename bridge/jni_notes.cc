// The cell note methods of SiftJniOlapApi (linked reporting objects): add, list, delete.
#include <jni.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "jni_support.h"
#include "olap_api.h"

// The support unit's helpers serve every method below.
using namespace sift_jni;

// ---- linked reporting objects ---------------------------------------------------------------

namespace {
// The cell's notes; nullopt after a thrown failure or for an unusable member array.
struct Catalog {
  // Both fields are filled by EssLROGetCatalog; items is released with the session's free once it
  // has been read.
  uint32_t count = 0;
  EssLroDesc* items = nullptr;
};

bool memberArrayUsable(Session& s, const ServerMembers& cell, const char* method) {
  // Only a name that is too long is reported here, with status -2; any other unusable array just
  // returns false.
  if (cell.ok()) return true;
  if (cell.tooLong()) {
    std::string message = std::string(method) + "(): member name too long.";
    s.fail(-2, message.c_str(), false);
  }
  return false;
}
}  // namespace

API_METHOD(void, SetLRO)(JNIEnv* env, jobject obj, jobjectArray members, jstring note) {
  guardedVoid(env, obj, "SiftJniOlapApi.SetLRO", [&] {
    Session s(env, obj);
    if (!s.requireEncoding("SiftJniOlapApi.SetLRO")) return;
    ServerMembers cell(s, members);
    if (!memberArrayUsable(s, cell, "SiftJniOlapApi.SetLRO")) return;
    EssLroDesc desc;
    // Zeroing the descriptor leaves the note NUL-terminated: a note of ESS_LRO_NOTE_LEN - 1 bytes
    // still keeps one zero byte, and one of ESS_LRO_NOTE_LEN bytes is refused below.
    std::memset(&desc, 0, sizeof desc);
    desc.type = ESS_LRO_TYPE_CELL_NOTE;
    auto text = s.bytes(note);
    // When s.bytes gives no text, the note is added empty.
    if (text) {
      if (text->size() >= ESS_LRO_NOTE_LEN) {
        s.fail(-2, "SiftJniOlapApi.SetLRO(): note too long.", false);
        return;
      }
      std::memcpy(desc.note, text->data(), text->size());
    }
    EssStatus st = EssLROAddObject(s.context(), cell.count(), cell.names(), &desc);
    if (st) s.fail(st, "SiftJniOlapApi.SetLRO(): unable to set LRO.");
  });
}

API_METHOD(jobjectArray, GetLROStrings)(JNIEnv* env, jobject obj, jobjectArray members) {
  return guarded<jobjectArray>(
      env, obj, "SiftJniOlapApi.GetLROStrings", nullptr, [&]() -> jobjectArray {
        Session s(env, obj);
        if (!s.requireEncoding("SiftJniOlapApi.GetLROStrings")) return nullptr;
        ServerMembers cell(s, members);
        if (!memberArrayUsable(s, cell, "SiftJniOlapApi.GetLROStrings")) return nullptr;
        Catalog c;
        EssStatus st =
            EssLROGetCatalog(s.context(), cell.count(), cell.names(), &c.count, &c.items);
        if (st) {
          s.fail(st, "SiftJniOlapApi.GetLROStrings(): unable to locate LRO.");
          return nullptr;
        }
        // There is one slot per catalog entry, in catalog order; entries that are not cell notes
        // stay null, so indices line up with the ones DelLRO takes.
        jobjectArray result = newStringArray(env, static_cast<jsize>(c.count));
        // A failed array allocation skips the fill, but the catalog is still freed.
        for (uint32_t i = 0; result && i < c.count; ++i) {
          const EssLroDesc& d = c.items[i];
          setElement(env, result, static_cast<jsize>(i),
                     d.type == ESS_LRO_TYPE_CELL_NOTE ? s.string(d.note) : nullptr);
        }
        s.free(c.items);
        return result;
      });
}

API_METHOD(void, DelLROByContent)(JNIEnv* env, jobject obj, jobjectArray members, jstring note) {
  guardedVoid(env, obj, "SiftJniOlapApi.DelLROByContent", [&] {
    Session s(env, obj);
    if (!s.requireEncoding("SiftJniOlapApi.DelLROByContent")) return;
    ServerMembers cell(s, members);
    if (!memberArrayUsable(s, cell, "SiftJniOlapApi.DelLROByContent")) return;
    // With no text, nothing is fetched or deleted and no failure is reported.
    auto text = s.bytes(note);
    if (!text) return;
    Catalog c;
    EssStatus st = EssLROGetCatalog(s.context(), cell.count(), cell.names(), &c.count, &c.items);
    if (st) {
      s.fail(st, "SiftJniOlapApi.DelLROByContent(): unable to locate LRO.");
      return;
    }
    for (uint32_t i = 0; i < c.count; ++i) {
      const EssLroDesc& d = c.items[i];
      // Every cell note whose text equals the given one byte for byte is deleted, not just the
      // first; the deletes use handles from the catalog fetched above.
      if (d.type != ESS_LRO_TYPE_CELL_NOTE || *text != d.note) continue;
      st = EssLRODeleteObject(s.context(), cell.count(), cell.names(), d.handle);
      if (st) {
        s.fail(st, "SiftJniOlapApi.DelLRO(): unable to delete LRO.");
        // The first failed delete stops the loop; notes already deleted stay deleted.
        break;
      }
    }
    s.free(c.items);
  });
}

API_METHOD(void, DelLRO)(JNIEnv* env, jobject obj, jobjectArray members, jint index) {
  guardedVoid(env, obj, "SiftJniOlapApi.DelLRO", [&] {
    Session s(env, obj);
    if (!s.requireEncoding("SiftJniOlapApi.DelLRO")) return;
    ServerMembers cell(s, members);
    if (!memberArrayUsable(s, cell, "SiftJniOlapApi.DelLRO")) return;
    Catalog c;
    EssStatus st = EssLROGetCatalog(s.context(), cell.count(), cell.names(), &c.count, &c.items);
    if (st) {
      s.fail(st, "SiftJniOlapApi.DelLRO(): unable to locate LRO.");
      return;
    }
    // A negative index deletes all objects on the cell, and the count of deleted ones is not used.
    // Otherwise the index counts in catalog order, so with three entries 2 deletes the third and 3
    // is out of bound.
    if (index < 0) {
      uint32_t deleted = 0;
      st = EssLRODeleteCellObjects(s.context(), cell.count(), cell.names(), &deleted);
    } else if (static_cast<uint32_t>(index) >= c.count) {
      // The catalog is freed here because this branch returns before the shared free below.
      s.free(c.items);
      s.fail(0, "SiftJniOlapApi.DelLRO(): lro index out of bound.", false);
      return;
    } else {
      st = EssLRODeleteObject(s.context(), cell.count(), cell.names(), c.items[index].handle);
    }
    s.free(c.items);
    if (st) s.fail(st, "SiftJniOlapApi.DelLRO(): unable to delete LRO.");
  });
}

API_METHOD(jobjectArray, ListAllLROCells)(JNIEnv* env, jobject obj) {
  return guarded<jobjectArray>(
      env, obj, "SiftJniOlapApi.ListAllLROCells", nullptr, [&]() -> jobjectArray {
        Session s(env, obj);
        if (!s.requireEncoding("SiftJniOlapApi.ListAllLROCells")) return nullptr;
        uint32_t count = 0;
        EssLroInfo* objects = nullptr;
        EssStatus st = EssLROListObjects(s.context(), "", -1, &count, &objects);
        if (st) {
          s.fail(st, "SiftJniOlapApi.ListAllLROCells(): Unable to list all LRO objects.");
          return nullptr;
        }
        jclass arrayClass = env->FindClass("[Ljava/lang/String;");
        // Each element is itself a String[]: the cell's member names, followed by the note in the
        // last slot, which is null when the object is not a cell note. A note on three members
        // gives four entries.
        jobjectArray result =
            arrayClass ? env->NewObjectArray(static_cast<jsize>(count), arrayClass, nullptr)
                       : nullptr;
        if (arrayClass) env->DeleteLocalRef(arrayClass);
        for (uint32_t i = 0; result && i < count; ++i) {
          const EssLroInfo& info = objects[i];
          jsize n = static_cast<jsize>(info.member_count);
          jobjectArray cell = newStringArray(env, n + 1);
          // A failed inner allocation stops the fill; the remaining outer slots stay null, and
          // objects is still freed.
          if (!cell) break;
          for (jsize j = 0; j < n; ++j) setElement(env, cell, j, s.string(info.members[j].name));
          setElement(env, cell, n,
                     info.desc.type == ESS_LRO_TYPE_CELL_NOTE ? s.string(info.desc.note) : nullptr);
          setElement(env, result, static_cast<jsize>(i), cell);
        }
        s.free(objects);
        return result;
      });
}
