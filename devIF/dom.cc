/*
 * Reads a job file into a KAVFParameter and, at the first defect it finds, writes a message and
 * ends the run with status 1. load checks that the file exists, reads it whole under a size bound,
 * and parses it from memory with Xerces, refusing external entities and bounding entity expansion.
 * It then requires the root tag with a direct dimension-table child. loadRoot reads the root
 * attributes, then loadFit, then the dimension count, and hands on to loadDimension and then
 * loadTimeDimension. ivRoot and ivDimensionTable point into the parsed document only while load
 * runs; the attribute readers return 0, -2 for a missing attribute and -10 for a non-integer.
 */
#include "dom.h"

#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLEntityResolver.hpp>
#include <xercesc/util/XMLException.hpp>

#include "job_format.h"
#include "kav_file.h"
#include "kav_literal.h"
#include "kavf_trace.h"
#include "message.h"
#include "message_ids.h"
#include "run_end.h"

using xercesc::DOMElement;
using xercesc::DOMNode;

namespace {

// Tags, attribute names and fixed values of the job file (job_format.h).
const KAVLiteral kTagRoot = varsift::job::kTagRoot;
const KAVLiteral kTagDimensionTable = varsift::job::kTagDimensionTable;
const KAVLiteral kTagDimension = varsift::job::kTagDimension;
const KAVLiteral kTagMember = varsift::job::kTagMember;
const KAVLiteral kTagNonAdditiveMember = varsift::job::kTagNonAdditiveMember;
const KAVLiteral kAttrApplication = varsift::job::kAttrApplication;
const KAVLiteral kAttrDatabase = varsift::job::kAttrDatabase;
const KAVLiteral kAttrTargetLimit = varsift::job::kAttrTargetLimit;
const KAVLiteral kAttrVersion = varsift::job::kAttrVersion;
const KAVLiteral kAttrDescription = varsift::job::kAttrDescription;
const KAVLiteral kAttrHierarchy = varsift::job::kAttrHierarchy;
const KAVLiteral kAttrDebug = varsift::job::kAttrDebug;
const KAVLiteral kAttrFit = varsift::job::kAttrFit;
const KAVLiteral kAttrSweeps = varsift::job::kAttrSweeps;
const KAVLiteral kAttrFindingsOrder = varsift::job::kAttrFindingsOrder;
const KAVLiteral kAttrNumberDimensions = varsift::job::kAttrNumberDimensions;
const KAVLiteral kAttrTimeDimension = varsift::job::kAttrTimeDimension;
const KAVLiteral kAttrName = varsift::job::kAttrName;
const KAVLiteral kAttrType = varsift::job::kAttrType;
const KAVLiteral kAttrStorageType = varsift::job::kAttrStorageType;
const KAVLiteral kAttrPosition = varsift::job::kAttrPosition;
const KAVLiteral kAttrMemberName = varsift::job::kAttrMemberName;
const KAVLiteral kAttrNonAddMemberName = varsift::job::kAttrNonAddMemberName;
const KAVLiteral kVersion71 = varsift::job::kVersion71;
const KAVLiteral kVersion81 = varsift::job::kVersion81;
const KAVLiteral kValueOff = varsift::job::kValueOff;
const KAVLiteral kValueOn = varsift::job::kValueOn;
const KAVLiteral kFitDefault = varsift::job::kFitDefault;
const KAVLiteral kFitRobust = varsift::job::kFitRobust;
const KAVLiteral kOrderWorth = varsift::job::kOrderWorth;
const KAVLiteral kOrderLevel = varsift::job::kOrderLevel;
// More sweeps than this change no result in a useful way and only cost time.
constexpr int32_t kMaxSweeps = 50;
const KAVLiteral kTypeMeasure = varsift::job::kTypeMeasure;
const KAVLiteral kTypeSelect = varsift::job::kTypeSelect;
const KAVLiteral kTypeInclude = varsift::job::kTypeInclude;
const KAVLiteral kStorageDense = varsift::job::kStorageDense;
const KAVLiteral kStorageSparse = varsift::job::kStorageSparse;

// Entity expansions allowed in one job file; a job file needs none.
constexpr XMLSize_t kEntityExpansionLimit = 1000;

// The literals hold ASCII only, which is the same in UTF-16 unit by unit.
std::u16string wide(const char* ascii) {
  std::u16string units;
  // Each byte becomes one UTF-16 unit, which gives the right text for ASCII only.
  for (const char* p = ascii; *p != '\0'; ++p) units.push_back(static_cast<char16_t>(*p));
  return units;
}

KAVString toNative(const XMLCh* text, UConverter* conv) {
  // An absent text, such as a missing system id, becomes an empty string.
  if (text == nullptr) return KAVString();
  return KAVString(KAVUTF16ptr(text), conv);
}

// Separate trace lines, each with its own prefix.
void traceLines(const char* file, int line, std::initializer_list<const char*> texts) {
  // Each text is its own trace line with the same file and line, so KAVF_TRACE_LINES("Attribute ",
  // attr, " not available") writes three lines where KAVF_TRACE would write one.
  for (const char* t : texts) KAVFTrace::line(file, line, t);
}
#define KAVF_TRACE_LINES(...) traceLines(__FILE__, __LINE__, {__VA_ARGS__})

// Reports the message and ends the run.
template <class... Params>
[[noreturn]] void fail(int id, const char* defaultText, const Params&... params) {
  // fail never returns, so callers need no path after it; the switch in load has no break after
  // its failing cases for this reason.
  KAVFMessage::write(id, defaultText, params...);
  KAVFEndRun(1);
}

// Refuses every external entity, the external DTD subset among them: nothing outside the job
// file is read.
class NoExternalEntities : public xercesc::XMLEntityResolver {
 public:
  xercesc::InputSource* resolveEntity(xercesc::XMLResourceIdentifier* id) override {
    KAVF_TRACE("External entity refused: ", toNative(id->getSystemId(), nullptr).c_str());
    // The exception reaches the catch in load, which counts the file as not parsed.
    throw xercesc::SAXException("external entities are not allowed in the job file");
  }
};

// The elements with the tag below `root`, in document order. Walks the tree without recursion,
// so that deep nesting costs no stack.
std::vector<DOMElement*> elementsByTag(DOMNode* root, const std::u16string& tag) {
  // root itself is never a candidate; called on the document node, as loadDimension does, every
  // element of the file can match, at any depth.
  std::vector<DOMElement*> found;
  DOMNode* n = root->getFirstChild();
  while (n != nullptr) {
    if (n->getNodeType() == DOMNode::ELEMENT_NODE &&
        std::u16string_view(static_cast<DOMElement*>(n)->getTagName()) == tag) {
      found.push_back(static_cast<DOMElement*>(n));
    }
    // Descending before moving sideways keeps the result in document order.
    if (n->getFirstChild() != nullptr) {
      n = n->getFirstChild();
      continue;
    }
    while (n != root && n->getNextSibling() == nullptr) n = n->getParentNode();
    n = n == root ? nullptr : n->getNextSibling();
  }
  return found;
}

// Largest job file read. A job file is a few kilobytes; the bound keeps a wrong name (a device,
// a pipe that never ends, a data file) from exhausting the memory.
constexpr std::streamsize kMaxJobFileBytes = std::streamsize(64) << 20;

enum class ReadResult { kOk, kCannotOpen, kTooLarge };

ReadResult readWholeFile(const char* name, std::string& content) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return ReadResult::kCannotOpen;
  // The file is read in 64 KiB chunks.
  char buffer[1 << 16];
  // The last read fails at the end of the file but may still have filled part of the buffer;
  // gcount keeps the loop going once more for that part.
  while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
    // The check comes before the append, so content never grows past the bound; /dev/zero stops
    // after 64 MiB.
    if (static_cast<std::streamsize>(content.size()) + in.gcount() > kMaxJobFileBytes) {
      return ReadResult::kTooLarge;
    }
    content.append(buffer, static_cast<size_t>(in.gcount()));
  }
  // A read error is reported like a file that cannot be opened.
  return in.bad() ? ReadResult::kCannotOpen : ReadResult::kOk;
}

// Digits with an optional sign, blanks around them allowed: an integer, whatever its size.
bool isDigitString(const char* text) {
  // For example " -12 " and "+7" pass; "", "+", "1.5" and "1 2" do not.
  const char* p = text;
  while (*p == ' ') ++p;
  if (*p == '+' || *p == '-') ++p;
  const char* digits = p;
  while (*p >= '0' && *p <= '9') ++p;
  if (p == digits) return false;
  while (*p == ' ') ++p;
  return *p == '\0';
}

}  // namespace

// ---- Error handler ----------------------------------------------------------------------------

void KAVFDOMErrorHandler::warning(const xercesc::SAXParseException&) {
  // Warnings are only noted; load never looks at them.
  ivSawWarning = true;
}

void KAVFDOMErrorHandler::error(const xercesc::SAXParseException& e) {
  // Both a plain error and a fatal one end load with the not-parsed message; they differ only in
  // the status load sets.
  ivSawError = true;
  trace(e);
}

void KAVFDOMErrorHandler::fatalError(const xercesc::SAXParseException& e) {
  ivSawFatalError = true;
  trace(e);
}

void KAVFDOMErrorHandler::trace(const xercesc::SAXParseException& e) {
  KAVF_TRACE("Error at file \"", toNative(e.getSystemId(), ivConverter).c_str(), "\", line ",
             e.getLineNumber(), ", column ", e.getColumnNumber(),
             "\n   Message: ", toNative(e.getMessage(), ivConverter).c_str());
}

// ---- Attribute readers ------------------------------------------------------------------------

int KAVFDOM::readAttribute(const DOMNode* node, const char* name, std::u16string& value) {
  // A null node, or one that is no element, is treated like a missing attribute.
  const DOMElement* element = nullptr;
  if (node != nullptr && node->getNodeType() == DOMNode::ELEMENT_NODE) {
    element = static_cast<const DOMElement*>(node);
  }
  std::u16string key = wide(name);
  const xercesc::DOMAttr* attr = element ? element->getAttributeNode(key.c_str()) : nullptr;
  if (attr == nullptr) {
    KAVF_TRACE("Attribute ", name, " is not present");
    return -2;
  }
  // The raw UTF-16 value, not yet checked against any encoding.
  value = attr->getValue();
  return 0;
}

int KAVFDOM::readAttribute(const DOMNode* node, const char* name, KAVString& value) {
  std::u16string units;
  int rc = readAttribute(node, name, units);
  if (rc != 0) return rc;
  // A return of 0 from the UTF-16 reader means node is an element, which covers this cast; the tag
  // name names the element in convert's message.
  KAVString tag = toNative(static_cast<const DOMElement*>(node)->getTagName(), ivConverter);
  value = convert(units, name, tag.c_str());
  return 0;
}

int KAVFDOM::readAttribute(const DOMNode* node, const char* name, int32_t& value) {
  std::u16string units;
  int rc = readAttribute(node, name, units);
  if (rc != 0) return rc;
  int flag = 0;
  int32_t v = toNative(units.c_str(), ivConverter).asInteger(flag);
  // On -10, value keeps what it held before.
  if (flag != 1) return -10;
  value = v;
  return 0;
}

int KAVFDOM::findChild(const DOMNode* node, const char* name, DOMElement*& child) {
  std::u16string key = wide(name);
  // Only direct children are looked at and the first match wins; child is left unchanged when -2
  // is returned.
  for (DOMNode* n = node ? node->getFirstChild() : nullptr; n != nullptr; n = n->getNextSibling()) {
    if (n->getNodeType() == DOMNode::ELEMENT_NODE &&
        std::u16string_view(static_cast<DOMElement*>(n)->getTagName()) == key) {
      child = static_cast<DOMElement*>(n);
      return 0;
    }
  }
  return -2;
}

KAVString KAVFDOM::convert(const std::u16string& units, const char* attribute,
                           const char* element) {
  // The value goes to the native encoding and back to UTF-16. Under ISO-8859-1, for example, a
  // name in another script comes back different, and the run fails with the converted text, the
  // attribute and the element as message parameters.
  KAVString text(KAVUTF16ptr(units.c_str()), static_cast<int32_t>(units.size()), ivConverter);
  // A character that the driver's encoding cannot hold would silently become a substitute and
  // name another member, or none: such a value is refused.
  KAVString back(text.c_str(), text.size());
  const UChar* roundTrip = back.asUTF16(ivConverter);
  if (std::u16string_view(roundTrip, KAVString::wcslen(roundTrip)) != units) {
    KAVF_TRACE(
        "Value of attribute ", attribute, " of ", element,
        " cannot be represented in the encoding ",
        KAVString::getConverterName(ivConverter ? ivConverter : KAVString::getDefaultConverter())
            .c_str());
    fail(msg::kJobAttributeValue, "", text, attribute, element);
  }
  return text;
}

// ---- Loading ----------------------------------------------------------------------------------

int KAVFDOM::load(KAVFParameter& param, const KAVString& fileName, int validate) {
  // A name that does not exist fails before anything is read, with the file name as the message
  // parameter.
  if (!KAVUFile::exists(fileName.c_str())) {
    KAVF_TRACE("Cannot open file ", fileName.c_str());
    fail(msg::kJobFileMissing, "", fileName);
  }

  // The file is read here and handed to the parser as a buffer, so that its name is never
  // taken for a URL.
  std::string content;
  // Both failing cases end the run inside fail, so no break follows them.
  switch (readWholeFile(fileName.c_str(), content)) {
    case ReadResult::kOk:
      break;
    case ReadResult::kCannotOpen:
      KAVF_TRACE("Cannot open file ", fileName.c_str());
      fail(msg::kJobFileMissing, "", fileName);
    case ReadResult::kTooLarge:
      KAVF_TRACE("File ", fileName.c_str(), " is larger than ", kMaxJobFileBytes,
                 " bytes and is not read");
      fail(msg::kJobFileNotParsed, "KAV_ERROR after parseDocument");
  }

  int status = 0;
  try {
    // A successful load pairs this with Terminate at its end; the failing paths end the run
    // without Terminate.
    xercesc::XMLPlatformUtils::Initialize();
  } catch (const xercesc::XMLException& e) {
    KAVF_TRACE(toNative(e.getMessage(), ivConverter).c_str());
    fail(msg::kJobFileNotParsed, "KAV_ERROR after parseDocument");
  }

  {
    // The block ends before Terminate so that the parser, and its document with it, is destroyed
    // first; declared last, the parser also goes before the handler, resolver and security manager
    // it points to.
    KAVFDOMErrorHandler handler(ivConverter);
    NoExternalEntities resolver;
    xercesc::SecurityManager security;
    security.setEntityExpansionLimit(kEntityExpansionLimit);

    auto parser = std::make_unique<xercesc::XercesDOMParser>();
    // Validation runs only when validate is nonzero; the external DTD is never loaded either way.
    parser->setValidationScheme(validate ? xercesc::XercesDOMParser::Val_Auto
                                         : xercesc::XercesDOMParser::Val_Never);
    parser->setDoNamespaces(false);
    parser->setDoSchema(false);
    parser->setLoadSchema(false);
    parser->setLoadExternalDTD(false);
    parser->setSkipDTDValidation(!validate);
    // Together with the refusing resolver and the unloaded external DTD, no entity outside the
    // buffer is fetched.
    parser->setDisableDefaultEntityResolution(true);
    parser->setXMLEntityResolver(&resolver);
    parser->setSecurityManager(&security);
    // Entity text is put in place of the reference instead of under a reference node.
    parser->setCreateEntityReferenceNodes(false);
    parser->setErrorHandler(&handler);

    // Serves only as a name in messages, since the content comes from the buffer.
    std::u16string systemId(KAVString(fileName).asUTF16(ivConverter));
    bool thrown = false;
    try {
      xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(content.data()),
                                        content.size(), systemId.c_str());
      parser->parse(source);
    } catch (const xercesc::XMLException& e) {
      KAVF_TRACE(toNative(e.getMessage(), ivConverter).c_str());
      thrown = true;
    } catch (const xercesc::SAXException& e) {
      KAVF_TRACE(toNative(e.getMessage(), ivConverter).c_str());
      thrown = true;
    } catch (const xercesc::DOMException& e) {
      KAVF_TRACE(toNative(e.getMessage(), ivConverter).c_str());
      thrown = true;
    } catch (const xercesc::OutOfMemoryException&) {
      KAVF_TRACE("Out of memory while parsing ", fileName.c_str());
      thrown = true;
    } catch (const std::bad_alloc&) {
      KAVF_TRACE("Out of memory while parsing ", fileName.c_str());
      thrown = true;
    }
    // Frees the file text before the tree is walked; from here on only the document is held.
    content.clear();
    content.shrink_to_fit();

    // A throw or a fatal error sets -2 and a plain error sets 1; either way the run ends with the
    // same message.
    if (thrown || handler.sawFatalError()) {
      status = -2;
    } else if (handler.sawError()) {
      status = 1;
    }
    if (status != 0) fail(msg::kJobFileNotParsed, "KAV_ERROR after parseDocument");

    xercesc::DOMDocument* doc = parser->getDocument();
    // A document without a root element ends the run as kJobNodeNotElement.
    ivRoot = doc ? doc->getDocumentElement() : nullptr;
    if (ivRoot == nullptr) {
      fail(msg::kJobNodeNotElement, "DOM_Document::GetDocumentElement method failed");
    }
    if (std::u16string_view(ivRoot->getTagName()) != wide(kTagRoot)) {
      KAVF_TRACE("Required tag ", kTagRoot.c_str(), " not found");
      fail(msg::kJobTagMissing, "", kTagRoot.c_str());
    }
    // dimension-table must be a direct child of the root; a deeper one is not found.
    ivDimensionTableFound = findChild(ivRoot, kTagDimensionTable, ivDimensionTable) == 0;
    if (!ivDimensionTableFound) {
      KAVF_TRACE("Required tag ", kTagDimensionTable.c_str(), " not found");
      fail(msg::kJobTagMissing, "", kTagDimensionTable.c_str());
    }

    loadRoot(param);
    // Both point into the document that is destroyed at the end of the block.
    ivRoot = nullptr;
    ivDimensionTable = nullptr;
  }  // the parser and its document are released here
  xercesc::XMLPlatformUtils::Terminate();
  // Only the success path gets here.
  return 0;
}

void KAVFDOM::loadFit(KAVFParameter& param) {
  // fit, findings-order and sweeps are each optional; when one is absent, the parameter keeps what
  // it held.
  std::u16string fit;
  if (readAttribute(ivRoot, kAttrFit, fit) == 0) {
    // The match is exact and case-sensitive against the two fixed values.
    if (fit != wide(kFitDefault) && fit != wide(kFitRobust)) {
      KAVF_TRACE("Value of attribute fit is neither default nor robust");
      fail(msg::kJobAttributeValue, "", toNative(fit.c_str(), ivConverter), kAttrFit.c_str(),
           kTagRoot.c_str());
    }
    param.setRobustFit(fit == wide(kFitRobust));
  }
  std::u16string order;
  if (readAttribute(ivRoot, kAttrFindingsOrder, order) == 0) {
    if (order != wide(kOrderWorth) && order != wide(kOrderLevel)) {
      KAVF_TRACE("Value of attribute findings-order is neither worth nor level");
      fail(msg::kJobAttributeValue, "", toNative(order.c_str(), ivConverter),
           kAttrFindingsOrder.c_str(), kTagRoot.c_str());
    }
    param.setFindingsByLevel(order == wide(kOrderLevel));
  }
  std::u16string text;
  if (readAttribute(ivRoot, kAttrSweeps, text) != 0) return;
  int flag = 0;
  const KAVString sweeps = toNative(text.c_str(), ivConverter);
  const int32_t n = sweeps.asInteger(flag);
  // An empty or blank value is no integer; a whole number too large for the conversion is one,
  // only out of range.
  const bool digits = isDigitString(sweeps.c_str());
  const char* rest = sweeps.c_str();
  while (*rest == ' ') ++rest;
  // An empty or blank value is no integer even if asInteger accepts it. A value that isDigitString
  // rejects counts as no integer unless asInteger accepts it, so sweeps="three" fails here. A
  // digit string always goes on to the range check.
  if (!digits && (flag != 1 || *rest == '\0')) {
    KAVF_TRACE("Value of attribute sweeps is not a integer");
    fail(msg::kJobAttributeNotInteger, "", kAttrSweeps.c_str(), kTagRoot.c_str());
  }
  // sweeps="0" fails here with 0 as the first parameter; a digit string that asInteger cannot take
  // is reported as out of range, not as no integer.
  if (flag != 1 || n < 1 || n > kMaxSweeps) {
    KAVF_TRACE("Value of attribute sweeps lies outside 1 to ", kMaxSweeps);
    fail(msg::kJobAttributeValue, "", sweeps, kAttrSweeps.c_str(), kTagRoot.c_str());
  }
  param.setSweeps(n);
}

void KAVFDOM::loadRoot(KAVFParameter& param) {
  // A missing attribute ends the run as missing; a present one can still fail convert's encoding
  // check.
  auto readRootText = [&](const char* attr) {
    KAVString value;
    if (readAttribute(ivRoot, attr, value) != 0) {
      KAVF_TRACE_LINES("Attribute ", attr, " not available");
      KAVF_TRACE("Reading of tag ", attr, " failed");
      fail(msg::kJobAttributeMissing, "", attr, kTagRoot.c_str());
    }
    return value;
  };

  // The reading order decides which defect is reported first: application, database, target-limit,
  // version, description, fit options, then the dimension count.
  param.setSubjectApplication(readRootText(kAttrApplication));
  param.setSubjectDatabase(readRootText(kAttrDatabase));

  int32_t limit = 0;
  int rc = readAttribute(ivRoot, kAttrTargetLimit, limit);
  if (rc != 0) {
    KAVF_TRACE_LINES("Attribute ", kAttrTargetLimit, " not correct");
    // -10 means a value that is no integer; any other non-zero code means the attribute is
    // missing.
    if (rc == -10) {
      KAVF_TRACE("Value of attribute target-limit is not a integer");
      fail(msg::kJobAttributeNotInteger, "", kAttrTargetLimit.c_str(), kTagRoot.c_str());
    }
    KAVF_TRACE("Reading of tag target-limit failed");
    fail(msg::kJobAttributeMissing, "", kAttrTargetLimit.c_str(), kTagRoot.c_str());
  }
  // A limit of 0 stands for 100, so target-limit="0" gives 100; any other value, negative ones
  // included, is kept as it is.
  param.setTargetLimit(limit == 0 ? 100 : limit);

  std::u16string version;
  if (readAttribute(ivRoot, kAttrVersion, version) != 0) {
    KAVF_TRACE_LINES("Attribute ", kAttrVersion, " not available");
    KAVF_TRACE("Reading of tag ", kAttrVersion.c_str(), " failed");
    fail(msg::kJobAttributeMissing, "", kAttrVersion.c_str(), kTagRoot.c_str());
  }
  KAVString versionText = toNative(version.c_str(), ivConverter);
  // Both versions are accepted, but the message names only kVersion71 as the expected one, so
  // version="9.9" reports 9.9 and 7.1.
  if (version != wide(kVersion71) && version != wide(kVersion81)) {
    KAVF_TRACE("Version number ", versionText.c_str(), " is not equal", kVersion71.c_str());
    fail(msg::kJobVersion, "", versionText, kVersion71.c_str());
  }
  param.setVersion(versionText);

  param.setDescription(readRootText(kAttrDescription));

  std::u16string flag;
  // Hierarchies are on unless the attribute is present and equals kValueOff exactly; debug is off
  // unless the attribute equals kValueOn exactly.
  param.setWithHierarchies(
      readAttribute(ivRoot, kAttrHierarchy, flag) == 0 && flag == wide(kValueOff) ? 0 : 1);
  flag.clear();
  param.setDebugStatus(readAttribute(ivRoot, kAttrDebug, flag) == 0 && flag == wide(kValueOn) ? 1
                                                                                              : 0);
  loadFit(param);

  int32_t declared = 0;
  // The count is read from the dimension-table element, not from the root.
  rc = readAttribute(ivDimensionTable, kAttrNumberDimensions, declared);
  if (rc != 0) {
    KAVF_TRACE_LINES("Attribute ", kAttrNumberDimensions, " not available");
    if (rc == -10) {
      KAVF_TRACE("Value of attribute number-dimensions is not a integer");
      fail(msg::kJobAttributeNotInteger, "", kAttrNumberDimensions.c_str(),
           kTagDimensionTable.c_str());
    }
    KAVF_TRACE("Reading of tag number-dimensions failed");
    fail(msg::kJobAttributeMissing, "", kAttrNumberDimensions.c_str(), kTagDimensionTable.c_str());
  }
  // Dimensions come first, because the time dimension is checked against the loaded ones.
  loadDimension(param, declared);
  loadTimeDimension(param);
}

void KAVFDOM::loadTimeDimension(KAVFParameter& param) {
  std::u16string text;
  // An absent or empty value means no time dimension.
  if (readAttribute(ivDimensionTable, kAttrTimeDimension, text) != 0 || text.empty()) return;
  const KAVString name = toNative(text.c_str(), ivConverter);
  for (int32_t i = 0; i < param.getNumberOfDimensions(); ++i) {
    const KAVFDimensionParameter* dim = param.getDimension(i);
    // Only an include dimension qualifies: with kDims, time-dimension="Branch" passes, while
    // "Measures" (a measure) and a name of no dimension both fail.
    if (dim != nullptr && dim->getType() == KAVFInclude && dim->getName() == name) {
      param.setTimeDimension(name);
      return;
    }
  }
  KAVF_TRACE("Value of attribute time-dimension names no included dimension");
  fail(msg::kJobAttributeValue, "", name, kAttrTimeDimension.c_str(), kTagDimensionTable.c_str());
}

void KAVFDOM::loadDimension(KAVFParameter& param, int32_t declared) {
  xercesc::DOMDocument* doc = ivRoot->getOwnerDocument();
  std::u16string dimTag = wide(kTagDimension), memberTag = wide(kTagMember),
                 nonAddTag = wide(kTagNonAdditiveMember);
  // The search starts at the document node, so dimension elements anywhere in the file count, not
  // only those inside dimension-table.
  std::vector<DOMElement*> dims = elementsByTag(doc, dimTag);
  XMLSize_t found = dims.size();
  // The count is checked before the slots are made, so that a wrong count never allocates.
  if (found != static_cast<XMLSize_t>(declared) || declared < 0) {
    KAVF_TRACE_LINES("# ", kTagDimension, " tags not the same than ", kAttrNumberDimensions);
    fail(msg::kJobDimensionCount, "", KAVString::fromNumber(static_cast<uint32_t>(found)),
         kTagDimension.c_str(), KAVString::fromInt(declared));
  }
  // Makes the slots that setDimension fills below.
  param.setNumberOfDimensions(declared);

  auto checkElement = [](const DOMNode* node, const char* tag) {
    if (node == nullptr || node->getNodeType() != DOMNode::ELEMENT_NODE) {
      KAVF_TRACE_LINES("Type of Node with tag ", tag, " not correct");
      fail(msg::kJobNodeNotElement, "");
    }
  };
  auto missing = [](const char* attr, const char* tag) {
    KAVF_TRACE_LINES("Attribute ", attr, " of ", tag, " not correct");
    fail(msg::kJobAttributeMissing, "", attr, tag);
  };

  for (XMLSize_t k = 0; k < found; ++k) {
    DOMNode* dimNode = dims[k];
    checkElement(dimNode, kTagDimension);

    KAVString name;
    // Attributes are checked in the order name, type, storage-type, position, and the first defect
    // found is the one reported.
    if (readAttribute(dimNode, kAttrName, name) != 0) missing(kAttrName, kTagDimension);

    std::u16string typeValue;
    if (readAttribute(dimNode, kAttrType, typeValue) != 0) missing(kAttrType, kTagDimension);
    KAVFDimensionType type = KAVFSelect;
    // The values match exactly, so type="Measure" with a capital fails as a wrong value.
    if (typeValue == wide(kTypeMeasure)) {
      type = KAVFMeasure;
    } else if (typeValue == wide(kTypeSelect)) {
      type = KAVFSelect;
    } else if (typeValue == wide(kTypeInclude)) {
      type = KAVFInclude;
    } else {
      KAVF_TRACE_LINES("Attribute ", kAttrType, " of ", kTagDimension, " not correct");
      fail(msg::kJobAttributeValue, "", toNative(typeValue.c_str(), ivConverter), kAttrType.c_str(),
           kTagDimension.c_str());
    }

    std::u16string storageValue;
    if (readAttribute(dimNode, kAttrStorageType, storageValue) != 0) {
      missing(kAttrStorageType, kTagDimension);
    }
    KAVFStorageType storage = KAVFDense;
    // The same exact match holds here: only the two fixed storage values pass.
    if (storageValue == wide(kStorageDense)) {
      storage = KAVFDense;
    } else if (storageValue == wide(kStorageSparse)) {
      storage = KAVFSparse;
    } else {
      KAVF_TRACE_LINES("Attribute ", kAttrStorageType, " of ", kTagDimension, " not correct");
      fail(msg::kJobAttributeValue, "", toNative(storageValue.c_str(), ivConverter),
           kAttrStorageType.c_str(), kTagDimension.c_str());
    }

    int32_t position = 0;
    int rc = readAttribute(dimNode, kAttrPosition, position);
    // A non-integer position and a missing one lead to different messages.
    if (rc == -10) {
      KAVF_TRACE_LINES("Attribute value of Attribute position",
                       " for tag dimension is not a integer");
      fail(msg::kJobAttributeNotInteger, "", kAttrPosition.c_str(), kTagDimension.c_str());
    } else if (rc != 0) {
      missing(kAttrPosition, kTagDimension);
    }

    auto dim = std::make_unique<KAVFDimensionParameter>(name, type, storage, position);
    auto* dimElement = static_cast<DOMElement*>(dimNode);
    // Every member element below the dimension counts, nested ones too, in document order; the
    // same holds for the non-additive elements below each member.
    std::vector<DOMElement*> members = elementsByTag(dimElement, memberTag);
    XMLSize_t memberCount = members.size();
    dim->setNumberIncludeMember(static_cast<int32_t>(memberCount));
    for (XMLSize_t j = 0; j < memberCount; ++j) {
      DOMNode* memberNode = members[j];
      checkElement(memberNode, kTagMember);
      auto member = std::make_unique<KAVFIncludeMember>();
      KAVString memberName;
      if (readAttribute(memberNode, kAttrMemberName, memberName) != 0) {
        missing(kAttrMemberName, kTagMember);
      }
      member->setName(memberName);

      std::vector<DOMElement*> nonAdds = elementsByTag(memberNode, nonAddTag);
      XMLSize_t nonAddCount = nonAdds.size();
      member->setNumberNonAdditiveMember(static_cast<int32_t>(nonAddCount));
      for (XMLSize_t i = 0; i < nonAddCount; ++i) {
        DOMNode* nonAddNode = nonAdds[i];
        checkElement(nonAddNode, kTagNonAdditiveMember);
        // A missing name is traced by the reader and stays empty: it excludes nothing.
        KAVString nonAddName;
        readAttribute(nonAddNode, kAttrNonAddMemberName, nonAddName);
        member->setNonAdditiveMember(static_cast<int32_t>(i), nonAddName);
      }
      dim->setIncludeMember(static_cast<int32_t>(j), std::move(member));
    }
    // The dimension's member is the first include member's name, or the dimension's own name when
    // it has no members.
    dim->setMember(memberCount > 0 ? dim->getIncludeMember(0)->getName() : name);
    // The dimension moves into slot k of param, which owns it from then on.
    param.setDimension(static_cast<int32_t>(k), std::move(dim));
  }
}

int readXmlFile(KAVFParameter& param, const KAVString& fileName, int validate, UConverter* conv) {
  // A KAVFDOM made for this one load with the caller's converter; load returns only on success.
  KAVFDOM dom(conv);
  return dom.load(param, fileName, validate);
}
