/*
 * Turns report scripts into queries and runs them over a database's stored cells. Tokenize splits
 * a script, and Parser collects the member selections of each report up to its "!". Resolve then
 * turns those selections into a ReportQuery of row selections and one fixed member per other
 * dimension. Run scans the cells table once per query, weighting each level-0 cell into every row
 * combination it belongs to and adding it to a CellSorter keyed by packed selection numbers; when
 * a selection is non-additive, the cell passes through StagedConsolidation first. NextPiece
 * afterwards reads the parts' sorters in order and writes tab-separated lines, skipping rows
 * hidden by the ^ rule.
 */
#include "report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "consolidation.h"
#include "olap_api.h"

namespace varsift::server {
namespace {

// ---- Tokens ---------------------------------------------------------------------------------

enum class Tok { kFormat, kCommand, kQuoted, kWord, kOpen, kClose, kComma, kBang, kEnd };

// One token of a script; line is the script line it starts on, used by every syntax error. For
// kCommand the text is the upper-cased command name without the "<", for kFormat the raw text
// between the braces, and for kQuoted the name without its quotes.
struct Token {
  Tok kind;
  std::string text;
  int line;
};

// Upper-cases byte by byte through std::toupper; the cast to unsigned char keeps bytes above 127
// from reaching toupper as negative values.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Every parse failure comes out through here, so messages read "report script line N: ..." with N
// taken from the token at fault.
Status SyntaxError(int line, const std::string& message) {
  return Error(ESS_STS_REPORT_SYNTAX,
               "report script line " + std::to_string(line) + ": " + message);
}

// Bytes that may continue a word or command name: anything but whitespace, parentheses, comma,
// "!", quote and braces. So "Qtr1,Qtr2" splits into two words around the comma, while a "<" inside
// a word stays part of it.
bool IsWordChar(char c) {
  return !std::isspace(static_cast<unsigned char>(c)) && c != '(' && c != ')' && c != ',' &&
         c != '!' && c != '"' && c != '{' && c != '}';
}

// Scans the script once, left to right, appending to *out and counting lines at each line feed.
// Braces and quotes must close on their own line; refusing a line feed inside them keeps the count
// right for every later token. A "<" starts a command that runs over the word bytes after it, so
// "<ichildren Year" gives kCommand "ICHILDREN" then kWord "Year". A kEnd token always closes the
// list, which lets the parser peek at the current token without a bounds check.
Status Tokenize(std::string_view s, std::vector<Token>* out) {
  int line = 1;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '{') {
      size_t end = s.find('}', i);
      if (end == std::string_view::npos)
        return SyntaxError(line, "format command without closing \"}\"");
      std::string_view body = s.substr(i + 1, end - i - 1);
      if (body.find('\n') != std::string_view::npos)
        return SyntaxError(line, "format command without closing \"}\"");
      out->push_back({Tok::kFormat, std::string(body), line});
      i = end + 1;
    } else if (c == '"') {
      // The search stops at a quote or a line feed, whichever comes first; finding the line feed,
      // or nothing, means the name is unterminated. There is no escape for a quote inside a quoted
      // name.
      size_t end = s.find_first_of("\"\n", i + 1);
      if (end == std::string_view::npos || s[end] != '"')
        return SyntaxError(line, "unterminated quoted name");
      out->push_back({Tok::kQuoted, std::string(s.substr(i + 1, end - i - 1)), line});
      i = end + 1;
    } else if (c == '<') {
      size_t end = i + 1;
      while (end < s.size() && IsWordChar(s[end])) ++end;
      out->push_back({Tok::kCommand, Upper(s.substr(i + 1, end - i - 1)), line});
      i = end;
    } else if (c == '(' || c == ')' || c == ',' || c == '!') {
      out->push_back({c == '('   ? Tok::kOpen
                      : c == ')' ? Tok::kClose
                      : c == ',' ? Tok::kComma
                                 : Tok::kBang,
                      std::string(1, c), line});
      ++i;
    } else if (c == '}') {
      return SyntaxError(line, "\"}\" without \"{\"");
    } else {
      size_t end = i;
      while (end < s.size() && IsWordChar(s[end])) ++end;
      out->push_back({Tok::kWord, std::string(s.substr(i, end - i)), line});
      i = end;
    }
  }
  out->push_back({Tok::kEnd, "", line});
  return Status::Ok();
}

// Format commands the server accepts. Its output is always tab-delimited, one line per cell with
// every row member repeated, no headings, no missing rows, so they change nothing.
constexpr const char* kFormatWords[] = {
    "TABDELIMIT",  "SUPFEED",      "NOINDENTGEN",    "ROWREPEAT",         "SUPCOMMAS",
    "SUPBRACKETS", "SUPMISSING",   "SUPMISSINGROWS", "SUPCOLHEADING",     "SUPPAGEHEADING",
    "SUPHEADING",  "SUPEMPTYROWS", "SUPALL",         "NOPAGEONDIMENSION", "SUPSHARE"};

// Splits the brace body on whitespace into upper-cased words and accepts the known words in any
// order and number. DECIMAL consumes the next word as its argument, which must be VARIABLE or one
// or two digits: "{decimal 2 supall}" passes, while "{DECIMAL 100}" and a trailing "{DECIMAL}" are
// refused.
Status CheckFormat(const Token& t) {
  std::vector<std::string> words;
  size_t i = 0;
  const std::string& s = t.text;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t end = i;
    while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end]))) ++end;
    if (end > i) words.push_back(Upper(s.substr(i, end - i)));
    i = end;
  }
  if (words.empty()) return SyntaxError(t.line, "empty format command {}");
  for (size_t w = 0; w < words.size(); ++w) {
    if (words[w] == "DECIMAL") {
      if (w + 1 >= words.size()) return SyntaxError(t.line, "{DECIMAL} needs a number or VARIABLE");
      const std::string& arg = words[++w];
      bool number =
          !arg.empty() && std::all_of(arg.begin(), arg.end(), ::isdigit) && arg.size() < 3;
      if (arg != "VARIABLE" && !number) {
        return SyntaxError(t.line, "{DECIMAL} needs a number or VARIABLE, not " + arg);
      }
      continue;
    }
    if (std::find_if(std::begin(kFormatWords), std::end(kFormatWords),
                     [&](const char* k) { return words[w] == k; }) == std::end(kFormatWords)) {
      return SyntaxError(t.line, "unknown format command {" + words[w] + "}");
    }
  }
  return Status::Ok();
}

// ---- Parser ---------------------------------------------------------------------------------

struct MemberSet {
  // Set by the term that built the set; ParseExpr only combines two sets with the same dim.
  int dim = -1;
  std::vector<int32_t> members;  // sorted, unique, base members
};

// A selection found at the top level of a report, kept until its "!" so that Resolve can tell row
// dimensions from fixed ones whatever order <ROW and the members appear in. from_command marks a
// selection that began with a <command.
struct Mention {
  int line;
  bool from_command;
  MemberSet set;
};

// Recursive-descent parser over the token list. mentions_, row_dims_ and have_rows_ describe the
// report being read and are reset at each "!"; pos_ only moves forward and never passes the final
// kEnd.
class Parser {
 public:
  Parser(const std::vector<Token>& tokens, const Outline& outline)
      : t_(tokens), outline_(outline) {}

  // Reads reports until kEnd. Each "!" resolves the pending mentions into one ReportQuery,
  // appended only when Resolve succeeds. The first failure returns at once, so *reports keeps the
  // queries parsed before it. A script must end right after a "!" and must hold at least one
  // report.
  Status Parse(std::vector<ReportQuery>* reports) {
    while (true) {
      const Token& tok = t_[pos_];
      Status s;
      switch (tok.kind) {
        case Tok::kEnd:
          if (!mentions_.empty() || have_rows_) {
            return SyntaxError(tok.line, "the report does not end with \"!\"");
          }
          if (reports->empty()) return SyntaxError(tok.line, "the script holds no report");
          return Status::Ok();
        case Tok::kFormat:
          ++pos_;
          s = CheckFormat(tok);
          break;
        case Tok::kBang: {
          ++pos_;
          ReportQuery q;
          s = Resolve(&q);
          if (s.ok()) reports->push_back(std::move(q));
          mentions_.clear();
          row_dims_.clear();
          have_rows_ = false;
          break;
        }
        case Tok::kCommand:
          if (tok.text == "ROW") {
            s = ParseRow();
          } else {
            MemberSet set;
            s = ParseTerm(&set);
            if (s.ok()) mentions_.push_back({tok.line, true, std::move(set)});
          }
          break;
        case Tok::kQuoted:
        case Tok::kWord: {
          MemberSet set;
          s = ParseTerm(&set);
          if (s.ok()) mentions_.push_back({tok.line, false, std::move(set)});
          break;
        }
        // A "(", ")" or "," cannot start a top-level item; parentheses only appear inside <LINK,
        // <ROW and command arguments.
        default:
          return SyntaxError(tok.line, "unexpected \"" + tok.text + "\"");
      }
      if (!s.ok()) return s;
    }
  }

 private:
  const Token& Peek() const { return t_[pos_]; }
  bool IsWord(const Token& t, const char* w) const {
    return t.kind == Tok::kWord && Upper(t.text) == w;
  }

  // Consumes the next token only when it has the wanted kind. On a mismatch pos_ stays put and the
  // message names what was expected and what was found.
  Status Expect(Tok kind, const char* what) {
    if (Peek().kind != kind) {
      return SyntaxError(Peek().line,
                         std::string("expected ") + what + " but found \"" + Peek().text + "\"");
    }
    ++pos_;
    return Status::Ok();
  }

  // Looks the name up with Outline::Find, which matches exactly, so case must agree with the
  // outline. A name on an attribute dimension is refused because Run builds its selections over
  // cell dimensions only.
  Status MemberName(int32_t* member) {
    const Token& tok = Peek();
    if (tok.kind != Tok::kQuoted && tok.kind != Tok::kWord) {
      return SyntaxError(tok.line, "expected a member name but found \"" + tok.text + "\"");
    }
    ++pos_;
    *member = outline_.Find(tok.text);
    if (*member < 0) return SyntaxError(tok.line, "unknown member \"" + tok.text + "\"");
    if (outline_.IsAttributeDim(outline_.members[*member].dim)) {
      return SyntaxError(tok.line, "member \"" + tok.text +
                                       "\" belongs to an attribute dimension, "
                                       "which reports do not cover");
    }
    return Status::Ok();
  }

  // Parses "<ROW (dim, dim, ...)". Each name must be a dimension member (no parent) and may appear
  // once; the order given becomes q->row_dims and thus the column order of every output line. Only
  // one <ROW is allowed per report.
  Status ParseRow() {
    int line = Peek().line;
    ++pos_;
    if (have_rows_) return SyntaxError(line, "a second <ROW in one report");
    have_rows_ = true;
    Status s = Expect(Tok::kOpen, "\"(\" after <ROW");
    while (s.ok()) {
      int32_t m;
      int name_line = Peek().line;
      s = MemberName(&m);
      if (!s.ok()) break;
      if (outline_.members[m].parent != -1) {
        return SyntaxError(
            name_line, "<ROW names \"" + outline_.members[m].name + "\", which is not a dimension");
      }
      int dim = outline_.members[m].dim;
      if (std::find(row_dims_.begin(), row_dims_.end(), dim) != row_dims_.end()) {
        return SyntaxError(name_line,
                           "<ROW names dimension \"" + outline_.members[m].name + "\" twice");
      }
      row_dims_.push_back(dim);
      if (Peek().kind == Tok::kComma) {
        ++pos_;
        continue;
      }
      s = Expect(Tok::kClose, "\",\" or \")\" in <ROW");
      break;
    }
    return s;
  }

  // term := "(" expr ")" | <COMMAND arg | name
  Status ParseTerm(MemberSet* set) {
    // Builds a sorted, unique set of base members in one dimension. A plain name gives a set of
    // one, and <LINK wraps a full expression in required parentheses. The member commands take a
    // name with optional parentheses, so "<CHILDREN Year" and "<CHILDREN(Year)" mean the same.
    const Token& tok = Peek();
    if (tok.kind == Tok::kOpen) {
      ++pos_;
      Status s = ParseExpr(set);
      return s.ok() ? Expect(Tok::kClose, "\")\"") : s;
    }
    if (tok.kind == Tok::kQuoted || tok.kind == Tok::kWord) {
      int32_t m;
      Status s = MemberName(&m);
      if (!s.ok()) return s;
      set->dim = outline_.members[m].dim;
      set->members = {m};
      return Status::Ok();
    }
    if (tok.kind != Tok::kCommand) {
      return SyntaxError(tok.line,
                         "expected a member or a selection command but found \"" + tok.text + "\"");
    }
    ++pos_;
    const std::string& cmd = tok.text;
    if (cmd == "LINK") {
      Status s = Expect(Tok::kOpen, "\"(\" after <LINK");
      if (s.ok()) s = ParseExpr(set);
      if (s.ok()) s = Expect(Tok::kClose, "\")\" closing <LINK");
      return s;
    }
    bool known = cmd == "CHILDREN" || cmd == "ICHILDREN" || cmd == "DESCENDANTS" ||
                 cmd == "IDESCENDANTS" || cmd == "DIMBOTTOM";
    if (!known) {
      return SyntaxError(tok.line, "unknown or unsupported report command <" + cmd);
    }
    bool paren = Peek().kind == Tok::kOpen;
    if (paren) ++pos_;
    int arg_line = Peek().line;
    int32_t m;
    Status s = MemberName(&m);
    if (s.ok() && paren) s = Expect(Tok::kClose, "\")\"");
    if (!s.ok()) return s;
    const OutlineMember& mem = outline_.members[m];
    set->dim = mem.dim;
    // Shared instances are replaced by their base member so a selection never holds two copies of
    // one member; the sort and unique below then drop the duplicates.
    auto add = [&](int32_t i) {
      const OutlineMember& x = outline_.members[i];
      set->members.push_back(x.is_shared() ? x.base : i);
    };
    // DIMBOTTOM walks the dimension's pre-order range from its root to subtree_end and keeps the
    // level-0 members that are not shared instances.
    if (cmd == "DIMBOTTOM") {
      if (mem.parent != -1) {
        return SyntaxError(arg_line,
                           "<DIMBOTTOM needs a dimension name, \"" + mem.name + "\" is a member");
      }
      for (int32_t i = m; i < mem.subtree_end; ++i) {
        const OutlineMember& x = outline_.members[i];
        if (x.level == 0 && !x.is_shared()) set->members.push_back(i);
      }
    } else if (cmd == "CHILDREN" || cmd == "ICHILDREN") {
      if (cmd == "ICHILDREN") add(m);
      for (int32_t c = mem.first_child; c >= 0; c = outline_.members[c].next_sibling) add(c);
    } else {
      // DESCENDANTS starts after the member and IDESCENDANTS at it; in pre-order every index below
      // subtree_end belongs to the member's subtree.
      for (int32_t i = cmd == "IDESCENDANTS" ? m : m + 1; i < mem.subtree_end; ++i) add(i);
    }
    std::sort(set->members.begin(), set->members.end());
    set->members.erase(std::unique(set->members.begin(), set->members.end()), set->members.end());
    return Status::Ok();
  }

  // expr := term { AND [NOT] term | OR term }, evaluated left to right.
  Status ParseExpr(MemberSet* set) {
    // With no precedence, "A OR B AND NOT C" means (A OR B) minus C. Both sides are sorted and
    // unique, which the std::set_* algorithms need and which their results keep. Mixing dimensions
    // is refused at the operator's line.
    Status s = ParseTerm(set);
    while (s.ok()) {
      const Token& op = Peek();
      bool is_and = IsWord(op, "AND");
      if (!is_and && !IsWord(op, "OR")) break;
      ++pos_;
      bool negate = is_and && IsWord(Peek(), "NOT");
      if (negate) ++pos_;
      MemberSet rhs;
      s = ParseTerm(&rhs);
      if (!s.ok()) break;
      if (rhs.dim != set->dim) {
        return SyntaxError(op.line, "a selection combines members of different dimensions");
      }
      std::vector<int32_t> out;
      if (!is_and) {
        std::set_union(set->members.begin(), set->members.end(), rhs.members.begin(),
                       rhs.members.end(), std::back_inserter(out));
      } else if (negate) {
        std::set_difference(set->members.begin(), set->members.end(), rhs.members.begin(),
                            rhs.members.end(), std::back_inserter(out));
      } else {
        std::set_intersection(set->members.begin(), set->members.end(), rhs.members.begin(),
                              rhs.members.end(), std::back_inserter(out));
      }
      set->members = std::move(out);
    }
    return s;
  }

  // Turns the mentions into a query. While Resolve runs, page holds -2 for an unmentioned
  // dimension, -1 for a row dimension, else the one member fixed there; mentions of a row
  // dimension are pooled into its selection. Outside the rows only a plain single name is allowed,
  // and repeating the same name is accepted. Example: "<ROW (Market) Sales Sales !" selects just
  // the Market member as the row and fixes Sales's dimension to Sales, with every other dimension
  // at its root.
  Status Resolve(ReportQuery* q) {
    const size_t ndims = outline_.dims.size();
    q->row_dims = row_dims_;
    q->rows.assign(row_dims_.size(), {});
    q->page.assign(ndims, -2);
    for (int d : row_dims_) q->page[d] = -1;
    for (const Mention& m : mentions_) {
      auto row = std::find(row_dims_.begin(), row_dims_.end(), m.set.dim);
      if (row != row_dims_.end()) {
        auto& sel = q->rows[row - row_dims_.begin()];
        sel.insert(sel.end(), m.set.members.begin(), m.set.members.end());
        continue;
      }
      const std::string& dim_name = outline_.members[outline_.dims[m.set.dim].root].name;
      if (m.from_command || m.set.members.size() != 1) {
        return SyntaxError(m.line, "a selection command names members of dimension \"" + dim_name +
                                       "\", which is not a <ROW dimension");
      }
      int32_t member = m.set.members[0];
      if (q->page[m.set.dim] >= 0 && q->page[m.set.dim] != member) {
        return SyntaxError(m.line, "two members of dimension \"" + dim_name +
                                       "\" outside <ROW: \"" +
                                       outline_.members[q->page[m.set.dim]].name + "\" and \"" +
                                       outline_.members[member].name + "\"");
      }
      q->page[m.set.dim] = member;
    }
    // A row dimension with no mention falls back to the dimension member itself.
    for (size_t r = 0; r < q->rows.size(); ++r) {
      auto& sel = q->rows[r];
      std::sort(sel.begin(), sel.end());
      sel.erase(std::unique(sel.begin(), sel.end()), sel.end());
      if (sel.empty()) sel.push_back(outline_.dims[row_dims_[r]].root);
    }
    // Dimensions never mentioned, attribute dimensions included, are fixed to their dimension
    // member.
    for (size_t d = 0; d < ndims; ++d) {
      if (q->page[d] == -2) q->page[d] = outline_.dims[d].root;
    }
    return Status::Ok();
  }

  // Borrowed: the tokens and the outline must outlive the Parser, which ParseReport ensures by
  // using it within one expression.
  const std::vector<Token>& t_;
  const Outline& outline_;
  size_t pos_ = 0;
  std::vector<Mention> mentions_;
  std::vector<int> row_dims_;
  bool have_rows_ = false;
};

// ---- Consolidation --------------------------------------------------------------------------

int BitsFor(size_t count) {
  // Smallest width that numbers count values from 0: a count of 1 gives 0 bits, 2 gives 1, 5 gives
  // 3, and 0 gives 0.
  int bits = 0;
  while ((size_t{1} << bits) < count) ++bits;
  return bits;
}

using Dims = std::vector<std::unique_ptr<DimConsolidation>>;

// Where each dimension's coordinate lies in a sort key. A coordinate is a selection number once
// the dimension is consolidated, else the level-0 member's offset from its dimension member.
struct KeyLayout {
  // Per dimension position: where its field starts (shift) and how wide it is (bits); total is the
  // width placed so far.
  std::vector<int> shift;
  std::vector<int> bits;
  int total = 0;

  // Gives a dimension the next `width` bits above the fields placed so far.
  void Place(int position, int width) {
    shift[position] = total;
    bits[position] = width;
    total += width;
  }
  // Each coordinate is ORed in at its shift without masking, so it must be below 2^bits for its
  // field.
  SortKey Pack(const std::vector<uint32_t>& coords) const {
    SortKey k = 0;
    for (size_t p = 0; p < coords.size(); ++p) k |= SortKey{coords[p]} << shift[p];
    return k;
  }
  // Reverse of Pack for coords->size() fields, masking each to its width; a 0-bit field always
  // reads back as 0.
  void Unpack(SortKey k, std::vector<uint32_t>* coords) const {
    for (size_t p = 0; p < coords->size(); ++p) {
      (*coords)[p] = static_cast<uint32_t>((k >> shift[p]) & ((SortKey{1} << bits[p]) - 1));
    }
  }
};

// The cells of a report whose selections include non-additive members. Dimensions consolidate
// one after another in ConsolidationOrder: the additive ones between two non-additive dimensions
// are summed while records pass from one sort to the next; each dimension with a non-additive
// selection gets one sort that brings together the records that differ only in that dimension, so
// that its selections can be folded over their values. Memory stays bounded by the sorters.
class StagedConsolidation {
 public:
  // Plans the stages from ConsolidationOrder. folds_ lists the non-additive positions in that
  // order, and apply_[k] holds the additive ones with k non-additive dimensions before them,
  // summed while records enter sort k. Example: the order A, N1, B, N2, C with N1 and N2
  // non-additive gives two folds and apply_ = {A}, {B}, {C}, the last summed into the report's
  // sorter.
  StagedConsolidation(const Outline& o, const Dims& dims, const std::vector<int>& row_of,
                      const std::vector<int>& final_shift, CellSorter* out, size_t sort_records)
      : dims_(dims), out_(out) {
    const size_t n = dims.size();
    std::vector<int> order = ConsolidationOrder(o);
    std::vector<int> folded_before(n, 0);  // non-additive dimensions before each in the order
    for (int p : order) {
      folded_before[p] = static_cast<int>(folds_.size());
      if (!dims[p]->additive()) folds_.push_back(p);
    }
    const size_t stages = folds_.size();
    apply_.assign(stages + 1, {});
    for (int p : order) {
      if (dims[p]->additive()) apply_[folded_before[p]].push_back(p);
    }
    // Sort i (i < stages) feeds the fold of folds_[i]; sort `stages` is the report's own.
    layouts_.assign(stages + 1, KeyLayout{std::vector<int>(n, 0), std::vector<int>(n, 0), 0});
    // In the layout of sort i, the folded dimension takes the lowest bits, sized by its leaf
    // range, so records differing only in it sort next to each other. Every other dimension
    // already consolidated by this stage is stored as a selection number, the rest as leaf
    // offsets, and each is sized to match.
    for (size_t i = 0; i < stages; ++i) {
      KeyLayout& l = layouts_[i];
      auto done = [&](size_t p) {
        return dims[p]->additive() ? folded_before[p] <= static_cast<int>(i)
                                   : folded_before[p] < static_cast<int>(i);
      };
      l.Place(folds_[i], BitsFor(dims[folds_[i]]->range()));
      for (size_t p = 0; p < n; ++p) {
        if (static_cast<int>(p) == folds_[i]) continue;
        l.Place(static_cast<int>(p),
                BitsFor(done(p) ? dims[p]->selection_count() : dims[p]->range()));
      }
    }
    // The last stage writes straight into the report's sorter, so it uses the report's own layout:
    // row dimensions at the shifts Run chose, the others at shift 0.
    KeyLayout& last = layouts_[stages];
    for (size_t p = 0; p < n; ++p) {
      last.shift[p] = row_of[p] >= 0 ? final_shift[row_of[p]] : 0;
      last.bits[p] = BitsFor(dims[p]->selection_count());
    }
    for (size_t i = 0; i < stages; ++i) {
      sorters_.push_back(std::make_unique<CellSorter>(sort_records));
      // The width is only recorded here; Run calls Check right after construction, so an overwide
      // report is refused before any cell is read.
      if (layouts_[i].total > 128) too_wide_ = true;
    }
    coords_.resize(n);
    scratch_.assign(stages + 1, std::vector<uint32_t>(n));
  }

  Status Check() const {
    if (!too_wide_) return Status::Ok();
    return Error(ESS_STS_UNSUPPORTED,
                 "the report selects too many members to consolidate its non-additive members");
  }

  // One level-0 cell, its member in each cell dimension.
  Status AddCell(std::string_view key, double value) {
    // A cell key holds 4 bytes per cell dimension in position order. A cell whose member lies
    // outside a dimension's leaf range, or that Needed rejects, adds nothing and is not an error;
    // the rest enter stage 0 as leaf offsets.
    for (size_t p = 0; p < dims_.size(); ++p) {
      const DimConsolidation& d = *dims_[p];
      int64_t off = int64_t{DecodeKeyPart(key.data() + p * 4)} - d.first();
      if (off < 0 || off >= static_cast<int64_t>(d.range()) || !d.Needed(off)) {
        return Status::Ok();
      }
      coords_[p] = static_cast<uint32_t>(off);
    }
    return Emit(coords_, value, 0);
  }

  // Runs the folds; the report's sorter then holds its rows.
  Status Finish() {
    // Stages run in order: sort i is completed, folded into stage i+1 (which may be the report's
    // sorter), then released so its memory is freed before the next stage runs.
    std::string error;
    for (size_t i = 0; i < folds_.size(); ++i) {
      CellSorter& in = *sorters_[i];
      if (!in.Finish(&error)) return Error(ESS_STS_INTERNAL, error);
      Status s = Fold(i, in);
      if (!s.ok()) return s;
      sorters_[i].reset();
    }
    if (!out_->Finish(&error)) return Error(ESS_STS_INTERNAL, error);
    return Status::Ok();
  }

 private:
  // Stages past the last fold write into the report's own sorter.
  CellSorter& Target(size_t stage) { return stage < sorters_.size() ? *sorters_[stage] : *out_; }

  // Sums the additive dimensions of this stage into the stage's sort.
  Status Emit(std::vector<uint32_t>& coords, double value, size_t stage) {
    // With no additive dimensions for this stage, the record goes in unchanged. Otherwise each
    // such dimension's leaf maps to a span of (selection, weight) entries, and one record per
    // combination is added with the value times the weights. The combinations are counted like an
    // odometer, the first dimension turning fastest: spans of 2 and 3 entries give 6 records. A
    // leaf with no entries in any of them drops the record.
    std::string error;
    const std::vector<int>& apply = apply_[stage];
    const KeyLayout& layout = layouts_[stage];
    CellSorter& target = Target(stage);
    if (apply.empty()) {
      if (!target.Add(layout.Pack(coords), value, &error)) return Error(ESS_STS_INTERNAL, error);
      return Status::Ok();
    }
    using Span = std::pair<const DimConsolidation::Entry*, const DimConsolidation::Entry*>;
    Span spans[kMaxDimensions];
    const DimConsolidation::Entry* at[kMaxDimensions];
    for (size_t a = 0; a < apply.size(); ++a) {
      const DimConsolidation& d = *dims_[apply[a]];
      spans[a] = d.Find(d.first() + static_cast<int32_t>(coords[apply[a]]));
      if (spans[a].first == spans[a].second) return Status::Ok();
      at[a] = spans[a].first;
    }
    // Reused per stage to avoid allocating per record; the additive coordinates are overwritten
    // with selection numbers in this copy only, leaving the caller's coords intact.
    std::vector<uint32_t>& c = scratch_[stage];
    c = coords;
    while (true) {
      double w = value;
      for (size_t a = 0; a < apply.size(); ++a) {
        c[apply[a]] = at[a]->sel;
        w *= at[a]->weight;
      }
      if (!target.Add(layout.Pack(c), w, &error)) return Error(ESS_STS_INTERNAL, error);
      size_t a = 0;
      for (; a < apply.size(); ++a) {
        if (++at[a] != spans[a].second) break;
        at[a] = spans[a].first;
      }
      if (a == apply.size()) return Status::Ok();
    }
  }

  // Folds dimension folds_[stage] over each group of records that differ only in it.
  Status Fold(size_t stage, CellSorter& in) {
    // Reads sort `stage` in key order. Because the folded dimension holds the lowest bits,
    // shifting them off gives a group key shared by exactly the records that differ only in it.
    // Each record's entries from Find are emitted at once with their weights, and its value is
    // kept in values. When the group key changes, flush evaluates every fold over the group's
    // values and emits each present result at fold_selection(f).
    const int p = folds_[stage];
    const DimConsolidation& d = *dims_[p];
    const KeyLayout& layout = layouts_[stage];
    LeafValues values(d.range());
    std::vector<uint32_t> coords(dims_.size()), out(dims_.size());
    auto flush = [&]() -> Status {
      for (size_t f = 0; f < d.fold_count(); ++f) {
        CellValue v = d.EvaluateFold(f, values);
        if (!v.present) continue;
        // coords still holds the last record unpacked, whose coordinates outside p are those of
        // the whole group.
        out = coords;
        out[p] = d.fold_selection(f);
        Status s = Emit(out, v.value, stage + 1);
        if (!s.ok()) return s;
      }
      // Cleared so the next group starts with no leaf values.
      values.Clear();
      return Status::Ok();
    };
    std::string error;
    SortRecord rec;
    SortKey group = 0;
    bool have_group = false;
    while (in.Next(&rec, &error)) {
      SortKey g = rec.key >> layout.bits[p];
      if (have_group && g != group) {
        Status s = flush();
        if (!s.ok()) return s;
      }
      group = g;
      have_group = true;
      layout.Unpack(rec.key, &coords);
      const uint32_t leaf = coords[p];
      auto [e, end] = d.Find(d.first() + static_cast<int32_t>(leaf));
      for (; e != end; ++e) {
        out = coords;
        out[p] = e->sel;
        Status s = Emit(out, rec.value * e->weight, stage + 1);
        if (!s.ok()) return s;
      }
      values.Set(leaf, rec.value);
    }
    // Next returning false with an empty error means the sort ran out; a message means it failed.
    if (!error.empty()) return Error(ESS_STS_INTERNAL, error);
    // The last group is flushed here; an empty sort emits nothing.
    return have_group ? flush() : Status::Ok();
  }

  const Dims& dims_;
  CellSorter* out_;
  std::vector<int> folds_;               // positions of the non-additive dimensions, in order
  std::vector<std::vector<int>> apply_;  // per stage: additive dimensions summed into its sort
  std::vector<KeyLayout> layouts_;       // per stage
  // One per fold stage; each is reset once folded.
  std::vector<std::unique_ptr<CellSorter>> sorters_;
  // Leaf offsets of the cell that AddCell is handling.
  std::vector<uint32_t> coords_;
  std::vector<std::vector<uint32_t>> scratch_;
  bool too_wide_ = false;
};

// A member's part in the rule that a member with ^ never consolidates in any dimension.
enum : uint8_t { kNeverConsolidates = 1, kConsolidated = 2 };

// kNeverConsolidates when the member itself carries ^, kConsolidated when the member that
// ValueMember gives for it has children.
uint8_t NeverFlags(const Outline& o, int32_t member) {
  uint8_t flags = 0;
  if (o.members[member].consolidation == ESS_CONSOL_NEVER) flags |= kNeverConsolidates;
  if (o.members[ValueMember(o, member)].first_child >= 0) flags |= kConsolidated;
  return flags;
}

}  // namespace

// Tokenizes the whole script first, so a lexical error anywhere stops it before any report is
// parsed.
Status ParseReport(std::string_view script, const Outline& outline,
                   std::vector<ReportQuery>* reports) {
  std::vector<Token> tokens;
  Status s = Tokenize(script, &tokens);
  if (!s.ok()) return s;
  return Parser(tokens, outline).Parse(reports);
}

// Reads the sort buffer size from the kSortBufferEnv environment variable, keeping
// kDefaultSortBuffer when it is unset or empty. A number may end in one unit letter of either
// case: "64m" gives 64 << 20 bytes and "4096" gives 4096. Zero, other suffixes, extra text and
// values whose shift would overflow size_t are refused with the text quoted.
Status SortBufferSetting(size_t* bytes) {
  *bytes = kDefaultSortBuffer;
  const char* env = std::getenv(kSortBufferEnv);
  if (!env || !*env) return Status::Ok();
  std::string_view text(env);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  int shift = 0;
  // The unit is looked for only when exactly one byte follows the digits; otherwise end stays
  // short of the text's end and the check below refuses it.
  if (ec == std::errc() && end + 1 == text.data() + text.size()) {
    size_t unit = std::string_view("KMG").find(
        static_cast<char>(std::toupper(static_cast<unsigned char>(*end))));
    if (unit != std::string_view::npos) {
      shift = 10 * static_cast<int>(unit + 1);
      ++end;
    }
  }
  if (ec != std::errc() || end != text.data() + text.size() || n == 0 ||
      n > (std::numeric_limits<size_t>::max() >> shift)) {
    return Error(ESS_STS_BAD_ARGUMENT, std::string(kSortBufferEnv) + " is \"" + env +
                                           "\": give the report sort buffer in bytes, a whole "
                                           "number above 0, optionally followed by K, M or G");
  }
  *bytes = static_cast<size_t>(n) << shift;
  return Status::Ok();
}

// Zero, including -0, prints as "0". Otherwise this prints the shortest text that reads back as
// the same 32-bit float, when that takes at most 15 characters, so 0.1 prints as "0.1" rather than
// a longer expansion of the double. Values that become 0 or overflow as a float, or that need more
// characters, fall back to %.7g, then to %.6g if that is still longer than 15.
std::string FormatValue(double value) {
  if (value == 0) return "0";
  char buf[32];
  const float f = static_cast<float>(value);
  if (std::isfinite(f) && f != 0) {
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    if (r.ec == std::errc() && r.ptr - buf <= 15) return std::string(buf, r.ptr);
  }
  // Beyond the float range: keep the magnitude with seven significant digits.
  int n = std::snprintf(buf, sizeof buf, "%.7g", value);
  if (n > 15) n = std::snprintf(buf, sizeof buf, "%.6g", value);
  return std::string(buf, static_cast<size_t>(n));
}

// The state of one report between Run and NextPiece: its query, its sorted rows and how to read a
// row's selection numbers back from a key.
struct ReportOutput::Part {
  explicit Part(size_t sort_records) : sorter(sort_records) {}
  ReportQuery query;
  CellSorter sorter;
  std::vector<int> shift;  // per row dimension
  // Per row dimension, 2^bits - 1 for its field.
  std::vector<SortKey> mask;
  // Set when a selected member never consolidates (^): per row dimension and selection its
  // NeverFlags, and those of the fixed members.
  bool check_never = false;
  std::vector<std::vector<uint8_t>> row_flags;
  std::vector<uint8_t> page_flags;

  // A member that never consolidates has no value where another member of the row is an
  // upper-level one.
  bool NeverMissing(const SortKey key) const {
    // Counts the consolidated members in the row at this key, page members included. The row is
    // missing when some member with ^ sees at least one consolidated member other than itself.
    // Example: a ^ member that is itself consolidated, alone among level-0 members, gives a count
    // of 1, minus its own 1, so it does not block.
    int consolidated = 0;
    for (uint8_t f : page_flags) consolidated += (f & kConsolidated) != 0;
    for (size_t r = 0; r < row_flags.size(); ++r) {
      consolidated +=
          (row_flags[r][static_cast<size_t>((key >> shift[r]) & mask[r])] & kConsolidated) != 0;
    }
    auto blocks = [&](uint8_t f) {
      return (f & kNeverConsolidates) && consolidated - ((f & kConsolidated) != 0) > 0;
    };
    for (uint8_t f : page_flags) {
      if (blocks(f)) return true;
    }
    for (size_t r = 0; r < row_flags.size(); ++r) {
      if (blocks(row_flags[r][static_cast<size_t>((key >> shift[r]) & mask[r])])) return true;
    }
    return false;
  }
};

ReportOutput::~ReportOutput() = default;

// Runs every query in turn, returning null with *status set at the first failure; on success each
// query becomes one Part whose sorter holds its finished rows. The two statements are prepared
// once and reset before each query's scan.
std::unique_ptr<ReportOutput> ReportOutput::Run(Store& store, const DbRow& db,
                                                std::shared_ptr<const Outline> outline,
                                                std::vector<ReportQuery> reports, Status* status,
                                                size_t sort_buffer) {
  const size_t sort_records = CellSorter::RecordsIn(sort_buffer);
  std::unique_ptr<ReportOutput> out(new ReportOutput());
  out->outline_ = outline;
  const Outline& o = *outline;
  const std::vector<int>& cell_dims = o.cell_dims();
  const size_t ncell = cell_dims.size();
  Stmt all(store.db(), "SELECT k, v FROM cells WHERE db_id = ?");
  Stmt range(store.db(), "SELECT k, v FROM cells WHERE db_id = ? AND k >= ? AND k < ?");
  if (!all.ok() || !range.ok()) {
    *status = store.SqlError("cannot read cells");
    return nullptr;
  }
  for (ReportQuery& q : reports) {
    auto part = std::make_unique<Part>(sort_records);
    // Per cell dimension: its selections and where they go in the sort key.
    Dims maps(ncell);
    // row_of maps a cell dimension position to its row index, or -1 for a dimension fixed to one
    // member.
    std::vector<int> row_of(ncell, -1);
    for (size_t r = 0; r < q.row_dims.size(); ++r)
      row_of[o.CellDimPosition(q.row_dims[r])] = static_cast<int>(r);
    bool additive = true;
    for (size_t p = 0; p < ncell; ++p) {
      int d = cell_dims[p];
      // A row dimension consolidates into its row selections, any other into its one page member;
      // a single non-additive map sends the whole query through StagedConsolidation.
      maps[p] = std::make_unique<DimConsolidation>(
          o, d, row_of[p] >= 0 ? q.rows[row_of[p]] : std::vector<int32_t>{q.page[d]});
      additive = additive && maps[p]->additive();
    }
    for (size_t r = 0; r < q.rows.size(); ++r) {
      std::vector<uint8_t> flags;
      for (int32_t m : q.rows[r]) {
        flags.push_back(NeverFlags(o, m));
        part->check_never |= (flags.back() & kNeverConsolidates) != 0;
      }
      part->row_flags.push_back(std::move(flags));
    }
    for (size_t p = 0; p < ncell; ++p) {
      if (row_of[p] >= 0) continue;
      part->page_flags.push_back(NeverFlags(o, q.page[cell_dims[p]]));
      part->check_never |= (part->page_flags.back() & kNeverConsolidates) != 0;
    }
    int total_bits = 0;
    part->shift.assign(q.row_dims.size(), 0);
    part->mask.assign(q.row_dims.size(), 0);
    // The last row dimension takes the lowest bits and the first the highest, so rows sort by the
    // first row dimension first. Example: selections of 3 and 5 members put the second in 3 bits
    // at shift 0 and the first in 2 bits at shift 3, 5 bits in all.
    for (size_t r = q.row_dims.size(); r-- > 0;) {
      int bits = BitsFor(q.rows[r].size());
      part->shift[r] = total_bits;
      part->mask[r] = (SortKey{1} << bits) - 1;
      total_bits += bits;
    }
    if (total_bits > 127) {
      *status = Error(ESS_STS_UNSUPPORTED, "the report selects too many row members");
      return nullptr;
    }
    std::unique_ptr<StagedConsolidation> staged;
    if (!additive) {
      staged = std::make_unique<StagedConsolidation>(o, maps, row_of, part->shift, &part->sorter,
                                                     sort_records);
      Status s = staged->Check();
      if (!s.ok()) {
        *status = s;
        return nullptr;
      }
    }
    // Leading dimensions fixed to one level-0 member narrow the scan to one key range.
    std::vector<int32_t> prefix;
    // The loop stops at the first dimension that is not a single leaf, since only a leading run of
    // fixed parts narrows the key range. A prefix of [7, 3] scans from EncodeCellKey([7, 3]) up
    // to, but not including, EncodeCellKey([7, 4]).
    for (size_t p = 0; p < ncell; ++p) {
      if (maps[p]->SingleLeaf() < 0) break;
      prefix.push_back(maps[p]->SingleLeaf());
    }
    Stmt* scan = &all;
    std::string lo, hi;
    scan->Reset();
    if (!prefix.empty()) {
      lo = EncodeCellKey(prefix);
      prefix.back() += 1;
      hi = EncodeCellKey(prefix);
      scan = &range;
      scan->Reset();
      scan->BindBlob(2, lo.data(), lo.size()).BindBlob(3, hi.data(), hi.size());
    }
    scan->Bind(1, db.id);
    std::vector<std::pair<const DimConsolidation::Entry*, const DimConsolidation::Entry*>> spans(
        ncell);
    std::vector<const DimConsolidation::Entry*> at(ncell);
    std::string error;
    int rc;
    while ((rc = scan->Step()) == SQLITE_ROW) {
      std::string_view key = scan->Blob(0);
      // Keys of any other length do not hold one part per cell dimension and are skipped.
      if (key.size() != ncell * 4) continue;
      double weight = scan->Double(1);
      if (staged) {
        Status s = staged->AddCell(key, weight);
        if (!s.ok()) {
          *status = s;
          return nullptr;
        }
        continue;
      }
      // On the additive path, a cell outside any dimension's selections adds nothing. A fixed
      // dimension's single entry only scales the weight, so only row dimensions multiply the
      // records added.
      bool contributes = true;
      for (size_t p = 0; p < ncell && contributes; ++p) {
        spans[p] = maps[p]->Find(DecodeKeyPart(key.data() + p * 4));
        if (spans[p].first == spans[p].second) {
          contributes = false;
        } else if (row_of[p] < 0) {
          weight *= spans[p].first->weight;  // a fixed member has one selection
        }
      }
      if (!contributes) continue;
      // Every combination of the row selections this cell belongs to.
      for (size_t p = 0; p < ncell; ++p) at[p] = spans[p].first;
      // Odometer over the row dimensions' spans, the first position turning fastest; non-row
      // positions are skipped both in the key and in the carry.
      while (true) {
        SortKey k = 0;
        double w = weight;
        for (size_t p = 0; p < ncell; ++p) {
          if (row_of[p] < 0) continue;
          k |= SortKey{at[p]->sel} << part->shift[row_of[p]];
          w *= at[p]->weight;
        }
        if (!part->sorter.Add(k, w, &error)) {
          *status = Error(ESS_STS_INTERNAL, error);
          return nullptr;
        }
        size_t p = 0;
        for (; p < ncell; ++p) {
          if (row_of[p] < 0) continue;
          if (++at[p] != spans[p].second) break;
          at[p] = spans[p].first;
        }
        if (p == ncell) break;
      }
    }
    // The loop ends on SQLITE_DONE or an error code; anything but DONE fails the whole run.
    if (rc != SQLITE_DONE) {
      *status = store.SqlError("cannot read cells");
      return nullptr;
    }
    Status s;
    if (staged) {
      s = staged->Finish();
    } else if (!part->sorter.Finish(&error)) {
      s = Error(ESS_STS_INTERNAL, error);
    }
    if (!s.ok()) {
      *status = s;
      return nullptr;
    }
    part->query = std::move(q);
    out->parts_.push_back(std::move(part));
  }
  *status = Status::Ok();
  return out;
}

// Fills piece with whole lines until it reaches piece_size, so the last line may take it past that
// size. With a nonzero piece_size, an empty piece returned with Ok means every part is exhausted.
// Each line is the row members' names, each followed by a tab, then the value; rows hidden by the
// ^ rule are dropped here rather than at sort time.
Status ReportOutput::NextPiece(size_t piece_size, std::string* piece) {
  piece->clear();
  const Outline& o = *outline_;
  std::string error;
  while (current_ < parts_.size() && piece->size() < piece_size) {
    Part& part = *parts_[current_];
    SortRecord rec;
    if (!part.sorter.Next(&rec, &error)) {
      if (!error.empty()) return Error(ESS_STS_INTERNAL, error);
      ++current_;
      continue;
    }
    if (part.check_never && part.NeverMissing(rec.key)) continue;
    for (size_t r = 0; r < part.query.row_dims.size(); ++r) {
      // sel indexes the row's selection list; the key holds selection numbers, not member indexes.
      auto sel = static_cast<size_t>((rec.key >> part.shift[r]) & part.mask[r]);
      piece->append(o.members[part.query.rows[r][sel]].name);
      piece->push_back('\t');
    }
    if (!FitsFloat(rec.value)) {
      // The programs that read a report hold values as 32-bit floats: a sum beyond their range
      // is refused with the row named rather than handed out.
      std::string row;
      for (size_t r = 0; r < part.query.row_dims.size(); ++r) {
        auto sel = static_cast<size_t>((rec.key >> part.shift[r]) & part.mask[r]);
        row += (r ? ", " : "") + o.members[part.query.rows[r][sel]].name;
      }
      return Error(ESS_STS_UNSUPPORTED, "the value of the row " + row + " (" +
                                            FormatValue(rec.value) +
                                            ") lies beyond the 32-bit float range");
    }
    piece->append(FormatValue(rec.value));
    piece->push_back('\n');
  }
  return Status::Ok();
}

}  // namespace varsift::server
