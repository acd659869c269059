// The outline methods of SiftJniOlapApi: navigation between members, member lookup and
// description, the unique parent.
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

// ---- outline navigation -----------------------------------------------------------------------

API_METHOD(jlong, GetFirstMember)(JNIEnv* env, jobject obj) {
  // A failed lookup reports its status and returns 0; otherwise the handle goes to Java as a jlong
  // through toJava.
  return guarded<jlong>(env, obj, "SiftJniOlapApi.GetFirstMember", 0, [&]() -> jlong {
    Session s(env, obj);
    EssMember first = 0;
    EssStatus st = EssOtlGetFirstMember(s.outline(), &first);
    if (st) {
      s.fail(st, "SiftJniOlapApi.GetFirstMember(): cannot retrieve first member.");
      return 0;
    }
    return toJava(first);
  });
}

API_METHOD(jlong, GetFirstChild)(JNIEnv* env, jobject obj, jlong member) {
  // navigate gets the outline call that steps from one member to the next, plus the message to use
  // when it fails; this method and the next three differ only in these.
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
    // Checks run in order: a null name fails with -4, a missing outline with -5, and then the
    // encoding is required.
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
    // A name that cannot be converted is treated as ESS_STS_NOT_FOUND, so it ends in the same "not
    // found" failure as a name absent from the outline.
    EssStatus st =
        bytes ? EssOtlFindMember(s.outline(), bytes->c_str(), &member) : ESS_STS_NOT_FOUND;
    // ESS_STS_NOT_FOUND alone is not an error here; member stays 0, and the next check reports it
    // with status 0.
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
    // A zero handle gives 0 without opening a session.
    if (member == 0) return 0;
    Session s(env, obj);
    EssMember current = fromJava(member);
    for (;;) {
      EssMember parent = 0;
      EssStatus st = EssOtlGetParent(s.outline(), current, &parent);
      if (st) {
        s.fail(st, "SiftJniOlapApi.GetMemberDimensionfromHandle(): cannot retrieve parent.");
        return 0;
      }
      // Climbs parents until one has none and returns that topmost member: for a member under B
      // under A, the calls find B, then A, then nothing, so A comes back.
      if (!parent) return toJava(current);
      current = parent;
    }
  });
}

API_METHOD(jlong, SearchAndGetHandle)
(JNIEnv* env, jobject obj, jlong start, jstring text, jint mode) {
  return guarded<jlong>(env, obj, "SiftJniOlapApi.SearchAndGetHandle", 0, [&]() -> jlong {
    if (!text) return 0;
    Session s(env, obj);
    Step found = findMember(s, fromJava(start), text, mode, false);
    if (found.status) {
      // A failure to get the first member has been thrown already.
      if (!env->ExceptionCheck())
        s.fail(found.status, "SiftJniOlapApi.SearchAndGetHandle(): error findMember.");
      return 0;
    }
    return toJava(found.member);
  });
}

API_METHOD(jlongArray, SearchAndGetPath)
(JNIEnv* env, jobject obj, jlong start, jstring text, jint mode) {
  return guarded<jlongArray>(
      env, obj, "SiftJniOlapApi.SearchAndGetPath", nullptr, [&]() -> jlongArray {
        if (!text) return nullptr;
        Session s(env, obj);
        Step found = findMember(s, fromJava(start), text, mode, true);
        // A failure is reported only when findMember has not already thrown one, so Java sees a
        // single exception.
        if (found.status && !env->ExceptionCheck()) {
          s.fail(found.status, "SiftJniOlapApi.SearchAndGetPath(): Error finding member.");
        }
        // A failure, a pending exception and no match all give null.
        if (found.status || !found.member || env->ExceptionCheck()) return nullptr;
        std::vector<jlong> path;
        // The path is gathered upward and then reversed: for C under B under A it is collected as
        // C, B, A and returned as A, B, C, with the found member last.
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
        // Each step resumes after the last member found within root's subtree, and every member
        // returned is collected until the walk gives a null member.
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
        // No such descendant gives null, not an empty array.
        return found.empty() ? nullptr : newLongArray(env, found);
      });
}

// ---- member description ---------------------------------------------------------------------

API_METHOD(jint, GetDimensionType)(JNIEnv* env, jobject obj, jlong member) {
  // Each getter hands memberProperty two failure messages and a lambda that picks one field. The
  // braces in jint{...} forbid narrowing, so a field whose type does not fit jint makes the code
  // ill-formed.
  return memberProperty(env, obj, member,
                        "SiftJniOlapApi.GetDimensionType(): error get member info.",
                        "SiftJniOlapApi.GetDimensionType(): cannot get member info.",
                        [](const EssMemberInfo& i) { return jint{i.dimension_type}; });
}

API_METHOD(jint, GetDataStorage)(JNIEnv* env, jobject obj, jlong member) {
  return memberProperty(env, obj, member, "SiftJniOlapApi.GetDataStorage(): error get member info.",
                        "SiftJniOlapApi.GetDataStorage(): cannot get member info.",
                        [](const EssMemberInfo& i) { return jint{i.data_storage}; });
}

API_METHOD(jint, GetDimensionStorageType)(JNIEnv* env, jobject obj, jlong member) {
  return memberProperty(env, obj, member,
                        "SiftJniOlapApi.GetDimensionStorageType(): error get member info.",
                        "SiftJniOlapApi.GetDimensionStorageType(): cannot get member info.",
                        [](const EssMemberInfo& i) { return jint{i.dimension_storage}; });
}

API_METHOD(jint, GetMemberLevelfromHandle)(JNIEnv* env, jobject obj, jlong member) {
  return memberProperty(env, obj, member,
                        "SiftJniOlapApi.GetMemberLevelfromHandle(): error get member info.",
                        "SiftJniOlapApi.GetMemberLevelfromHandle(): cannot get member info.",
                        [](const EssMemberInfo& i) { return jint{i.level}; });
}

API_METHOD(jstring, GetMemberNamefromHandle)(JNIEnv* env, jobject obj, jlong member) {
  return guarded<jstring>(
      env, obj, "SiftJniOlapApi.GetMemberNamefromHandle", nullptr, [&]() -> jstring {
        // A zero handle gives null; a lookup that fails or yields no info is reported with the
        // lookup's status, which is 0 in the empty case.
        if (member == 0) return nullptr;
        Session s(env, obj);
        if (!s.requireEncoding("SiftJniOlapApi.GetMemberNamefromHandle")) return nullptr;
        MemberInfo info(s.instance(), s.outline(), fromJava(member));
        if (info.status() || !info.get()) {
          s.fail(info.status(),
                 "SiftJniOlapApi.GetMemberNamefromHandle(): cannot retrieve member info.");
          return nullptr;
        }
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
        EssStatus st = EssOtlGetMemberAlias(s.outline(), fromJava(member), 0, &alias);
        if (st) {
          s.fail(st, "SiftJniOlapApi.GetMemberAlisfromHandle(): cannot retrieve member alias.");
          return nullptr;
        }
        // The Java string is made from the alias buffer, so it must be built before s.free
        // releases that buffer.
        jstring result = s.string(alias);
        s.free(alias);
        return result;
      });
}

namespace {
// Casting to unsigned char keeps bytes above 127 valid for toupper; folding is done byte by byte
// and follows the current C locale.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}
}  // namespace

API_METHOD(jstring, GetUniqueParent)(JNIEnv* env, jobject obj, jstring jmember, jstring jancestor) {
  // Returns the direct parent, among the member's shared instances, through which the named
  // ancestor is reached along additive links, or null when there is none.
  return guarded<jstring>(env, obj, "SiftJniOlapApi.GetUniqueParent", nullptr, [&]() -> jstring {
    Session s(env, obj);
    // Argument checks fail in order with -1, -2 and -3; both conversions also fail with -3.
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
    // A member absent from the outline gives null without any failure.
    if (st == ESS_STS_NOT_FOUND || (!st && !first)) return nullptr;
    if (st) {
      s.fail(st, kError);
      return nullptr;
    }
    const std::string wanted = upper(*ancestor);
    // Walks the member and its shared instances; the chain is treated as a ring and ends when it
    // returns to the first instance or yields none.
    for (EssMember instance = first; instance;) {
      EssMember parent = 0;
      if ((st = EssOtlGetParent(outline, instance, &parent))) {
        s.fail(st, kError);
        return nullptr;
      }
      std::string directParent;
      for (EssMember current = parent; current;) {
        MemberInfo info(s.instance(), outline, current);
        if (info.status() || !info.get()) {
          s.fail(info.status(), kError);
          return nullptr;
        }
        // The first member climbed is the instance's direct parent; it is remembered as the answer
        // in case an ancestor matches.
        if (directParent.empty()) directParent = info->name;
        // Names are compared upper-cased, and the parent itself may match: for instance X under P
        // under Q, with P additive, ancestor "q" gives "P".
        if (upper(info->name) == wanted) return s.string(directParent.c_str());
        // A member that does not add to its parent ends the climb after its own name is checked,
        // so it can still match but nothing above it is tried; the next shared instance is then
        // taken.
        if (info->consolidation != ESS_CONSOL_ADD) break;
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
      instance = (next == first) ? 0 : next;
    }
    return nullptr;
  });
}
