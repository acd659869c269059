/*
 * Implements siftadmin. RunAdmin builds an Admin for one command line; its Run splits off the
 * store options, gathers command options into flags_, lists_ and dim_args_, and keeps the rest as
 * positional arguments in pos_. It then opens the store, creating the file only for create-app,
 * add-user and import, checks the positional count with Want, and dispatches to one handler.
 * Changing commands go through Change, which wraps the work in one write transaction and rolls
 * back on failure; listings and exports use a read transaction ended by Rollback. Exit status is
 * 0, 1 from Fail, or 2 from Usage.
 */
#include "admin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>

#include "flat_import.h"
#include "job_file.h"
#include "olap_api.h"
#include "report.h"
#include "servers_config.h"
#include "text_file.h"

namespace varsift::server {
namespace {

// Printed for --help and after every usage error.
constexpr const char* kUsage = R"(usage: siftadmin [--store FILE | --server HOST] COMMAND ...
commands:
  create-app APP [--description TEXT]
  delete-app APP
  create-db APP DB [--description TEXT] [--buffer BYTES]
  delete-db APP DB
  load-outline APP DB FILE [--clear-data]
  load-data APP DB FILE [--merge] [--repeated refuse|sum]
                               (a cell given twice is refused unless --repeated sum adds it up)
  import APP DB FILE|--sqlite DBFILE (--table NAME | --query SQL)
         [--dimension NAME=LEVEL,LEVEL,...]... [--date COLUMN[=Year,Quarter,Month]]...
         [--measure COLUMN]... [--replace] [--date-format FORMAT] [--qualify auto|never]
         [--names-file FILE] [--format csv|tsv] [--encoding latin1|windows-1252|...]
         [--description TEXT]
                               (creates the database from a flat table: one row per fact, one
                               column per level and measure, a date column per time dimension;
                               with no --dimension every text column is a dimension and every
                               numeric column a measure)
  job APP DB [--measure NAME] [--limit N] [--fit default|robust] [--sweeps N] [--out FILE]
                               (writes a cubesift job file for the database)
  add-user USER [--supervisor] [--password-file FILE]   (password from the file or stdin)
  set-password USER [--password-file FILE]
  delete-user USER
  grant USER APP DB none|read|write|calc|design
  list
  export-outline APP DB
  export-data APP DB
  backup FILE                  (a consistent copy of the whole store, made while it is in use)
The store is FILE, the store of HOST from the servers file, or the default store
($VARSIFT_SERVER_STORE, else ~/.varsift/localhost.db).
)";

constexpr const char* kVersion = "siftadmin (Varsift) 7.1\n";

// Quotes a field only when it holds a comma or a double quote, doubling each quote inside; for
// example a"b becomes "a""b" and plain abc stays abc.
std::string CsvField(std::string_view s) {
  if (s.find_first_of(",\"") == std::string_view::npos) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Calls mkdir with mode 0700 on each prefix ending before a slash, starting at index 1 so a
// leading slash gives no empty prefix; for /home/u/.varsift/x.db it tries /home, /home/u and
// /home/u/.varsift. mkdir's failures, such as an existing directory, are ignored.
void MakeParentDir(const std::string& path) {
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0700);
  }
}

// Takes the first line of the named file, or of in when no file is given. Trailing CR and LF are
// stripped, so a CRLF file gives the same password. An empty result, or one over 1024 bytes, fails
// with *error set and *password left untouched.
bool ReadPassword(const std::string& file, std::istream& in, std::string* password,
                  std::string* error) {
  std::string line;
  if (!file.empty()) {
    std::ifstream f(file);
    if (!f) {
      *error = "cannot read password file " + file;
      return false;
    }
    std::getline(f, line);
  } else {
    std::getline(in, line);
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.empty()) {
    *error =
        "the password is empty (give it on the first line of standard input or of --password-file)";
    return false;
  }
  if (line.size() > 1024) {
    *error = "the password is longer than 1024 bytes";
    return false;
  }
  *password = std::move(line);
  return true;
}

// Holds the parsed state of one command line; options accumulate in its maps, so each Admin serves
// one Run call.
class Admin {
 public:
  Admin(std::istream& in, std::ostream& out, std::ostream& err) : in_(in), out_(out), err_(err) {}

  int Run(std::vector<std::string> args) {
    std::string store_path;
    bool have_store = false;
    size_t i = 0;
    for (; i < args.size(); ++i) {
      // Store options must precede the command, and the first argument that is none of these is
      // taken as the command. A trailing --store without a value is therefore taken as the command
      // and rejected as unknown.
      if ((args[i] == "--store" || args[i] == "--server") && i + 1 < args.size()) {
        if (args[i] == "--store") {
          store_path = args[++i];
        } else {
          Status s = ResolveStorePath(args[++i], &store_path);
          if (!s.ok()) return Fail(s);
        }
        have_store = true;
      } else if (args[i] == "--help" || args[i] == "-h") {
        out_ << kUsage;
        return 0;
      } else if (args[i] == "--version") {
        out_ << kVersion;
        return 0;
      } else {
        break;
      }
    }
    if (i >= args.size()) return Usage("no command given");
    // With neither --store nor --server, the default store described in the usage text is used.
    if (!have_store) store_path = DefaultStorePath();
    store_path_ = store_path;
    cmd_ = args[i];
    std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
    // Options of the command.
    for (size_t k = 0; k < rest.size();) {
      const std::string& a = rest[k];
      if (a == "--supervisor" || a == "--clear-data" || a == "--merge" || a == "--replace") {
        flags_[a] = "1";
        rest.erase(rest.begin() + static_cast<long>(k));
      } else if ((a == "--dimension" || a == "--measure" || a == "--date") && k + 1 < rest.size()) {
        // lists_ keeps every value of a repeatable option, while flags_ keeps only the last, which
        // is enough for presence tests. --dimension and --date also go into dim_args_ with a d: or
        // t: prefix, so Import sees them in the order given.
        lists_[a].push_back(rest[k + 1]);
        if (a != "--measure") dim_args_.push_back((a == "--date" ? "t:" : "d:") + rest[k + 1]);
        flags_[a] = rest[k + 1];
        rest.erase(rest.begin() + static_cast<long>(k), rest.begin() + static_cast<long>(k) + 2);
      } else if ((a == "--description" || a == "--buffer" || a == "--password-file" ||
                  a == "--repeated" || a == "--sqlite" || a == "--table" || a == "--query" ||
                  a == "--format" || a == "--encoding" || a == "--limit" || a == "--out" ||
                  a == "--date-format" || a == "--qualify" || a == "--names-file" || a == "--fit" ||
                  a == "--sweeps") &&
                 k + 1 < rest.size()) {
        flags_[a] = rest[k + 1];
        rest.erase(rest.begin() + static_cast<long>(k), rest.begin() + static_cast<long>(k) + 2);
      } else if (a.rfind("--", 0) == 0) {
        return Usage("unknown option " + a);
      } else {
        ++k;
      }
    }
    pos_ = std::move(rest);
    const bool creates = cmd_ == "create-app" || cmd_ == "add-user" || cmd_ == "import";
    if (creates) MakeParentDir(store_path);
    Status s;
    store_ = Store::Open(store_path,
                         creates ? Store::Mode::kCreateIfMissing : Store::Mode::kOpenExisting, &s);
    if (!store_) return Fail(s);
    // Each branch checks the exact positional count first; when Want returns false it has already
    // printed the usage text, so the branch just returns 2.
    if (cmd_ == "create-app")
      return Want(1) ? Change([&] { return store_->CreateApp(pos_[0], flags_["--description"]); })
                     : 2;
    if (cmd_ == "delete-app")
      return Want(1) ? Change([&] { return store_->DeleteApp(pos_[0]); }) : 2;
    if (cmd_ == "create-db") return Want(2) ? CreateDb() : 2;
    if (cmd_ == "delete-db")
      return Want(2) ? Change([&] { return store_->DeleteDb(pos_[0], pos_[1]); }) : 2;
    if (cmd_ == "load-outline") return Want(3) ? LoadOutlineCmd() : 2;
    if (cmd_ == "load-data") return Want(3) ? LoadDataCmd() : 2;
    // import from --sqlite names no input file, so it takes two positionals instead of three.
    if (cmd_ == "import") return Want(flags_.count("--sqlite") ? 2 : 3) ? Import() : 2;
    if (cmd_ == "job") return Want(2) ? Job() : 2;
    if (cmd_ == "add-user") return Want(1) ? SetUser(true) : 2;
    if (cmd_ == "set-password") return Want(1) ? SetUser(false) : 2;
    if (cmd_ == "delete-user") return Want(1) ? DeleteUser() : 2;
    if (cmd_ == "grant") return Want(4) ? Grant() : 2;
    if (cmd_ == "list") return Want(0) ? List() : 2;
    if (cmd_ == "export-outline") return Want(2) ? ExportOutline() : 2;
    if (cmd_ == "export-data") return Want(2) ? ExportData() : 2;
    if (cmd_ == "backup") return Want(1) ? Backup() : 2;
    return Usage("unknown command " + cmd_);
  }

 private:
  int Usage(const std::string& why) {
    err_ << "siftadmin: " << why << "\n" << kUsage;
    return 2;
  }
  bool Want(size_t n) {
    if (pos_.size() == n) return true;
    Usage(cmd_ + " takes " + std::to_string(n) + " argument(s)");
    return false;
  }
  int Fail(const Status& s) {
    err_ << "siftadmin: error: " << s.message << "\n";
    return 1;
  }
  // Runs fn between BeginWrite and Commit; a failure at any of the three steps rolls back, so a
  // failed command leaves the store as it was. fn returns a Status and runs inside the open write
  // transaction.
  template <typename Fn>
  int Change(Fn fn) {
    Status s = store_->BeginWrite();
    if (s.ok()) s = fn();
    if (s.ok()) s = store_->Commit();
    if (!s.ok()) {
      store_->Rollback();
      return Fail(s);
    }
    return 0;
  }

  // The buffer defaults to 2048; --buffer must be a whole decimal number with nothing after it, so
  // a value such as 4k is a usage error.
  int CreateDb() {
    int64_t buffer = 2048;
    if (flags_.count("--buffer")) {
      const std::string& b = flags_["--buffer"];
      auto r = std::from_chars(b.data(), b.data() + b.size(), buffer);
      if (r.ec != std::errc() || r.ptr != b.data() + b.size())
        return Usage("--buffer needs a number of bytes");
    }
    return Change(
        [&] { return store_->CreateDb(pos_[0], pos_[1], flags_["--description"], buffer); });
  }

  // The outline is parsed before the transaction starts, so a syntax error changes nothing. Inside
  // the transaction, a database holding cells or notes is refused without --clear-data; otherwise
  // the new outline is saved and the data cleared in the same transaction, which also happens for
  // an empty database.
  int LoadOutlineCmd() {
    std::ifstream f(pos_[2], std::ios::binary);
    if (!f) return Fail(Error(ESS_STS_NOT_FOUND, "cannot read outline file " + pos_[2]));
    ParseError pe;
    auto outline = ParseOutline(f, &pe);
    if (!outline) return Fail(Error(ESS_STS_BAD_ARGUMENT, pos_[2] + ": " + pe.ToString()));
    const bool clear = flags_.count("--clear-data") > 0;
    int rc = Change([&]() -> Status {
      Status s;
      auto db = store_->FindDb(pos_[0], pos_[1], &s);
      if (!db) return s;
      Stmt notes(store_->db(), "SELECT count(*) FROM notes WHERE db_id = ?");
      notes.Bind(1, db->id);
      int64_t note_count = notes.Step() == SQLITE_ROW ? notes.Int(0) : 0;
      if ((db->cell_count > 0 || note_count > 0) && !clear) {
        return Error(ESS_STS_BAD_ARGUMENT,
                     "database " + db->app + "." + db->name + " holds " +
                         std::to_string(db->cell_count) + " cells and " +
                         std::to_string(note_count) +
                         " notes; reloading its outline needs --clear-data, which deletes them");
      }
      s = store_->SaveOutline(db->id, *outline);
      return s.ok() ? store_->ClearData(db->id) : s;
    });
    if (rc == 0) {
      out_ << "loaded outline: " << outline->dims.size() << " dimensions, "
           << outline->members.size() << " members\n";
    }
    return rc;
  }

  int LoadDataCmd() {
    // --repeated defaults to refuse; any value other than refuse or sum is a usage error raised
    // before the file is opened.
    const std::string repeated = flags_.count("--repeated") ? flags_["--repeated"] : "refuse";
    if (repeated != "refuse" && repeated != "sum") return Usage("--repeated takes refuse or sum");
    std::ifstream f(pos_[2], std::ios::binary);
    if (!f) return Fail(Error(ESS_STS_NOT_FOUND, "cannot read data file " + pos_[2]));
    LoadStats stats;
    int rc = Change([&]() -> Status {
      Status s;
      auto db = store_->FindDb(pos_[0], pos_[1], &s);
      if (!db) return s;
      // The outline is loaded inside the same write transaction that stores the data.
      auto outline = store_->LoadOutline(*db, &s);
      if (!outline) return s;
      ParseError pe;
      s = LoadData(*store_, *db, *outline, f, flags_.count("--merge") > 0, &stats, &pe,
                   repeated == "sum");
      // Only a parse failure, where ParseError carries a message, replaces the status text with
      // the file name and ParseError's position.
      if (!s.ok() && !pe.message.empty()) s.message = pos_[2] + ": " + pe.ToString();
      return s;
    });
    if (rc == 0) {
      out_ << "loaded " << stats.cells << " cells from " << stats.lines << " lines\n";
      if (stats.summed > 0) {
        out_ << "  " << stats.summed
             << " lines repeated a cell of an earlier line; their values were added to it\n";
      }
    }
    return rc;
  }

  // Builds a FlatImportRequest from the options. Each dim_args_ entry is parsed by its prefix, t:
  // as a date dimension and d: as a level list. --dimension or --date without any --measure is
  // refused, while giving neither leaves both lists empty for ImportFlatTable.
  int Import() {
    FlatImportRequest request;
    for (const std::string& arg : dim_args_) {
      FlatDimension dim;
      std::string error;
      const std::string text = arg.substr(2);
      if (!(arg[0] == 't' ? ParseDateArgument(text, &dim, &error)
                          : ParseDimensionArgument(text, &dim, &error)))
        return Usage(error);
      request.dimensions.push_back(std::move(dim));
    }
    request.measures = lists_["--measure"];
    if (!request.dimensions.empty() && request.measures.empty())
      return Usage("import with --dimension or --date needs at least one --measure");
    request.date_format = flags_["--date-format"];
    const std::string& qualify = flags_["--qualify"];
    if (qualify == "never") {
      request.qualify = Qualify::kNever;
    } else if (!qualify.empty() && qualify != "auto") {
      return Usage("--qualify takes auto or never");
    }
    // The list of changed names lies beside the store unless given.
    request.names_file = flags_["--names-file"];
    // For example, store /srv/x/store.db, application Sales and database Q1 give
    // /srv/x/Sales.Q1.names.csv; a store path without a slash puts the file in the current
    // directory.
    if (request.names_file.empty()) {
      const size_t slash = store_path_.rfind('/');
      request.names_file =
          (slash == std::string::npos ? std::string() : store_path_.substr(0, slash + 1)) +
          pos_[0] + "." + pos_[1] + ".names.csv";
    }
    request.replace = flags_.count("--replace") > 0;
    request.description = flags_["--description"];
    Status s;
    std::unique_ptr<FlatSource> source;
    std::string source_name;
    if (flags_.count("--sqlite")) {
      // Each count is 0 or 1, so equal counts mean both or neither was given.
      if (flags_.count("--table") == flags_.count("--query"))
        return Usage("--sqlite takes either --table NAME or --query SQL");
      source_name = flags_["--sqlite"];
      source = OpenSqliteTable(source_name, flags_["--table"], flags_["--query"], &s);
    } else {
      TextTableOptions options;
      const std::string& format = flags_["--format"];
      if (format == "csv") {
        options.format = TextTableOptions::Format::kCsv;
      } else if (format == "tsv") {
        options.format = TextTableOptions::Format::kTsv;
      } else if (!format.empty()) {
        return Usage("--format takes csv or tsv");
      }
      options.encoding = flags_["--encoding"];
      source_name = pos_[2];
      source = OpenTextTable(source_name, options, &s);
    }
    if (!source) return Fail(s);
    FlatImportStats stats;
    s = ImportFlatTable(*store_, pos_[0], pos_[1], *source, request, &stats);
    if (!s.ok()) return Fail(s);
    out_ << DescribeImport(pos_[0], pos_[1], source_name, stats);
    return 0;
  }

  // --limit must be at least 1, --sweeps must be from 1 to 50, and an empty --fit is passed on as
  // it is. The outline is read in a transaction that ends before the XML is built.
  int Job() {
    JobFileOptions options;
    options.measure = flags_["--measure"];
    if (flags_.count("--limit")) {
      const std::string& l = flags_["--limit"];
      auto r = std::from_chars(l.data(), l.data() + l.size(), options.limit);
      if (r.ec != std::errc() || r.ptr != l.data() + l.size() || options.limit < 1)
        return Usage("--limit takes a number of rows above 0");
    }
    options.fit = flags_["--fit"];
    if (!options.fit.empty() && options.fit != "default" && options.fit != "robust")
      return Usage("--fit takes default or robust");
    if (flags_.count("--sweeps")) {
      const std::string& w = flags_["--sweeps"];
      auto r = std::from_chars(w.data(), w.data() + w.size(), options.sweeps);
      if (r.ec != std::errc() || r.ptr != w.data() + w.size() || options.sweeps < 1 ||
          options.sweeps > 50)
        return Usage("--sweeps takes a number from 1 to 50");
    }
    Status s;
    std::optional<DbRow> db;
    std::shared_ptr<const Outline> outline = ReadOutline(&db, &s);
    if (!outline) return Fail(s);
    std::string xml;
    // A non-null outline means ReadOutline found the database, so db holds a value here.
    s = MakeJobFile(*outline, db->app, db->name, options, &xml);
    if (!s.ok()) return Fail(s);
    if (!flags_.count("--out")) {
      out_ << xml;
      return 0;
    }
    // Written beside the target and renamed over it, so a reader never sees half a job (in
    // place where it cannot be: a device, a pipe, a file in a closed directory).
    const std::string& path = flags_["--out"];
    s = WriteFileAtomically(path, xml);
    if (!s.ok()) return Fail(s);
    out_ << "wrote job file " << path << " (measure "
         << (options.measure.empty() ? "of the accounts dimension" : options.measure) << ")\n";
    return 0;
  }

  // Checks the name, then reads and hashes the password before the transaction and wipes the plain
  // text once it is hashed. add refuses an existing user and set-password a missing one;
  // --supervisor only takes effect when adding.
  int SetUser(bool add) {
    std::string why = CheckUserName(pos_[0]);
    if (!why.empty()) return Fail(Error(ESS_STS_BAD_ARGUMENT, why));
    std::string password, error, hash;
    if (!ReadPassword(flags_["--password-file"], in_, &password, &error))
      return Fail(Error(ESS_STS_BAD_ARGUMENT, error));
    if (!HashPassword(password, &hash))
      return Fail(Error(ESS_STS_INTERNAL, "cannot hash the password"));
    sodium_memzero_string(&password);
    return Change([&]() -> Status {
      Status s;
      bool exists = store_->FindUser(pos_[0], &s).has_value();
      // Any lookup error other than not-found aborts; not-found only means the user is absent.
      if (!exists && s.code != ESS_STS_NOT_FOUND) return s;
      if (add && exists) return Error(ESS_STS_BAD_ARGUMENT, "user " + pos_[0] + " already exists");
      // s still holds FindUser's not-found status, so set-password for a missing user fails with
      // it.
      if (!add && !exists) return s;
      Stmt q(store_->db(), add ? "INSERT INTO users(name, hash, supervisor) VALUES (?1, ?2, ?3)"
                               : "UPDATE users SET hash = ?2 WHERE name = ?1");
      q.Bind(1, pos_[0]).Bind(2, hash);
      if (add) q.Bind(3, int64_t{flags_.count("--supervisor") ? 1 : 0});
      if (q.Step() != SQLITE_DONE) return store_->SqlError("cannot store the user");
      return Status::Ok();
    });
  }

  // Writes through a volatile pointer, so the compiler must perform every store; the string keeps
  // its size, filled with zero bytes.
  static void sodium_memzero_string(std::string* s) {
    volatile char* p = s->data();
    for (size_t i = 0; i < s->size(); ++i) p[i] = 0;
  }

  // In one transaction the user's access rows are deleted first and then the user row. A missing
  // user fails with FindUser's status.
  int DeleteUser() {
    return Change([&]() -> Status {
      Status s;
      if (!store_->FindUser(pos_[0], &s)) return s;
      for (const char* sql :
           {"DELETE FROM access WHERE user = ?", "DELETE FROM users WHERE name = ?"}) {
        Stmt q(store_->db(), sql);
        q.Bind(1, pos_[0]);
        if (q.Step() != SQLITE_DONE) return store_->SqlError("cannot delete the user");
      }
      return Status::Ok();
    });
  }

  // Level none (0 bits) deletes the user's right on that database, and any other level inserts or
  // replaces it. Both the user and the database must exist.
  int Grant() {
    int bits = AccessLevelBits(pos_[3]);
    if (bits < 0) return Usage("access level must be none, read, write, calc or design");
    return Change([&]() -> Status {
      Status s;
      auto user = store_->FindUser(pos_[0], &s);
      if (!user) return s;
      auto db = store_->FindDb(pos_[1], pos_[2], &s);
      if (!db) return s;
      Stmt q(store_->db(), bits
                               ? "INSERT OR REPLACE INTO access(user, db_id, bits) VALUES (?, ?, ?)"
                               : "DELETE FROM access WHERE user = ? AND db_id = ?");
      q.Bind(1, user->name).Bind(2, db->id);
      if (bits) q.Bind(3, int64_t{bits});
      if (q.Step() != SQLITE_DONE) return store_->SqlError("cannot store the access right");
      return Status::Ok();
    });
  }

  // Everything is read in one read transaction ended by Rollback. A database whose outline cannot
  // load is still listed, with 0 members, because s is reset after LoadOutline. The status left in
  // s at the end decides the exit code, after everything is printed.
  int List() {
    Status s = store_->BeginRead();
    if (!s.ok()) return Fail(s);
    out_ << "store " << store_->path() << "\n";
    for (const AppRow& app : store_->ListApps(&s)) {
      out_ << "application " << app.name
           << (app.description.empty() ? "" : "  \"" + app.description + "\"") << "\n";
      for (const DbRow& db : store_->ListDbs(app.id, &s)) {
        auto outline = store_->LoadOutline(db, &s);
        s = Status::Ok();
        out_ << "  database " << db.name << "  cells " << db.cell_count << "  members "
             << (outline ? outline->members.size() : 0) << "  buffer " << db.retrieval_buffer
             << (db.description.empty() ? "" : "  \"" + db.description + "\"") << "\n";
      }
    }
    Stmt grants(store_->db(),
                "SELECT a.name, d.name, x.bits FROM access x JOIN dbs d ON d.id = x.db_id "
                "JOIN apps a ON a.id = d.app_id WHERE x.user = ? ORDER BY a.name, d.name");
    for (const UserRow& u : store_->ListUsers(&s)) {
      out_ << "user " << u.name << (u.supervisor ? "  supervisor" : "") << "\n";
      // The statement is prepared once, then reset and bound to each user's name in turn.
      grants.Reset();
      grants.Bind(1, u.name);
      while (grants.Step() == SQLITE_ROW) {
        int bits = static_cast<int>(grants.Int(2));
        // The strongest bit set names the level, so a grant of calc, which sets read, write and
        // calc, shows as calc, and one with only the read bit shows as read.
        const char* level = bits & ESS_ACCESS_DESIGN  ? "design"
                            : bits & ESS_ACCESS_CALC  ? "calc"
                            : bits & ESS_ACCESS_WRITE ? "write"
                                                      : "read";
        out_ << "  " << level << " " << grants.Text(0) << "." << grants.Text(1) << "\n";
      }
    }
    store_->Rollback();
    return s.ok() ? 0 : Fail(s);
  }

  // The outline of database pos_[0].pos_[1], read in a transaction of its own.
  std::shared_ptr<const Outline> ReadOutline(std::optional<DbRow>* db, Status* s) {
    *s = store_->BeginRead();
    if (s->ok()) *db = store_->FindDb(pos_[0], pos_[1], s);
    std::shared_ptr<const Outline> outline;
    // outline is non-null only when the database was found and its outline loaded; the transaction
    // ends in every case.
    if (*db) outline = store_->LoadOutline(**db, s);
    store_->Rollback();
    return outline;
  }

  int ExportOutline() {
    Status s;
    std::optional<DbRow> db;
    std::shared_ptr<const Outline> outline = ReadOutline(&db, &s);
    if (!outline) return Fail(s);
    outline->Write(out_);
    return 0;
  }

  // Writes a CSV header of each cell dimension's root member name plus a value column, then one
  // row per stored cell, decoding its key 4 bytes per dimension.
  int ExportData() {
    Status s = store_->BeginRead();
    std::optional<DbRow> db;
    if (s.ok()) db = store_->FindDb(pos_[0], pos_[1], &s);
    std::shared_ptr<const Outline> outline;
    if (db) outline = store_->LoadOutline(*db, &s);
    if (!outline) return Fail(s);
    const auto& dims = outline->cell_dims();
    for (int d : dims) out_ << CsvField(outline->members[outline->dims[d].root].name) << ",";
    out_ << "value\n";
    Stmt q(store_->db(), "SELECT k, v FROM cells WHERE db_id = ?");
    q.Bind(1, db->id);
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
      std::string_view k = q.Blob(0);
      // The key must hold exactly 4 bytes per cell dimension, so with 3 dimensions only 12-byte
      // keys are written.
      if (k.size() != dims.size() * 4) continue;
      for (size_t p = 0; p < dims.size(); ++p) {
        int32_t m = DecodeKeyPart(k.data() + p * 4);
        if (m < 0 || static_cast<size_t>(m) >= outline->members.size()) continue;
        out_ << CsvField(outline->members[m].name) << ",";
      }
      char buf[32];
      // to_chars without a format gives the shortest text that reads back as the same double, so
      // 0.1 is written as 0.1.
      auto r = std::to_chars(buf, buf + sizeof buf, q.Double(1));
      out_.write(buf, r.ptr - buf);
      out_ << "\n";
    }
    if (rc != SQLITE_DONE) s = store_->SqlError("cannot read cells");
    store_->Rollback();
    return s.ok() ? 0 : Fail(s);
  }

  // Refuses an existing path, then creates the file exclusively with mode 0600. It copies the open
  // store into it with SQLite's online backup, 4096 pages per step, sleeping 50 ms and retrying
  // whenever the source is busy or locked. Any failure removes the new file.
  int Backup() {
    struct stat st;
    if (::stat(pos_[0].c_str(), &st) == 0) {
      return Fail(Error(ESS_STS_BAD_ARGUMENT, "backup file " + pos_[0] + " already exists"));
    }
    // O_EXCL also refuses a file that appeared between the stat above and this open.
    int fd = ::open(pos_[0].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
      return Fail(Error(ESS_STS_STORE,
                        "cannot create backup file " + pos_[0] + ": " + std::strerror(errno)));
    ::close(fd);
    sqlite3* copy = nullptr;
    Status s;
    if (sqlite3_open_v2(pos_[0].c_str(), &copy, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      s = Error(ESS_STS_STORE, "cannot open backup file " + pos_[0]);
    } else if (sqlite3_backup* b = sqlite3_backup_init(copy, "main", store_->db(), "main")) {
      int rc;
      while ((rc = sqlite3_backup_step(b, 4096)) == SQLITE_OK || rc == SQLITE_BUSY ||
             rc == SQLITE_LOCKED) {
        if (rc != SQLITE_OK) sqlite3_sleep(50);
      }
      sqlite3_backup_finish(b);
      // The loop ends with SQLITE_DONE once every page is copied; any other code ending it is a
      // failure.
      if (rc != SQLITE_DONE)
        s = Error(ESS_STS_STORE, std::string("backup failed: ") + sqlite3_errmsg(copy));
    } else {
      s = Error(ESS_STS_STORE, std::string("backup failed: ") + sqlite3_errmsg(copy));
    }
    sqlite3_close_v2(copy);
    if (!s.ok()) {
      ::unlink(pos_[0].c_str());
      return Fail(s);
    }
    out_ << "backed up " << store_->path() << " to " << pos_[0] << "\n";
    return 0;
  }

  std::istream& in_;
  std::ostream& out_;
  std::ostream& err_;
  std::string cmd_;
  std::vector<std::string> pos_;
  // Maps an option name to its value, with "1" for valueless flags. operator[] on a missing key
  // inserts an empty string and returns it, so a presence test with count must come before any
  // operator[] read of the same key.
  std::map<std::string, std::string> flags_;
  std::string store_path_;
  // Each entry keeps its two-character prefix, which Import strips with substr(2).
  std::vector<std::string> dim_args_;  // --dimension and --date in the order given, "d:" / "t:"
  std::map<std::string, std::vector<std::string>> lists_;  // options that may repeat
  std::unique_ptr<Store> store_;
};

}  // namespace

// Each level includes all lower ones: write is read plus write, and design sets all four bits.
int AccessLevelBits(const std::string& level) {
  if (level == "none") return 0;
  if (level == "read") return ESS_ACCESS_READ;
  if (level == "write") return ESS_ACCESS_READ | ESS_ACCESS_WRITE;
  if (level == "calc") return ESS_ACCESS_READ | ESS_ACCESS_WRITE | ESS_ACCESS_CALC;
  if (level == "design")
    return ESS_ACCESS_READ | ESS_ACCESS_WRITE | ESS_ACCESS_CALC | ESS_ACCESS_DESIGN;
  return -1;
}

int RunAdmin(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
             std::ostream& err) {
  // Each call uses a fresh Admin, since its option maps accumulate.
  return Admin(in, out, err).Run(args);
}

}  // namespace varsift::server
