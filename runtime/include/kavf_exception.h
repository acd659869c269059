// KAVFException and the process-wide current error record. A failure travels as a thrown
// KAVFException; whoever catches it reads the record through the static accessors.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

class KAVFException {
 public:
  static constexpr int kMaxParams = 9;

  // Replaces the current error record with the id and copies of the texts, then throws.
  // A nullptr text leaves its slot empty.
  template <class... Texts>
  [[noreturn]] static void raise(int id, const Texts&... texts) {
    static_assert(sizeof...(Texts) <= kMaxParams, "at most nine parameters");
    Params params;
    size_t i = 0;
    ((params[i++] = toSlot(texts)), ...);
    setRecord(id, params);
    throw KAVFException(id, std::move(params));
  }

  // Makes this failure the current error record again: a failure caught on a worker thread is
  // handed to the thread that reports it.
  void reinstate() const { setRecord(id_, params_); }

  // Id of the current error record, 0 when there is none.
  static int getId();
  // Number of leading filled slots.
  static int getParamCount();
  // Text of the slot, or nullptr for an empty slot or an index outside 0..8.
  static const char* getParam(int index);

  // Appends the current record as one XML document to the file. Never throws; failures are
  // reported on the message stream (open) or standard output (write).
  static void writeErrorFile(const char* fileName);

  // The XML document for an id and its parameter texts, lines ended by "\n".
  static std::string formatDocument(int id, const std::string* params, int count);
  // XML attribute-value escaping: & < and the quotation mark.
  static std::string escapeAttribute(std::string_view text);

  // Drops the current record (tests).
  static void clear();

 private:
  using Params = std::array<std::optional<std::string>, kMaxParams>;
  static std::optional<std::string> toSlot(const char* s) {
    return s ? std::optional<std::string>(s) : std::nullopt;
  }
  static std::optional<std::string> toSlot(std::string_view s) { return std::string(s); }
  static std::optional<std::string> toSlot(const std::string& s) { return s; }
  KAVFException(int id, Params params) : id_(id), params_(std::move(params)) {}
  static void setRecord(int id, Params params);

  int id_;
  Params params_;
};
