/*
 * Logs on to the OLAP server through its C API, reads the active database's outline into flat
 * member and dimension tables, and answers value queries by writing a report script and parsing
 * its tab-delimited output. Session owns the API handles. Its message callback keeps the server's
 * last error text, which check() adds to every thrown ReportError. Open() does the log-on,
 * activation and outline read in that order, and only then returns the Cube. readOutline() fills
 * ivMembers, ivDimensions and ivByName once, and the other methods only read them.
 */
#include "cube.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "olap_api.h"
#include "report_error.h"

namespace varsift::report {

// The API handles of one log-on and the text of the server's last error message.
struct Cube::Session {
  // Each handle stays 0 until its call succeeds; the destructor releases only the non-zero ones,
  // in reverse order of acquisition.
  EssInstance instance = 0;
  EssContext context = 0;
  EssOutline outline = 0;
  std::string lastMessage;

  ~Session() {
    if (outline != 0) EssOtlCloseOutline(outline);
    if (context != 0) EssLogout(context);
    if (instance != 0) EssTerm(instance);
  }

  static int32_t onMessage(void* self, int32_t /*number*/, int16_t level, const char* /*log*/,
                           const char* text) {
    // Only messages at error level or above are kept, the latest one overwriting earlier ones; a
    // null text is stored as empty.
    if (level >= ESS_LEVEL_ERROR && self != nullptr) {
      static_cast<Session*>(self)->lastMessage = text != nullptr ? text : "";
    }
    return 0;
  }

  // Throws for a failed call: what was tried, the status and the server's message.
  void check(EssStatus status, const std::string& what) {
    if (status == 0) return;
    std::string message = what + " failed (status " + std::to_string(status) + ")";
    if (!lastMessage.empty()) message += ": " + lastMessage;
    // Cleared after use, so a stale message is never attached to a later, unrelated failure.
    lastMessage.clear();
    throw ReportError(message);
  }

  // Runs the script and returns its whole output.
  std::string report(const std::string& script) {
    check(EssReport(context, 1, 0, script.c_str()), "the report on the cube");
    std::string output;
    // The output arrives in pieces; each piece is copied and then freed with the instance's
    // allocator before its status is checked, so no piece leaks on failure. The loop stops at the
    // first call that yields no piece.
    while (true) {
      char* piece = nullptr;
      EssStatus status = EssGetString(context, &piece);
      if (piece != nullptr) {
        output += piece;
        EssFree(instance, piece);
      }
      check(status, "reading the report output");
      if (piece == nullptr) break;
    }
    return output;
  }
};

std::unique_ptr<Cube> Cube::Open(const Logon& logon) {
  std::unique_ptr<Cube> cube(new Cube());
  cube->ivLogon = logon;
  cube->ivSession = std::make_unique<Session>();
  Session& s = *cube->ivSession;
  EssInitInfo init{};
  init.version = ESS_API_VERSION_60;
  // user_context comes back as `self` in onMessage, so errors from every later call on this
  // instance land in this Session.
  init.user_context = &s;
  init.message_func = &Session::onMessage;
  s.check(EssInit(&init, &s.instance), "starting the server interface");
  uint16_t count = 0;
  EssAppDbName* databases = nullptr;
  EssStatus status = EssLogin(s.instance, logon.location.c_str(), logon.user.c_str(),
                              logon.password.c_str(), &count, &databases, &s.context);
  // The database list from the log-on is not used; it is freed whether or not the log-on
  // succeeded.
  if (databases != nullptr) EssFree(s.instance, databases);
  s.check(status, "log-on to \"" + logon.location + "\" as \"" + logon.user + "\"");
  // The password's characters are overwritten with NULs before clear(), because clear() keeps the
  // buffer and its old contents.
  cube->ivLogon.password.assign(cube->ivLogon.password.size(), '\0');
  cube->ivLogon.password.clear();  // not kept beyond the log-on
  const std::string cubeName = logon.application + "." + logon.database;
  uint16_t access = 0;
  s.check(EssSetActive(s.context, logon.application.c_str(), logon.database.c_str(), &access),
          "opening " + cubeName);
  EssObjectDef object{};
  object.context = s.context;
  object.type = ESS_OBJTYPE_OUTLINE;
  object.app = logon.application.c_str();
  object.db = logon.database.c_str();
  object.file_name = logon.database.c_str();
  s.check(EssOtlOpenOutline(s.context, &object, 0, 0, &s.outline),
          "reading the outline of " + cubeName);
  cube->readOutline();
  return cube;
}

Cube::~Cube() = default;

// Returns the new member's id, which is its index in ivMembers. A shared instance returns -1 and
// is not stored, so each name maps to its base member only. If a name repeats, emplace keeps the
// first id.
int Cube::addMember(unsigned handle, int dimension, int parent) {
  Session& s = *ivSession;
  EssMemberInfo* info = nullptr;
  s.check(EssOtlGetMemberInfo(s.outline, handle, &info), "reading the outline");
  Member m;
  m.name = info->name;
  m.dimension = dimension;
  m.generation = info->generation;
  m.parent = parent;
  const bool shared = info->is_shared != 0;
  EssFree(s.instance, info);
  if (shared) return -1;
  const int id = static_cast<int>(ivMembers.size());
  ivMembers.push_back(std::move(m));
  ivByName.emplace(ivMembers[id].name, id);
  return id;
}

// The top-level members are the dimensions; attribute dimensions are skipped entirely. For each
// kept dimension, the generation names are read, then its members are walked depth first. Children
// are linked by name only after every dimension has been walked.
void Cube::readOutline() {
  Session& s = *ivSession;
  // Children are first kept by name: a shared instance may come before its base in the walk.
  std::vector<std::vector<std::string>> childNames;
  EssMember root = 0;
  s.check(EssOtlGetFirstMember(s.outline, &root), "reading the outline");
  for (; root != 0;) {
    EssMemberInfo* info = nullptr;
    s.check(EssOtlGetMemberInfo(s.outline, root, &info), "reading the outline");
    const bool attribute = info->dimension_type == ESS_DIMTYPE_ATTRIBUTE;
    const bool time = info->dimension_type == ESS_DIMTYPE_TIME;
    EssFree(s.instance, info);
    if (!attribute) {
      Dimension dim;
      dim.time = time;
      const int d = static_cast<int>(ivDimensions.size());
      dim.top = addMember(root, d, -1);
      dim.name = ivMembers[dim.top].name;
      // Generation names start at 2, because generation 1 is the dimension member itself. A null
      // name ends the list.
      for (uint16_t g = 2;; ++g) {
        char* name = nullptr;
        s.check(EssOtlGetGenName(s.outline, root, g, &name), "reading the outline");
        if (name == nullptr) break;
        dim.levelNames.emplace_back(name);
        EssFree(s.instance, name);
      }
      ivDimensions.push_back(dim);
      // Depth-first walk with an explicit stack of (handle, member id).
      std::vector<std::pair<EssMember, int>> stack{{root, dim.top}};
      while (!stack.empty()) {
        auto [handle, id] = stack.back();
        stack.pop_back();
        // childNames is indexed by member id and grows as members are added during the walk.
        if (childNames.size() < ivMembers.size()) childNames.resize(ivMembers.size());
        EssMember child = 0;
        s.check(EssOtlGetChild(s.outline, handle, &child), "reading the outline");
        std::vector<std::pair<EssMember, int>> below;
        for (; child != 0;) {
          EssMemberInfo* ci = nullptr;
          s.check(EssOtlGetMemberInfo(s.outline, child, &ci), "reading the outline");
          // The name is recorded even for a shared child, so the parent later lists the shared
          // instance as its base member.
          childNames[id].push_back(ci->name);
          EssFree(s.instance, ci);
          const int cid = addMember(child, d, id);
          // Shared children are not descended into; their base is walked under its own parent.
          if (cid >= 0) below.emplace_back(child, cid);
          EssMember next = 0;
          s.check(EssOtlGetNextSibling(s.outline, child, &next), "reading the outline");
          child = next;
        }
        // Pushed in reverse so the first child is popped next: children A, B, C go onto the stack
        // as C, B, A, keeping outline order.
        stack.insert(stack.end(), below.rbegin(), below.rend());
      }
    }
    EssMember next = 0;
    s.check(EssOtlGetNextSibling(s.outline, root, &next), "reading the outline");
    root = next;
  }
  // This covers members added after the last growth, such as leaves that were never popped with
  // children.
  childNames.resize(ivMembers.size());
  for (size_t id = 0; id < ivMembers.size(); ++id) {
    for (const std::string& name : childNames[id]) {
      // A name with no stored member gives -1 and is dropped.
      int child = find(name);
      if (child >= 0) ivMembers[id].children.push_back(child);
    }
  }
}

int Cube::find(std::string_view name) const {
  // The map is keyed by std::string, so the view is copied into one for the lookup.
  auto it = ivByName.find(std::string(name));
  return it == ivByName.end() ? -1 : it->second;
}

// The walk stops descending at the target generation, so it never visits deeper members. For Month
// > Q3 > {Jul, Aug}, the call for Jul yields Jul and then Aug.
std::vector<int> Cube::generationOf(int id) const {
  const Member& m = ivMembers[id];
  std::vector<int> out;
  // Outline order: depth first from the dimension member.
  std::vector<int> stack{ivDimensions[m.dimension].top};
  while (!stack.empty()) {
    int at = stack.back();
    stack.pop_back();
    const Member& cur = ivMembers[at];
    if (cur.generation == m.generation) {
      out.push_back(at);
      continue;
    }
    for (auto it = cur.children.rbegin(); it != cur.children.rend(); ++it) {
      // A child whose parent is not `at` is a base member recorded here through a shared instance;
      // skipping it means each member is listed once.
      if (ivMembers[*it].parent == at) stack.push_back(*it);  // not a shared instance
    }
  }
  return out;
}

namespace {

void appendQuoted(std::string& script, const std::string& name) {
  script += '"';
  script += name;
  script += "\" ";
}

}  // namespace

std::vector<double> Cube::values(const std::vector<std::vector<int>>& axes,
                                 const std::vector<int>& fixed) const {
  // The cells are in row-major order. Missing cells stay NaN, including rows the server suppresses
  // (SUPMISSINGROWS).
  size_t cells = 1;
  for (const auto& axis : axes) cells *= axis.size();
  std::vector<double> out(cells, std::numeric_limits<double>::quiet_NaN());
  // Any empty axis gives no cells, and the server is not asked.
  if (cells == 0) return out;
  std::string script = "{TABDELIMIT SUPMISSINGROWS}\n<ROW (";
  // Each axis: its position per member name, to place the output rows.
  std::vector<std::map<std::string, size_t>> position(axes.size());
  for (size_t a = 0; a < axes.size(); ++a) {
    // An axis's dimension is taken from its first member.
    const Member& first = ivMembers[axes[a].front()];
    if (a > 0) script += ", ";
    script += '"' + ivDimensions[first.dimension].name + '"';
    for (size_t k = 0; k < axes[a].size(); ++k) {
      // If a name repeats in an axis, emplace keeps its first position.
      position[a].emplace(ivMembers[axes[a][k]].name, k);
    }
  }
  script += ")\n";
  for (const auto& axis : axes) {
    for (int id : axis) appendQuoted(script, ivMembers[id].name);
    script += '\n';
  }
  for (int id : fixed) appendQuoted(script, ivMembers[id].name);
  script += "\n!\n";
  const std::string output = ivSession->report(script);
  size_t pos = 0;
  while (pos < output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string::npos) end = output.size();
    const std::string_view whole(output.data() + pos, end - pos);
    std::string_view line = whole;
    // A final newline ends the loop without producing an empty line. An empty line inside the
    // output has no tab and so throws below.
    pos = end + 1;
    size_t index = 0;
    bool placed = true;
    for (size_t a = 0; a < axes.size(); ++a) {
      size_t tab = line.find('\t');
      if (tab == std::string_view::npos) {
        placed = false;
        break;
      }
      auto it = position[a].find(std::string(line.substr(0, tab)));
      line.remove_prefix(tab + 1);
      if (it == position[a].end()) {
        placed = false;
        break;
      }
      // Each output line has one tab-ended field per axis, then the value. For axes of sizes 3 and
      // 4, with the names at positions 1 and 2, the index is 1*4+2 = 6.
      index = index * axes[a].size() + it->second;
    }
    double value = 0;
    // from_chars takes no leading whitespace or '+'. Any leftover character, such as a trailing
    // carriage return, fails the ptr check and throws.
    auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (!placed || ec != std::errc() || ptr != line.data() + line.size()) {
      throw ReportError("unexpected report output line \"" + std::string(whole) + "\"");
    }
    out[index] = value;
  }
  return out;
}

}  // namespace varsift::report
