// The session and catalog methods of SiftJniOlapApi: start and end, logon, active database,
// outline, applications and databases, access levels.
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

// ---- session --------------------------------------------------------------------------------

API_METHOD(void, Init)(JNIEnv* env, jobject obj) {
  // The record is allocated and its address stored in p_callback before EssInit runs. This way a
  // failing EssInit already reaches throwOlapException with a record it can read. h_inst is
  // written only on success.
  guardedVoid(env, obj, "OlapApi.Init", [&] {
    auto* record = new OlapMessageRecord();
    setLong(env, obj, "p_callback", reinterpret_cast<jlong>(record));
    // The record pointer is the callback's context, which olapMessageCallback casts back to fill
    // number, level and texts.
    EssInitInfo info{ESS_API_VERSION_65, record, olapMessageCallback};
    EssInstance instance = 0;
    EssStatus st = EssInit(&info, &instance);
    if (st) {
      throwOlapException(env, obj, st, "OlapApi.Init(): Unable to initialize ESSBASE API.", true);
      return;
    }
    setLong(env, obj, "h_inst", toJava(instance));
  });
}

API_METHOD(void, Term)(JNIEnv* env, jobject obj) {
  guardedVoid(env, obj, "Olap.Term", [&] {
    // With h_inst 0 the method returns without any API call, so calling Term before Init or a
    // second time does nothing.
    EssInstance instance = fromJava(getLong(env, obj, "h_inst"));
    if (!instance) return;
    EssStatus st = EssTerm(instance);
    if (st) {
      throwOlapException(env, obj, st, "Olap.Term(): Cannot terminate the api.", true);
      return;
    }
    // The record is deleted only after EssTerm succeeds. Zeroing both fields afterwards makes a
    // repeated Term return at once instead of deleting the record twice.
    delete reinterpret_cast<OlapMessageRecord*>(getLong(env, obj, "p_callback"));
    setLong(env, obj, "p_callback", 0);
    setLong(env, obj, "h_inst", 0);
  });
}

API_METHOD(void, Login)(JNIEnv* env, jobject obj, jstring server, jstring user, jstring password) {
  guardedVoid(env, obj, "SiftJniOlapApi.Login", [&] {
    Session s(env, obj);
    // A null server, user or password throws status -1 without a server message, before any
    // conversion.
    if (!server || !user || !password) {
      s.fail(-1, "SiftJniOlapApi.Login(): INVALID PARAMETER", false);
      return;
    }
    // requireEncoding throws status -3 and returns false when server_encoding is unset.
    if (!s.requireEncoding("SiftJniOlapApi.Login")) return;
    auto host = s.bytes(server), name = s.bytes(user);
    auto secret = s.bytes(password);
    // Status -2 covers a failed getBytes or a NUL byte inside any of the three strings.
    if (!host || !name || !secret) {
      s.fail(-2, "SiftJniOlapApi.Login(): Unable to convert java strings.", false);
      return;
    }
    uint16_t count = 0;
    EssAppDbName* dbs = nullptr;
    EssContext context = 0;
    // Only the context handle is kept. The application and database list EssLogin returns through
    // dbs is released unused below.
    EssStatus st = EssLogin(s.instance(), host->c_str(), name->c_str(), secret->c_str(), &count,
                            &dbs, &context);
    // The password copy does not outlive the call.
    volatile char* p = secret->data();
    // The writes go through a volatile pointer so the compiler cannot drop them as dead stores to
    // a string about to be destroyed.
    for (size_t i = 0; i < secret->size(); ++i) p[i] = 0;
    if (st) {
      s.fail(st, "Olap.Login(): Unable to connect to server.");
      return;
    }
    // h_ctx is set only after a successful login; the other methods read it through Session.
    setLong(env, obj, "h_ctx", toJava(context));
    s.free(dbs);
  });
}

API_METHOD(void, Logout)(JNIEnv* env, jobject obj) {
  guardedVoid(env, obj, "SiftJniOlap.Logout", [&] {
    Session s(env, obj);
    // Without a context there is nothing to log out of, so the method returns without error.
    if (!s.context()) return;
    EssStatus st = EssLogout(s.context());
    if (st) {
      s.fail(st, "SiftJniOlap.Logout(): EssLogout failed.");
      return;
    }
    // h_ctx is cleared only after EssLogout succeeds. If the field cannot be found, status 1 is
    // thrown without a server message.
    if (!setLong(env, obj, "h_ctx", 0))
      s.fail(1, "SiftJniOlap.Logout(): JSetString failed.", false);
  });
}

API_METHOD(void, SetActive)(JNIEnv* env, jobject obj, jstring app, jstring db) {
  guardedVoid(env, obj, "SiftJniOlapApi.SetActive", [&] {
    Session s(env, obj);
    if (!s.requireEncoding("SiftJniOlapApi.SetActive")) return;
    // A null or unconvertible name is passed on as a null pointer rather than refused here.
    auto a = s.bytes(app), d = s.bytes(db);
    uint16_t access = 0;
    EssStatus st =
        EssSetActive(s.context(), a ? a->c_str() : nullptr, d ? d->c_str() : nullptr, &access);
    if (st) s.fail(st, "SiftJniOlapApi.SetActive(): unable to select database.");
  });
}

API_METHOD(void, OpenOutline)(JNIEnv* env, jobject obj, jstring app, jstring db) {
  guardedVoid(env, obj, "SiftJniOlapApi.OpenOutline", [&] {
    Session s(env, obj);
    // Only one outline can be open per object. A nonzero h_outline throws -4 without a server
    // message.
    if (s.outline()) {
      s.fail(-4, "SiftJniOlapApi.OpenOutline(): Outline already opened.", false);
      return;
    }
    if (!s.requireEncoding("SiftJniOlapApi.OpenOutline")) return;
    auto a = s.bytes(app), d = s.bytes(db);
    // The database name string is passed in two positions of the object definition.
    EssObjectDef object{s.context(), ESS_OBJTYPE_OUTLINE, a ? a->c_str() : nullptr,
                        d ? d->c_str() : nullptr, d ? d->c_str() : nullptr};
    EssOutline outline = 0;
    EssStatus st = EssOtlOpenOutline(s.context(), &object, 0, 0, &outline);
    // h_outline is written before the status check, so a failed open leaves it 0 and a later
    // OpenOutline is not blocked.
    setLong(env, obj, "h_outline", st ? 0 : toJava(outline));
    if (st) s.fail(st, "SiftJniOlapApi.OpenOutline(): cannot open outline.");
  });
}

API_METHOD(void, CloseOutline)(JNIEnv* env, jobject obj) {
  guardedVoid(env, obj, "SiftJniOlapApi.CloseOutline", [&] {
    Session s(env, obj);
    EssOutline outline = s.outline();
    if (!outline) return;
    // The field is zeroed before EssOtlCloseOutline. Even a failed close therefore leaves no
    // handle, and a later OpenOutline is allowed.
    setLong(env, obj, "h_outline", 0);
    EssStatus st = EssOtlCloseOutline(outline);
    if (st) s.fail(st, "SiftJniOlapApi.CloseOutline(): cannot close the outline.");
  });
}

// ---- catalog --------------------------------------------------------------------------------

API_METHOD(jobjectArray, ListApplications)(JNIEnv* env, jobject obj) {
  return guarded<jobjectArray>(
      env, obj, "SiftJniOlapApi.ListApplications", nullptr, [&]() -> jobjectArray {
        Session s(env, obj);
        if (!s.requireEncoding("SiftJniOlapApi.ListApplications")) return nullptr;
        uint16_t count = 0;
        EssAppName* apps = nullptr;
        EssStatus st = EssListApplications(s.context(), &count, &apps);
        if (st) {
          s.fail(st, "SiftJniOlapApi.ListApplications(): Unable to list applications.");
          return nullptr;
        }
        // If the array cannot be created, the loop is skipped and null is returned; apps is still
        // released.
        jobjectArray result = newStringArray(env, count);
        for (jsize i = 0; result && i < count; ++i)
          setElement(env, result, i, s.string(apps[i].name));
        s.free(apps);
        return result;
      });
}

API_METHOD(jobjectArray, ListDatabases)(JNIEnv* env, jobject obj, jstring app) {
  return guarded<jobjectArray>(
      env, obj, "SiftJniOlapApi.ListDatabases", nullptr, [&]() -> jobjectArray {
        Session s(env, obj);
        if (!s.requireEncoding("SiftJniOlapApi.ListDatabases")) return nullptr;
        auto a = s.bytes(app);
        uint16_t count = 0;
        EssAppDbName* dbs = nullptr;
        EssStatus st = EssListDatabases(s.context(), a ? a->c_str() : nullptr, &count, &dbs);
        if (st) {
          s.fail(st, "SiftJniOlapApi.ListDatabases(): Unable to list databases.");
          return nullptr;
        }
        jobjectArray result = newStringArray(env, count);
        // setElement deletes each element's local reference, so long lists do not fill the local
        // reference table.
        for (jsize i = 0; result && i < count; ++i) setElement(env, result, i, s.string(dbs[i].db));
        s.free(dbs);
        return result;
      });
}

API_METHOD(jstring, GetApplicationDesc)(JNIEnv* env, jobject obj, jstring app) {
  return guarded<jstring>(env, obj, "SiftJniOlapApi.GetApplicationDesc", nullptr, [&]() -> jstring {
    Session s(env, obj);
    if (!s.requireEncoding("SiftJniOlapApi.GetApplicationDesc")) return nullptr;
    auto a = s.bytes(app);
    EssAppState* state = nullptr;
    EssStatus st = EssGetApplicationState(s.context(), a ? a->c_str() : nullptr, &state);
    if (st) {
      s.fail(st, "SiftJniOlapApi.GetApplicationDesc(): unable to get app state.");
      return nullptr;
    }
    // A successful call with no state record gives null rather than an exception.
    jstring result = state ? s.string(state->description) : nullptr;
    s.free(state);
    return result;
  });
}

API_METHOD(jstring, GetDatabaseDesc)(JNIEnv* env, jobject obj, jstring app, jstring db) {
  return guarded<jstring>(env, obj, "SiftJniOlapApi.GetDatabaseDesc", nullptr, [&]() -> jstring {
    Session s(env, obj);
    if (!s.requireEncoding("SiftJniOlapApi.GetDatabaseDesc")) return nullptr;
    auto a = s.bytes(app), d = s.bytes(db);
    EssDbState* state = nullptr;
    EssStatus st = EssGetDatabaseState(s.context(), a ? a->c_str() : nullptr,
                                       d ? d->c_str() : nullptr, &state);
    if (st) {
      s.fail(st, "SiftJniOlapApi.GetDatabaseDesc(): unable to get db state.");
      return nullptr;
    }
    jstring result = state ? s.string(state->description) : nullptr;
    s.free(state);
    return result;
  });
}

API_METHOD(jint, GetDatabaseAccess)
(JNIEnv* env, jobject obj, jstring user, jstring app, jstring db) {
  return guarded<jint>(env, obj, "SiftJniOlapApi.GetDatabaseAccess", 0, [&]() -> jint {
    Session s(env, obj);
    // firstAccessBits has already thrown when it returns nothing, so 0 then goes back with a
    // pending exception. Example: bits 0x06 give level 3.
    auto bits = firstAccessBits(s, user, app, db,
                                "SiftJniOlapApi.GetDatabaseAccess(): unable to get db state.");
    return bits ? accessLevel(*bits) : 0;
  });
}

API_METHOD(jboolean, GetDatabaseReadAccess)
(JNIEnv* env, jobject obj, jstring user, jstring app, jstring db) {
  return guarded<jboolean>(
      env, obj, "SiftJniOlapApi.GetDatabaseReadAccess", JNI_FALSE, [&]() -> jboolean {
        Session s(env, obj);
        auto bits = firstAccessBits(
            s, user, app, db, "SiftJniOlapApi.GetDatabaseReadAccess(): unable to get db state.");
        // True when either bit of 0x11 is set. For example, 0x10 gives true and 0x02 gives false.
        return bits && (*bits & 0x11) ? JNI_TRUE : JNI_FALSE;
      });
}

API_METHOD(jboolean, GetDatabaseWriteAccess)
(JNIEnv* env, jobject obj, jstring user, jstring app, jstring db) {
  return guarded<jboolean>(
      env, obj, "SiftJniOlapApi.GetDatabaseWriteAccess", JNI_FALSE, [&]() -> jboolean {
        Session s(env, obj);
        auto bits = firstAccessBits(
            s, user, app, db, "SiftJniOlapApi.GetDatabaseWriteAccess(): unable to get db state.");
        // Only bit 0x20 is tested, the same bit accessLevel maps to 5. Bits 0x07 alone give false.
        return bits && (*bits & 0x20) ? JNI_TRUE : JNI_FALSE;
      });
}

// Fixed codes 1 to 5 for the Java side to compare with GetDatabaseAccess. accessLevel produces 1,
// 2, 3 and 5 of them.
API_METHOD(jint, GetDbAccessRead)(JNIEnv*, jobject) {
  return 1;
}
API_METHOD(jint, GetDbAccessWrite)(JNIEnv*, jobject) {
  return 2;
}
API_METHOD(jint, GetDbAccessCalc)(JNIEnv*, jobject) {
  return 3;
}
API_METHOD(jint, GetDbAccessLoad)(JNIEnv*, jobject) {
  return 4;
}
API_METHOD(jint, GetDbAccessDesign)(JNIEnv*, jobject) {
  return 5;
}

API_METHOD(jboolean, IsSupervisor)(JNIEnv* env, jobject obj, jstring user) {
  return guarded<jboolean>(env, obj, "SiftJniOlapApi.IsSupervisor", JNI_FALSE, [&]() -> jboolean {
    Session s(env, obj);
    auto u = s.bytes(user);
    EssUserInfo* info = nullptr;
    EssStatus st = EssGetUser(s.context(), u ? u->c_str() : nullptr, &info);
    if (st) {
      s.fail(st, "SiftJniOlapApi.IsSupervisor(): unable to get user info.");
      return JNI_FALSE;
    }
    // A missing user record counts as not a supervisor; the record is released before returning in
    // both cases.
    bool supervisor = info && info->supervisor;
    s.free(info);
    return supervisor ? JNI_TRUE : JNI_FALSE;
  });
}
