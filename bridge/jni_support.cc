/*
 * These are the shared JNI helpers behind every native method. They read and write the long handle
 * fields of the Java object and convert between Java strings and server-encoded bytes through
 * String's own constructor and getBytes. They turn a status plus the message record filled by the
 * server callback into the Java exception class, and step through the outline in pre-order.
 * findMember and nextNonAdditiveDescendant build on those steps and read member records through
 * MemberInfo; firstAccessBits and accessLevel serve the access queries. The message record is
 * shared state: the callback overwrites it on each server message, and throwOlapException consumes
 * it and resets it.
 */
#include "jni_support.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sift_jni {

int32_t olapMessageCallback(void* context, int32_t number, int16_t level, const char* logText,
                            const char* messageText) {
  // context is the record pointer handed over by Init. Null texts are stored as empty strings, so
  // c_str() later always yields text.
  auto* record = static_cast<OlapMessageRecord*>(context);
  record->number = number;
  record->level = level;
  record->message = messageText ? messageText : "";
  record->log = logText ? logText : "";
  return 0;
}

// Handle 0xFFFFFFFF becomes -1 and 0x7FFFFFFF stays 2147483647. fromJava keeps the low 32 bits, so
// fromJava(toJava(h)) equals h for every handle.
jlong toJava(uint32_t handle) {
  return static_cast<jlong>(static_cast<int32_t>(handle));
}

uint32_t fromJava(jlong value) {
  return static_cast<uint32_t>(value);
}

jlong getLong(JNIEnv* env, jobject obj, const char* field) {
  jclass cls = env->GetObjectClass(obj);
  jfieldID id = env->GetFieldID(cls, field, "J");
  env->DeleteLocalRef(cls);
  // A missing field leaves a pending NoSuchFieldError. It is cleared so later JNI calls remain
  // legal, and 0 is returned, which callers read as no handle.
  if (!id) {
    env->ExceptionClear();
    return 0;
  }
  return env->GetLongField(obj, id);
}

bool setLong(JNIEnv* env, jobject obj, const char* field, jlong value) {
  jclass cls = env->GetObjectClass(obj);
  jfieldID id = env->GetFieldID(cls, field, "J");
  env->DeleteLocalRef(cls);
  // Same rule as getLong: the error is cleared and false tells the caller the write did not
  // happen.
  if (!id) {
    env->ExceptionClear();
    return false;
  }
  env->SetLongField(obj, id, value);
  return true;
}

jstring serverEncoding(JNIEnv* env, jobject obj) {
  jclass cls = env->GetObjectClass(obj);
  jfieldID id = env->GetFieldID(cls, "server_encoding", "Ljava/lang/String;");
  env->DeleteLocalRef(cls);
  if (!id) {
    env->ExceptionClear();
    return nullptr;
  }
  return static_cast<jstring>(env->GetObjectField(obj, id));
}

jstring toUnicode(JNIEnv* env, const char* bytes, size_t length, jstring encoding) {
  if (!bytes) return nullptr;
  jclass stringClass = env->FindClass("java/lang/String");
  if (!stringClass) {
    env->ExceptionClear();
    std::printf("SiftJniCommon.toUnicode(): String class cannot be found \n");
    return nullptr;
  }
  jmethodID ctor = encoding ? env->GetMethodID(stringClass, "<init>", "([BLjava/lang/String;)V")
                            : env->GetMethodID(stringClass, "<init>", "([B)V");
  if (!ctor) {
    env->ExceptionClear();
    env->DeleteLocalRef(stringClass);
    std::printf("SiftJniCommon.toUnicode(): MethodID cannot be found \n");
    return nullptr;
  }
  // The length comes from the caller, so every byte is copied as it is. The Java constructor then
  // decodes the bytes with the named charset, or with the platform default when encoding is null.
  jbyteArray array = env->NewByteArray(static_cast<jsize>(length));
  jstring result = nullptr;
  if (array) {
    env->SetByteArrayRegion(array, 0, static_cast<jsize>(length),
                            reinterpret_cast<const jbyte*>(bytes));
    result = static_cast<jstring>(encoding ? env->NewObject(stringClass, ctor, array, encoding)
                                           : env->NewObject(stringClass, ctor, array));
  }
  // A failing constructor, such as one given an unsupported charset name, leaves an exception. It
  // is printed and cleared so the caller gets null with nothing pending.
  if (env->ExceptionCheck()) {
    env->ExceptionDescribe();
    env->ExceptionClear();
    result = nullptr;
  }
  if (array) env->DeleteLocalRef(array);
  env->DeleteLocalRef(stringClass);
  return result;
}

jstring toUnicode(JNIEnv* env, const char* text, jstring encoding) {
  return text ? toUnicode(env, text, std::strlen(text), encoding) : nullptr;
}

std::optional<std::string> fromUnicode(JNIEnv* env, jstring string, jstring encoding) {
  if (!string) return std::nullopt;
  jclass stringClass = env->FindClass("java/lang/String");
  if (!stringClass) {
    env->ExceptionClear();
    std::printf("SiftJniCommon.fromUnicode(): Cannot get String class \n");
    return std::nullopt;
  }
  jmethodID getBytes = encoding
                           ? env->GetMethodID(stringClass, "getBytes", "(Ljava/lang/String;)[B")
                           : env->GetMethodID(stringClass, "getBytes", "()[B");
  env->DeleteLocalRef(stringClass);
  if (!getBytes) {
    env->ExceptionClear();
    std::printf("SiftJniCommon.fromUnicode(): Cannot get MethodID \n");
    return std::nullopt;
  }
  auto array = static_cast<jbyteArray>(encoding ? env->CallObjectMethod(string, getBytes, encoding)
                                                : env->CallObjectMethod(string, getBytes));
  // An exception from getBytes is cleared and handled like a null result.
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    array = nullptr;
  }
  if (!array) {
    std::printf("SiftJniCommon.fromUnicode(): CallObjectMethod returned null \n");
    return std::nullopt;
  }
  // The string is sized from the array length, so the bytes are copied exactly, including any NUL,
  // which the next check then rejects.
  std::string bytes(static_cast<size_t>(env->GetArrayLength(array)), '\0');
  env->GetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()),
                          reinterpret_cast<jbyte*>(bytes.data()));
  env->DeleteLocalRef(array);
  // A NUL inside would cut the text short on the server side: refuse it.
  if (bytes.find('\0') != std::string::npos) return std::nullopt;
  return bytes;
}

void throwOlapException(JNIEnv* env, jobject obj, jint status, const char* message,
                        bool withServerMessage) {
  // One local frame of 8 slots holds the encoding, class, strings and exception, and PopLocalFrame
  // frees them all. Throw has already made the exception pending, so dropping the local reference
  // does not cancel it.
  if (env->PushLocalFrame(8) != 0) return;
  jstring encoding = serverEncoding(env, obj);
  jclass cls = env->FindClass(kExceptionClass);
  if (!cls) {
    env->ExceptionClear();
    env->PopLocalFrame(nullptr);
    return;
  }
  jstring text = toUnicode(env, message, encoding);
  jobject exception = nullptr;
  auto* record = reinterpret_cast<OlapMessageRecord*>(getLong(env, obj, "p_callback"));
  // The server fields are used only when a record exists. The record is reset afterwards, so the
  // same server message is never attached to a later exception.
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
    jmethodID ctor = env->GetMethodID(cls, "<init>", "(ILjava/lang/String;)V");
    if (ctor) exception = env->NewObject(cls, ctor, status, text);
  }
  if (exception) env->Throw(static_cast<jthrowable>(exception));
  env->PopLocalFrame(nullptr);
}

Step nextOutlineNode(EssOutline outline, EssMember member, bool skipChildren) {
  Step step;
  // Pre-order: the first child comes first. Otherwise the walk climbs from member until some node
  // has a next sibling.
  if (!skipChildren) {
    step.status = EssOtlGetChild(outline, member, &step.member);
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
    // Past the last sibling of a top-level member the walk ends with member 0 and status 0.
    if (!parent) return step;
    current = parent;
  }
}

Step nextInSubtree(EssOutline outline, EssMember root, EssMember member, bool skipChildren) {
  Step step;
  if (!skipChildren) {
    step.status = EssOtlGetChild(outline, member, &step.member);
    if (step.status || step.member) return step;
  }
  EssMember current = member;
  // Climbing stops on reaching root, so root's own siblings are never visited. With member equal
  // to root and skipChildren set, the result is 0 at once.
  while (current != root) {
    EssMember sibling = 0, parent = 0;
    if ((step.status = EssOtlGetNextSibling(outline, current, &sibling))) return step;
    if (sibling) {
      step.member = sibling;
      return step;
    }
    if ((step.status = EssOtlGetParent(outline, current, &parent))) return step;
    if (!parent) break;
    current = parent;
  }
  step.member = 0;
  return step;
}

Step nextNonAdditiveDescendant(Session& s, EssMember root, EssMember current) {
  EssOutline outline = s.outline();
  // The first call, with current equal to root, descends into root's children. Later calls skip
  // the children of the non-additive member found before.
  Step step = nextInSubtree(outline, root, current, current != root);
  while (!step.status && step.member) {
    MemberInfo info(s.instance(), outline, step.member);
    if (info.status()) return {info.status(), 0};
    if (info.get() && info->consolidation != ESS_CONSOL_ADD) return step;
    // Additive members are passed through, and their children are still visited.
    step = nextInSubtree(outline, root, step.member, false);
  }
  return step;
}

Step findMember(Session& s, EssMember start, jstring text, jint mode, bool skipAttributes) {
  JNIEnv* env = s.env();
  EssOutline outline = s.outline();
  Step result;
  // start 0 means the search begins at the outline's first member. An empty outline yields member
  // 0 and status 0.
  if (start == 0) {
    EssStatus st = EssOtlGetFirstMember(outline, &start);
    if (st) {
      s.fail(st, "SiftJniCommon.findMember(): Error getting the first member.");
      return {st, 0};
    }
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
  jmethodID compare = env->GetMethodID(cls, "compare", "(Ljava/lang/String;Ljava/lang/String;I)Z");
  env->DeleteLocalRef(cls);
  if (!compare) {
    env->ExceptionClear();
    std::printf("SiftJniCommon.findMember(): Cannot get method id for compare\n");
    return result;
  }
  // Example traces: mode 3 gives kind 0 (name and alias) with caseMode 1; mode 4 gives kind 1
  // (name only) with caseMode 2; mode 5 gives kind 2 (alias only) with caseMode 2.
  const int kind = mode % 3;
  const jint caseMode = mode > 3 ? 2 : 1;
  // A Java exception from compare counts as no match and is left pending for the check below.
  auto matches = [&](const char* candidate) {
    jstring value = s.string(candidate);
    jboolean same = env->CallBooleanMethod(s.obj(), compare, value, text, caseMode);
    if (value) env->DeleteLocalRef(value);
    return !env->ExceptionCheck() && same;
  };
  for (EssMember m = start; m;) {
    MemberInfo info(s.instance(), outline, m);
    if (info.status() || !info.get()) {
      std::printf("SiftJniCommon.FindMember(): cannot get member info.\n");
      return {info.status(), 0};
    }
    bool found = false;
    // Names are skipped for kind 2. Members of attribute dimensions are skipped by name only when
    // skipAttributes is set.
    if (kind != 2 && !(skipAttributes && info->dimension_type == ESS_DIMTYPE_ATTRIBUTE)) {
      found = matches(info->name);
    }
    if (!found && kind != 1 && !env->ExceptionCheck()) {
      char* alias = nullptr;
      // An alias lookup that fails or returns no alias counts as no match rather than an error.
      if (EssOtlGetMemberAlias(outline, m, 0, &alias) == 0 && alias) {
        found = matches(alias);
        s.free(alias);
      }
    }
    // A pending Java exception ends the search with member 0 and status 0, and the exception is
    // left for the caller.
    if (env->ExceptionCheck()) return result;
    if (found) {
      result.member = m;
      return result;
    }
    // The walk continues in pre-order over the whole outline, children included, until it runs
    // past the last member.
    Step next = nextOutlineNode(outline, m, false);
    if (next.status) return {next.status, 0};
    m = next.member;
  }
  return result;
}

jobjectArray newStringArray(JNIEnv* env, jsize n) {
  jclass stringClass = env->FindClass("java/lang/String");
  if (!stringClass) return nullptr;
  jobjectArray array = env->NewObjectArray(n, stringClass, nullptr);
  env->DeleteLocalRef(stringClass);
  return array;
}

// Deleting the element's local reference right away keeps loops over large lists within the local
// reference limit.
void setElement(JNIEnv* env, jobjectArray array, jsize i, jobject value) {
  env->SetObjectArrayElement(array, i, value);
  if (value) env->DeleteLocalRef(value);
}

jlongArray newLongArray(JNIEnv* env, const std::vector<jlong>& values) {
  jlongArray array = env->NewLongArray(static_cast<jsize>(values.size()));
  if (array) env->SetLongArrayRegion(array, 0, static_cast<jsize>(values.size()), values.data());
  return array;
}

// Later tests overwrite earlier ones. For example, 0x05 gives 3, 0x25 gives 5, and 0x10 gives 0.
jint accessLevel(uint16_t bits) {
  jint level = 0;
  if (bits & 0x01) level = 1;
  if (bits & 0x02) level = 2;
  if (bits & 0x04) level = 3;
  if (bits & 0x20) level = 5;
  return level;
}

std::optional<uint16_t> firstAccessBits(Session& s, jstring user, jstring app, jstring db,
                                        const char* failMessage) {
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
  // Only the first record is read. A successful call with no records gives bits 0, which maps to
  // level 0 and to false for both read and write.
  uint16_t bits = (records && count > 0) ? records[0].access : 0;
  s.free(records);
  return bits;
}

}  // namespace sift_jni
