/*
 * Implements the job records. The count setters rebuild their vectors, the index accessors check
 * against the stored count, and the stream operators write the dump for the trace. Include members
 * and dimensions check indexes by assertion, while KAVFParameter ignores a bad index on set and
 * returns nullptr on get. Setting the error or log file also hands the name to the message channel
 * and opens the trace, so those two setters change shared state at once.
 */
#include "parameter.h"

#include "kav_assert.h"
#include "kavf_trace.h"
#include "message.h"

// ---- KAVFIncludeMember ------------------------------------------------------------------------

void KAVFIncludeMember::setNumberNonAdditiveMember(int32_t n) {
  // Clearing first leaves every name empty afterwards; a resize alone would keep the first old
  // names.
  ivNonAdditiveMembers.clear();
  // The count is stored even when n <= 0. The vector then stays empty, and every index fails the
  // assertion because none lies in 0 .. n - 1.
  ivNumberNonAdditiveMember = n;
  if (n > 0) ivNonAdditiveMembers.resize(static_cast<size_t>(n));
}

// The assertion uses the count, which equals the vector size whenever the count is positive.
void KAVFIncludeMember::setNonAdditiveMember(int32_t index, const KAVString& name) {
  // clang-format off
  KAV_ASSERT(index < ivNumberNonAdditiveMember && index >=0);
  // clang-format on
  ivNonAdditiveMembers[static_cast<size_t>(index)] = name;
}

const KAVString& KAVFIncludeMember::getNonAdditiveMember(int32_t index) const {
  // clang-format off
  KAV_ASSERT(index < ivNumberNonAdditiveMember && index >=0);
  // clang-format on
  return ivNonAdditiveMembers[static_cast<size_t>(index)];
}

std::ostream& operator<<(std::ostream& os, const KAVFIncludeMember& m) {
  os << "\n"
     << "KAVFIncludeMember: \n"
     << "ivName: " << m.ivName.c_str() << "\n"
     << "ivNumberNonAdditiveMember: " << m.ivNumberNonAdditiveMember << "\n";
  // Loops over the vector, not the count, so a negative count lists nothing. Entries are numbered
  // from 0, as "0.th".
  for (size_t k = 0; k < m.ivNonAdditiveMembers.size(); ++k) {
    os << k << ".th NonAdditiveMember: " << m.ivNonAdditiveMembers[k].c_str() << "\n";
  }
  return os;
}

// ---- KAVFDimensionParameter -------------------------------------------------------------------

void KAVFDimensionParameter::setNumberIncludeMember(int32_t n) {
  ivIncludeMembers.clear();
  ivNumberIncludeMember = n;
  // Slots hold nullptr until setIncludeMember fills them; the dimension then owns each member.
  if (n > 0) ivIncludeMembers.resize(static_cast<size_t>(n));
}

void KAVFDimensionParameter::setIncludeMember(int32_t index,
                                              std::unique_ptr<KAVFIncludeMember> member) {
  KAV_ASSERT(index < ivNumberIncludeMember && index >= 0);
  ivIncludeMembers[static_cast<size_t>(index)] = std::move(member);
}

KAVFIncludeMember* KAVFDimensionParameter::getIncludeMember(int32_t index) const {
  KAV_ASSERT(index < ivNumberIncludeMember && index >= 0);
  return ivIncludeMembers[static_cast<size_t>(index)].get();
}

std::ostream& operator<<(std::ostream& os, const KAVFDimensionParameter& d) {
  os << "\n"
     << "KAVFDimensionParameter: \n"
     << "ivName: " << d.ivName.c_str() << "\n"
     << "ivMember: " << d.ivMember.c_str() << "\n"
     << "ivType: ";
  // A value outside the three types writes nothing after the label.
  switch (d.ivType) {
    case KAVFMeasure:
      os << "KAVFMeasure \n";
      break;
    case KAVFSelect:
      os << "KAVFSelect \n";
      break;
    case KAVFInclude:
      os << "KAVFInclude \n";
      break;
  }
  os << "ivStorage: ";
  switch (d.ivStorage) {
    case KAVFDense:
      os << "KAVFDense \n";
      break;
    case KAVFSparse:
      os << "KAVFSparse \n";
      break;
  }
  os << "ivPosition: " << d.ivPosition << "\n"
     << "ivNumberIncludeMember: " << d.ivNumberIncludeMember << "\n";
  // Empty slots are skipped.
  for (const auto& member : d.ivIncludeMembers) {
    if (member) os << *member << "\n";
  }
  return os;
}

// ---- KAVFParameter ----------------------------------------------------------------------------

void KAVFParameter::setErrFile(const KAVString& v) {
  ivErrFile = v;
  // The message channel creates or empties the file at once. If it cannot open the file, it keeps
  // the name and traces the failure.
  KAVFMessage::setErrorFile(v);
}

void KAVFParameter::setLogFile(const KAVString& v) {
  ivLogFile = v;
  // The trace moves to the file before the message channel learns the name.
  KAVFTrace::open(v.c_str());
  KAVFMessage::setLogFileName(v);
}

void KAVFParameter::setNumberOfDimensions(int32_t n) {
  ivDimensions.clear();
  ivNumberOfDimensions = n;
  if (n > 0) ivDimensions.resize(static_cast<size_t>(n));
}

void KAVFParameter::setDimension(int32_t index, std::unique_ptr<KAVFDimensionParameter> dim) {
  // A bad index drops the record, and the unique_ptr frees it when the call returns.
  if (index < 0 || index >= ivNumberOfDimensions) return;
  ivDimensions[static_cast<size_t>(index)] = std::move(dim);
}

KAVFDimensionParameter* KAVFParameter::getDimension(int32_t index) const {
  if (index < 0 || index >= ivNumberOfDimensions) return nullptr;
  return ivDimensions[static_cast<size_t>(index)].get();
}

std::ostream& operator<<(std::ostream& os, const KAVFParameter& p) {
  // Absent fields are left out of the dump; a field that is present but empty writes its label
  // alone.
  auto text = [&os](const char* label, const std::optional<KAVString>& v) {
    if (v) os << label << v->c_str() << "\n";
  };
  os << "\n"
     << "KAVFParameter: \n";
  text("ivOlapServer: ", p.ivOlapServer);
  text("ivOlapUser: ", p.ivOlapUser);
  // The password never leaves the process: only a mask is written.
  if (p.ivOlapPassword)
    os << "ivOlapPassword: "
       << "********"
       << "\n";
  text("ivParmFile: ", p.ivParmFile);
  text("ivResultFile: ", p.ivResultFile);
  text("ivErrFile: ", p.ivErrFile);
  text("ivLogFile: ", p.ivLogFile);
  text("ivProgressFile: ", p.ivProgressFile);
  text("ivTempDir: ", p.ivTempDir);
  text("ivCleanupFile: ", p.ivCleanupFile);
  text("ivSubjectApplication: ", p.ivSubjectApplication);
  text("ivSubjectDatabase: ", p.ivSubjectDatabase);
  // The numbers are written whether they were set or not.
  os << "ivTargetLimit: " << p.ivTargetLimit << "\n"
     << "ivSensitivity: " << p.ivSensitivity << "\n";
  text("ivVersion: ", p.ivVersion);
  text("ivDescription: ", p.ivDescription);
  // Only 1 counts as true; any other value is written as false.
  os << (p.ivWithHierachies == 1 ? "ivWithHierachies: KAV_TRUE \n"
                                 : "ivWithHierachies: KAV_FALSE \n");
  os << (p.ivDebugStatus == 1 ? "ivDebugStatus: KAV_TRUE \n" : "ivDebugStatus: KAV_FLASE \n");
  os << "ivNumberOfDimensions: " << p.ivNumberOfDimensions << "\n";
  for (const auto& dim : p.ivDimensions) {
    // Each present dimension follows, with its include members.
    if (dim) os << *dim;
  }
  return os;
}
