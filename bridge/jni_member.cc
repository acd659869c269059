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

// SiftJniOlapMember.initMember: fills the member object from the member's record.
extern "C" JNIEXPORT void JNICALL Java_com_brenwick_varsift_SiftJniOlapMember_initMember(
    JNIEnv* env, jobject self, jobject api, jlong member) {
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
        jstring text = s.string(value);
        env->SetObjectField(self, id, text);
        if (text) env->DeleteLocalRef(text);
      }
      return id != nullptr;
    };

    if (!setString("member_name", "member_name", info->name)) return;
    char* alias = nullptr;
    EssStatus st = EssOtlGetMemberAlias(outline, m, 0, &alias);
    if (st) {
      s.fail(st, "SiftJniOlapMember.initMember(): cannot retrieve member alias.");
      return;
    }
    bool ok = !alias || setString("alias", "alias", alias);
    s.free(alias);
    if (!ok) return;
    if (!setInt("level", "level", info->level)) return;
    if (!setInt("dimension_storage", "dimension_storage", info->dimension_type)) return;
    if (!setInt("data_storage", "Data Storage", info->data_storage)) return;
    if (!setInt("consolidation", "member consolidation", info->consolidation)) return;

    // Descendant searches over the member's subtree.
    bool nonAddNoCon = false;
    for (EssMember current = m;;) {
      Step step = nextNonAdditiveDescendant(s, m, current);
      if (step.status) {
        s.fail(step.status,
               "SiftJniOlapApi.getNextNonAddNoConDescendant(): Unable to "
               "getNextNonAddNoConDescendant.");
        return;
      }
      if (!step.member) break;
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
    for (Step step = nextInSubtree(outline, m, m, false); step.member;
         step = nextInSubtree(outline, m, step.member, false)) {
      MemberInfo d(s.instance(), outline, step.member);
      if (d.status()) {
        labelStatus = d.status();
        break;
      }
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

    jint attributeType = -1;
    if (info->generation == 1 && info->dimension_type == ESS_DIMTYPE_ATTRIBUTE) {
      EssAttributeInfo* attribute = nullptr;
      if (EssOtlGetAttributeInfo(outline, m, &attribute) == 0 && attribute) {
        attributeType = attribute->data_type;
        EssOtlFreeStructure(outline, attribute);
      }
    }
    if (!setInt("attribute_data_type", "member attribute_data_type", attributeType)) return;

    char* formula = nullptr;
    if (EssOtlGetMemberFormula(outline, m, &formula) == 0 && formula) {
      setString("formula", "formula", formula);
      s.free(formula);
    }
    env->DeleteLocalRef(cls);
  });
}
