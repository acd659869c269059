// C-callable API of the embedded OLAP server.
//
// Every call returns an EssStatus: 0 on success, one of the ESS_STS_* values otherwise. Handles
// (instance, login context, outline, member) are 32-bit values; 0 never names an object. Text is
// passed as NUL-terminated byte strings and is stored and compared byte for byte.
//
// Records handed out by the server (database info, lists, member records, report pieces, LRO
// catalogs ...) are single allocations released with EssFree on the instance that produced them;
// attribute records may also be released with EssOtlFreeStructure. Server messages (errors and
// notices) reach the message callback given to EssInit on the thread of the failing call.
#ifndef VARSIFT_SERVER_OLAP_API_H_
#define VARSIFT_SERVER_OLAP_API_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t EssStatus;
typedef uint32_t EssInstance;
typedef uint32_t EssContext;
typedef uint32_t EssOutline;
typedef uint32_t EssMember;

// Status values (also the numbers of the server messages that go with them).
enum {
  ESS_STS_OK = 0,
  ESS_STS_BAD_HANDLE = 1001,     // null, unknown or stale handle
  ESS_STS_BAD_ARGUMENT = 1002,   // null pointer, empty or over-long name, bad flag
  ESS_STS_NOT_FOUND = 1003,      // application, database, member, user or object unknown
  ESS_STS_ACCESS_DENIED = 1004,  // no right to read or change the object
  ESS_STS_STORE = 1005,          // the store file cannot be used (missing, read-only, corrupt)
  ESS_STS_REPORT_SYNTAX = 1006,  // report script could not be parsed or resolved
  ESS_STS_LOGIN_FAILED = 1007,   // unknown user or wrong password
  ESS_STS_UNKNOWN_HOST = 1008,   // host name not in the servers file
  ESS_STS_NO_ACTIVE_DB = 1009,   // the call needs EssSetActive first
  ESS_STS_NO_MEMORY = 1010,
  ESS_STS_UNSUPPORTED = 1011,   // valid request the server does not handle
  ESS_STS_REPORT_STATE = 1012,  // report calls out of order
  ESS_STS_VERSION = 1013,       // API version not supported
  ESS_STS_BUSY = 1014,          // the store stayed locked by another writer
  ESS_STS_INTERNAL = 1099
};

// Message levels passed to the callback; ESS_LEVEL_ERROR and above are errors.
enum { ESS_LEVEL_INFO = 1, ESS_LEVEL_WARNING = 2, ESS_LEVEL_ERROR = 4, ESS_LEVEL_FATAL = 5 };

#define ESS_API_VERSION_60 0x60000
#define ESS_API_VERSION_65 0x65000

// Fixed field sizes, each including the terminating NUL.
#define ESS_APPNAME_LEN 9
#define ESS_DBNAME_LEN 9
#define ESS_MBRNAME_LEN 81
#define ESS_USERNAME_LEN 31
#define ESS_DESC_LEN 81
#define ESS_LRO_NOTE_LEN 600

typedef int32_t (*EssMessageFunc)(void* user_context, int32_t number, int16_t level,
                                  const char* log_text, const char* message_text);

typedef struct EssInitInfo {
  uint32_t version;             // ESS_API_VERSION_60 or ESS_API_VERSION_65
  void* user_context;           // passed back to message_func unchanged
  EssMessageFunc message_func;  // may be null: messages are then dropped
} EssInitInfo;

typedef struct EssAppName {
  char name[ESS_APPNAME_LEN];
} EssAppName;

typedef struct EssAppDbName {
  char app[ESS_APPNAME_LEN];
  char db[ESS_DBNAME_LEN];
} EssAppDbName;

typedef struct EssDbInfo {
  char app[ESS_APPNAME_LEN];
  char db[ESS_DBNAME_LEN];
  char description[ESS_DESC_LEN];
  uint32_t retrieval_buffer_size;  // bytes
  uint32_t dimension_count;
  uint32_t member_count;
  uint64_t level0_cell_count;
} EssDbInfo;

typedef struct EssAppState {
  char description[ESS_DESC_LEN];
  uint16_t database_count;
} EssAppState;

typedef struct EssDbState {
  char description[ESS_DESC_LEN];
  uint32_t retrieval_buffer_size;
} EssDbState;

// Access bits of a user on a database.
enum {
  ESS_ACCESS_NONE = 0x00,
  ESS_ACCESS_READ = 0x01,
  ESS_ACCESS_WRITE = 0x02,
  ESS_ACCESS_CALC = 0x04,
  ESS_ACCESS_DESIGN = 0x20
};

typedef struct EssUserDb {
  char user[ESS_USERNAME_LEN];
  char app[ESS_APPNAME_LEN];
  char db[ESS_DBNAME_LEN];
  uint16_t access;  // ESS_ACCESS_* bits
} EssUserDb;

typedef struct EssUserInfo {
  char name[ESS_USERNAME_LEN];
  uint16_t supervisor;  // 1 for a supervisor
} EssUserInfo;

// Object definition for EssOtlOpenOutline.
#define ESS_OBJTYPE_OUTLINE 1
typedef struct EssObjectDef {
  EssContext context;
  uint16_t type;  // ESS_OBJTYPE_OUTLINE
  const char* app;
  const char* db;
  const char* file_name;  // the database name
} EssObjectDef;

// Consolidation operators.
enum {
  ESS_CONSOL_ADD = 0,
  ESS_CONSOL_SUB = 1,
  ESS_CONSOL_MULT = 2,
  ESS_CONSOL_DIV = 3,
  ESS_CONSOL_PERCENT = 4,
  ESS_CONSOL_IGNORE = 5,
  ESS_CONSOL_NEVER = 6
};

// Data storage of a member.
enum {
  ESS_STORAGE_STORE = 0,
  ESS_STORAGE_NEVER_SHARE = 1,
  ESS_STORAGE_LABEL_ONLY = 2,
  ESS_STORAGE_SHARED = 3,
  ESS_STORAGE_DYNAMIC = 4
};

// Dimension types.
enum {
  ESS_DIMTYPE_NONE = 0,
  ESS_DIMTYPE_ACCOUNTS = 1,
  ESS_DIMTYPE_TIME = 2,
  ESS_DIMTYPE_COUNTRY = 3,
  ESS_DIMTYPE_ATTRIBUTE = 6
};

enum { ESS_DIMSTORAGE_DENSE = 0, ESS_DIMSTORAGE_SPARSE = 1 };

// Attribute data types.
enum { ESS_ATTR_TEXT = 0, ESS_ATTR_NUMERIC = 1, ESS_ATTR_BOOLEAN = 2, ESS_ATTR_DATE = 3 };

typedef struct EssMemberInfo {
  char name[ESS_MBRNAME_LEN];
  int16_t level;
  int16_t generation;
  uint16_t consolidation;      // ESS_CONSOL_*
  uint16_t data_storage;       // ESS_STORAGE_*
  uint16_t dimension_type;     // ESS_DIMTYPE_* of the member's dimension
  uint16_t dimension_storage;  // ESS_DIMSTORAGE_* of the member's dimension
  uint16_t dimension_number;   // 1-based position of the member's dimension
  uint16_t is_shared;          // 1 for a shared instance
  uint32_t child_count;
} EssMemberInfo;

typedef struct EssAttributeInfo {
  uint16_t data_type;  // ESS_ATTR_*
} EssAttributeInfo;

// Linked reporting objects. Only cell notes (type 0) are held.
#define ESS_LRO_TYPE_CELL_NOTE 0
typedef struct EssMemberName {
  char name[ESS_MBRNAME_LEN];
} EssMemberName;

typedef struct EssLroDesc {
  uint16_t type;                // ESS_LRO_TYPE_CELL_NOTE
  uint32_t handle;              // set by the server
  char user[ESS_USERNAME_LEN];  // set by the server: who wrote it
  int64_t updated;              // set by the server: seconds since 1970
  char note[ESS_LRO_NOTE_LEN];  // NUL-terminated, at most 599 bytes
} EssLroDesc;

typedef struct EssLroInfo {
  EssLroDesc desc;
  uint32_t member_count;
  EssMemberName* members;  // points into the same allocation
} EssLroInfo;

// --- Instance and login -------------------------------------------------------------------------
EssStatus EssInit(const EssInitInfo* init, EssInstance* instance);
EssStatus EssTerm(EssInstance instance);
// server: "localhost" or a name of the servers file. The database list (may be null) holds the
// application/database pairs the user can read; release it with EssFree.
EssStatus EssLogin(EssInstance instance, const char* server, const char* user, const char* password,
                   uint16_t* db_count, EssAppDbName** dbs, EssContext* context);
EssStatus EssLogout(EssContext context);

EssStatus EssAlloc(EssInstance instance, size_t size, void** buffer);
EssStatus EssFree(EssInstance instance, void* buffer);

// --- Catalog ------------------------------------------------------------------------------------
EssStatus EssSetActive(EssContext context, const char* app, const char* db, uint16_t* access);
EssStatus EssClearActive(EssContext context);
EssStatus EssGetDatabaseInfo(EssContext context, const char* app, const char* db, EssDbInfo** info);
EssStatus EssListApplications(EssContext context, uint16_t* count, EssAppName** apps);
// app may be null for the databases of every application.
EssStatus EssListDatabases(EssContext context, const char* app, uint16_t* count,
                           EssAppDbName** dbs);
EssStatus EssGetApplicationState(EssContext context, const char* app, EssAppState** state);
EssStatus EssGetDatabaseState(EssContext context, const char* app, const char* db,
                              EssDbState** state);
// A user may read their own records; a supervisor anyone's.
EssStatus EssGetDatabaseAccess(EssContext context, const char* user, const char* app,
                               const char* db, uint16_t* count, EssUserDb** records);
EssStatus EssGetUser(EssContext context, const char* user, EssUserInfo** info);

// --- Reports (on the active database) -----------------------------------------------------------
EssStatus EssReport(EssContext context, int output, int lock, const char* script);
EssStatus EssBeginReport(EssContext context, int output, int lock);
EssStatus EssSendString(EssContext context, const char* text);
EssStatus EssEndReport(EssContext context);
// *piece is the next part of the output, ending at a line end, or null at the end.
EssStatus EssGetString(EssContext context, char** piece);

// --- Outline ------------------------------------------------------------------------------------
EssStatus EssOtlOpenOutline(EssContext context, const EssObjectDef* object, int lock,
                            int keep_transaction, EssOutline* outline);
EssStatus EssOtlCloseOutline(EssOutline outline);
EssStatus EssOtlGetFirstMember(EssOutline outline, EssMember* member);
EssStatus EssOtlGetChild(EssOutline outline, EssMember member, EssMember* child);
EssStatus EssOtlGetNextSibling(EssOutline outline, EssMember member, EssMember* sibling);
EssStatus EssOtlGetParent(EssOutline outline, EssMember member, EssMember* parent);
// Walks the ring of instances of a member (base first, then every shared instance).
EssStatus EssOtlGetNextSharedMember(EssOutline outline, EssMember member, EssMember* next);
EssStatus EssOtlFindMember(EssOutline outline, const char* name, EssMember* member);
EssStatus EssOtlGetMemberInfo(EssOutline outline, EssMember member, EssMemberInfo** info);
// alias_table 0 is the default table. *alias / *formula is null when the member has none.
EssStatus EssOtlGetMemberAlias(EssOutline outline, EssMember member, uint16_t alias_table,
                               char** alias);
EssStatus EssOtlGetMemberFormula(EssOutline outline, EssMember member, char** formula);
// The name of a generation (2 and deeper) of the member's dimension, as given when the database
// was imported (a level column, a date level); *name is null when the generation has none.
EssStatus EssOtlGetGenName(EssOutline outline, EssMember member, uint16_t generation, char** name);
EssStatus EssOtlGetAttributeInfo(EssOutline outline, EssMember member, EssAttributeInfo** info);
EssStatus EssOtlFreeStructure(EssOutline outline, void* structure);

// --- Linked reporting objects (on the active database) ------------------------------------------
// A cell is named by member names, at most one per dimension; a dimension left out means its
// top member.
EssStatus EssLROAddObject(EssContext context, uint16_t member_count, const EssMemberName* members,
                          EssLroDesc* desc);
EssStatus EssLROGetCatalog(EssContext context, uint16_t member_count, const EssMemberName* members,
                           uint32_t* count, EssLroDesc** catalog);
// user: empty or null for every user; since: -1 for any time, else seconds since 1970.
EssStatus EssLROListObjects(EssContext context, const char* user, int64_t since, uint32_t* count,
                            EssLroInfo** objects);
EssStatus EssLRODeleteObject(EssContext context, uint16_t member_count,
                             const EssMemberName* members, uint32_t handle);
EssStatus EssLRODeleteCellObjects(EssContext context, uint16_t member_count,
                                  const EssMemberName* members, uint32_t* deleted);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // VARSIFT_SERVER_OLAP_API_H_
