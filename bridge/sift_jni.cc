// Native methods of com.brenwick.varsift.SiftJniOlapApi and SiftJniOlapMember over the OLAP
// server API. Every method is stateless: the session's handles live in fields of the Java
// object. Failures are thrown to Java as SiftComJniOlapException; no C++ exception leaves a
// native method.
#include <jni.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "bridge_paths.h"
#include "olap_api.h"

namespace {

// The last server message, filled by the callback given to EssInit.
struct OlapMessageRecord {
  // Filled by olapMessageCallback. throwOlapException copies these four fields into the
  // six-argument exception constructor and then resets the record, so each server message is
  // reported at most once.
  int32_t number = 0;
  int16_t level = 0;
  std::string message;
  std::string log;
};

// The context is the record that Init allocates and stores in p_callback. Null texts are stored as
// empty strings, so c_str() stays valid when the exception is built. The callback always returns
// 0.
int32_t olapMessageCallback(void* context, int32_t number, int16_t level, const char* logText,
                            const char* messageText) {
  auto* record = static_cast<OlapMessageRecord*>(context);
  record->number = number;
  record->level = level;
  record->message = messageText ? messageText : "";
  record->log = logText ? logText : "";
  return 0;
}

// Slash-separated JNI form, as FindClass requires.
constexpr const char* kExceptionClass = "com/brenwick/varsift/SiftComJniOlapException";

// Handles are 32-bit values carried sign-extended in Java longs.
jlong toJava(uint32_t handle) {
  return static_cast<jlong>(static_cast<int32_t>(handle));
}
uint32_t fromJava(jlong value) {
  // Drops the upper 32 bits, which undoes the sign extension that toJava adds.
  return static_cast<uint32_t>(value);
}

jlong getLong(JNIEnv* env, jobject obj, const char* field) {
  // The field is looked up on every call. When the field is missing, the pending NoSuchFieldError
  // is cleared and 0 is returned, so callers see an unset handle instead of a Java exception.
  jclass cls = env->GetObjectClass(obj);
  jfieldID id = env->GetFieldID(cls, field, "J");
  env->DeleteLocalRef(cls);
  if (!id) {
    env->ExceptionClear();
    return 0;
  }
  return env->GetLongField(obj, id);
}

// Returns false when the field is missing. Logout uses this to report that clearing h_ctx failed.
bool setLong(JNIEnv* env, jobject obj, const char* field, jlong value) {
  jclass cls = env->GetObjectClass(obj);
  jfieldID id = env->GetFieldID(cls, field, "J");
  env->DeleteLocalRef(cls);
  if (!id) {
    env->ExceptionClear();
    return false;
  }
  env->SetLongField(obj, id, value);
  return true;
}

// The server_encoding field (a local reference), or null.
jstring serverEncoding(JNIEnv* env, jobject obj) {
  jclass cls = env->GetObjectClass(obj);
  // A missing field and a null field both give null. Session::encoding and requireEncoding treat
  // the two cases the same way.
  jfieldID id = env->GetFieldID(cls, "server_encoding", "Ljava/lang/String;");
  env->DeleteLocalRef(cls);
  if (!id) {
    env->ExceptionClear();
    return nullptr;
  }
  return static_cast<jstring>(env->GetObjectField(obj, id));
}

// new String(bytes, encoding), or new String(bytes) without an encoding; null without bytes or
// when Java fails.
jstring toUnicode(JNIEnv* env, const char* bytes, size_t length, jstring encoding) {
  // A null text gives null without touching JNI, so callers can pass API results that may be null.
  if (!bytes) return nullptr;
  jclass stringClass = env->FindClass("java/lang/String");
  if (!stringClass) {
    env->ExceptionClear();
    std::printf("SiftJniCommon.toUnicode(): String class cannot be found \n");
    return nullptr;
  }
  // With no encoding the plain String(byte[]) constructor is used, so Java's default charset
  // decodes the bytes.
  jmethodID ctor = encoding ? env->GetMethodID(stringClass, "<init>", "([BLjava/lang/String;)V")
                            : env->GetMethodID(stringClass, "<init>", "([B)V");
  if (!ctor) {
    env->ExceptionClear();
    env->DeleteLocalRef(stringClass);
    std::printf("SiftJniCommon.toUnicode(): MethodID cannot be found \n");
    return nullptr;
  }
  // The length is given explicitly, so no terminator is needed and any bytes inside are copied as
  // they are.
  jbyteArray array = env->NewByteArray(static_cast<jsize>(length));
  jstring result = nullptr;
  if (array) {
    env->SetByteArrayRegion(array, 0, static_cast<jsize>(length),
                            reinterpret_cast<const jbyte*>(bytes));
    result = static_cast<jstring>(encoding ? env->NewObject(stringClass, ctor, array, encoding)
                                           : env->NewObject(stringClass, ctor, array));
  }
  // A Java failure, such as an unknown charset name passed to String(byte[], String), is printed
  // and cleared. A failed conversion therefore comes back as null with no pending exception.
  if (env->ExceptionCheck()) {
    env->ExceptionDescribe();
    env->ExceptionClear();
    result = nullptr;
  }
  // Only the temporary array and class references are freed. The result stays a local reference
  // owned by the caller.
  if (array) env->DeleteLocalRef(array);
  env->DeleteLocalRef(stringClass);
  return result;
}

// Measured with strlen, so the text ends at its first NUL byte.
jstring toUnicode(JNIEnv* env, const char* text, jstring encoding) {
  return text ? toUnicode(env, text, std::strlen(text), encoding) : nullptr;
}

// string.getBytes(encoding), or getBytes() without an encoding; none on failure.
std::optional<std::string> fromUnicode(JNIEnv* env, jstring string, jstring encoding) {
  // A null Java string gives nullopt. Callers map this to a null C pointer or to a conversion
  // error, depending on the method.
  if (!string) return std::nullopt;
  jclass stringClass = env->FindClass("java/lang/String");
  if (!stringClass) {
    env->ExceptionClear();
    std::printf("SiftJniCommon.fromUnicode(): Cannot get String class \n");
    return std::nullopt;
  }
  // getBytes(String) encodes with the named charset. getBytes() uses the JVM default charset.
  jmethodID getBytes = encoding
                           ? env->GetMethodID(stringClass, "getBytes", "(Ljava/lang/String;)[B")
                           : env->GetMethodID(stringClass, "getBytes", "()[B");
  // Only the method ID is needed after this point, so the class reference is released before the
  // call.
  env->DeleteLocalRef(stringClass);
  if (!getBytes) {
    env->ExceptionClear();
    std::printf("SiftJniCommon.fromUnicode(): Cannot get MethodID \n");
    return std::nullopt;
  }
  auto array = static_cast<jbyteArray>(encoding ? env->CallObjectMethod(string, getBytes, encoding)
                                                : env->CallObjectMethod(string, getBytes));
  // Clears a Java exception from getBytes, for example one raised for an unsupported charset name,
  // and turns it into nullopt.
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    array = nullptr;
  }
  if (!array) {
    std::printf("SiftJniCommon.fromUnicode(): CallObjectMethod returned null \n");
    return std::nullopt;
  }
  // Sized from the Java array first, then filled in place, so the std::string holds exactly the
  // encoded bytes.
  std::string bytes(static_cast<size_t>(env->GetArrayLength(array)), '\0');
  env->GetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()),
                          reinterpret_cast<jbyte*>(bytes.data()));
  env->DeleteLocalRef(array);
  // A NUL inside would cut the text short on the server side: refuse it.
  if (bytes.find('\0') != std::string::npos) return std::nullopt;
  // c_str() on this copy gives the server API a NUL-terminated string.
  return bytes;
}

// Builds and throws SiftComJniOlapException. withServerMessage chooses the constructor that also
// carries the server's level, number, message and log from the p_callback record.
void throwOlapException(JNIEnv* env, jobject obj, jint status, const char* message,
                        bool withServerMessage) {
  // Every local reference made below is released together by PopLocalFrame. If the frame cannot be
  // pushed, the function returns at once and throws nothing of its own.
  if (env->PushLocalFrame(8) != 0) return;
  // Reads the encoding field itself instead of going through a Session, so this function also
  // works from guarded, where no Session exists.
  jstring encoding = serverEncoding(env, obj);
  jclass cls = env->FindClass(kExceptionClass);
  if (!cls) {
    env->ExceptionClear();
    env->PopLocalFrame(nullptr);
    return;
  }
  jstring text = toUnicode(env, message, encoding);
  jobject exception = nullptr;
  // The p_callback record is null before Init and after Term. In that case only the two-argument
  // exception is possible.
  auto* record = reinterpret_cast<OlapMessageRecord*>(getLong(env, obj, "p_callback"));
  // Constructor arguments are status, level, number, message, log and text. The record is reset
  // afterwards, even when the constructor lookup fails, so a later failure does not repeat a stale
  // server message.
  if (withServerMessage && record) {
    jmethodID ctor = env->GetMethodID(
        cls, "<init>", "(IIILjava/lang/String;Ljava/lang/String;Ljava/lang/String;)V");
    if (ctor) {
      exception = env->NewObject(cls, ctor, status, static_cast<jint>(record->level),
                                 static_cast<jint>(record->number),
                                 toUnicode(env, record->message.c_str(), encoding),
                                 toUnicode(env, record->log.c_str(), encoding), text);
    }
    *record = OlapMessageRecord();
  } else {
    // Used for failures found locally by the bridge, where only a status and text are known.
    jmethodID ctor = env->GetMethodID(cls, "<init>", "(ILjava/lang/String;)V");
    if (ctor) exception = env->NewObject(cls, ctor, status, text);
  }
  // Throw marks the exception as pending in the JVM. The pending exception remains after
  // PopLocalFrame releases the local reference below.
  if (exception) env->Throw(static_cast<jthrowable>(exception));
  // Frees the encoding, class, message strings and exception local references in one step.
  env->PopLocalFrame(nullptr);
}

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
  // The three handles are snapshots taken at construction. Methods that change a handle field,
  // such as Login and OpenOutline, write the field directly and do not update these values.
  JNIEnv* env() const { return env_; }
  jobject obj() const { return obj_; }
  EssInstance instance() const { return instance_; }
  EssContext context() const { return context_; }
  EssOutline outline() const { return outline_; }
  // Read lazily and cached for the native call. The local reference is never deleted here, so it
  // lives until the native method returns.
  jstring encoding() {
    if (!encodingRead_) {
      encoding_ = serverEncoding(env_, obj_);
      encodingRead_ = true;
    }
    return encoding_;
  }
  // By default the last server message is attached to the exception and then cleared. Pass false
  // for failures that did not come from a server call.
  void fail(jint status, const char* message, bool withServer = true) {
    throwOlapException(env_, obj_, status, message, withServer);
  }
  // Throws -3 "<method>(): Unable to get server_encoding field." when the field is unset.
  bool requireEncoding(const char* method) {
    // Returns false after throwing, so the caller simply returns its fallback value.
    if (encoding()) return true;
    std::string message = std::string(method) + "(): Unable to get server_encoding field.";
    fail(-3, message.c_str(), false);
    return false;
  }
  // Uses the server encoding when it is set. When the field is null, the JVM default charset is
  // used instead.
  std::optional<std::string> bytes(jstring s) { return fromUnicode(env_, s, encoding()); }
  jstring string(const char* text) { return toUnicode(env_, text, encoding()); }
  // Null is skipped, so buffers from failed or empty calls can be passed. Memory goes back to the
  // instance snapshot taken from h_inst.
  void free(void* p) {
    if (p) EssFree(instance(), p);
  }

 private:
  JNIEnv* env_;
  jobject obj_;
  EssInstance instance_;
  EssContext context_;
  EssOutline outline_;
  // The flag separates "not yet read" from "read and null", so a null field is looked up only once
  // per call.
  jstring encoding_ = nullptr;
  bool encodingRead_ = false;
};

// Runs a native method body; a C++ exception becomes a Java exception.
template <class T, class F>
T guarded(JNIEnv* env, jobject obj, const char* method, T fallback, F&& body) {
  // The body's result passes straight through. Only a C++ exception leads to the -99 Java
  // exception below.
  try {
    return body();
  } catch (const std::exception& e) {
    std::string message = std::string(method) + "(): internal error: " + e.what();
    // If a Java exception is already pending, it is kept and no second exception is thrown.
    if (!env->ExceptionCheck()) throwOlapException(env, obj, -99, message.c_str(), false);
  } catch (...) {
    std::string message = std::string(method) + "(): internal error.";
    if (!env->ExceptionCheck()) throwOlapException(env, obj, -99, message.c_str(), false);
  }
  // Reached only after an exception was caught. The Java caller then sees the pending exception,
  // not this value.
  return fallback;
}

// Wraps a void body in an int-returning lambda so guarded has a value type. The 0 is discarded.
template <class F>
void guardedVoid(JNIEnv* env, jobject obj, const char* method, F&& body) {
  guarded<int>(env, obj, method, 0, [&] {
    body();
    return 0;
  });
}

// ---- outline walking ---------------------------------------------------------------------

struct Step {
  // Nonzero status means an outline call failed. Status 0 with member 0 means the walk has ended.
  EssStatus status = 0;
  EssMember member = 0;
};

// One step of the pre-order walk over the whole outline.
Step nextOutlineNode(EssOutline outline, EssMember member, bool skipChildren) {
  // Pre-order walk: first child unless children are skipped, else the next sibling, else climb up
  // and try each ancestor's sibling. Example: in A(B(C), D), from C there is no child or sibling,
  // so the walk climbs to B, whose sibling D is returned.
  Step step;
  if (!skipChildren) {
    step.status = EssOtlGetChild(outline, member, &step.member);
    // A found child, or a failed call, ends this step at once.
    if (step.status || step.member) return step;
  }
  EssMember current = member;
  for (;;) {
    EssMember sibling = 0, parent = 0;
    if ((step.status = EssOtlGetNextSibling(outline, current, &sibling))) return step;
    if (sibling) {
      step.member = sibling;
      return step;
    }
    if ((step.status = EssOtlGetParent(outline, current, &parent))) return step;
    // Climbing passed a top-level member that has no next sibling, so the whole walk is over and
    // member stays 0.
    if (!parent) return step;
    current = parent;
  }
}

// The pre-order walk restricted to root's subtree: 0 once the walk would leave it.
Step nextInSubtree(EssOutline outline, EssMember root, EssMember member, bool skipChildren) {
  // Same walk, but climbing stops at root, so root's own siblings and ancestors are never visited.
  // Example: with root B in A(B(C), D), the step from C climbs to B and ends with 0 instead of
  // returning D.
  Step step;
  if (!skipChildren) {
    step.status = EssOtlGetChild(outline, member, &step.member);
    if (step.status || step.member) return step;
  }
  EssMember current = member;
  while (current != root) {
    EssMember sibling = 0, parent = 0;
    if ((step.status = EssOtlGetNextSibling(outline, current, &sibling))) return step;
    if (sibling) {
      step.member = sibling;
      return step;
    }
    if ((step.status = EssOtlGetParent(outline, current, &parent))) return step;
    // A member with no parent before root is reached is not inside root's subtree, so the walk
    // ends.
    if (!parent) break;
    current = parent;
  }
  // Leaving the loop always means the walk is over, so the result is set to member 0 explicitly.
  step.member = 0;
  return step;
}

// A member record released on scope exit.
class MemberInfo {
 public:
  // The record is freed on destruction through the instance, only when one was returned. Copying
  // is deleted so each record is freed exactly once.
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
  // Callers check get() first, because a zero status with no record is handled separately.
  const EssMemberInfo* operator->() const { return info_; }

 private:
  EssInstance instance_;
  EssMemberInfo* info_ = nullptr;
  EssStatus status_;
};

// Searches below root, after current, for the next member whose consolidation is not additive;
// the children of a member found earlier (current) are skipped.
Step nextNonAdditiveDescendant(Session& s, EssMember root, EssMember current) {
  EssOutline outline = s.outline();
  // When current is root, the search starts with root's children. Otherwise current's children are
  // skipped, because current was already reported. Example: under root R with non-additive
  // children X(Y) and Z, the first call finds X, and the call from X skips Y and finds Z.
  Step step = nextInSubtree(outline, root, current, current != root);
  while (!step.status && step.member) {
    MemberInfo info(s.instance(), outline, step.member);
    // A failed record read is returned as that status with member 0, which the callers throw.
    if (info.status()) return {info.status(), 0};
    // Members with no record or with additive consolidation are passed over, and the walk
    // continues into their children.
    if (info.get() && info->consolidation != ESS_CONSOL_ADD) return step;
    step = nextInSubtree(outline, root, step.member, false);
  }
  return step;
}

// findMember: the first member from start on (in walk order) that matches text by name, alias
// or either, as the Java method compare decides. status != 0 when an exception was thrown.
Step findMember(Session& s, EssMember start, jstring text, jint mode, bool skipAttributes) {
  JNIEnv* env = s.env();
  EssOutline outline = s.outline();
  Step result;
  // A start of 0 means the search begins at the outline's first member.
  if (start == 0) {
    EssStatus st = EssOtlGetFirstMember(outline, &start);
    if (st) {
      s.fail(st, "SiftJniCommon.findMember(): Error getting the first member.");
      return {st, 0};
    }
    // An empty outline gives status 0 and member 0, which means not found, with no exception.
    if (start == 0) {
      std::printf("SiftJniCommon.findMember(): outline is empty.\n");
      return result;
    }
  }
  jclass cls = env->GetObjectClass(s.obj());
  if (!cls) {
    std::printf("SiftJniCommon.findMember(): Cannot get object class\n");
    return result;
  }
  // The match rule lives in Java: compare(candidate, text, caseMode) on the API object decides
  // each comparison.
  jmethodID compare = env->GetMethodID(cls, "compare", "(Ljava/lang/String;Ljava/lang/String;I)Z");
  env->DeleteLocalRef(cls);
  if (!compare) {
    env->ExceptionClear();
    std::printf("SiftJniCommon.findMember(): Cannot get method id for compare\n");
    return result;
  }
  // kind 1 tries names only, kind 2 aliases only, and any other kind tries both. caseMode is 2
  // above 3 and 1 otherwise. Examples: mode 4 gives kind 1 with caseMode 2, mode 3 gives kind 0
  // with caseMode 1, and mode 5 gives kind 2 with caseMode 2.
  const int kind = mode % 3;
  const jint caseMode = mode > 3 ? 2 : 1;
  // Each candidate is decoded with the server encoding. If compare throws, the result is no match
  // and the Java exception stays pending, to be checked after both comparisons.
  auto matches = [&](const char* candidate) {
    jstring value = s.string(candidate);
    jboolean same = env->CallBooleanMethod(s.obj(), compare, value, text, caseMode);
    if (value) env->DeleteLocalRef(value);
    return !env->ExceptionCheck() && same;
  };
  // The walk covers everything from start to the end of the whole outline, not only start's
  // subtree.
  for (EssMember m = start; m;) {
    MemberInfo info(s.instance(), outline, m);
    // A member whose record cannot be read ends the search as not found, with status 0 and no Java
    // exception.
    if (info.status() || !info.get()) {
      std::printf("SiftJniCommon.FindMember(): cannot get member info.\n");
      return result;
    }
    bool found = false;
    // With skipAttributes, which SearchAndGetPath sets, the names of attribute-dimension members
    // are not compared, though their aliases still are.
    if (kind != 2 && !(skipAttributes && info->dimension_type == ESS_DIMTYPE_ATTRIBUTE)) {
      found = matches(info->name);
    }
    if (!found && kind != 1 && !env->ExceptionCheck()) {
      char* alias = nullptr;
      // Alias table argument 0 is used here and everywhere else in this code. The alias buffer is
      // freed right after the comparison.
      if (EssOtlGetMemberAlias(outline, m, 0, &alias) == 0 && alias) {
        found = matches(alias);
        s.free(alias);
      }
    }
    // A pending exception from compare stops the search as not found and propagates to Java when
    // the native method returns.
    if (env->ExceptionCheck()) return result;
    if (found) {
      result.member = m;
      return result;
    }
    Step next = nextOutlineNode(outline, m, false);
    // A failed outline step also ends the search as not found, with no exception.
    if (next.status) return result;
    m = next.member;
  }
  return result;
}

// ---- cells --------------------------------------------------------------------------------

// A cell's member names as 81-byte server records, allocated on the instance.
class ServerMembers {
 public:
  // Builds one contiguous zeroed array of name records for the cell. names_ stays non-null only if
  // every element converted and fit.
  ServerMembers(Session& s, jobjectArray members) : s_(s) {
    if (!members) return;
    JNIEnv* env = s.env();
    jsize n = env->GetArrayLength(members);
    // The count is kept as uint16_t, so larger arrays leave the object unusable with tooLong()
    // false.
    if (n > 0xFFFF) return;
    void* buffer = nullptr;
    // At least one record is allocated even for an empty array, so an empty cell still gives ok()
    // true with count 0.
    if (EssAlloc(s.instance(), sizeof(EssMemberName) * (n ? n : 1), &buffer) != 0 || !buffer)
      return;
    names_ = static_cast<EssMemberName*>(buffer);
    // Zero-filling means each copied name is followed by at least one NUL byte.
    std::memset(names_, 0, sizeof(EssMemberName) * (n ? n : 1));
    for (jsize i = 0; i < n; ++i) {
      auto name = static_cast<jstring>(env->GetObjectArrayElement(members, i));
      auto bytes = s.bytes(name);
      if (name) env->DeleteLocalRef(name);
      // A name needs fewer than ESS_MBRNAME_LEN bytes so its terminating zero fits. tooLong_ is
      // set only when conversion succeeded; a null element or a failed conversion leaves it false.
      if (!bytes || bytes->size() >= ESS_MBRNAME_LEN) {
        tooLong_ = bytes.has_value();
        release();
        return;
      }
      std::memcpy(names_[i].name, bytes->data(), bytes->size());
    }
    // Set only after every name was copied, so a failed build keeps count 0.
    count_ = static_cast<uint16_t>(n);
  }
  ~ServerMembers() { release(); }
  bool ok() const { return names_ != nullptr; }
  bool tooLong() const { return tooLong_; }
  uint16_t count() const { return count_; }
  const EssMemberName* names() const { return names_; }

 private:
  // Clears the pointer so the destructor does not free a buffer that was already released during
  // construction.
  void release() {
    if (names_) EssFree(s_.instance(), names_);
    names_ = nullptr;
  }
  // Held by reference, so the Session must outlive this object. Every user here keeps both in the
  // same scope.
  Session& s_;
  EssMemberName* names_ = nullptr;
  uint16_t count_ = 0;
  bool tooLong_ = false;
};

// Elements start as null. The result is null when the String class cannot be found or the array
// cannot be allocated.
jobjectArray newStringArray(JNIEnv* env, jsize n) {
  jclass stringClass = env->FindClass("java/lang/String");
  if (!stringClass) return nullptr;
  jobjectArray array = env->NewObjectArray(n, stringClass, nullptr);
  env->DeleteLocalRef(stringClass);
  return array;
}

// Frees the element's local reference right away, so loops over large results do not fill the
// local reference table. Null values are stored as null.
void setElement(JNIEnv* env, jobjectArray array, jsize i, jobject value) {
  env->SetObjectArrayElement(array, i, value);
  if (value) env->DeleteLocalRef(value);
}

// Copies the vector in one region call. The result is null if allocation fails.
jlongArray newLongArray(JNIEnv* env, const std::vector<jlong>& values) {
  jlongArray array = env->NewLongArray(static_cast<jsize>(values.size()));
  if (array) env->SetLongArrayRegion(array, 0, static_cast<jsize>(values.size()), values.data());
  return array;
}

// Access level of the first record: bit 0x01 -> 1, 0x02 -> 2, 0x04 -> 3, 0x20 -> 5, last wins.
jint accessLevel(uint16_t bits) {
  // Later bits override earlier ones. For example, bits 0x05 give 1 and then 3, so the result is
  // 3, and bits 0x10 alone give 0.
  jint level = 0;
  if (bits & 0x01) level = 1;
  if (bits & 0x02) level = 2;
  if (bits & 0x04) level = 3;
  if (bits & 0x20) level = 5;
  return level;
}

// Reads the access bits of the first record; nullopt after a thrown failure.
std::optional<uint16_t> firstAccessBits(Session& s, jstring user, jstring app, jstring db,
                                        const char* failMessage) {
  // Null or unconvertible Java strings are passed to the server as null pointers.
  auto u = s.bytes(user), a = s.bytes(app), d = s.bytes(db);
  uint16_t count = 0;
  EssUserDb* records = nullptr;
  EssStatus st =
      EssGetDatabaseAccess(s.context(), u ? u->c_str() : nullptr, a ? a->c_str() : nullptr,
                           d ? d->c_str() : nullptr, &count, &records);
  if (st) {
    s.fail(st, failMessage);
    return std::nullopt;
  }
  // Only the first record is read. No records give 0, which becomes level 0 and no read or write
  // access.
  uint16_t bits = (records && count > 0) ? records[0].access : 0;
  s.free(records);
  return bits;
}

// The single-property member methods: member record field or -1 after a thrown failure.
template <class Field>
jint memberProperty(JNIEnv* env, jobject obj, jlong member, const char* errorMessage,
                    const char* noRecordMessage, Field field) {
  // A member handle of 0 returns 0 without any server call. Errors give -1 together with a thrown
  // exception.
  return guarded<jint>(env, obj, "SiftJniOlapApi.memberProperty", -1, [&]() -> jint {
    if (member == 0) return 0;
    Session s(env, obj);
    MemberInfo info(s.instance(), s.outline(), fromJava(member));
    if (info.status()) {
      s.fail(info.status(), errorMessage);
      return -1;
    }
    if (!info.get()) {
      // A zero status with no record is thrown with status 0 and without server details.
      s.fail(0, noRecordMessage, false);
      return -1;
    }
    return field(*info.get());
  });
}

// Navigation methods: one API call from a member to another member.
template <class Call>
jlong navigate(JNIEnv* env, jobject obj, jlong member, const char* message, Call call) {
  // call is any outline function of the form (outline, member, &next). The result is 0 when there
  // is no such neighbour or when member is 0.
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

}  // namespace

// Adds the JNI export prefix, so API_METHOD(void, Init) defines
// Java_com_brenwick_varsift_SiftJniOlapApi_Init with C linkage.
#define API_METHOD(ret, name) \
  extern "C" JNIEXPORT ret JNICALL Java_com_brenwick_varsift_SiftJniOlapApi_##name

// ---- session --------------------------------------------------------------------------------

API_METHOD(void, Init)(JNIEnv* env, jobject obj) {
  guardedVoid(env, obj, "OlapApi.Init", [&] {
    // The record is stored in p_callback before EssInit, so a failing EssInit can be thrown
    // together with the server message the callback recorded.
    auto* record = new OlapMessageRecord();
    setLong(env, obj, "p_callback", reinterpret_cast<jlong>(record));
    // Fields are the API version, the callback context, which is this record, and the callback
    // function.
    EssInitInfo info{ESS_API_VERSION_65, record, olapMessageCallback};
    EssInstance instance = 0;
    EssStatus st = EssInit(&info, &instance);
    if (st) {
      throwOlapException(env, obj, st, "OlapApi.Init(): Unable to initialize ESSBASE API.", true);
      return;
    }
    // h_inst is written only after a successful EssInit.
    setLong(env, obj, "h_inst", toJava(instance));
  });
}

API_METHOD(void, Term)(JNIEnv* env, jobject obj) {
  guardedVoid(env, obj, "Olap.Term", [&] {
    // Without an instance there is nothing to terminate, and the call does nothing.
    EssInstance instance = fromJava(getLong(env, obj, "h_inst"));
    if (!instance) return;
    EssStatus st = EssTerm(instance);
    if (st) {
      throwOlapException(env, obj, st, "Olap.Term(): Cannot terminate the api.", true);
      return;
    }
    // The record is deleted only after EssTerm succeeds. On failure both p_callback and h_inst
    // keep their values.
    delete reinterpret_cast<OlapMessageRecord*>(getLong(env, obj, "p_callback"));
    setLong(env, obj, "p_callback", 0);
    setLong(env, obj, "h_inst", 0);
  });
}

API_METHOD(void, Login)(JNIEnv* env, jobject obj, jstring server, jstring user, jstring password) {
  guardedVoid(env, obj, "SiftJniOlapApi.Login", [&] {
    Session s(env, obj);
    // Null arguments are rejected before the encoding is checked, with status -1 and no server
    // details.
    if (!server || !user || !password) {
      s.fail(-1, "SiftJniOlapApi.Login(): INVALID PARAMETER", false);
      return;
    }
    if (!s.requireEncoding("SiftJniOlapApi.Login")) return;
    auto host = s.bytes(server), name = s.bytes(user);
    auto secret = s.bytes(password);
    // A conversion failure, including text that contains a NUL character, gives status -2.
    if (!host || !name || !secret) {
      s.fail(-2, "SiftJniOlapApi.Login(): Unable to convert java strings.", false);
      return;
    }
    uint16_t count = 0;
    EssAppDbName* dbs = nullptr;
    EssContext context = 0;
    EssStatus st = EssLogin(s.instance(), host->c_str(), name->c_str(), secret->c_str(), &count,
                            &dbs, &context);
    // The password copy does not outlive the call.
    volatile char* p = secret->data();
    // Writes through volatile, so the compiler cannot drop the wipe of the password buffer.
    for (size_t i = 0; i < secret->size(); ++i) p[i] = 0;
    if (st) {
      s.fail(st, "Olap.Login(): Unable to connect to server.");
      return;
    }
    // h_ctx is written only on success. The database list returned by EssLogin is not used and is
    // freed.
    setLong(env, obj, "h_ctx", toJava(context));
    s.free(dbs);
  });
}

API_METHOD(void, Logout)(JNIEnv* env, jobject obj) {
  guardedVoid(env, obj, "SiftJniOlap.Logout", [&] {
    Session s(env, obj);
    // No context means no login, so Logout does nothing.
    if (!s.context()) return;
    EssStatus st = EssLogout(s.context());
    if (st) {
      s.fail(st, "SiftJniOlap.Logout(): EssLogout failed.");
      return;
    }
    // h_ctx is cleared only after EssLogout succeeds. Status 1 reports that the field could not be
    // written.
    if (!setLong(env, obj, "h_ctx", 0))
      s.fail(1, "SiftJniOlap.Logout(): JSetString failed.", false);
  });
}

API_METHOD(void, SetActive)(JNIEnv* env, jobject obj, jstring app, jstring db) {
  guardedVoid(env, obj, "SiftJniOlapApi.SetActive", [&] {
    Session s(env, obj);
    if (!s.requireEncoding("SiftJniOlapApi.SetActive")) return;
    // Null or unconvertible names are passed as null pointers. The access value returned by
    // EssSetActive is not used.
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
    // An open outline must be closed with CloseOutline before another is opened. The check uses
    // the snapshot of h_outline.
    if (s.outline()) {
      s.fail(-4, "SiftJniOlapApi.OpenOutline(): Outline already opened.", false);
      return;
    }
    if (!s.requireEncoding("SiftJniOlapApi.OpenOutline")) return;
    auto a = s.bytes(app), d = s.bytes(db);
    // The db bytes fill both the fourth and the fifth fields of the object definition.
    EssObjectDef object{s.context(), ESS_OBJTYPE_OUTLINE, a ? a->c_str() : nullptr,
                        d ? d->c_str() : nullptr, d ? d->c_str() : nullptr};
    EssOutline outline = 0;
    EssStatus st = EssOtlOpenOutline(s.context(), &object, 0, 0, &outline);
    // Written before the failure is thrown, so a failed open leaves h_outline at 0.
    setLong(env, obj, "h_outline", st ? 0 : toJava(outline));
    if (st) s.fail(st, "SiftJniOlapApi.OpenOutline(): cannot open outline.");
  });
}

API_METHOD(void, CloseOutline)(JNIEnv* env, jobject obj) {
  guardedVoid(env, obj, "SiftJniOlapApi.CloseOutline", [&] {
    Session s(env, obj);
    EssOutline outline = s.outline();
    if (!outline) return;
    // The field is cleared before the close call, so even a failed close leaves no outline handle
    // behind.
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
        // A count of 0 gives an empty array. Names are decoded with the server encoding.
        jobjectArray result = newStringArray(env, count);
        // The loop also stops when the array could not be allocated. The server list is freed in
        // either case.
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
        // Only the db part of each application and database pair is returned.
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
    // A null state gives a null Java string. The state is freed after the description has been
    // copied into Java.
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
    auto bits = firstAccessBits(s, user, app, db,
                                "SiftJniOlapApi.GetDatabaseAccess(): unable to get db state.");
    // A thrown failure returns 0 alongside the pending exception.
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
        // True when either of the two tested bits is set, for example bits 0x10 alone.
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
        // Write access tests only bit 0x20, which accessLevel maps to level 5.
        return bits && (*bits & 0x20) ? JNI_TRUE : JNI_FALSE;
      });
}

// Fixed values for Java callers. accessLevel produces 1, 2, 3 and 5 from the access bits, but
// never 4.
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
    // A missing user record counts as not supervisor.
    bool supervisor = info && info->supervisor;
    s.free(info);
    return supervisor ? JNI_TRUE : JNI_FALSE;
  });
}

// ---- outline navigation -----------------------------------------------------------------------

API_METHOD(jlong, GetFirstMember)(JNIEnv* env, jobject obj) {
  return guarded<jlong>(env, obj, "SiftJniOlapApi.GetFirstMember", 0, [&]() -> jlong {
    Session s(env, obj);
    EssMember first = 0;
    // The first member of an empty outline is 0, which Java receives as 0.
    EssStatus st = EssOtlGetFirstMember(s.outline(), &first);
    if (st) {
      s.fail(st, "SiftJniOlapApi.GetFirstMember(): cannot retrieve first member.");
      return 0;
    }
    return toJava(first);
  });
}

API_METHOD(jlong, GetFirstChild)(JNIEnv* env, jobject obj, jlong member) {
  // The API call is passed directly. A member with no child gives 0.
  return navigate(env, obj, member, "SiftJniOlapApi.GetFirstChild(): Cannot get child member.",
                  EssOtlGetChild);
}

API_METHOD(jlong, GetNextSibling)(JNIEnv* env, jobject obj, jlong member) {
  return navigate(env, obj, member, "SiftJniOlapApi.GetNextSibling(): cannot get next member.",
                  EssOtlGetNextSibling);
}

API_METHOD(jlong, GetNextSharedMember)(JNIEnv* env, jobject obj, jlong member) {
  return navigate(env, obj, member,
                  "SiftJniOlapApi.GetNextSharedMember(): Cannot get next shared member.",
                  EssOtlGetNextSharedMember);
}

API_METHOD(jlong, GetNextNode)(JNIEnv* env, jobject obj, jlong member) {
  return navigate(env, obj, member, "SiftJniOlapApi.GetNextNode(): Cannot get next node.",
                  [](EssOutline outline, EssMember m, EssMember* next) {
                    Step step = nextOutlineNode(outline, m, false);
                    *next = step.member;
                    return step.status;
                  });
}

API_METHOD(jlong, GetMemberHandlefromName)(JNIEnv* env, jobject obj, jstring name) {
  return guarded<jlong>(env, obj, "SiftJniOlapApi.GetMemberHandlefromName", 0, [&]() -> jlong {
    Session s(env, obj);
    // Status -4 for a null name and -5 for a missing outline, both thrown without server details.
    if (!name) {
      s.fail(-4, "SiftJniOlapApi.GetMemberHandlefromName(): jmember_name parameter is null.",
             false);
      return 0;
    }
    if (!s.outline()) {
      s.fail(-5,
             "SiftJniOlapApi.GetMemberHandlefromName(): outline handle is null, must call "
             "OpenOutline(...) first.",
             false);
      return 0;
    }
    if (!s.requireEncoding("SiftJniOlapApi.GetMemberHandlefromName")) return 0;
    auto bytes = s.bytes(name);
    EssMember member = 0;
    // A failed conversion is treated as not found. It ends up with the status-0 "not found"
    // exception below.
    EssStatus st =
        bytes ? EssOtlFindMember(s.outline(), bytes->c_str(), &member) : ESS_STS_NOT_FOUND;
    // ESS_STS_NOT_FOUND is not an error here; it falls through to the member check.
    if (st && st != ESS_STS_NOT_FOUND) {
      s.fail(st, "SiftJniOlapApi.GetMemberHandlefromName(): Error finding member.");
      return 0;
    }
    if (!member) {
      s.fail(0, "SiftJniOlapApi.GetMemberHandlefromName(): member is not found in the outline.",
             false);
      return 0;
    }
    return toJava(member);
  });
}

API_METHOD(jlong, GetMemberDimensionfromHandle)(JNIEnv* env, jobject obj, jlong member) {
  return guarded<jlong>(env, obj, "SiftJniOlapApi.GetMemberDimensionfromHandle", 0, [&]() -> jlong {
    if (member == 0) return 0;
    Session s(env, obj);
    EssMember current = fromJava(member);
    // Climbs parents until a member has none, and returns that top member. Example: for C under B
    // under A, the result is A.
    for (;;) {
      EssMember parent = 0;
      EssStatus st = EssOtlGetParent(s.outline(), current, &parent);
      if (st) {
        s.fail(st, "SiftJniOlapApi.GetMemberDimensionfromHandle(): cannot retrieve parent.");
        return 0;
      }
      if (!parent) return toJava(current);
      current = parent;
    }
  });
}

API_METHOD(jlong, SearchAndGetHandle)
(JNIEnv* env, jobject obj, jlong start, jstring text, jint mode) {
  return guarded<jlong>(env, obj, "SiftJniOlapApi.SearchAndGetHandle", 0, [&]() -> jlong {
    // A null search text returns 0 with no exception.
    if (!text) return 0;
    Session s(env, obj);
    Step found = findMember(s, fromJava(start), text, mode, false);
    // Not found and failure both give 0. Only failures leave a Java exception pending.
    return found.status ? 0 : toJava(found.member);
  });
}

API_METHOD(jlongArray, SearchAndGetPath)
(JNIEnv* env, jobject obj, jlong start, jstring text, jint mode) {
  return guarded<jlongArray>(
      env, obj, "SiftJniOlapApi.SearchAndGetPath", nullptr, [&]() -> jlongArray {
        if (!text) return nullptr;
        Session s(env, obj);
        Step found = findMember(s, fromJava(start), text, mode, true);
        // The ExceptionCheck catches an exception from Java's compare that findMember left
        // pending.
        if (found.status || !found.member || env->ExceptionCheck()) return nullptr;
        std::vector<jlong> path;
        // Collects the member and then each ancestor. For C under B under A, the list is [C, B,
        // A], reversed below to [A, B, C], top member first.
        for (EssMember m = found.member; m;) {
          path.push_back(toJava(m));
          EssMember parent = 0;
          EssStatus st = EssOtlGetParent(s.outline(), m, &parent);
          if (st) {
            s.fail(st, "SiftJniOlapApi.SearchAndGetPath(): error GetParent.");
            return nullptr;
          }
          m = parent;
        }
        std::vector<jlong> downward(path.rbegin(), path.rend());
        return newLongArray(env, downward);
      });
}

API_METHOD(jlongArray, GetNonAdditiveNodes)(JNIEnv* env, jobject obj, jlong member) {
  return guarded<jlongArray>(
      env, obj, "SiftJniOlapApi.GetNonAdditiveNodes", nullptr, [&]() -> jlongArray {
        if (member == 0) return nullptr;
        Session s(env, obj);
        EssMember root = fromJava(member);
        std::vector<jlong> found;
        // Each found member becomes the new current, so its subtree is skipped on the next call
        // and only the topmost non-additive members are listed.
        for (EssMember current = root;;) {
          Step step = nextNonAdditiveDescendant(s, root, current);
          if (step.status) {
            s.fail(step.status,
                   "SiftJniOlapApi.GetNonAdditiveNodes(): Unable to getNextNonAdditiveDescendant.");
            return nullptr;
          }
          if (!step.member) break;
          found.push_back(toJava(step.member));
          current = step.member;
        }
        // When nothing is found the result is null, not an empty array.
        return found.empty() ? nullptr : newLongArray(env, found);
      });
}

// ---- member description ---------------------------------------------------------------------

API_METHOD(jint, GetDimensionType)(JNIEnv* env, jobject obj, jlong member) {
  // Raw dimension_type of the member record.
  return memberProperty(env, obj, member,
                        "SiftJniOlapApi.GetDimensionType(): error get member info.",
                        "SiftJniOlapApi.GetDimensionType(): cannot get member info.",
                        [](const EssMemberInfo& i) { return jint{i.dimension_type}; });
}

API_METHOD(jint, GetDataStorage)(JNIEnv* env, jobject obj, jlong member) {
  // Raw data_storage of the member record.
  return memberProperty(env, obj, member, "SiftJniOlapApi.GetDataStorage(): error get member info.",
                        "SiftJniOlapApi.GetDataStorage(): cannot get member info.",
                        [](const EssMemberInfo& i) { return jint{i.data_storage}; });
}

API_METHOD(jint, GetDimensionStorageType)(JNIEnv* env, jobject obj, jlong member) {
  // Raw dimension_storage of the member record.
  return memberProperty(env, obj, member,
                        "SiftJniOlapApi.GetDimensionStorageType(): error get member info.",
                        "SiftJniOlapApi.GetDimensionStorageType(): cannot get member info.",
                        [](const EssMemberInfo& i) { return jint{i.dimension_storage}; });
}

API_METHOD(jint, GetMemberLevelfromHandle)(JNIEnv* env, jobject obj, jlong member) {
  // Raw level of the member record.
  return memberProperty(env, obj, member,
                        "SiftJniOlapApi.GetMemberLevelfromHandle(): error get member info.",
                        "SiftJniOlapApi.GetMemberLevelfromHandle(): cannot get member info.",
                        [](const EssMemberInfo& i) { return jint{i.level}; });
}

API_METHOD(jstring, GetMemberNamefromHandle)(JNIEnv* env, jobject obj, jlong member) {
  return guarded<jstring>(
      env, obj, "SiftJniOlapApi.GetMemberNamefromHandle", nullptr, [&]() -> jstring {
        if (member == 0) return nullptr;
        Session s(env, obj);
        if (!s.requireEncoding("SiftJniOlapApi.GetMemberNamefromHandle")) return nullptr;
        // A zero status with no record is still thrown, with status 0 and the server message
        // attached.
        MemberInfo info(s.instance(), s.outline(), fromJava(member));
        if (info.status() || !info.get()) {
          s.fail(info.status(),
                 "SiftJniOlapApi.GetMemberNamefromHandle(): cannot retrieve member info.");
          return nullptr;
        }
        // The Java string is built before the record is freed, because the return value is
        // evaluated before info's destructor runs.
        return s.string(info->name);
      });
}

API_METHOD(jstring, GetMemberAliasfromHandle)(JNIEnv* env, jobject obj, jlong member) {
  return guarded<jstring>(
      env, obj, "SiftJniOlapApi.GetMemberAliasfromHandle", nullptr, [&]() -> jstring {
        if (member == 0) return nullptr;
        Session s(env, obj);
        if (!s.requireEncoding("SiftJniOlapApi.GetMemberAliasfromHandle")) return nullptr;
        char* alias = nullptr;
        // A member with no alias gives a null buffer, which s.string turns into a null Java
        // string.
        EssStatus st = EssOtlGetMemberAlias(s.outline(), fromJava(member), 0, &alias);
        if (st) {
          s.fail(st, "SiftJniOlapApi.GetMemberAlisfromHandle(): cannot retrieve member alias.");
          return nullptr;
        }
        jstring result = s.string(alias);
        s.free(alias);
        return result;
      });
}

namespace {
std::string upper(std::string text) {
  // The cast to unsigned char keeps toupper defined for bytes above 0x7F. Case is mapped per the
  // current C locale.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}
}  // namespace

API_METHOD(jstring, GetUniqueParent)(JNIEnv* env, jobject obj, jstring jmember, jstring jancestor) {
  // Finds the member by name. For its first occurrence and each shared occurrence, it climbs
  // ancestors while they are additive. When an ancestor's uppercase name equals the wanted one, it
  // returns that occurrence's direct parent name.
  return guarded<jstring>(env, obj, "SiftJniOlapApi.GetUniqueParent", nullptr, [&]() -> jstring {
    Session s(env, obj);
    if (!jmember) {
      s.fail(-1, "SiftJniOlapApi.GetUniqueParent(): data parameter 1 is null.", false);
      return nullptr;
    }
    if (!jancestor) {
      s.fail(-2, "SiftJniOlapApi.GetUniqueParent(): data parameter 2 is null.", false);
      return nullptr;
    }
    if (!s.encoding()) {
      s.fail(-3, "SiftJniOlapApi.GetUniqueParent(): server encoding is null.", false);
      return nullptr;
    }
    auto ancestor = s.bytes(jancestor);
    if (!ancestor) {
      s.fail(-3,
             "SiftJniOlapApi.GetUniqueParent(): cannot convert unicode string jancestor to server "
             "encoded string.",
             false);
      return nullptr;
    }
    auto name = s.bytes(jmember);
    if (!name) {
      s.fail(-3,
             "SiftJniOlapApi.GetUniqueParent(): cannot convert unicode string jmember to server "
             "encoded string.",
             false);
      return nullptr;
    }
    const char* kError = "SiftJniOlapApi.GetUniqueParent(): get unique parent error.";
    EssOutline outline = s.outline();
    EssMember first = 0;
    EssStatus st = EssOtlFindMember(outline, name->c_str(), &first);
    // A member that does not exist gives null with no exception.
    if (st == ESS_STS_NOT_FOUND || (!st && !first)) return nullptr;
    if (st) {
      s.fail(st, kError);
      return nullptr;
    }
    // The comparison ignores case because both sides are uppercased.
    const std::string wanted = upper(*ancestor);
    for (EssMember instance = first; instance;) {
      EssMember parent = 0;
      if ((st = EssOtlGetParent(outline, instance, &parent))) {
        s.fail(st, kError);
        return nullptr;
      }
      std::string directParent;
      // Starts at the occurrence's parent, so the direct parent can match itself.
      for (EssMember current = parent; current;) {
        MemberInfo info(s.instance(), outline, current);
        if (info.status() || !info.get()) {
          s.fail(info.status(), kError);
          return nullptr;
        }
        if (directParent.empty()) directParent = info->name;
        // Example: for X under P under Q with ancestor "q", P does not match, so if P is additive
        // the climb reaches Q, which matches, and "P" is returned.
        if (upper(info->name) == wanted) return s.string(directParent.c_str());
        // The name check comes before the consolidation check, so a non-additive ancestor can
        // still match, but the climb does not go above it.
        if (info->consolidation != ESS_CONSOL_ADD) break;
        // GetParent writes into current. A top member gives 0 and ends this occurrence's climb.
        if ((st = EssOtlGetParent(outline, current, &current))) {
          s.fail(st, kError);
          return nullptr;
        }
      }
      EssMember next = 0;
      if ((st = EssOtlGetNextSharedMember(outline, instance, &next))) {
        s.fail(st, kError);
        return nullptr;
      }
      // The shared-member chain is followed until it returns 0 or wraps back to the first
      // occurrence.
      instance = (next == first) ? 0 : next;
    }
    return nullptr;
  });
}

// SiftJniOlapMember.initMember: fills the member object from the member's record.
extern "C" JNIEXPORT void JNICALL Java_com_brenwick_varsift_SiftJniOlapMember_initMember(
    JNIEnv* env, jobject self, jobject api, jlong member) {
  // Handles, encoding and exceptions come from the api object. Field values are written into self,
  // the member object.
  guardedVoid(env, api, "SiftJniOlapMember.initMember", [&] {
    Session s(env, api);
    if (member == 0) {
      s.fail(0, "SiftJniOlapMember.initMember(): member handle cannot be null.", false);
      return;
    }
    EssOutline outline = s.outline();
    EssMember m = fromJava(member);
    MemberInfo info(s.instance(), outline, m);
    if (info.status()) {
      s.fail(info.status(), "SiftJniOlapMember.initMember(): error retrieve member info.");
      return;
    }
    if (!info.get()) {
      s.fail(0, "SiftJniOlapMember.initMember(): cannot retrieve member info.", false);
      return;
    }
    jclass cls = env->GetObjectClass(self);
    // A missing field clears NoSuchFieldError and throws status 1 naming the field, and the
    // setters then return false so filling stops.
    auto field = [&](const char* name, const char* sig, const char* wording) -> jfieldID {
      jfieldID id = env->GetFieldID(cls, name, sig);
      if (!id) {
        env->ExceptionClear();
        std::string message =
            std::string("SiftJniOlapMember.initMember(): Error setting ") + wording + ".";
        s.fail(1, message.c_str(), false);
      }
      return id;
    };
    auto setInt = [&](const char* name, const char* wording, jint value) {
      jfieldID id = field(name, "I", wording);
      if (id) env->SetIntField(self, id, value);
      return id != nullptr;
    };
    auto setBool = [&](const char* name, const char* wording, bool value) {
      jfieldID id = field(name, "Z", wording);
      if (id) env->SetBooleanField(self, id, value ? JNI_TRUE : JNI_FALSE);
      return id != nullptr;
    };
    auto setString = [&](const char* name, const char* wording, const char* value) {
      jfieldID id = field(name, "Ljava/lang/String;", wording);
      if (id) {
        // A null value stores null in the field.
        jstring text = s.string(value);
        env->SetObjectField(self, id, text);
        if (text) env->DeleteLocalRef(text);
      }
      return id != nullptr;
    };

    // Fields are filled in this order. The first failure stops the rest, so the fields written
    // before it keep their new values.
    if (!setString("member_name", "member_name", info->name)) return;
    char* alias = nullptr;
    EssStatus st = EssOtlGetMemberAlias(outline, m, 0, &alias);
    if (st) {
      s.fail(st, "SiftJniOlapMember.initMember(): cannot retrieve member alias.");
      return;
    }
    // A member without an alias leaves the alias field unchanged.
    bool ok = !alias || setString("alias", "alias", alias);
    s.free(alias);
    if (!ok) return;
    if (!setInt("level", "level", info->level)) return;
    if (!setInt("dimension_storage", "dimension_storage", info->dimension_type)) return;
    if (!setInt("data_storage", "Data Storage", info->data_storage)) return;
    if (!setInt("consolidation", "member consolidation", info->consolidation)) return;

    // Descendant searches over the member's subtree.
    bool nonAddNoCon = false;
    // Looks for a non-additive descendant whose consolidation is not ESS_CONSOL_IGNORE.
    // Descendants with ESS_CONSOL_IGNORE are passed over, and their subtrees are skipped by the
    // next call.
    for (EssMember current = m;;) {
      Step step = nextNonAdditiveDescendant(s, m, current);
      if (step.status) {
        s.fail(step.status,
               "SiftJniOlapApi.getNextNonAddNoConDescendant(): Unable to "
               "getNextNonAddNoConDescendant.");
        return;
      }
      if (!step.member) break;
      // A record that cannot be read here counts as not matching.
      MemberInfo d(s.instance(), outline, step.member);
      if (d.get() && d->consolidation != ESS_CONSOL_IGNORE) {
        nonAddNoCon = true;
        break;
      }
      current = step.member;
    }
    if (!setBool("hasNonAddNoConDescendant", "hasNonAddNoConDescendant", nonAddNoCon)) return;

    bool labelOnly = false, hasFormula = false;
    EssStatus labelStatus = 0, formulaStatus = 0;
    // Visits every descendant of m in pre-order, starting with its first child. m itself is not
    // checked.
    for (Step step = nextInSubtree(outline, m, m, false); step.member;
         step = nextInSubtree(outline, m, step.member, false)) {
      MemberInfo d(s.instance(), outline, step.member);
      if (d.status()) {
        labelStatus = d.status();
        break;
      }
      // Stops at the first label-only descendant.
      if (d.get() && d->data_storage == ESS_STORAGE_LABEL_ONLY) {
        labelOnly = true;
        break;
      }
    }
    if (labelStatus) {
      s.fail(labelStatus,
             "SiftJniOlapApi.getNextDataStorageDescendant(): Unable to "
             "getNextDataStorageDescendant.");
      return;
    }
    if (!setBool("hasLabelOnlyDescendant", "hasLabelOnlyDescendant", labelOnly)) return;
    for (Step step = nextInSubtree(outline, m, m, false); step.member;
         step = nextInSubtree(outline, m, step.member, false)) {
      char* formula = nullptr;
      // A failed formula read stops the walk and is thrown below. A found formula is freed at
      // once, since only its presence matters.
      if ((formulaStatus = EssOtlGetMemberFormula(outline, step.member, &formula))) break;
      if (formula) {
        s.free(formula);
        hasFormula = true;
        break;
      }
    }
    if (formulaStatus) {
      s.fail(formulaStatus,
             "SiftJniOlapApi.getNextFormulaDescendant(): Unable to getNextFormulaDescendant.");
      return;
    }
    if (!setBool("hasFormulaDescendant", "hasFormulaDescendant", hasFormula)) return;
    if (!setInt("generation", "member generation", info->generation)) return;

    // Stays -1 unless m is a generation-1 attribute member whose attribute info can be read.
    jint attributeType = -1;
    if (info->generation == 1 && info->dimension_type == ESS_DIMTYPE_ATTRIBUTE) {
      EssAttributeInfo* attribute = nullptr;
      if (EssOtlGetAttributeInfo(outline, m, &attribute) == 0 && attribute) {
        attributeType = attribute->data_type;
        // This structure is released through the outline call, not through EssFree.
        EssOtlFreeStructure(outline, attribute);
      }
    }
    if (!setInt("attribute_data_type", "member attribute_data_type", attributeType)) return;

    char* formula = nullptr;
    // The formula field is set only when m has a formula. Otherwise it keeps its previous value.
    if (EssOtlGetMemberFormula(outline, m, &formula) == 0 && formula) {
      setString("formula", "formula", formula);
      s.free(formula);
    }
    env->DeleteLocalRef(cls);
  });
}

// ---- linked reporting objects ---------------------------------------------------------------

namespace {
// The cell's notes; nullopt after a thrown failure or for an unusable member array.
struct Catalog {
  // Count and descriptors returned by EssLROGetCatalog. The items are freed with s.free once the
  // catalog has been used.
  uint32_t count = 0;
  EssLroDesc* items = nullptr;
};

// Too-long names throw -2. Other failures, such as a null array or a failed allocation, end the
// call with no exception.
bool memberArrayUsable(Session& s, const ServerMembers& cell, const char* method) {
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
    // Zeroing the descriptor keeps the note NUL-terminated and clears every field the code does
    // not set.
    EssLroDesc desc;
    std::memset(&desc, 0, sizeof desc);
    desc.type = ESS_LRO_TYPE_CELL_NOTE;
    auto text = s.bytes(note);
    // A null or unconvertible note is sent as an empty note.
    if (text) {
      // The note needs fewer than ESS_LRO_NOTE_LEN bytes so that its terminating zero fits.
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
        // One element per catalog entry. Entries that are not cell notes stay null, so index i
        // matches entry i of the catalog that DelLRO reads.
        jobjectArray result = newStringArray(env, static_cast<jsize>(c.count));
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
    auto text = s.bytes(note);
    // A null or unconvertible note returns without an exception.
    if (!text) return;
    Catalog c;
    EssStatus st = EssLROGetCatalog(s.context(), cell.count(), cell.names(), &c.count, &c.items);
    if (st) {
      s.fail(st, "SiftJniOlapApi.DelLROByContent(): unable to locate LRO.");
      return;
    }
    for (uint32_t i = 0; i < c.count; ++i) {
      const EssLroDesc& d = c.items[i];
      // Compares bytes up to the note's first NUL. Every matching note is deleted, not only the
      // first one.
      if (d.type != ESS_LRO_TYPE_CELL_NOTE || *text != d.note) continue;
      st = EssLRODeleteObject(s.context(), cell.count(), cell.names(), d.handle);
      if (st) {
        // Stops at the first failed delete. The catalog is still freed after the loop.
        s.fail(st, "SiftJniOlapApi.DelLRO(): unable to delete LRO.");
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
    // A negative index deletes all of the cell's objects in one call. The deleted count is not
    // used.
    if (index < 0) {
      uint32_t deleted = 0;
      st = EssLRODeleteCellObjects(s.context(), cell.count(), cell.names(), &deleted);
    } else if (static_cast<uint32_t>(index) >= c.count) {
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
        // The result is a String[][] with one row per object. Each row holds the member names
        // followed by the note, or null when the object is not a cell note.
        EssStatus st = EssLROListObjects(s.context(), "", -1, &count, &objects);
        if (st) {
          s.fail(st, "SiftJniOlapApi.ListAllLROCells(): Unable to list all LRO objects.");
          return nullptr;
        }
        jclass arrayClass = env->FindClass("[Ljava/lang/String;");
        jobjectArray result =
            arrayClass ? env->NewObjectArray(static_cast<jsize>(count), arrayClass, nullptr)
                       : nullptr;
        if (arrayClass) env->DeleteLocalRef(arrayClass);
        for (uint32_t i = 0; result && i < count; ++i) {
          const EssLroInfo& info = objects[i];
          jsize n = static_cast<jsize>(info.member_count);
          // Example: an object on 3 members gives a row of length 4, with the note at index 3.
          jobjectArray cell = newStringArray(env, n + 1);
          // If a row cannot be allocated, the loop stops and the remaining rows stay null.
          if (!cell) break;
          for (jsize j = 0; j < n; ++j) setElement(env, cell, j, s.string(info.members[j].name));
          setElement(env, cell, n,
                     info.desc.type == ESS_LRO_TYPE_CELL_NOTE ? s.string(info.desc.note) : nullptr);
          // setElement also frees the row's local reference after storing it.
          setElement(env, result, static_cast<jsize>(i), cell);
        }
        s.free(objects);
        return result;
      });
}

// ---- report text ----------------------------------------------------------------------------

API_METHOD(void, BeginReport)(JNIEnv* env, jobject obj, jboolean output, jboolean lock) {
  guardedVoid(env, obj, "SiftJniOlapApi.BeginReport", [&] {
    Session s(env, obj);
    // jboolean values are passed to the server as 1 or 0.
    EssStatus st = EssBeginReport(s.context(), output ? 1 : 0, lock ? 1 : 0);
    if (st) s.fail(st, "SiftJniOlapApi.BeginReport(): begin report error.");
  });
}

API_METHOD(void, SendString)(JNIEnv* env, jobject obj, jstring text) {
  guardedVoid(env, obj, "SiftJniOlapApi.SendString", [&] {
    Session s(env, obj);
    if (!text) {
      s.fail(-1, "SiftJniOlapApi.SendString(): data parameter 1 is null.", false);
      return;
    }
    // Unlike requireEncoding, a missing encoding, a null argument and a conversion failure all use
    // status -1 here.
    if (!s.encoding()) {
      s.fail(-1, "SiftJniOlapApi.SendString(): server encoding is null.", false);
      return;
    }
    auto bytes = s.bytes(text);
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

API_METHOD(jstring, GetString)(JNIEnv* env, jobject obj) {
  return guarded<jstring>(env, obj, "SiftJniOlapApi.GetString", nullptr, [&]() -> jstring {
    Session s(env, obj);
    if (!s.encoding()) {
      s.fail(-1, "SiftJniOlapApi.GetString(): server encoding is null.", false);
      return nullptr;
    }
    char* piece = nullptr;
    // Each call returns one piece of report text. A null piece gives a null Java string.
    EssStatus st = EssGetString(s.context(), &piece);
    if (st) {
      // Thrown without server details, unlike the other report calls.
      s.fail(st, "SiftJniOlapApi.GetString(): get string error.", false);
      return nullptr;
    }
    jstring result = s.string(piece);
    s.free(piece);
    return result;
  });
}

API_METHOD(void, GetStringVoid)(JNIEnv* env, jobject obj) {
  guardedVoid(env, obj, "SiftJniOlapApi.GetStringVoid", [&] {
    Session s(env, obj);
    // Reads and discards pieces until no piece is returned or a call fails. Neither case is
    // reported to Java.
    for (;;) {
      char* piece = nullptr;
      if (EssGetString(s.context(), &piece) != 0 || !piece) break;
      s.free(piece);
    }
  });
}

// ---- environment and program paths ----------------------------------------------------------

namespace {
// Java's "file.encoding" system property (a local reference), or null.
jstring fileEncoding(JNIEnv* env) {
  // Looked up on every call, with no caching. Any failure gives null, so callers fall back to the
  // default charset.
  jclass system = env->FindClass("java/lang/System");
  if (!system) {
    env->ExceptionClear();
    return nullptr;
  }
  jmethodID getProperty =
      env->GetStaticMethodID(system, "getProperty", "(Ljava/lang/String;)Ljava/lang/String;");
  jstring key = env->NewStringUTF("file.encoding");
  jstring value = nullptr;
  // An exception from getProperty is cleared and treated as an unset property.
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

// Local paths are decoded with the JVM's file.encoding, not with the server encoding. nullopt
// gives null.
jstring pathResult(JNIEnv* env, const std::optional<std::string>& path) {
  if (!path) return nullptr;
  return toUnicode(env, path->data(), path->size(), fileEncoding(env));
}
}  // namespace

API_METHOD(jstring, GetEnv)(JNIEnv* env, jobject obj, jstring name) {
  return guarded<jstring>(env, obj, "SiftJniOlapApi.GetEnv", nullptr, [&]() -> jstring {
    if (!name) return nullptr;
    // Both the variable name and its value use the JVM default charset, since no encoding is
    // passed. A name containing a NUL character gives null.
    auto bytes = fromUnicode(env, name, nullptr);
    if (!bytes) return nullptr;
    const char* value = std::getenv(bytes->c_str());
    return value ? toUnicode(env, value, nullptr) : nullptr;
  });
}

API_METHOD(jstring, GetExcelPath)(JNIEnv* env, jobject obj) {
  // The path helpers come from bridge_paths.h. A helper that returns nullopt makes Java receive
  // null.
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
