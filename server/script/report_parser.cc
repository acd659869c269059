// The report script: its tokens and the parser that turns it into report queries.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "consolidation.h"
#include "olap_api.h"
#include "report.h"

namespace varsift::server {
namespace {

// ---- Tokens ---------------------------------------------------------------------------------

enum class Tok { kFormat, kCommand, kQuoted, kWord, kOpen, kClose, kComma, kBang, kEnd };

// Kind, text and the line the token starts on. Quoted names keep their text without the quotes,
// commands keep the upper-cased word after "<", format commands keep the text between the braces,
// and the closing kEnd token has empty text.
struct Token {
  Tok kind;
  std::string text;
  int line;
};

// Each byte goes through unsigned char before std::toupper, so bytes above 127 do not reach it as
// negative values; the result has the same length as the input.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

Status SyntaxError(int line, const std::string& message) {
  return Error(ESS_STS_REPORT_SYNTAX,
               "report script line " + std::to_string(line) + ": " + message);
}

// Words stop at whitespace and at every character that starts another token. "<" is not among
// them, so "a<b" stays one word; only a word's first character opens a command.
bool IsWordChar(char c) {
  return !std::isspace(static_cast<unsigned char>(c)) && c != '(' && c != ')' && c != ',' &&
         c != '!' && c != '"' && c != '{' && c != '}';
}

// Splits the script in one pass, counting newlines for the line numbers in errors. A format
// command and a quoted name must both close on the line they open.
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
      // The brace is searched for across lines first, then any newline inside is rejected, so an
      // unclosed "{" is always reported on its opening line.
      size_t end = s.find('}', i);
      if (end == std::string_view::npos)
        return SyntaxError(line, "format command without closing \"}\"");
      std::string_view body = s.substr(i + 1, end - i - 1);
      if (body.find('\n') != std::string_view::npos)
        return SyntaxError(line, "format command without closing \"}\"");
      out->push_back({Tok::kFormat, std::string(body), line});
      i = end + 1;
    } else if (c == '"') {
      // Stopping at a newline as well as at a quote keeps an unterminated name from swallowing the
      // rest of the script.
      size_t end = s.find_first_of("\"\n", i + 1);
      if (end == std::string_view::npos || s[end] != '"')
        return SyntaxError(line, "unterminated quoted name");
      out->push_back({Tok::kQuoted, std::string(s.substr(i + 1, end - i - 1)), line});
      i = end + 1;
    } else if (c == '<') {
      size_t end = i + 1;
      while (end < s.size() && IsWordChar(s[end])) ++end;
      // "<children" gives the command text "CHILDREN"; a lone "<" gives an empty command, which
      // ParseTerm rejects as unknown.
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
      // Here c is a word character (every other case was handled above), so end moves past at
      // least one byte and the loop always advances.
      size_t end = i;
      while (end < s.size() && IsWordChar(s[end])) ++end;
      out->push_back({Tok::kWord, std::string(s.substr(i, end - i)), line});
      i = end;
    }
  }
  // Every token list ends with kEnd. No parser step consumes it, so Peek never reads past the end.
  out->push_back({Tok::kEnd, "", line});
  return Status::Ok();
}

// Format commands the server accepts. Its output is always tab-delimited, one line per cell with
// every row member repeated, no headings, no missing rows, so they change nothing.
constexpr const char* kFormatWords[] = {
    "TABDELIMIT",  "SUPFEED",      "NOINDENTGEN",    "ROWREPEAT",         "SUPCOMMAS",
    "SUPBRACKETS", "SUPMISSING",   "SUPMISSINGROWS", "SUPCOLHEADING",     "SUPPAGEHEADING",
    "SUPHEADING",  "SUPEMPTYROWS", "SUPALL",         "NOPAGEONDIMENSION", "SUPSHARE"};

// Splits the braces' body on whitespace and checks each upper-cased word against kFormatWords.
// DECIMAL takes the next word as its argument: "{decimal 2 supall}" passes, while "{DECIMAL 100}"
// fails because the number may have at most two digits.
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
  // A body of only whitespace gives no words and counts as empty.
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
  // Stays -1 until a term names a member; ParseExpr compares it to refuse mixing dimensions.
  int dim = -1;
  std::vector<int32_t> members;  // sorted, unique, base members
};

// A member set named outside <ROW, kept until the report's "!". from_command tells a selection
// command from a plain name, since only a plain name may fix a page dimension.
struct Mention {
  int line;
  bool from_command;
  MemberSet set;
};

// Recursive descent over the token list with the cursor pos_. mentions_, row_dims_ and have_rows_
// hold the current report and are reset at each "!".
class Parser {
 public:
  Parser(const std::vector<Token>& tokens, const Outline& outline)
      : t_(tokens), outline_(outline) {}

  // Dispatches on the current token until kEnd. Every case consumes at least one token or returns
  // an error, and each "!" turns the collected state into one ReportQuery.
  Status Parse(std::vector<ReportQuery>* reports) {
    while (true) {
      const Token& tok = t_[pos_];
      Status s;
      switch (tok.kind) {
        case Tok::kEnd:
          // Pending mentions or a <ROW at the end mean text after the last "!"; format commands
          // alone there are accepted.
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
          // Commands other than ROW go to ParseTerm, which reports the unknown ones.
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
        // A bare "(", ")" or "," cannot start a report item.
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

  Status Expect(Tok kind, const char* what) {
    if (Peek().kind != kind) {
      return SyntaxError(Peek().line,
                         std::string("expected ") + what + " but found \"" + Peek().text + "\"");
    }
    ++pos_;
    return Status::Ok();
  }

  // The token is consumed before the lookup, so the error names it. Members of attribute
  // dimensions are refused here, for rows, pages and selection arguments alike.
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

  // Reads "( dim , dim ... )", where each name must be a dimension root (parent -1) and appear
  // once. The order kept in row_dims_ becomes the column order of the output lines, and "<ROW ()"
  // fails because MemberName meets ")".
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
    // Both "<CHILDREN Qtr1" and "<CHILDREN (Qtr1)" are accepted.
    bool paren = Peek().kind == Tok::kOpen;
    if (paren) ++pos_;
    int arg_line = Peek().line;
    int32_t m;
    Status s = MemberName(&m);
    if (s.ok() && paren) s = Expect(Tok::kClose, "\")\"");
    if (!s.ok()) return s;
    const OutlineMember& mem = outline_.members[m];
    set->dim = mem.dim;
    auto add = [&](int32_t i) {
      const OutlineMember& x = outline_.members[i];
      set->members.push_back(x.is_shared() ? x.base : i);
    };
    if (cmd == "DIMBOTTOM") {
      if (mem.parent != -1) {
        return SyntaxError(arg_line,
                           "<DIMBOTTOM needs a dimension name, \"" + mem.name + "\" is a member");
      }
      // Walks the numbers from the dimension root up to subtree_end, keeping only level-0 members
      // that are not shared.
      for (int32_t i = m; i < mem.subtree_end; ++i) {
        const OutlineMember& x = outline_.members[i];
        if (x.level == 0 && !x.is_shared()) set->members.push_back(i);
      }
    } else if (cmd == "CHILDREN" || cmd == "ICHILDREN") {
      if (cmd == "ICHILDREN") add(m);
      for (int32_t c = mem.first_child; c >= 0; c = outline_.members[c].next_sibling) add(c);
    } else {
      // IDESCENDANTS starts at m itself, DESCENDANTS at the next member.
      for (int32_t i = cmd == "IDESCENDANTS" ? m : m + 1; i < mem.subtree_end; ++i) add(i);
    }
    std::sort(set->members.begin(), set->members.end());
    set->members.erase(std::unique(set->members.begin(), set->members.end()), set->members.end());
    return Status::Ok();
  }

  // expr := term { AND [NOT] term | OR term }, evaluated left to right.
  Status ParseExpr(MemberSet* set) {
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

  // In page, -2 marks a dimension not yet mentioned, -1 a row dimension, and anything else the
  // fixed member. For "<ROW (Year) Jan Feb Sales !", Jan and Feb join the Year row and Sales fixes
  // the page of its own dimension. Every other dimension is then fixed at its root.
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
      // Outside <ROW only a single plain name is allowed; a command is refused even when it yields
      // one member.
      if (m.from_command || m.set.members.size() != 1) {
        return SyntaxError(m.line, "a selection command names members of dimension \"" + dim_name +
                                       "\", which is not a <ROW dimension");
      }
      int32_t member = m.set.members[0];
      // Naming the same page member twice is accepted; only two different members conflict.
      if (q->page[m.set.dim] >= 0 && q->page[m.set.dim] != member) {
        return SyntaxError(m.line, "two members of dimension \"" + dim_name +
                                       "\" outside <ROW: \"" +
                                       outline_.members[q->page[m.set.dim]].name + "\" and \"" +
                                       outline_.members[member].name + "\"");
      }
      q->page[m.set.dim] = member;
    }
    for (size_t r = 0; r < q->rows.size(); ++r) {
      auto& sel = q->rows[r];
      std::sort(sel.begin(), sel.end());
      sel.erase(std::unique(sel.begin(), sel.end()), sel.end());
      // A row dimension named in <ROW but never given members falls back to its root member.
      if (sel.empty()) sel.push_back(outline_.dims[row_dims_[r]].root);
    }
    for (size_t d = 0; d < ndims; ++d) {
      if (q->page[d] == -2) q->page[d] = outline_.dims[d].root;
    }
    return Status::Ok();
  }

  // These are references, so the tokens and the outline must outlive the parser.
  const std::vector<Token>& t_;
  const Outline& outline_;
  size_t pos_ = 0;
  std::vector<Mention> mentions_;
  std::vector<int> row_dims_;
  bool have_rows_ = false;
};

}  // namespace

// The whole script is tokenized before parsing, so a lexical error anywhere is reported before any
// parse error. When parsing fails, *reports may already hold the reports finished before the
// error.
Status ParseReport(std::string_view script, const Outline& outline,
                   std::vector<ReportQuery>* reports) {
  std::vector<Token> tokens;
  Status s = Tokenize(script, &tokens);
  if (!s.ok()) return s;
  return Parser(tokens, outline).Parse(reports);
}

}  // namespace varsift::server
