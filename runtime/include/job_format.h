// The names of the XML job file's elements, attributes and fixed values: one place for the
// format, read by the driver's job reader (cubesift) and by the job writer (siftadmin job).
// docs/job-file.md describes the format.
#pragma once

namespace varsift::job {

// Defines, as inline constexpr character arrays, every spelling the XML job file uses, so each
// program that includes the header shares one definition of each. Element names come first, then
// attribute names, then the fixed attribute values in small families: versions, on/off, fit,
// findings order, dimension type and storage type.
inline constexpr char kTagRoot[] = "deviation-detection-interface";
inline constexpr char kTagDimensionTable[] = "dimension-table";
inline constexpr char kTagDimension[] = "dimension";
inline constexpr char kTagMember[] = "member";
inline constexpr char kTagNonAdditiveMember[] = "non-additive-member";
// Attribute names: changing one changes both the files that are written and the files that are
// accepted.
inline constexpr char kAttrApplication[] = "subject-application";
inline constexpr char kAttrDatabase[] = "subject-database";
inline constexpr char kAttrTargetLimit[] = "target-limit";
inline constexpr char kAttrVersion[] = "version";
inline constexpr char kAttrDescription[] = "description";
inline constexpr char kAttrHierarchy[] = "hierarchy";
inline constexpr char kAttrDebug[] = "debug";
inline constexpr char kAttrFit[] = "fit";
inline constexpr char kAttrSweeps[] = "sweeps";
inline constexpr char kAttrFindingsOrder[] = "findings-order";
inline constexpr char kAttrNumberDimensions[] = "number-dimensions";
inline constexpr char kAttrTimeDimension[] = "time-dimension";
inline constexpr char kAttrName[] = "name";
inline constexpr char kAttrType[] = "type";
inline constexpr char kAttrStorageType[] = "storage-type";
inline constexpr char kAttrPosition[] = "position";
inline constexpr char kAttrMemberName[] = "member-name";
inline constexpr char kAttrNonAddMemberName[] = "nonadd-member-name";
// The known versions; msg::kJobVersion carries "7.1" as its second parameter.
inline constexpr char kVersion71[] = "7.1";
inline constexpr char kVersion81[] = "8.1";
// Capitalised, unlike the lower-case fit, order, type and storage values.
inline constexpr char kValueOff[] = "Off";
inline constexpr char kValueOn[] = "On";
inline constexpr char kFitDefault[] = "default";
inline constexpr char kFitRobust[] = "robust";
inline constexpr char kOrderWorth[] = "worth";
inline constexpr char kOrderLevel[] = "level";
// msg::kNoMeasureDimension and msg::kSecondMeasureDimension carry the text "measure" as their
// parameter.
inline constexpr char kTypeMeasure[] = "measure";
inline constexpr char kTypeSelect[] = "select";
inline constexpr char kTypeInclude[] = "include";
inline constexpr char kStorageDense[] = "dense";
inline constexpr char kStorageSparse[] = "sparse";

}  // namespace varsift::job
