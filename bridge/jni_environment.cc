// The environment methods of SiftJniOlapApi: environment variables and program paths.
#include <jni.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bridge_paths.h"
#include "jni_support.h"
#include "olap_api.h"

// The support unit's helpers serve every method below.
using namespace sift_jni;

// ---- environment and program paths ----------------------------------------------------------

namespace {
// Java's "file.encoding" system property (a local reference), or null.
jstring fileEncoding(JNIEnv* env) {
  // Every failure, from a missing System class to an exception inside getProperty, is cleared so
  // the caller gets null rather than a pending Java exception; only the returned value's local
  // reference outlives the call.
  jclass system = env->FindClass("java/lang/System");
  if (!system) {
    env->ExceptionClear();
    return nullptr;
  }
  jmethodID getProperty =
      env->GetStaticMethodID(system, "getProperty", "(Ljava/lang/String;)Ljava/lang/String;");
  jstring key = env->NewStringUTF("file.encoding");
  jstring value = nullptr;
  if (getProperty && key) {
    value = static_cast<jstring>(env->CallStaticObjectMethod(system, getProperty, key));
  }
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    value = nullptr;
  }
  if (key) env->DeleteLocalRef(key);
  env->DeleteLocalRef(system);
  return value;
}

jstring pathResult(JNIEnv* env, const std::optional<std::string>& path) {
  if (!path) return nullptr;
  // No path gives null to Java; the bytes are decoded with Java's file.encoding, or with a null
  // encoding when that property cannot be read.
  return toUnicode(env, path->data(), path->size(), fileEncoding(env));
}
}  // namespace

API_METHOD(jstring, GetEnv)(JNIEnv* env, jobject obj, jstring name) {
  return guarded<jstring>(env, obj, "SiftJniOlapApi.GetEnv", nullptr, [&]() -> jstring {
    // A null name, a name that cannot be converted and an unset variable all give null; the
    // conversion passes a null encoding in both directions.
    if (!name) return nullptr;
    auto bytes = fromUnicode(env, name, nullptr);
    if (!bytes) return nullptr;
    const char* value = std::getenv(bytes->c_str());
    return value ? toUnicode(env, value, nullptr) : nullptr;
  });
}

// The three path getters share one shape: each passes guarded null as its fallback result, and
// pathResult turns a missing or oversized setting into null.
API_METHOD(jstring, GetExcelPath)(JNIEnv* env, jobject obj) {
  return guarded<jstring>(env, obj, "SiftJniOlapApi.GetExcelPath", nullptr,
                          [&] { return pathResult(env, varsift::bridge::excelPath()); });
}

API_METHOD(jstring, GetQuentaPath)(JNIEnv* env, jobject obj) {
  return guarded<jstring>(env, obj, "SiftJniOlapApi.GetQuentaPath", nullptr,
                          [&] { return pathResult(env, varsift::bridge::quentaPath()); });
}

API_METHOD(jstring, GetDefaultBrowser)(JNIEnv* env, jobject obj) {
  return guarded<jstring>(env, obj, "SiftJniOlapApi.GetDefaultBrowser", nullptr,
                          [&] { return pathResult(env, varsift::bridge::defaultBrowser()); });
}
