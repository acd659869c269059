// The server's store: one SQLite database file holding applications, databases, outlines,
// level-0 cells, cell notes, users and access rights. Every statement binds its parameters.
#ifndef VARSIFT_SERVER_STORE_H_
#define VARSIFT_SERVER_STORE_H_

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outline.h"
#include "status.h"

namespace varsift::server {

// A prepared statement. Bind indexes are 1-based.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  Stmt& Bind(int i, int64_t v);
  Stmt& Bind(int i, double v);
  Stmt& Bind(int i, std::string_view v);
  Stmt& BindBlob(int i, const void* data, size_t size);
  Stmt& BindNull(int i);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step();
  void Reset();
  int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  double Double(int col) const { return sqlite3_column_double(stmt_, col); }
  std::string Text(int col) const;
  std::string_view Blob(int col) const;
  bool IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

struct AppRow {
  int64_t id = 0;
  std::string name;
  std::string description;
};

struct DbRow {
  int64_t id = 0;
  int64_t app_id = 0;
  std::string app;
  std::string name;
  std::string description;
  int64_t retrieval_buffer = 2048;
  int64_t outline_version = 0;
  int64_t cell_count = 0;
};

struct UserRow {
  std::string name;
  std::string hash;
  bool supervisor = false;
};

struct NoteRow {
  int64_t id = 0;
  std::string cell;  // member names of every cell dimension joined by '\t'
  int type = 0;
  std::string note;
  std::string user;
  int64_t updated = 0;
};

class Store {
 public:
  enum class Mode { kOpenExisting, kCreateIfMissing };
  // Opens (or creates) the store file and checks or lays out its tables.
  static std::unique_ptr<Store> Open(const std::string& path, Mode mode, Status* status);
  ~Store();

  sqlite3* db() const { return db_; }
  const std::string& path() const { return path_; }
  bool read_only() const { return read_only_; }

  // Transactions. A write transaction takes the write lock at once.
  Status BeginRead();
  Status BeginWrite();
  Status Commit();
  void Rollback();
  bool in_transaction() const { return !sqlite3_get_autocommit(db_); }

  // Turns the connection's last failure into a Status with the given context.
  Status SqlError(std::string_view what) const;

  std::optional<AppRow> FindApp(std::string_view name, Status* status);
  std::optional<DbRow> FindDb(std::string_view app, std::string_view db, Status* status);
  std::vector<AppRow> ListApps(Status* status);
  std::vector<DbRow> ListDbs(std::optional<int64_t> app_id, Status* status);

  Status CreateApp(std::string_view name, std::string_view description);
  Status DeleteApp(std::string_view name);
  Status CreateDb(std::string_view app, std::string_view db, std::string_view description,
                  int64_t retrieval_buffer);
  Status DeleteDb(std::string_view app, std::string_view db);

  // Outline of a database; null with a status when it has none or it cannot be read.
  std::shared_ptr<const Outline> LoadOutline(const DbRow& db, Status* status);
  // Replaces the outline (bumping its version). The caller holds a write transaction.
  Status SaveOutline(int64_t db_id, const Outline& outline);

  std::optional<UserRow> FindUser(std::string_view name, Status* status);
  std::vector<UserRow> ListUsers(Status* status);
  // Access bits of a user on a database (0 when none is recorded).
  int AccessBits(std::string_view user, int64_t db_id, Status* status);

  // Deletes cells and notes of a database. The caller holds a write transaction.
  Status ClearData(int64_t db_id);
  Status SetCellCount(int64_t db_id);

 private:
  Status SaveDimensionProperties(int64_t db_id, const Outline& outline);
  Store() = default;
  // The steps of Open: the connection (a read-only store falls back to reading the file as it
  // stands), then the tables: laid out in a new store, their format mark checked in another.
  Status Connect(Mode mode);
  Status OpenTables(Mode mode);
  Status LayOut();
  Status CheckMark();
  Status Damaged(const std::string& why) const;

  sqlite3* db_ = nullptr;
  std::string path_;
  bool read_only_ = false;
};

// Cell keys: the member index of each cell dimension, 4 bytes big-endian each, in dimension
// order; byte order of keys is outline order.
std::string EncodeCellKey(const std::vector<int32_t>& members);
inline int32_t DecodeKeyPart(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<int32_t>((uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) |
                              (uint32_t{u[2]} << 8) | u[3]);
}

// Application and database names: 1 to 8 letters, digits or underscores.
std::string CheckObjectName(std::string_view name, const char* what);
// User names: 1 to 30 bytes without control characters, blanks at either end or quotes.
std::string CheckUserName(std::string_view name);

// Password hashing (libsodium's Argon2id string form).
bool HashPassword(std::string_view password, std::string* hash);
bool VerifyPassword(const std::string& hash, std::string_view password);
// Takes as long as a verification, so that an unknown user cannot be told from a wrong password.
void SpendVerifyTime(std::string_view password);

}  // namespace varsift::server

#endif  // VARSIFT_SERVER_STORE_H_
