/*
 * Keeps one process-wide error record, an id and up to kMaxParams optional string parameters,
 * which setRecord replaces and clear resets, all under one mutex. getParamCount counts only the
 * parameters before the first unset one, while getParam still reaches later ones by index.
 * writeErrorFile reads the record through these getters, builds an XML document with
 * attribute-escaped parameters, and appends it to the named file.
 */
#include <iostream>
#include <mutex>

#include "kavf_exception.h"
#include "kavf_file.h"
#include "message_stream.h"
#include "xml_escape.h"

namespace {
struct ErrorRecord {
  int id = 0;
  std::array<std::optional<std::string>, KAVFException::kMaxParams> params;
};
ErrorRecord& record() {
  static ErrorRecord r;
  return r;
}
// Workers of one stage may fail at the same time: the record is replaced under a lock (the
// stage reports one of the failures, reinstated after its workers have ended).
std::mutex& recordMutex() {
  static std::mutex m;
  return m;
}
using RecordLock = std::lock_guard<std::mutex>;
}  // namespace

void KAVFException::setRecord(int id, Params params) {
  RecordLock lock(recordMutex());
  record().id = id;
  record().params = std::move(params);
}

void KAVFException::clear() {
  RecordLock lock(recordMutex());
  record() = ErrorRecord();
}

int KAVFException::getId() {
  RecordLock lock(recordMutex());
  return record().id;
}

int KAVFException::getParamCount() {
  RecordLock lock(recordMutex());
  // Counting stops at the first empty slot: "Version", unset, "ignored" counts as 1.
  int n = 0;
  while (n < kMaxParams && record().params[n]) ++n;
  return n;
}

const char* KAVFException::getParam(int index) {
  RecordLock lock(recordMutex());
  // The pointer refers into the record, so it stays valid only until the next setRecord or clear.
  if (index < 0 || index >= kMaxParams || !record().params[index]) return nullptr;
  return record().params[index]->c_str();
}

std::string KAVFException::escapeAttribute(std::string_view text) {
  return varsift::EscapeXml(text, varsift::XmlEscapes::kAttribute);
}

std::string KAVFException::formatDocument(int id, const std::string* params, int count) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n";
  doc += "<deviation-detection-error-message message-id=\"" + std::to_string(id) + "\">\n";
  doc += "   <parameter-list number-parameters=\"" + std::to_string(count) + "\">\n";
  for (int i = 0; i < count; ++i) {
    doc += "      <parameter name=\"" + escapeAttribute(params[i]) + "\">\n";
    doc += "      </parameter>\n";
  }
  doc += "   </parameter-list>\n";
  doc += "</deviation-detection-error-message>\n";
  return doc;
}

// Opening in append mode adds one document per call. A null name becomes "", which KAVFFile::open
// refuses with ENOENT.
void KAVFException::writeErrorFile(const char* fileName) {
  const char* name = fileName ? fileName : "";
  KAVFOFStream out(name, KAVF_OUT | KAVF_APP);
  if (!out.is_open()) {
    varsift::messageStream() << "Cannot open errfile" << name << std::endl;
    return;
  }
  // Each getter takes the lock on its own, so count, parameters and id are read in separate steps.
  const int count = getParamCount();
  std::string params[kMaxParams];
  for (int i = 0; i < count; ++i) params[i] = getParam(i);
  out << formatDocument(getId(), params, count);
  out.flush();
  // A failed flush, for example on a full disk, shows in the stream state and is reported on
  // standard output, not thrown.
  if (!out) {
    std::cout << "Could not write exception to the XML file, maybe the filesystem is full? "
                 "Filename was : "
              << name << std::endl;
  }
  out.close();
}
