// The mining job in memory: KAVFParameter with one KAVFDimensionParameter per cube dimension
// and, under each, one KAVFIncludeMember per member the job restricts the dimension to.
//
// The command line fills the logon and file fields, the XML job file the rest. Optional text
// fields are either absent (the getter returns nullptr) or hold a text, possibly empty.
#ifndef VARSIFT_DEVIF_PARAMETER_H_
#define VARSIFT_DEVIF_PARAMETER_H_

#include <unicode/ucnv.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "kav_string.h"

// How a dimension takes part in the run.
enum KAVFDimensionType : int32_t { KAVFMeasure = 0, KAVFSelect = 1, KAVFInclude = 2 };
// Storage type of a dimension on the OLAP server.
enum KAVFStorageType : int32_t { KAVFDense = 0, KAVFSparse = 1 };

class KAVFIncludeMember {
 public:
  KAVFIncludeMember() = default;

  void setName(const KAVString& name) { ivName = name; }
  const KAVString& getName() const { return ivName; }

  // Drops the old names and makes n empty ones (none for n <= 0).
  void setNumberNonAdditiveMember(int32_t n);
  int32_t getNumberNonAdditiveMember() const { return ivNumberNonAdditiveMember; }
  // The index must lie in 0 .. count - 1 (assertion).
  void setNonAdditiveMember(int32_t index, const KAVString& name);
  const KAVString& getNonAdditiveMember(int32_t index) const;

  friend std::ostream& operator<<(std::ostream& os, const KAVFIncludeMember& member);

 private:
  KAVString ivName;
  int32_t ivNumberNonAdditiveMember = 0;
  std::vector<KAVString> ivNonAdditiveMembers;
};

class KAVFDimensionParameter {
 public:
  KAVFDimensionParameter() = default;
  KAVFDimensionParameter(const KAVString& name, KAVFDimensionType type, KAVFStorageType storage,
                         int32_t position)
      : ivName(name), ivType(type), ivStorage(storage), ivPosition(position) {}

  void setName(const KAVString& name) { ivName = name; }
  void setMember(const KAVString& member) { ivMember = member; }
  void setType(KAVFDimensionType type) { ivType = type; }
  void setStorage(KAVFStorageType storage) { ivStorage = storage; }
  void setPosition(int32_t position) { ivPosition = position; }

  const KAVString& getName() const { return ivName; }
  const KAVString& getMember() const { return ivMember; }
  KAVFDimensionType getType() const { return ivType; }
  KAVFStorageType getStorage() const { return ivStorage; }
  int32_t getPosition() const { return ivPosition; }

  // Drops the old include members and makes n empty slots (none for n <= 0).
  void setNumberIncludeMember(int32_t n);
  int32_t getNumberIncludeMember() const { return ivNumberIncludeMember; }
  // The index must lie in 0 .. count - 1 (assertion). The dimension owns the member.
  void setIncludeMember(int32_t index, std::unique_ptr<KAVFIncludeMember> member);
  // The member in the slot, nullptr for a slot not filled yet.
  KAVFIncludeMember* getIncludeMember(int32_t index) const;

  friend std::ostream& operator<<(std::ostream& os, const KAVFDimensionParameter& dim);

 private:
  KAVString ivName;
  KAVString ivMember;
  KAVFDimensionType ivType = KAVFSelect;
  KAVFStorageType ivStorage = KAVFDense;
  int32_t ivPosition = 0;
  int32_t ivNumberIncludeMember = 0;
  std::vector<std::unique_ptr<KAVFIncludeMember>> ivIncludeMembers;
};

class KAVFParameter {
 public:
  KAVFParameter() = default;
  KAVFParameter(const KAVFParameter&) = delete;
  KAVFParameter& operator=(const KAVFParameter&) = delete;

  void setOlapServer(const KAVString& v) { ivOlapServer = v; }
  void setOlapUser(const KAVString& v) { ivOlapUser = v; }
  void setOlapPassword(const KAVString& v) { ivOlapPassword = v; }
  void setParmFile(const KAVString& v) { ivParmFile = v; }
  void setResultFile(const KAVString& v) { ivResultFile = v; }
  // Also hands the name to the error-message channel, which creates or empties the file.
  void setErrFile(const KAVString& v);
  // Also sends the trace to this file at once (created empty).
  void setLogFile(const KAVString& v);
  void setProgressFile(const KAVString& v) { ivProgressFile = v; }
  void setTempDir(const KAVString& v) { ivTempDir = v; }
  void setCleanupFile(const KAVString& v) { ivCleanupFile = v; }
  void setSubjectApplication(const KAVString& v) { ivSubjectApplication = v; }
  void setSubjectDatabase(const KAVString& v) { ivSubjectDatabase = v; }
  void setDescription(const KAVString& v) { ivDescription = v; }
  void setVersion(const KAVString& v) { ivVersion = v; }
  // Stores values greater than 0; 0 and negative values leave the field as it is.
  void setTargetLimit(int32_t limit) {
    if (limit > 0) ivTargetLimit = limit;
  }
  void setSensitivity(double s) { ivSensitivity = s; }
  void setWithHierarchies(int32_t flag) { ivWithHierachies = flag; }
  void setDebugStatus(int32_t flag) { ivDebugStatus = flag; }
  // The job's fit: the robust fit (every effect a median) instead of the default, and the
  // number of sweeps over the lattice (0: the kernel's default of one).
  void setRobustFit(bool robust) { ivRobustFit = robust; }
  void setSweeps(int32_t sweeps) { ivSweeps = sweeps; }
  void setTimeDimension(const KAVString& name) { ivTimeDimension = name; }
  // Stores n and makes n empty dimension slots (none for n <= 0).
  void setNumberOfDimensions(int32_t n);
  // Stores the record in the slot when 0 <= index < count; otherwise the record is dropped.
  void setDimension(int32_t index, std::unique_ptr<KAVFDimensionParameter> dim);

  const KAVString* getOlapServer() const { return get(ivOlapServer); }
  const KAVString* getOlapUser() const { return get(ivOlapUser); }
  const KAVString* getOlapPassword() const { return get(ivOlapPassword); }
  const KAVString* getParmFile() const { return get(ivParmFile); }
  const KAVString* getResultFile() const { return get(ivResultFile); }
  const KAVString* getErrFile() const { return get(ivErrFile); }
  const KAVString* getLogFile() const { return get(ivLogFile); }
  const KAVString* getProgressFile() const { return get(ivProgressFile); }
  const KAVString* getTempDir() const { return get(ivTempDir); }
  const KAVString* getCleanupFile() const { return get(ivCleanupFile); }
  const KAVString* getSubjectApplication() const { return get(ivSubjectApplication); }
  const KAVString* getSubjectDatabase() const { return get(ivSubjectDatabase); }
  const KAVString* getDescription() const { return get(ivDescription); }
  const KAVString* getVersion() const { return get(ivVersion); }
  int32_t getTargetLimit() const { return ivTargetLimit; }
  double getSensitivity() const { return ivSensitivity; }
  int32_t getWithHierarchies() const { return ivWithHierachies; }
  int32_t getDebugStatus() const { return ivDebugStatus; }
  bool getRobustFit() const { return ivRobustFit; }
  int32_t getSweeps() const { return ivSweeps; }
  // The included dimension whose series are searched for shifts and spikes; empty for none.
  const KAVString& getTimeDimension() const { return ivTimeDimension; }
  int32_t getNumberOfDimensions() const { return ivNumberOfDimensions; }
  // The record in the slot; nullptr outside 0 .. count - 1 or for an empty slot.
  KAVFDimensionParameter* getDimension(int32_t index) const;

  // The dump written to the trace. The password is shown as "********".
  friend std::ostream& operator<<(std::ostream& os, const KAVFParameter& p);

 private:
  static const KAVString* get(const std::optional<KAVString>& v) { return v ? &*v : nullptr; }

  std::optional<KAVString> ivOlapServer;
  std::optional<KAVString> ivOlapUser;
  std::optional<KAVString> ivOlapPassword;
  std::optional<KAVString> ivParmFile;
  std::optional<KAVString> ivResultFile;
  std::optional<KAVString> ivErrFile;
  std::optional<KAVString> ivLogFile;
  std::optional<KAVString> ivProgressFile;
  std::optional<KAVString> ivTempDir;
  std::optional<KAVString> ivCleanupFile;
  std::optional<KAVString> ivSubjectApplication;
  std::optional<KAVString> ivSubjectDatabase;
  int32_t ivTargetLimit = 0;
  std::optional<KAVString> ivDescription;
  double ivSensitivity = 0.0;
  std::optional<KAVString> ivVersion;
  int32_t ivWithHierachies = 1;
  int32_t ivDebugStatus = 0;
  bool ivRobustFit = false;
  int32_t ivSweeps = 0;
  KAVString ivTimeDimension;
  int32_t ivNumberOfDimensions = 0;
  std::vector<std::unique_ptr<KAVFDimensionParameter>> ivDimensions;
};

#endif  // VARSIFT_DEVIF_PARAMETER_H_
