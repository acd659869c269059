// The native method of SiftJniOlapMember: a member object filled from the member's record.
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

namespace {

// Sets the fields of a member object; a field the class lacks fails the call, naming it by its
// wording.
class MemberFields {
 public:
  // cls_ is a local reference taken once and used by all the setters; initMember deletes it
  // through cls() at its end.
  MemberFields(JNIEnv* env, Session& s, jobject self)
      : env_(env), s_(s), self_(self), cls_(env->GetObjectClass(self)) {}
  jclass cls() const { return cls_; }

  bool setInt(const char* name, const char* wording, jint value) {
    // Each setter returns false when the field is missing, after field() has reported it, so
    // initMember stops at the first missing field.
    jfieldID id = field(name, "I", wording);
    if (id) env_->SetIntField(self_, id, value);
    return id != nullptr;
  }
  bool setBool(const char* name, const char* wording, bool value) {
    jfieldID id = field(name, "Z", wording);
    if (id) env_->SetBooleanField(self_, id, value ? JNI_TRUE : JNI_FALSE);
    return id != nullptr;
  }
  bool setString(const char* name, const char* wording, const char* value) {
    jfieldID id = field(name, "Ljava/lang/String;", wording);
    if (id) {
      // The Java string is built through the session, and its local reference is dropped right
      // after the store, so no reference is kept beyond each field.
      jstring text = s_.string(value);
      env_->SetObjectField(self_, id, text);
      if (text) env_->DeleteLocalRef(text);
    }
    return id != nullptr;
  }

 private:
  jfieldID field(const char* name, const char* sig, const char* wording) {
    jfieldID id = env_->GetFieldID(cls_, name, sig);
    // GetFieldID leaves a NoSuchFieldError pending; it is cleared so the session can report its
    // own message instead, e.g. wording "Data Storage" gives "SiftJniOlapMember.initMember():
    // Error setting Data Storage.".
    if (!id) {
      env_->ExceptionClear();
      std::string message =
          std::string("SiftJniOlapMember.initMember(): Error setting ") + wording + ".";
      s_.fail(1, message.c_str(), false);
    }
    return id;
  }

  JNIEnv* env_;
  Session& s_;
  jobject self_;
  jclass cls_;
};

// The descendant searches over m's subtree. Each returns the status of a failed lookup and sets
// *found when such a descendant exists.

// A descendant that consolidates below a non-additive one.
EssStatus findNonAddNoConDescendant(Session& s, EssOutline outline, EssMember m, bool* found) {
  *found = false;
  // Each step resumes the search within m's subtree after the last member found; a null member
  // ends the walk with found still false.
  for (EssMember current = m;;) {
    Step step = nextNonAdditiveDescendant(s, m, current);
    if (step.status) return step.status;
    if (!step.member) return 0;
    MemberInfo d(s.instance(), outline, step.member);
    if (d.get() && d->consolidation != ESS_CONSOL_IGNORE) {
      *found = true;
      return 0;
    }
    current = step.member;
  }
}

// A label-only descendant.
EssStatus findLabelOnlyDescendant(Session& s, EssOutline outline, EssMember m, bool* found) {
  *found = false;
  // m is both the subtree root and the starting point, and each step continues from the previous
  // member; the first failing info lookup ends the search with its status.
  for (Step step = nextInSubtree(outline, m, m, false); step.member;
       step = nextInSubtree(outline, m, step.member, false)) {
    MemberInfo d(s.instance(), outline, step.member);
    if (d.status()) return d.status();
    if (d.get() && d->data_storage == ESS_STORAGE_LABEL_ONLY) {
      *found = true;
      return 0;
    }
  }
  return 0;
}

// A descendant with a formula.
EssStatus findFormulaDescendant(Session& s, EssOutline outline, EssMember m, bool* found) {
  *found = false;
  for (Step step = nextInSubtree(outline, m, m, false); step.member;
       step = nextInSubtree(outline, m, step.member, false)) {
    char* formula = nullptr;
    // A non-null formula means the member has one; the buffer is freed through the session before
    // success is returned.
    if (EssStatus st = EssOtlGetMemberFormula(outline, step.member, &formula)) return st;
    if (formula) {
      s.free(formula);
      *found = true;
      return 0;
    }
  }
  return 0;
}

}  // namespace

// SiftJniOlapMember.initMember: fills the member object from the member's record.
extern "C" JNIEXPORT void JNICALL Java_com_brenwick_varsift_SiftJniOlapMember_initMember(
    JNIEnv* env, jobject self, jobject api, jlong member) {
  // The record's fields are set in a fixed order, and the first failure returns at once, leaving
  // the later fields unset.
  guardedVoid(env, api, "SiftJniOlapMember.initMember", [&] {
    Session s(env, api);
    // A zero handle fails with status 0 before any outline call.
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
    MemberFields fields(env, s, self);
    if (!fields.setString("member_name", "member_name", info->name)) return;
    char* alias = nullptr;
    EssStatus st = EssOtlGetMemberAlias(outline, m, 0, &alias);
    if (st) {
      s.fail(st, "SiftJniOlapMember.initMember(): cannot retrieve member alias.");
      return;
    }
    // No alias leaves the alias field untouched and counts as success; the alias buffer is freed
    // before the result is acted on.
    bool ok = !alias || fields.setString("alias", "alias", alias);
    s.free(alias);
    if (!ok) return;
    if (!fields.setInt("level", "level", info->level)) return;
    if (!fields.setInt("dimension_storage", "dimension_storage", info->dimension_type)) return;
    if (!fields.setInt("data_storage", "Data Storage", info->data_storage)) return;
    if (!fields.setInt("consolidation", "member consolidation", info->consolidation)) return;

    // found is shared by the three searches; each search resets it to false before walking.
    bool found = false;
    if ((st = findNonAddNoConDescendant(s, outline, m, &found))) {
      s.fail(st,
             "SiftJniOlapApi.getNextNonAddNoConDescendant(): Unable to "
             "getNextNonAddNoConDescendant.");
      return;
    }
    if (!fields.setBool("hasNonAddNoConDescendant", "hasNonAddNoConDescendant", found)) return;
    if ((st = findLabelOnlyDescendant(s, outline, m, &found))) {
      s.fail(st,
             "SiftJniOlapApi.getNextDataStorageDescendant(): Unable to "
             "getNextDataStorageDescendant.");
      return;
    }
    if (!fields.setBool("hasLabelOnlyDescendant", "hasLabelOnlyDescendant", found)) return;
    if ((st = findFormulaDescendant(s, outline, m, &found))) {
      s.fail(st, "SiftJniOlapApi.getNextFormulaDescendant(): Unable to getNextFormulaDescendant.");
      return;
    }
    if (!fields.setBool("hasFormulaDescendant", "hasFormulaDescendant", found)) return;
    if (!fields.setInt("generation", "member generation", info->generation)) return;

    jint attributeType = -1;
    // attribute_data_type stays -1 unless the member is generation 1 in an attribute dimension and
    // its attribute info can be read; a failed lookup is not reported.
    if (info->generation == 1 && info->dimension_type == ESS_DIMTYPE_ATTRIBUTE) {
      EssAttributeInfo* attribute = nullptr;
      if (EssOtlGetAttributeInfo(outline, m, &attribute) == 0 && attribute) {
        attributeType = attribute->data_type;
        EssOtlFreeStructure(outline, attribute);
      }
    }
    if (!fields.setInt("attribute_data_type", "member attribute_data_type", attributeType)) return;

    char* formula = nullptr;
    // formula is set only when the member has one, and setString's result is not checked here, so
    // the class reference below is still deleted.
    if (EssOtlGetMemberFormula(outline, m, &formula) == 0 && formula) {
      fields.setString("formula", "formula", formula);
      s.free(formula);
    }
    env->DeleteLocalRef(fields.cls());
  });
}
