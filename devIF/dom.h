// KAVFDOM: reads the XML job file into the job records.
//
// The file is parsed with the Xerces-C DOM parser, its structure is checked and the records of
// parameter.h are filled. Every defect of the file ends the run: the loader traces what it found,
// writes an error message, cleans up and ends the process with status 1.
//
// The parser never reaches beyond the job file: no external DTD, no external entity, no schema is
// fetched, and entity expansion is bounded.
#ifndef VARSIFT_DEVIF_DOM_H_
#define VARSIFT_DEVIF_DOM_H_

#include <unicode/ucnv.h>

#include <cstdint>
#include <string>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>

#include "kav_string.h"
#include "parameter.h"

// Records what the parser reported; errors and fatal errors are also traced.
class KAVFDOMErrorHandler : public xercesc::ErrorHandler {
 public:
  explicit KAVFDOMErrorHandler(UConverter* conv) : ivConverter(conv) {}
  ~KAVFDOMErrorHandler() override = default;

  void warning(const xercesc::SAXParseException& e) override;
  void error(const xercesc::SAXParseException& e) override;
  void fatalError(const xercesc::SAXParseException& e) override;
  void resetErrors() override {}

  bool sawWarning() const { return ivSawWarning; }
  bool sawError() const { return ivSawError; }
  bool sawFatalError() const { return ivSawFatalError; }

 private:
  void trace(const xercesc::SAXParseException& e);

  bool ivSawWarning = false;
  bool ivSawError = false;
  bool ivSawFatalError = false;
  UConverter* ivConverter;
};

class KAVFDOM {
 public:
  // Texts of the file are converted to the driver's encoding with conv (none: the default
  // converter of the thread).
  explicit KAVFDOM(UConverter* conv) : ivConverter(conv) {}

  // Parses the file and fills the record. Returns 0; every failure ends the process.
  int load(KAVFParameter& param, const KAVString& fileName, int validate);

  // Attribute readers: 0, or -2 when the node is no element or the attribute is absent (traced
  // as "Attribute <name> is not present"); the integer reader returns -10 for a value that is
  // not an integer. The raw reader gives the value as the parser holds it (UTF-16).
  int readAttribute(const xercesc::DOMNode* node, const char* name, std::u16string& value);
  int readAttribute(const xercesc::DOMNode* node, const char* name, KAVString& value);
  int readAttribute(const xercesc::DOMNode* node, const char* name, int32_t& value);
  // The first child element of the node with that name: 0, or -2 when there is none.
  static int findChild(const xercesc::DOMNode* node, const char* name, xercesc::DOMElement*& child);

 private:
  void loadRoot(KAVFParameter& param);
  // The optional attributes "fit" ("default" or "robust") and "sweeps" (1 to 50).
  void loadFit(KAVFParameter& param);
  // The optional time-dimension attribute of the dimension table; it must name an included
  // dimension (8307).
  void loadTimeDimension(KAVFParameter& param);
  void loadDimension(KAVFParameter& param, int32_t declared);
  // A text in the driver's encoding; a text the encoding cannot hold ends the run.
  KAVString convert(const std::u16string& units, const char* attribute, const char* element);

  UConverter* ivConverter;
  xercesc::DOMElement* ivRoot = nullptr;
  xercesc::DOMElement* ivDimensionTable = nullptr;
  bool ivDimensionTableFound = false;
};

#endif  // VARSIFT_DEVIF_DOM_H_

// Loads the XML job file into `param`. Returns 0; every defect of the file ends the process
// (after its trace, error message and clean-up) with status 1.
int readXmlFile(KAVFParameter& param, const KAVString& fileName, int validate, UConverter* conv);
