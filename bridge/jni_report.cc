// The report text methods of SiftJniOlapApi: a report script sent in parts, its output read back.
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

// ---- report text ----------------------------------------------------------------------------

API_METHOD(void, BeginReport)(JNIEnv* env, jobject obj, jboolean output, jboolean lock) {
  // EssBeginReport gets each flag as 1 or 0. A nonzero status becomes a Java exception that also
  // carries the last server message.
  guardedVoid(env, obj, "SiftJniOlapApi.BeginReport", [&] {
    Session s(env, obj);
    EssStatus st = EssBeginReport(s.context(), output ? 1 : 0, lock ? 1 : 0);
    if (st) s.fail(st, "SiftJniOlapApi.BeginReport(): begin report error.");
  });
}

// Sends one piece of report text on the session's context, first converted to bytes in the server
// encoding.
API_METHOD(void, SendString)(JNIEnv* env, jobject obj, jstring text) {
  guardedVoid(env, obj, "SiftJniOlapApi.SendString", [&] {
    Session s(env, obj);
    // Null text and an unset encoding are refused with status -1 and no server message, because
    // nothing has reached the server yet.
    if (!text) {
      s.fail(-1, "SiftJniOlapApi.SendString(): data parameter 1 is null.", false);
      return;
    }
    if (!s.encoding()) {
      s.fail(-1, "SiftJniOlapApi.SendString(): server encoding is null.", false);
      return;
    }
    auto bytes = s.bytes(text);
    // bytes is empty when getBytes fails or when the encoded text holds a NUL byte.
    if (!bytes) {
      s.fail(-1,
             "SiftJniOlapApi.SendString(): cannot convert unicode string jdata to server encoded "
             "string.",
             false);
      return;
    }
    EssStatus st = EssSendString(s.context(), bytes->c_str());
    if (st) s.fail(st, "SiftJniOlapApi.SendString(): send string error.");
  });
}

API_METHOD(void, EndReport)(JNIEnv* env, jobject obj) {
  guardedVoid(env, obj, "SiftJniOlapApi.EndReport", [&] {
    Session s(env, obj);
    EssStatus st = EssEndReport(s.context());
    if (st) s.fail(st, "SiftJniOlapApi.EndReport(): end report error.");
  });
}

// Reads one piece of report output per call and returns it as a Java string, or null after a
// thrown failure.
API_METHOD(jstring, GetString)(JNIEnv* env, jobject obj) {
  return guarded<jstring>(env, obj, "SiftJniOlapApi.GetString", nullptr, [&]() -> jstring {
    Session s(env, obj);
    if (!s.encoding()) {
      s.fail(-1, "SiftJniOlapApi.GetString(): server encoding is null.", false);
      return nullptr;
    }
    char* piece = nullptr;
    EssStatus st = EssGetString(s.context(), &piece);
    if (st) {
      s.fail(st, "SiftJniOlapApi.GetString(): get string error.", false);
      return nullptr;
    }
    // The piece is converted to a Java string before it is released on the instance, so the
    // conversion never reads freed memory.
    jstring result = s.string(piece);
    s.free(piece);
    return result;
  });
}

API_METHOD(void, GetStringVoid)(JNIEnv* env, jobject obj) {
  guardedVoid(env, obj, "SiftJniOlapApi.GetStringVoid", [&] {
    Session s(env, obj);
    // Drains the remaining output: each piece is fetched and released until the server returns a
    // nonzero status or no piece. Neither case throws; both just end the loop.
    for (;;) {
      char* piece = nullptr;
      if (EssGetString(s.context(), &piece) != 0 || !piece) break;
      s.free(piece);
    }
  });
}
