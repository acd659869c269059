/*
 * Keeps a server's state in one SQLite file: applications, their databases with outlines and
 * cells, notes, users and access bits. Store::Open checks or creates the file, Connect opens it
 * read-write or read-only, and OpenTables either lays out the schema and format mark in a new file
 * or checks the mark of an existing one. Stmt wraps prepared statements so that a failed prepare
 * surfaces as an error from Step. The row methods run single statements and report through Status;
 * transactions are left to callers through BeginRead, BeginWrite, Commit and Rollback. Passwords
 * are hashed with libsodium.
 */
#include "store.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "olap_api.h"

namespace varsift::server {
namespace {

// LayOut writes these into the meta table and CheckMark compares them; a store with another
// version is refused rather than read.
constexpr const char* kFormat = "varsift-store";
constexpr const char* kVersion = "1";

// Runs as one script inside LayOut's transaction. Application, database and user names use COLLATE
// NOCASE, so lookups with = match them in any case. Cell keys are the blobs from EncodeCellKey,
// under the primary key (db_id, k).
constexpr const char* kSchema = R"sql(
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE apps(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE COLLATE NOCASE,
                  description TEXT NOT NULL DEFAULT '');
CREATE TABLE dbs(id INTEGER PRIMARY KEY AUTOINCREMENT, app_id INTEGER NOT NULL, name TEXT NOT NULL COLLATE NOCASE,
                 description TEXT NOT NULL DEFAULT '', retrieval_buffer INTEGER NOT NULL DEFAULT 2048,
                 outline_version INTEGER NOT NULL DEFAULT 0, cell_count INTEGER NOT NULL DEFAULT 0,
                 UNIQUE(app_id, name));
CREATE TABLE dims(db_id INTEGER NOT NULL, idx INTEGER NOT NULL, root INTEGER NOT NULL,
                  type INTEGER NOT NULL, storage INTEGER NOT NULL, attr_type INTEGER NOT NULL,
                  PRIMARY KEY(db_id, idx)) WITHOUT ROWID;
CREATE TABLE members(db_id INTEGER NOT NULL, ord INTEGER NOT NULL, name TEXT NOT NULL,
                     parent INTEGER NOT NULL, base INTEGER NOT NULL, consolidation INTEGER NOT NULL,
                     storage INTEGER NOT NULL, alias TEXT NOT NULL, formula TEXT NOT NULL,
                     PRIMARY KEY(db_id, ord)) WITHOUT ROWID;
CREATE TABLE cells(db_id INTEGER NOT NULL, k BLOB NOT NULL, v REAL NOT NULL,
                   PRIMARY KEY(db_id, k)) WITHOUT ROWID;
CREATE TABLE notes(id INTEGER PRIMARY KEY AUTOINCREMENT, db_id INTEGER NOT NULL, cell TEXT NOT NULL,
                   type INTEGER NOT NULL, note TEXT NOT NULL, user TEXT NOT NULL,
                   updated INTEGER NOT NULL);
CREATE INDEX notes_cell ON notes(db_id, cell);
CREATE TABLE users(name TEXT PRIMARY KEY COLLATE NOCASE, hash TEXT NOT NULL,
                   supervisor INTEGER NOT NULL DEFAULT 0);
CREATE TABLE access(user TEXT NOT NULL COLLATE NOCASE, db_id INTEGER NOT NULL,
                    bits INTEGER NOT NULL, PRIMARY KEY(user, db_id));
)sql";

bool SodiumReady() {
  // The function-local static makes sodium_init run once, even across threads; it returns 0 or 1
  // on success and -1 on failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Status Error(int code, std::string message) {
  return Status{code, std::move(message)};
}

Stmt::Stmt(sqlite3* db, const char* sql) : db_(db) {
  // A failed prepare leaves stmt_ null. The binders then do nothing, and Step returns the
  // connection's error code, so callers see the failure at Step and SqlError reports its message.
  if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
}
Stmt::~Stmt() {
  sqlite3_finalize(stmt_);
}
Stmt& Stmt::Bind(int i, int64_t v) {
  if (stmt_) sqlite3_bind_int64(stmt_, i, v);
  return *this;
}
Stmt& Stmt::Bind(int i, double v) {
  if (stmt_) sqlite3_bind_double(stmt_, i, v);
  return *this;
}
Stmt& Stmt::Bind(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the call.
  if (stmt_) sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  return *this;
}
Stmt& Stmt::BindBlob(int i, const void* data, size_t size) {
  if (stmt_) sqlite3_bind_blob(stmt_, i, data, static_cast<int>(size), SQLITE_TRANSIENT);
  return *this;
}
Stmt& Stmt::BindNull(int i) {
  if (stmt_) sqlite3_bind_null(stmt_, i);
  return *this;
}
int Stmt::Step() {
  return stmt_ ? sqlite3_step(stmt_) : sqlite3_errcode(db_);
}
void Stmt::Reset() {
  if (stmt_) {
    // sqlite3_clear_bindings sets every parameter back to NULL, so a reused statement carries
    // nothing over from the previous row.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}
std::string Stmt::Text(int col) const {
  // A NULL column gives an empty string. The byte count is read after the text pointer, the order
  // SQLite needs for the count to match the text.
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  return p ? std::string(reinterpret_cast<const char*>(p),
                         static_cast<size_t>(sqlite3_column_bytes(stmt_, col)))
           : std::string();
}
std::string_view Stmt::Blob(int col) const {
  // The view points into SQLite's own buffer and stays valid only until the next Step or Reset, or
  // until the statement is finalized.
  const void* p = sqlite3_column_blob(stmt_, col);
  return p ? std::string_view(static_cast<const char*>(p),
                              static_cast<size_t>(sqlite3_column_bytes(stmt_, col)))
           : std::string_view();
}

Status Store::SqlError(std::string_view what) const {
  // The low byte of an extended result code is its primary code. Busy and locked map to
  // ESS_STS_BUSY; every other failure maps to ESS_STS_STORE.
  int rc = sqlite3_extended_errcode(db_);
  int code = ESS_STS_STORE;
  if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) code = ESS_STS_BUSY;
  std::string text = std::string(what) + ": " + sqlite3_errmsg(db_) + " (store " + path_ + ")";
  if ((rc & 0xff) == SQLITE_READONLY) text += "; the store is read-only";
  return Error(code, std::move(text));
}

namespace {

// Checks the store's path and creates a missing file; *exists tells whether it was there.
Status PrepareStoreFile(const std::string& path, Store::Mode mode, bool* exists) {
  if (path.empty()) return Error(ESS_STS_STORE, "no store file is set");
  // *exists is true only when stat succeeds; a stat failure of any kind counts as a missing file.
  struct stat st;
  *exists = ::stat(path.c_str(), &st) == 0;
  if (!*exists && mode == Store::Mode::kOpenExisting) {
    return Error(ESS_STS_STORE, "store file " + path + " does not exist");
  }
  if (*exists && S_ISDIR(st.st_mode))
    return Error(ESS_STS_STORE, "store " + path + " is a directory");
  // O_EXCL makes creation fail if the file appeared in the meantime. The file is left empty, and
  // OpenTables lays it out as a store.
  if (!*exists) {
    // A new store holds password hashes: only its owner may read it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      return Error(ESS_STS_STORE, "cannot create store " + path + ": " + std::strerror(errno));
    }
    ::close(fd);
  }
  return Status::Ok();
}

// The file's name as an SQLite URI ("%", "?" and "#" escaped).
std::string FileUri(const std::string& path) {
  // SQLite URIs treat ? as the start of parameters, # as a fragment and % as an escape, so those
  // characters in the path are percent-encoded; a#b.db becomes file:a%23b.db.
  std::string uri = "file:";
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      uri += hex;
    } else {
      uri += c;
    }
  }
  return uri;
}

}  // namespace

std::unique_ptr<Store> Store::Open(const std::string& path, Mode mode, Status* status) {
  bool exists = false;
  *status = PrepareStoreFile(path, mode, &exists);
  if (!status->ok()) return nullptr;
  std::unique_ptr<Store> store(new Store());
  store->path_ = path;
  // An existing file the process cannot write is opened read-only; a file created just now is
  // opened read-write.
  store->read_only_ = exists && ::access(path.c_str(), W_OK) != 0;
  *status = store->Connect(mode);
  // OpenTables runs only after a successful Connect. On any failure the Store is dropped, and its
  // destructor closes the connection.
  if (status->ok()) *status = store->OpenTables(mode);
  if (!status->ok()) return nullptr;
  return store;
}

Status Store::Connect(Mode mode) {
  // NOMUTEX gives the connection no mutex of its own, so a Store must not be used by two threads
  // at once.
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
  std::string uri = FileUri(path_);
  if (read_only_) {
    flags |= SQLITE_OPEN_READONLY;
    uri += "?mode=ro";
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    // CREATE is requested only in kCreateIfMissing mode.
    if (mode == Mode::kCreateIfMissing) flags |= SQLITE_OPEN_CREATE;
  }
  auto open = [&](const std::string& name) {
    // sqlite3_open_v2 usually returns a handle even on failure, so an earlier handle is closed
    // first and a failed one is kept for its error message; a null handle means allocation failed.
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    return sqlite3_open_v2(name.c_str(), &db_, flags, nullptr) == SQLITE_OK;
  };
  if (!open(uri)) {
    return Error(ESS_STS_STORE, "cannot open store " + path_ + ": " +
                                    (db_ ? sqlite3_errmsg(db_) : "out of memory"));
  }
  if (read_only_) {
    // Reading a write-ahead-logged file needs its shared-memory file; where that cannot be made
    // (a read-only folder) the file is read as it stands, which is all of it after a clean close.
    bool readable;
    {
      Stmt probe(db_, "SELECT count(*) FROM sqlite_master");
      readable = probe.ok() && probe.Step() == SQLITE_ROW;
    }
    // immutable=1 tells SQLite to read the file without locks or the write-ahead log.
    if (!readable && !open(uri + "&immutable=1")) {
      return Error(ESS_STS_STORE, "cannot open store " + path_ + " for reading: " +
                                      (db_ ? sqlite3_errmsg(db_) : "out of memory"));
    }
  }
  // Waits up to 10 seconds for another connection's lock before reporting busy. Extended result
  // codes feed SqlError's mapping.
  sqlite3_busy_timeout(db_, 10000);
  sqlite3_extended_result_codes(db_, 1);
  return Status::Ok();
}

Status Store::Damaged(const std::string& why) const {
  return Error(ESS_STS_STORE, "store " + path_ + " is damaged or not a server store: " + why);
}

Status Store::OpenTables(Mode mode) {
  // Reading the schema is the first access to the file; a file that is not a database fails here.
  int64_t table_count = 0;
  {
    Stmt tables(db_, "SELECT count(*) FROM sqlite_master");
    if (!tables.ok() || tables.Step() != SQLITE_ROW) return Damaged(sqlite3_errmsg(db_));
    table_count = tables.Int(0);
  }
  if (!read_only_) {
    char* err = nullptr;
    // Write-ahead logging lets readers keep their snapshot while a writer works, and
    // synchronous=FULL syncs at each commit. Setting the journal mode needs write access, so
    // read-only stores skip this step.
    if (sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr,
                     &err) != SQLITE_OK) {
      std::string why = err ? err : "unknown";
      sqlite3_free(err);
      return Damaged(why);
    }
  }
  // Any existing table means the file was laid out before, so only its mark is checked. An empty
  // database is laid out only when creation is allowed and the file is writable.
  if (table_count > 0) return CheckMark();
  if (mode != Mode::kCreateIfMissing || read_only_) {
    return Error(ESS_STS_STORE, "store " + path_ + " holds no server data");
  }
  return LayOut();
}

Status Store::LayOut() {
  // Schema and mark are written in one transaction. If it fails, the file is left with no tables,
  // and the next open in create mode lays it out again.
  Status s = BeginWrite();
  if (s.ok() && sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    s = SqlError("cannot lay out the store");
  }
  if (s.ok()) {
    Stmt put(db_, "INSERT INTO meta(key, value) VALUES (?, ?)");
    put.Bind(1, std::string_view("format")).Bind(2, std::string_view(kFormat));
    if (put.Step() != SQLITE_DONE) s = SqlError("cannot lay out the store");
    // Reset clears the bindings for the second insert, which runs only if the first one succeeded.
    put.Reset();
    put.Bind(1, std::string_view("version")).Bind(2, std::string_view(kVersion));
    if (s.ok() && put.Step() != SQLITE_DONE) s = SqlError("cannot lay out the store");
  }
  if (s.ok()) s = Commit();
  if (!s.ok()) Rollback();
  return s;
}

Status Store::CheckMark() {
  Stmt meta(db_, "SELECT value FROM meta WHERE key = ?");
  if (!meta.ok()) return Damaged("it has no meta table");
  meta.Bind(1, std::string_view("format"));
  // The format is checked before the version, so a foreign SQLite file gets a different error from
  // a store of another version.
  if (meta.Step() != SQLITE_ROW || meta.Text(0) != kFormat) return Damaged("wrong format mark");
  meta.Reset();
  meta.Bind(1, std::string_view("version"));
  if (meta.Step() != SQLITE_ROW) return Damaged("no version");
  if (meta.Text(0) != kVersion) {
    return Error(ESS_STS_STORE, "store " + path_ + " has format version " + meta.Text(0) +
                                    ", this server reads version " + kVersion);
  }
  return Status::Ok();
}

Store::~Store() {
  if (db_) {
    // A transaction still open is rolled back before the handle is closed.
    if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db_);
  }
}

Status Store::BeginRead() {
  if (sqlite3_exec(db_, "BEGIN DEFERRED", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return SqlError("cannot start a read");
  }
  // A deferred transaction takes its snapshot at the first read.
  Stmt touch(db_, "SELECT 1 FROM meta LIMIT 1");
  // If the first read fails, the transaction is ended so the connection is not left inside it.
  if (touch.Step() != SQLITE_ROW) {
    Status s = SqlError("cannot read the store");
    Rollback();
    return s;
  }
  return Status::Ok();
}

Status Store::BeginWrite() {
  if (read_only_) return Error(ESS_STS_STORE, "store " + path_ + " is read-only");
  // IMMEDIATE takes the write lock at once, so a busy store fails here, after the busy timeout,
  // rather than partway through a change.
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return SqlError("cannot start a change");
  }
  return Status::Ok();
}

Status Store::Commit() {
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    // A failed COMMIT can leave the transaction open; Rollback ends it so the next Begin can
    // start.
    Status s = SqlError("cannot commit");
    Rollback();
    return s;
  }
  return Status::Ok();
}

void Store::Rollback() {
  if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::optional<AppRow> Store::FindApp(std::string_view name, Status* status) {
  Stmt q(db_, "SELECT id, name, description FROM apps WHERE name = ?");
  q.Bind(1, name);
  int rc = q.Step();
  // SQLITE_DONE means no such row and becomes ESS_STS_NOT_FOUND; any other code is a read error.
  if (rc == SQLITE_ROW) return AppRow{q.Int(0), q.Text(1), q.Text(2)};
  *status = rc == SQLITE_DONE
                ? Error(ESS_STS_NOT_FOUND, "application " + std::string(name) + " does not exist")
                : SqlError("cannot read applications");
  return std::nullopt;
}

namespace {
// The trailing space lets callers append a WHERE clause, and ReadDb depends on this exact column
// order.
constexpr const char* kDbColumns =
    "SELECT d.id, d.app_id, a.name, d.name, d.description, d.retrieval_buffer, "
    "d.outline_version, d.cell_count FROM dbs d JOIN apps a ON a.id = d.app_id ";
DbRow ReadDb(const Stmt& q) {
  return DbRow{q.Int(0), q.Int(1), q.Text(2), q.Text(3), q.Text(4), q.Int(5), q.Int(6), q.Int(7)};
}
}  // namespace

std::optional<DbRow> Store::FindDb(std::string_view app, std::string_view db, Status* status) {
  Stmt q(db_, (std::string(kDbColumns) + "WHERE a.name = ? AND d.name = ?").c_str());
  q.Bind(1, app).Bind(2, db);
  int rc = q.Step();
  if (rc == SQLITE_ROW) return ReadDb(q);
  if (rc != SQLITE_DONE) {
    *status = SqlError("cannot read databases");
    return std::nullopt;
  }
  // When the pair is missing, a second lookup decides whether the application or the database is
  // reported as missing.
  Status app_status;
  if (!FindApp(app, &app_status)) {
    *status = app_status;
  } else {
    *status = Error(ESS_STS_NOT_FOUND,
                    "database " + std::string(app) + "." + std::string(db) + " does not exist");
  }
  return std::nullopt;
}

std::vector<AppRow> Store::ListApps(Status* status) {
  std::vector<AppRow> out;
  Stmt q(db_, "SELECT id, name, description FROM apps ORDER BY name");
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) out.push_back({q.Int(0), q.Text(1), q.Text(2)});
  if (rc != SQLITE_DONE) *status = SqlError("cannot list applications");
  return out;
}

std::vector<DbRow> Store::ListDbs(std::optional<int64_t> app_id, Status* status) {
  std::vector<DbRow> out;
  Stmt q(db_,
         (std::string(kDbColumns) + "WHERE ?1 IS NULL OR d.app_id = ?1 ORDER BY a.name, d.name")
             .c_str());
  // ?1 appears twice in the query, so binding NULL lists every database and binding an id
  // restricts the list to that application.
  if (app_id) {
    q.Bind(1, *app_id);
  } else {
    q.BindNull(1);
  }
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) out.push_back(ReadDb(q));
  if (rc != SQLITE_DONE) *status = SqlError("cannot list databases");
  return out;
}

Status Store::CreateApp(std::string_view name, std::string_view description) {
  std::string why = CheckObjectName(name, "application");
  if (!why.empty()) return Error(ESS_STS_BAD_ARGUMENT, why);
  Status s;
  if (FindApp(name, &s))
    return Error(ESS_STS_BAD_ARGUMENT, "application " + std::string(name) + " already exists");
  // Creation goes on only after a not-found result; a read error from FindApp is returned as it
  // is.
  if (s.code != ESS_STS_NOT_FOUND) return s;
  Stmt q(db_, "INSERT INTO apps(name, description) VALUES (?, ?)");
  q.Bind(1, name).Bind(2, description);
  if (q.Step() != SQLITE_DONE) return SqlError("cannot create application");
  return Status::Ok();
}

Status Store::DeleteApp(std::string_view name) {
  Status s;
  auto app = FindApp(name, &s);
  if (!app) return s;
  // Each database goes through DeleteDb, so its cells, notes, outline and access rows are removed
  // too. A listing error is checked only after the rows already read have been deleted.
  for (const DbRow& db : ListDbs(app->id, &s)) {
    Status d = DeleteDb(db.app, db.name);
    if (!d.ok()) return d;
  }
  if (!s.ok()) return s;
  Stmt q(db_, "DELETE FROM apps WHERE id = ?");
  q.Bind(1, app->id);
  if (q.Step() != SQLITE_DONE) return SqlError("cannot delete application");
  return Status::Ok();
}

Status Store::CreateDb(std::string_view app, std::string_view db, std::string_view description,
                       int64_t retrieval_buffer) {
  std::string why = CheckObjectName(db, "database");
  if (!why.empty()) return Error(ESS_STS_BAD_ARGUMENT, why);
  if (retrieval_buffer < 1 || retrieval_buffer > (int64_t{1} << 30)) {
    return Error(ESS_STS_BAD_ARGUMENT, "retrieval buffer size must lie between 1 and 2^30 bytes");
  }
  Status s;
  auto a = FindApp(app, &s);
  if (!a) return s;
  if (FindDb(app, db, &s)) {
    return Error(ESS_STS_BAD_ARGUMENT,
                 "database " + std::string(app) + "." + std::string(db) + " already exists");
  }
  if (s.code != ESS_STS_NOT_FOUND) return s;
  Stmt q(db_, "INSERT INTO dbs(app_id, name, description, retrieval_buffer) VALUES (?, ?, ?, ?)");
  q.Bind(1, a->id).Bind(2, db).Bind(3, description).Bind(4, retrieval_buffer);
  if (q.Step() != SQLITE_DONE) return SqlError("cannot create database");
  return Status::Ok();
}

Status Store::DeleteDb(std::string_view app, std::string_view db) {
  Status s;
  auto row = FindDb(app, db, &s);
  if (!row) return s;
  for (const char* sql : {"DELETE FROM cells WHERE db_id = ?", "DELETE FROM notes WHERE db_id = ?",
                          "DELETE FROM members WHERE db_id = ?", "DELETE FROM dims WHERE db_id = ?",
                          "DELETE FROM access WHERE db_id = ?", "DELETE FROM dbs WHERE id = ?"}) {
    Stmt q(db_, sql);
    q.Bind(1, row->id);
    if (q.Step() != SQLITE_DONE) return SqlError("cannot delete database");
  }
  // dim_props exists only after SaveDimensionProperties has created it. Where it is missing, the
  // statement fails to prepare and this step is skipped.
  Stmt props(db_, "DELETE FROM dim_props WHERE db_id = ?");
  if (props.ok()) {
    props.Bind(1, row->id);
    if (props.Step() != SQLITE_DONE) return SqlError("cannot delete database");
  }
  return Status::Ok();
}

std::shared_ptr<const Outline> Store::LoadOutline(const DbRow& db, Status* status) {
  auto outline = std::make_shared<Outline>();
  Stmt d(db_, "SELECT root, type, storage, attr_type FROM dims WHERE db_id = ? ORDER BY idx");
  d.Bind(1, db.id);
  int rc;
  while ((rc = d.Step()) == SQLITE_ROW) {
    OutlineDimension dim;
    dim.root = static_cast<int32_t>(d.Int(0));
    dim.type = static_cast<uint16_t>(d.Int(1));
    dim.storage = static_cast<uint16_t>(d.Int(2));
    dim.attr_type = static_cast<uint16_t>(d.Int(3));
    outline->dims.push_back(std::move(dim));
  }
  if (rc != SQLITE_DONE) {
    *status = SqlError("cannot read the outline");
    return nullptr;
  }
  // A database without dimension rows has no outline yet, and this is reported as not found.
  if (outline->dims.empty()) {
    *status = Error(ESS_STS_NOT_FOUND, "database " + db.app + "." + db.name + " has no outline");
    return nullptr;
  }
  // Properties of dimensions, in a table that stores written before it existed lack.
  Stmt props(db_, "SELECT idx, key, value FROM dim_props WHERE db_id = ?");
  if (props.ok()) {
    props.Bind(1, db.id);
    while (props.Step() == SQLITE_ROW) {
      const int64_t idx = props.Int(0);
      // Property rows whose index lies outside the dimension list are ignored.
      if (idx < 0 || idx >= static_cast<int64_t>(outline->dims.size())) continue;
      OutlineDimension& dim = outline->dims[idx];
      const std::string key = props.Text(1);
      if (key == "source") {
        dim.from_dates = props.Text(2) == "dates";
      } else if (key.rfind("level.", 0) == 0) {
        // A level.g key goes to level_names[g - 2], growing the list as needed, so level.3 needs
        // two entries and fills the second. Numbers outside 2..kMaxDepth+1 are skipped, and so are
        // suffixes that strtoul cannot parse, since they read as 0.
        const size_t g = std::strtoul(key.c_str() + 6, nullptr, 10);
        if (g < 2 || g > kMaxDepth + 1) continue;
        if (dim.level_names.size() < g - 1) dim.level_names.resize(g - 1);
        dim.level_names[g - 2] = props.Text(2);
      }
    }
  }
  Stmt m(db_,
         "SELECT ord, name, parent, base, consolidation, storage, alias, formula FROM members "
         "WHERE db_id = ? ORDER BY ord");
  m.Bind(1, db.id);
  while ((rc = m.Step()) == SQLITE_ROW) {
    // Members must be numbered 0, 1, 2 and so on; a gap stops the loop with rc still SQLITE_ROW.
    // Example: ords 0, 1, 3 stop at 3, because only two members were read.
    if (m.Int(0) != static_cast<int64_t>(outline->members.size())) break;
    OutlineMember mem;
    mem.name = m.Text(1);
    mem.parent = static_cast<int32_t>(m.Int(2));
    mem.base = static_cast<int32_t>(m.Int(3));
    mem.consolidation = static_cast<uint8_t>(m.Int(4));
    mem.storage = static_cast<uint8_t>(m.Int(5));
    mem.alias = m.Text(6);
    mem.formula = m.Text(7);
    outline->members.push_back(std::move(mem));
  }
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    *status = SqlError("cannot read the outline");
    return nullptr;
  }
  // A gap is reported without calling Outline::Finish. Otherwise a non-empty string from Finish is
  // taken as the reason the outline is damaged.
  std::string why = rc == SQLITE_ROW ? "member numbers have gaps" : outline->Finish();
  if (!why.empty()) {
    *status = Error(ESS_STS_STORE, "outline of " + db.app + "." + db.name + " is damaged: " + why);
    return nullptr;
  }
  return outline;
}

Status Store::SaveOutline(int64_t db_id, const Outline& outline) {
  // The old outline rows are removed first, so no stale members remain beyond the new count.
  for (const char* sql :
       {"DELETE FROM members WHERE db_id = ?", "DELETE FROM dims WHERE db_id = ?"}) {
    Stmt q(db_, sql);
    q.Bind(1, db_id);
    if (q.Step() != SQLITE_DONE) return SqlError("cannot replace the outline");
  }
  Stmt d(db_,
         "INSERT INTO dims(db_id, idx, root, type, storage, attr_type) VALUES (?, ?, ?, ?, ?, ?)");
  for (size_t i = 0; i < outline.dims.size(); ++i) {
    const OutlineDimension& dim = outline.dims[i];
    // Dimensions and members are numbered by their position, and LoadOutline checks those numbers
    // when reading them back.
    d.Bind(1, db_id).Bind(2, static_cast<int64_t>(i)).Bind(3, int64_t{dim.root});
    d.Bind(4, int64_t{dim.type}).Bind(5, int64_t{dim.storage}).Bind(6, int64_t{dim.attr_type});
    if (d.Step() != SQLITE_DONE) return SqlError("cannot store the outline");
    // Reset clears the bindings before the next row.
    d.Reset();
  }
  Stmt m(db_,
         "INSERT INTO members(db_id, ord, name, parent, base, consolidation, storage, alias, "
         "formula) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (size_t i = 0; i < outline.members.size(); ++i) {
    const OutlineMember& mem = outline.members[i];
    m.Bind(1, db_id).Bind(2, static_cast<int64_t>(i)).Bind(3, mem.name);
    m.Bind(4, int64_t{mem.parent}).Bind(5, int64_t{mem.base});
    m.Bind(6, int64_t{mem.consolidation}).Bind(7, int64_t{mem.storage});
    m.Bind(8, mem.alias).Bind(9, mem.formula);
    if (m.Step() != SQLITE_DONE) return SqlError("cannot store the outline");
    m.Reset();
  }
  Status s = SaveDimensionProperties(db_id, outline);
  if (!s.ok()) return s;
  // outline_version rises by one on every save.
  Stmt v(db_, "UPDATE dbs SET outline_version = outline_version + 1 WHERE id = ?");
  v.Bind(1, db_id);
  if (v.Step() != SQLITE_DONE) return SqlError("cannot store the outline");
  return Status::Ok();
}

// The table is made on first use, so that stores laid out before it stay readable by both the
// servers that know it and those that do not.
Status Store::SaveDimensionProperties(int64_t db_id, const Outline& outline) {
  bool any = false;
  for (const OutlineDimension& dim : outline.dims)
    any |= dim.from_dates || !dim.level_names.empty();
  Stmt exists(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'dim_props'");
  const bool have = exists.Step() == SQLITE_ROW;
  // When no dimension has properties and the table was never created, nothing is written, so older
  // stores keep their layout.
  if (!any && !have) return Status::Ok();
  if (!have && sqlite3_exec(db_,
                            "CREATE TABLE dim_props(db_id INTEGER NOT NULL, idx INTEGER NOT NULL, "
                            "key TEXT NOT NULL, value TEXT NOT NULL, "
                            "PRIMARY KEY(db_id, idx, key)) WITHOUT ROWID",
                            nullptr, nullptr, nullptr) != SQLITE_OK) {
    return SqlError("cannot store the outline");
  }
  // All stored properties of the database are replaced, so properties no longer set disappear.
  Stmt clear(db_, "DELETE FROM dim_props WHERE db_id = ?");
  clear.Bind(1, db_id);
  if (clear.Step() != SQLITE_DONE) return SqlError("cannot replace the outline");
  Stmt put(db_, "INSERT INTO dim_props(db_id, idx, key, value) VALUES (?, ?, ?, ?)");
  auto add = [&](size_t idx, const std::string& key, const std::string& value) {
    // Resetting before each use lets one statement serve any number of add calls.
    put.Reset();
    put.Bind(1, db_id).Bind(2, static_cast<int64_t>(idx)).Bind(3, key).Bind(4, value);
    return put.Step() == SQLITE_DONE;
  };
  for (size_t i = 0; i < outline.dims.size(); ++i) {
    const OutlineDimension& dim = outline.dims[i];
    if (dim.from_dates && !add(i, "source", "dates")) return SqlError("cannot store the outline");
    for (size_t g = 0; g < dim.level_names.size(); ++g) {
      // level_names[g] is stored under the key level.(g+2), the inverse of LoadOutline's mapping,
      // so index 0 becomes level.2.
      if (!add(i, "level." + std::to_string(g + 2), dim.level_names[g]))
        return SqlError("cannot store the outline");
    }
  }
  return Status::Ok();
}

std::optional<UserRow> Store::FindUser(std::string_view name, Status* status) {
  Stmt q(db_, "SELECT name, hash, supervisor FROM users WHERE name = ?");
  q.Bind(1, name);
  int rc = q.Step();
  // Any non-zero supervisor value counts as true.
  if (rc == SQLITE_ROW) return UserRow{q.Text(0), q.Text(1), q.Int(2) != 0};
  *status = rc == SQLITE_DONE
                ? Error(ESS_STS_NOT_FOUND, "user " + std::string(name) + " does not exist")
                : SqlError("cannot read users");
  return std::nullopt;
}

std::vector<UserRow> Store::ListUsers(Status* status) {
  std::vector<UserRow> out;
  Stmt q(db_, "SELECT name, hash, supervisor FROM users ORDER BY name");
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) out.push_back({q.Text(0), q.Text(1), q.Int(2) != 0});
  if (rc != SQLITE_DONE) *status = SqlError("cannot list users");
  return out;
}

int Store::AccessBits(std::string_view user, int64_t db_id, Status* status) {
  Stmt q(db_, "SELECT bits FROM access WHERE user = ? AND db_id = ?");
  q.Bind(1, user).Bind(2, db_id);
  int rc = q.Step();
  // A missing row means no rights and returns 0 without touching *status; a read error also
  // returns 0, but after setting *status.
  if (rc == SQLITE_ROW) return static_cast<int>(q.Int(0));
  if (rc != SQLITE_DONE) *status = SqlError("cannot read access rights");
  return 0;
}

Status Store::ClearData(int64_t db_id) {
  for (const char* sql : {"DELETE FROM cells WHERE db_id = ?", "DELETE FROM notes WHERE db_id = ?",
                          "UPDATE dbs SET cell_count = 0 WHERE id = ?"}) {
    Stmt q(db_, sql);
    q.Bind(1, db_id);
    if (q.Step() != SQLITE_DONE) return SqlError("cannot clear data");
  }
  return Status::Ok();
}

Status Store::SetCellCount(int64_t db_id) {
  Stmt q(db_,
         "UPDATE dbs SET cell_count = (SELECT count(*) FROM cells WHERE db_id = ?1) WHERE id = ?1");
  // ?1 is bound once and serves both as the count's filter and as the row to update.
  q.Bind(1, db_id);
  if (q.Step() != SQLITE_DONE) return SqlError("cannot count cells");
  return Status::Ok();
}

std::string EncodeCellKey(const std::vector<int32_t>& members) {
  // Each member becomes four big-endian bytes, so SQLite's byte-wise blob order follows the
  // members' unsigned values in turn; member 258 gives the bytes 00 00 01 02.
  std::string key(members.size() * 4, '\0');
  for (size_t i = 0; i < members.size(); ++i) {
    auto v = static_cast<uint32_t>(members[i]);
    key[i * 4] = static_cast<char>(v >> 24);
    key[i * 4 + 1] = static_cast<char>(v >> 16);
    key[i * 4 + 2] = static_cast<char>(v >> 8);
    key[i * 4 + 3] = static_cast<char>(v);
  }
  return key;
}

std::string CheckObjectName(std::string_view name, const char* what) {
  // Length is counted in bytes: 1 to 8 letters, digits or underscores pass.
  if (name.empty() || name.size() > 8) {
    return std::string(what) + " name \"" + std::string(name) + "\" must have 1 to 8 characters";
  }
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
      return std::string(what) + " name \"" + std::string(name) +
             "\" may hold only letters, digits and underscores";
    }
  }
  return {};
}

std::string CheckUserName(std::string_view name) {
  // At most ESS_USERNAME_LEN minus one bytes are allowed.
  if (name.empty() || name.size() >= ESS_USERNAME_LEN) return "user name must have 1 to 30 bytes";
  if (name.front() == ' ' || name.back() == ' ') return "user name begins or ends with a blank";
  // Bytes from 0x80 up pass, so multibyte UTF-8 names are accepted.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '"') return "user name holds a control character or quote";
  }
  return {};
}

bool HashPassword(std::string_view password, std::string* hash) {
  if (!SodiumReady()) return false;
  char out[crypto_pwhash_STRBYTES];
  // crypto_pwhash_str writes a NUL-terminated string that holds the salt and limits, and fails
  // when the memory for the interactive limits cannot be obtained.
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return false;
  }
  hash->assign(out);
  return true;
}

bool VerifyPassword(const std::string& hash, std::string_view password) {
  if (!SodiumReady()) return false;
  // The stored string carries its own salt and limits, so verification takes no further settings.
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

void SpendVerifyTime(std::string_view password) {
  static std::once_flag once;
  static std::string dummy;
  // The dummy hash is made once per process. If hashing fails it stays empty, and no time is
  // spent.
  std::call_once(once, [] { HashPassword("no user has this password", &dummy); });
  // The result is ignored; the call only spends the time that one verification takes.
  if (!dummy.empty()) VerifyPassword(dummy, password);
}

}  // namespace varsift::server
