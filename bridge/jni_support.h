// The shared support of the native methods of SiftJniOlapApi and SiftJniOlapMember: handles
// kept in the Java object's fields, text conversion through the server encoding, Java
// exceptions from server failures, the per-call session, outline walking and cell member
// arrays. Every method table (jni_*.cc) is built on it.
#pragma once

#include <jni.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "olap_api.h"

namespace sift_jni {

// The last server message, filled by the callback given to EssInit.
struct OlapMessageRecord {
  int32_t number = 0;
  int16_t level = 0;
  std::string message;
  std::string log;
};

int32_t olapMessageCallback(void* context, int32_t number, int16_t level, const char* logText,
                            const char* messageText);

inline constexpr const char* kExceptionClass = "com/brenwick/varsift/SiftComJniOlapException";

// Handles are 32-bit values carried sign-extended in Java longs.
jlong toJava(uint32_t handle);

uint32_t fromJava(jlong value);

jlong getLong(JNIEnv* env, jobject obj, const char* field);

bool setLong(JNIEnv* env, jobject obj, const char* field, jlong value);

// The server_encoding field (a local reference), or null.
jstring serverEncoding(JNIEnv* env, jobject obj);

// new String(bytes, encoding), or new String(bytes) without an encoding; null without bytes or
// when Java fails.
jstring toUnicode(JNIEnv* env, const char* bytes, size_t length, jstring encoding);

jstring toUnicode(JNIEnv* env, const char* text, jstring encoding);

// string.getBytes(encoding), or getBytes() without an encoding; none on failure.
std::optional<std::string> fromUnicode(JNIEnv* env, jstring string, jstring encoding);

void throwOlapException(JNIEnv* env, jobject obj, jint status, const char* message,
                        bool withServerMessage);

// The session of one call: the Java object and the handles in its fields.
class Session {
 public:
  // The handles are read once, up front: after a Java exception has been thrown no further JNI
  // call may be made, but records must still be released on the instance.
  Session(JNIEnv* env, jobject obj)
      : env_(env),
        obj_(obj),
        instance_(fromJava(getLong(env, obj, "h_inst"))),
        context_(fromJava(getLong(env, obj, "h_ctx"))),
        outline_(fromJava(getLong(env, obj, "h_outline"))) {}
  JNIEnv* env() const { return env_; }
  jobject obj() const { return obj_; }
  EssInstance instance() const { return instance_; }
  EssContext context() const { return context_; }
  EssOutline outline() const { return outline_; }
  jstring encoding() {
    if (!encodingRead_) {
      encoding_ = serverEncoding(env_, obj_);
      encodingRead_ = true;
    }
    return encoding_;
  }
  void fail(jint status, const char* message, bool withServer = true) {
    throwOlapException(env_, obj_, status, message, withServer);
  }
  // Throws -3 "<method>(): Unable to get server_encoding field." when the field is unset.
  bool requireEncoding(const char* method) {
    if (encoding()) return true;
    std::string message = std::string(method) + "(): Unable to get server_encoding field.";
    fail(-3, message.c_str(), false);
    return false;
  }
  std::optional<std::string> bytes(jstring s) { return fromUnicode(env_, s, encoding()); }
  jstring string(const char* text) { return toUnicode(env_, text, encoding()); }
  void free(void* p) {
    if (p) EssFree(instance(), p);
  }

 private:
  JNIEnv* env_;
  jobject obj_;
  EssInstance instance_;
  EssContext context_;
  EssOutline outline_;
  jstring encoding_ = nullptr;
  bool encodingRead_ = false;
};

// Runs a native method body; a C++ exception becomes a Java exception.
template <class T, class F>
T guarded(JNIEnv* env, jobject obj, const char* method, T fallback, F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    std::string message = std::string(method) + "(): internal error: " + e.what();
    if (!env->ExceptionCheck()) throwOlapException(env, obj, -99, message.c_str(), false);
  } catch (...) {
    std::string message = std::string(method) + "(): internal error.";
    if (!env->ExceptionCheck()) throwOlapException(env, obj, -99, message.c_str(), false);
  }
  return fallback;
}

template <class F>
void guardedVoid(JNIEnv* env, jobject obj, const char* method, F&& body) {
  guarded<int>(env, obj, method, 0, [&] {
    body();
    return 0;
  });
}

// ---- outline walking ---------------------------------------------------------------------
struct Step {
  EssStatus status = 0;
  EssMember member = 0;
};

// One step of the pre-order walk over the whole outline.
Step nextOutlineNode(EssOutline outline, EssMember member, bool skipChildren);

// The pre-order walk restricted to root's subtree: 0 once the walk would leave it.
Step nextInSubtree(EssOutline outline, EssMember root, EssMember member, bool skipChildren);

// A member record released on scope exit.
class MemberInfo {
 public:
  MemberInfo(EssInstance instance, EssOutline outline, EssMember member) : instance_(instance) {
    status_ = EssOtlGetMemberInfo(outline, member, &info_);
  }
  ~MemberInfo() {
    if (info_) EssFree(instance_, info_);
  }
  MemberInfo(const MemberInfo&) = delete;
  MemberInfo& operator=(const MemberInfo&) = delete;
  EssStatus status() const { return status_; }
  const EssMemberInfo* get() const { return info_; }
  const EssMemberInfo* operator->() const { return info_; }

 private:
  EssInstance instance_;
  EssMemberInfo* info_ = nullptr;
  EssStatus status_;
};

// Searches below root, after current, for the next member whose consolidation is not additive;
// the children of a member found earlier (current) are skipped.
Step nextNonAdditiveDescendant(Session& s, EssMember root, EssMember current);

// findMember: the first member from start on (in walk order) that matches text by name, alias
// or either, as the Java method compare decides. status != 0 when an exception was thrown.
Step findMember(Session& s, EssMember start, jstring text, jint mode, bool skipAttributes);

// ---- cells --------------------------------------------------------------------------------

// A cell's member names as 81-byte server records, allocated on the instance.
class ServerMembers {
 public:
  ServerMembers(Session& s, jobjectArray members) : s_(s) {
    if (!members) return;
    JNIEnv* env = s.env();
    jsize n = env->GetArrayLength(members);
    if (n > 0xFFFF) return;
    void* buffer = nullptr;
    if (EssAlloc(s.instance(), sizeof(EssMemberName) * (n ? n : 1), &buffer) != 0 || !buffer)
      return;
    names_ = static_cast<EssMemberName*>(buffer);
    std::memset(names_, 0, sizeof(EssMemberName) * (n ? n : 1));
    for (jsize i = 0; i < n; ++i) {
      auto name = static_cast<jstring>(env->GetObjectArrayElement(members, i));
      auto bytes = s.bytes(name);
      if (name) env->DeleteLocalRef(name);
      if (!bytes || bytes->size() >= ESS_MBRNAME_LEN) {
        tooLong_ = bytes.has_value();
        release();
        return;
      }
      std::memcpy(names_[i].name, bytes->data(), bytes->size());
    }
    count_ = static_cast<uint16_t>(n);
  }
  ~ServerMembers() { release(); }
  bool ok() const { return names_ != nullptr; }
  bool tooLong() const { return tooLong_; }
  uint16_t count() const { return count_; }
  const EssMemberName* names() const { return names_; }

 private:
  void release() {
    if (names_) EssFree(s_.instance(), names_);
    names_ = nullptr;
  }
  Session& s_;
  EssMemberName* names_ = nullptr;
  uint16_t count_ = 0;
  bool tooLong_ = false;
};

jobjectArray newStringArray(JNIEnv* env, jsize n);

void setElement(JNIEnv* env, jobjectArray array, jsize i, jobject value);

jlongArray newLongArray(JNIEnv* env, const std::vector<jlong>& values);

// Access level of the first record: bit 0x01 -> 1, 0x02 -> 2, 0x04 -> 3, 0x20 -> 5, last wins.
jint accessLevel(uint16_t bits);

// Reads the access bits of the first record; nullopt after a thrown failure.
std::optional<uint16_t> firstAccessBits(Session& s, jstring user, jstring app, jstring db,
                                        const char* failMessage);

// The single-property member methods: member record field or -1 after a thrown failure.
template <class Field>
jint memberProperty(JNIEnv* env, jobject obj, jlong member, const char* errorMessage,
                    const char* noRecordMessage, Field field) {
  return guarded<jint>(env, obj, "SiftJniOlapApi.memberProperty", -1, [&]() -> jint {
    if (member == 0) return 0;
    Session s(env, obj);
    MemberInfo info(s.instance(), s.outline(), fromJava(member));
    if (info.status()) {
      s.fail(info.status(), errorMessage);
      return -1;
    }
    if (!info.get()) {
      s.fail(0, noRecordMessage, false);
      return -1;
    }
    return field(*info.get());
  });
}

// Navigation methods: one API call from a member to another member.
template <class Call>
jlong navigate(JNIEnv* env, jobject obj, jlong member, const char* message, Call call) {
  return guarded<jlong>(env, obj, "SiftJniOlapApi.navigate", 0, [&]() -> jlong {
    if (member == 0) return 0;
    Session s(env, obj);
    EssMember next = 0;
    EssStatus st = call(s.outline(), fromJava(member), &next);
    if (st) {
      s.fail(st, message);
      return 0;
    }
    return toJava(next);
  });
}

}  // namespace sift_jni

// Defines the native method <name> of SiftJniOlapApi.
#define API_METHOD(ret, name) \
  extern "C" JNIEXPORT ret JNICALL Java_com_brenwick_varsift_SiftJniOlapApi_##name
