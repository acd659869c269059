/*
 * Tests the server's C API against a small temporary store, and covers login, access rights,
 * report scripts, outline walks, cell notes, concurrent use and damaged or read-only stores. The
 * fixture builds one store for the whole suite and points the store and servers-file environment
 * variables at it before any login. Each test then gets its own instance, whose message callback
 * records error texts into `messages_`. Many checks compare a returned status and then search the
 * last recorded error text for a phrase. Data written by one test, such as imported databases or
 * notes, stays in the shared store for the tests after it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "olap_api.h"
#include "servers_config.h"
#include "test_support.h"

namespace varsift::server {
namespace {

// Collects error-level messages from the instance callback. The mutex is needed because threads of
// one instance can report errors at the same time. `Last` returns an empty string when nothing has
// been recorded, so a `find` on it fails instead of crashing.
struct Messages {
  std::mutex mu;
  std::vector<std::pair<int32_t, std::string>> errors;
  std::string Last() {
    std::lock_guard<std::mutex> lock(mu);
    return errors.empty() ? "" : errors.back().second;
  }
};

// Used as the message callback. `user` is the `Messages` object passed in `EssInitInfo`. Only
// messages at `ESS_LEVEL_ERROR` or above are stored, each with its number. It always returns 0.
int32_t OnMessage(void* user, int32_t number, int16_t level, const char*, const char* text) {
  auto* m = static_cast<Messages*>(user);
  if (level >= ESS_LEVEL_ERROR) {
    std::lock_guard<std::mutex> lock(m->mu);
    m->errors.push_back({number, text});
  }
  return 0;
}

class ServerApiTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The environment must be set before any
  // `EssLogin`. The servers file lists a host `other` whose store is named relative to the file,
  // and `FailedLoginsGiveStatusAndMessage` relies on that entry.
  static void SetUpTestSuite() {
    store_ = new testing::TempStore();
    store_->FillSmallCube();
    ::setenv(kStoreEnv, store_->path().c_str(), 1);
    ::setenv(kServersFileEnv,
             store_->WriteFile("servers", "# test servers\nother  store.db\n").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }

  // Each test starts with a fresh instance that reports into this fixture's `messages_`. An
  // `ASSERT` here stops the test before its body runs.
  void SetUp() override {
    EssInitInfo init{ESS_API_VERSION_60, &messages_, OnMessage};
    ASSERT_EQ(EssInit(&init, &inst_), 0);
  }
  void TearDown() override { EssTerm(inst_); }

  // Uses `EXPECT`, not `ASSERT`, so a failed login still returns a handle of 0 and the test goes
  // on. Later calls on that handle then fail with their own status. The last error text is
  // attached to the failure.
  EssContext Login(const char* user, const char* password, const char* host = "localhost") {
    EssContext ctx = 0;
    EXPECT_EQ(EssLogin(inst_, host, user, password, nullptr, nullptr, &ctx), 0) << messages_.Last();
    return ctx;
  }

  // Runs a script on App.Db and returns the whole output, or the failing status as "status N".
  std::string Report(EssContext ctx, const std::string& script) {
    // A non-zero status comes back as text, so callers can compare it with one string equality.
    EssStatus s = EssReport(ctx, 1, 0, script.c_str());
    if (s != 0) return "status " + std::to_string(s);
    std::string out;
    char* piece = nullptr;
    // Output arrives in pieces until the call returns a null piece. Each piece is required to end
    // with a newline, so pieces are whole lines, and each one is freed through the instance.
    while ((s = EssGetString(ctx, &piece)) == 0 && piece) {
      EXPECT_EQ(piece[std::strlen(piece) - 1], '\n');
      out += piece;
      EssFree(inst_, piece);
    }
    EXPECT_EQ(s, 0);
    return out;
  }

  // Shared by every test of the suite; it is deleted in `TearDownTestSuite`.
  static testing::TempStore* store_;
  Messages messages_;
  EssInstance inst_ = 0;
};
testing::TempStore* ServerApiTest::store_ = nullptr;

// Formatting commands, then `Sales` as the fixed member, then rows by Branch and Period. The links
// select bottom-level Branch members outside Wold's descendants and bottom-level Period members,
// and `!` ends the report. Missing cells are suppressed, so only cells that hold values are
// printed.
constexpr const char* kLevel0Script =
    "  {tabdelimit}      {supfeed}         {noindentgen}     {rowrepeat}       {decimal VARIABLE}"
    "{supcommas}       {supbrackets}     {supmissing}      {supcolheading}   {suppageheading}  \n"
    "\"Sales\"\n"
    "<ROW (\"Branch\", \"Period\")\n"
    "<LINK ( <IDESCENDANTS ( \"Branch\" ) AND NOT <IDESCENDANTS ( \"Wold\" ) AND  <DIMBOTTOM ( "
    "\"Branch\" ))\n"
    "<LINK ( <IDESCENDANTS ( \"Period\" ) AND  <DIMBOTTOM ( \"Period\" ))\n"
    "!";

// When `count` and `dbs` are passed, the login also returns the databases the user can reach; for
// `reader` that is just App.Db. The buffer size, dimension count and level-0 cell count come from
// the cube that `FillSmallCube` builds. Every returned array and record is freed through
// `EssFree`.
TEST_F(ServerApiTest, LoginSetActiveAndDatabaseInfo) {
  uint16_t count = 0;
  EssAppDbName* dbs = nullptr;
  EssContext ctx = 0;
  ASSERT_EQ(EssLogin(inst_, "localhost", "reader", "pw-reader", &count, &dbs, &ctx), 0);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(dbs[0].app, "App");
  EXPECT_STREQ(dbs[0].db, "Db");
  EssFree(inst_, dbs);
  EssDbInfo* info = nullptr;
  ASSERT_EQ(EssGetDatabaseInfo(ctx, "App", "Db", &info), 0);
  EXPECT_EQ(info->retrieval_buffer_size, 2048u);
  EXPECT_EQ(info->dimension_count, 3u);
  EXPECT_EQ(info->level0_cell_count, 6u);
  EssFree(inst_, info);
  uint16_t access = 0;
  EXPECT_EQ(EssSetActive(ctx, "app", "DB", &access), 0);  // names ignore case
  EXPECT_EQ(access, ESS_ACCESS_READ);
  EXPECT_EQ(EssClearActive(ctx), 0);
  EXPECT_EQ(EssLogout(ctx), 0);
}

// The handle is set to 77 before each failing login to prove the call resets it to 0. A null
// password is an argument error, not a login failure.
TEST_F(ServerApiTest, FailedLoginsGiveStatusAndMessage) {
  struct Case {
    const char* host;
    const char* user;
    const char* password;
    EssStatus status;
    const char* text;
  } cases[] = {
      {"localhost", "reader", "wrong", ESS_STS_LOGIN_FAILED, "unknown user or wrong password"},
      {"localhost", "ghost", "pw-reader", ESS_STS_LOGIN_FAILED, "unknown user or wrong password"},
      {"elsewhere", "reader", "pw-reader", ESS_STS_UNKNOWN_HOST, "not listed in the servers file"},
      {"localhost", "reader", nullptr, ESS_STS_BAD_ARGUMENT, "needs"},
  };
  for (const Case& c : cases) {
    EssContext ctx = 77;
    EXPECT_EQ(EssLogin(inst_, c.host, c.user, c.password, nullptr, nullptr, &ctx), c.status)
        << c.user;
    EXPECT_EQ(ctx, 0u);
    EXPECT_NE(messages_.Last().find(c.text), std::string::npos) << messages_.Last();
  }
  // A host of the servers file, with its path relative to that file.
  EssContext ctx = Login("reader", "pw-reader", "other");
  EXPECT_EQ(EssLogout(ctx), 0);
}

// A user without access cannot activate the database. A report then fails with
// `ESS_STS_NO_ACTIVE_DB` rather than a denial, because nothing is active. A non-supervisor may
// read its own user record but not another's, while the supervisor may read another user's
// database rights. A reader cannot add a note even with the database active.
TEST_F(ServerApiTest, AccessRightsGateReadingAndNotes) {
  EssContext nobody = Login("nobody", "pw-nobody");
  EXPECT_EQ(EssSetActive(nobody, "App", "Db", nullptr), ESS_STS_ACCESS_DENIED);
  EXPECT_NE(messages_.Last().find("has no access"), std::string::npos);
  EssDbInfo* info = nullptr;
  EXPECT_EQ(EssGetDatabaseInfo(nobody, "App", "Db", &info), ESS_STS_ACCESS_DENIED);
  EXPECT_EQ(Report(nobody, kLevel0Script), "status " + std::to_string(ESS_STS_NO_ACTIVE_DB));
  EssUserInfo* user = nullptr;
  EXPECT_EQ(EssGetUser(nobody, "boss", &user), ESS_STS_ACCESS_DENIED);
  ASSERT_EQ(EssGetUser(nobody, "nobody", &user), 0);
  EXPECT_EQ(user->supervisor, 0);
  EssFree(inst_, user);

  EssContext boss = Login("boss", "pw-boss");
  ASSERT_EQ(EssGetUser(boss, "boss", &user), 0);
  EXPECT_EQ(user->supervisor, 1);
  EssFree(inst_, user);
  uint16_t count = 0;
  EssUserDb* records = nullptr;
  ASSERT_EQ(EssGetDatabaseAccess(boss, "writer", "App", "Db", &count, &records), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(records[0].access, ESS_ACCESS_READ | ESS_ACCESS_WRITE);
  EssFree(inst_, records);

  EssContext reader = Login("reader", "pw-reader");
  ASSERT_EQ(EssSetActive(reader, "App", "Db", nullptr), 0);
  EssMemberName cell[2] = {{"Jan"}, {"ML"}};
  EssLroDesc desc{};
  std::strcpy(desc.note, "reader may not write");
  EXPECT_EQ(EssLROAddObject(reader, 2, cell, &desc), ESS_STS_ACCESS_DENIED);
}

// The shared ML appears once, not once per parent, and Wold's cells are excluded by the link in
// `kLevel0Script`.
TEST_F(ServerApiTest, Level0ReportListsEveryNonMissingCell) {
  EssContext ctx = Login("reader", "pw-reader");
  ASSERT_EQ(EssSetActive(ctx, "App", "Db", nullptr), 0);
  // Branch rows in outline order (the shared ML is the same member), Wold left out.
  EXPECT_EQ(Report(ctx, kLevel0Script),
            "ML\tJan\t100\n"
            "ML\tFeb\t110\n"
            "FH\tApr\t50\n");
}

// Worked numbers: ML's Sales for the year is 100 + 110 = 210, and 210 minus Cost 40 gives Gain
// 170. Eden is 170 + 50 = 220 from ML and FH. Top shows 170, the value of its shared child ML. In
// January Gain is 300 − 40 = 260, while Units (7) is not added into Measures.
TEST_F(ServerApiTest, UpperLevelMembersConsolidateWithTheirOperators) {
  EssContext ctx = Login("reader", "pw-reader");
  ASSERT_EQ(EssSetActive(ctx, "App", "Db", nullptr), 0);
  struct Case {
    const char* script;
    const char* output;
  } cases[] = {
      // Gain = Sales - Cost over the whole year; Units (~) stays out of Measures.
      {"\"Gain\" <ROW (\"Branch\") <DIMBOTTOM \"Branch\" !", "ML\t170\nFH\t50\nDL\t200\n"},
      {"<ROW (\"Branch\") <ICHILDREN \"Eden\" <CHILDREN Branch !",
       "Eden\t220\nML\t170\nFH\t50\nWold\t200\nTop\t170\n"},
      {"\"Jan\" <ROW (\"Measures\") <DESCENDANTS \"Measures\" !",
       "Gain\t260\nSales\t300\nCost\t40\nUnits\t7\n"},
      // A member of a row dimension named before <ROW is one of its rows.
      {"\"Q1\" \"Sales\" <ROW (\"Branch\", \"Period\") \"Wold\" <ICHILDREN \"Q2\" !",
       "Wold\tQ1\t200\n"},
      // Two reports in one script, the second without rows.
      {"\"Sales\" \"Jan\" <ROW (Branch) ML ! \"Cost\" \"ML\" !", "ML\t100\n40\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Report(ctx, c.script), c.output) << c.script;
}

// Every syntax problem returns the same status, `ESS_STS_REPORT_SYNTAX`. Only the message text
// tells the cases apart, which is why each case checks for a phrase in it.
TEST_F(ServerApiTest, BadScriptsFailWithAMessageNamingTheProblem) {
  EssContext ctx = Login("reader", "pw-reader");
  ASSERT_EQ(EssSetActive(ctx, "App", "Db", nullptr), 0);
  struct Case {
    const char* script;
    const char* text;
  } cases[] = {
      {"<COLUMN (\"Period\") !", "<COLUMN"},
      {"{SUPBOGUS} !", "{SUPBOGUS}"},
      {"\"Nowhere\" !", "unknown member \"Nowhere\""},
      {"<ROW (\"Branch\") <CHILDREN \"Eden\"", "does not end with \"!\""},
      {"<ROW (\"Branch\") \"Eden !", "unterminated"},
      {"<ROW (\"Eden\") !", "not a dimension"},
      {"<ROW (\"Branch\") <LINK ( <CHILDREN ( \"Eden\" ) AND <CHILDREN ( \"Q1\" )) !",
       "different dimensions"},
      {"\"Jan\" \"Feb\" !", "two members of dimension \"Period\""},
      {"<ROW (\"Branch\") <CHILDREN \"Q1\" !", "not a <ROW dimension"},
      {"", "holds no report"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Report(ctx, c.script), "status " + std::to_string(ESS_STS_REPORT_SYNTAX)) << c.script;
    EXPECT_NE(messages_.Last().find(c.text), std::string::npos)
        << c.script << " -> " << messages_.Last();
  }
  // The context stays usable after a failure.
  EXPECT_EQ(Report(ctx, "\"Sales\" \"Jan\" \"ML\" !"), "100\n");
}

// Sending text before `EssBeginReport` is refused with a state error. The member name `Branch` is
// split across two sends to show that the pieces are joined before parsing. The output is drained
// the same way `Report` does it.
TEST_F(ServerApiTest, ScriptSentInPartsRunsLikeOne) {
  EssContext ctx = Login("reader", "pw-reader");
  ASSERT_EQ(EssSetActive(ctx, "App", "Db", nullptr), 0);
  EXPECT_EQ(EssSendString(ctx, "x"), ESS_STS_REPORT_STATE);
  ASSERT_EQ(EssBeginReport(ctx, 1, 0), 0);
  ASSERT_EQ(EssSendString(ctx, "\"Sales\" <ROW (\"Bra"), 0);
  ASSERT_EQ(EssSendString(ctx, "nch\") <DIMBOTTOM \"Branch\" !"), 0);
  ASSERT_EQ(EssEndReport(ctx), 0);
  std::string out;
  char* piece = nullptr;
  while (EssGetString(ctx, &piece) == 0 && piece) {
    out += piece;
    EssFree(inst_, piece);
  }
  EXPECT_EQ(out, "ML\t210\nFH\t50\nDL\t200\n");
}

// Period is the first dimension and Measures its next sibling, and Q1 is Period's first child. A
// dimension's parent is 0. A member name that is not found is not an error: the call returns 0 and
// sets the member to 0.
TEST_F(ServerApiTest, OutlineWalkAndMemberRecords) {
  EssContext ctx = Login("reader", "pw-reader");
  EssObjectDef obj{ctx, ESS_OBJTYPE_OUTLINE, "App", "Db", "Db"};
  EssOutline otl = 0;
  ASSERT_EQ(EssOtlOpenOutline(ctx, &obj, 0, 0, &otl), 0);
  auto name = [&](EssMember m) {
    EssMemberInfo* info = nullptr;
    if (EssOtlGetMemberInfo(otl, m, &info) != 0) return std::string("?");
    std::string n = info->name;
    EssFree(inst_, info);
    return n;
  };
  EssMember year = 0, next = 0, child = 0, parent = 0;
  ASSERT_EQ(EssOtlGetFirstMember(otl, &year), 0);
  EXPECT_EQ(name(year), "Period");
  ASSERT_EQ(EssOtlGetNextSibling(otl, year, &next), 0);
  EXPECT_EQ(name(next), "Measures");
  ASSERT_EQ(EssOtlGetChild(otl, year, &child), 0);
  EXPECT_EQ(name(child), "Q1");
  ASSERT_EQ(EssOtlGetParent(otl, child, &parent), 0);
  EXPECT_EQ(parent, year);
  EXPECT_EQ(EssOtlGetParent(otl, year, &parent), 0);
  EXPECT_EQ(parent, 0u);

  EssMember ny = 0, shared = 0, none = 0;
  ASSERT_EQ(EssOtlFindMember(otl, "ML", &ny), 0);
  ASSERT_NE(ny, 0u);
  EXPECT_EQ(EssOtlFindMember(otl, "Nowhere", &none), 0);
  EXPECT_EQ(none, 0u);
  // The shared ML sits under the label-only Top, at level 0 and generation 3. The chain of shared
  // members ends with 0.
  ASSERT_EQ(EssOtlGetNextSharedMember(otl, ny, &shared), 0);
  ASSERT_NE(shared, 0u);
  EssMemberInfo* info = nullptr;
  ASSERT_EQ(EssOtlGetMemberInfo(otl, shared, &info), 0);
  EXPECT_STREQ(info->name, "ML");
  EXPECT_EQ(info->data_storage, ESS_STORAGE_SHARED);
  EXPECT_EQ(info->level, 0);
  EXPECT_EQ(info->generation, 3);
  EXPECT_EQ(info->dimension_storage, ESS_DIMSTORAGE_SPARSE);
  EssFree(inst_, info);
  ASSERT_EQ(EssOtlGetParent(otl, shared, &parent), 0);
  EXPECT_EQ(name(parent), "Top");
  ASSERT_EQ(EssOtlGetMemberInfo(otl, parent, &info), 0);
  EXPECT_EQ(info->consolidation, ESS_CONSOL_IGNORE);
  EXPECT_EQ(info->data_storage, ESS_STORAGE_LABEL_ONLY);
  EXPECT_EQ(info->level, 1);
  EssFree(inst_, info);
  EXPECT_EQ(EssOtlGetNextSharedMember(otl, shared, &next), 0);
  EXPECT_EQ(next, 0u);

  char* text = nullptr;
  ASSERT_EQ(EssOtlGetMemberAlias(otl, ny, 0, &text), 0);
  EXPECT_STREQ(text, "Mill End");
  EssFree(inst_, text);
  EssMember profit = 0;
  ASSERT_EQ(EssOtlFindMember(otl, "Gain", &profit), 0);
  ASSERT_EQ(EssOtlGetMemberFormula(otl, profit, &text), 0);
  EXPECT_STREQ(text, "Sales - Cost;");
  EssFree(inst_, text);
  // A member without a formula gets a null text, and there is nothing to free.
  ASSERT_EQ(EssOtlGetMemberFormula(otl, ny, &text), 0);
  EXPECT_EQ(text, nullptr);

  // After the outline is closed its handle is refused, but member handles taken before it are not
  // what fails; the outline handle is.
  EXPECT_EQ(EssOtlCloseOutline(otl), 0);
  EXPECT_EQ(EssOtlGetChild(otl, year, &child), ESS_STS_BAD_HANDLE);
}

// The level names given at import are handed out per generation; an outline loaded without them
// has none.
TEST_F(ServerApiTest, GenerationNamesFromTheImport) {
  // Imports a database whose Day column is a date and whose Place dimension is built from Region
  // then City. The reader is then granted access, since a new database is not readable without a
  // grant.
  ASSERT_EQ(store_->Admin(
                {"import", "App", "Dated",
                 store_->WriteFile("dated.csv", "Day,Region,City,Sales\n2024-05-02,East,Ashby,3\n"),
                 "--date", "Day", "--dimension", "Place=Region,City", "--measure", "Sales"}),
            0);
  ASSERT_EQ(store_->Admin({"grant", "reader", "App", "Dated", "read"}), 0);
  EssContext ctx = Login("reader", "pw-reader");
  for (const char* db : {"Dated", "Db"}) {
    EssObjectDef obj{ctx, ESS_OBJTYPE_OUTLINE, "App", db, db};
    EssOutline otl = 0;
    ASSERT_EQ(EssOtlOpenOutline(ctx, &obj, 0, 0, &otl), 0);
    EssMember first = 0, second = 0;
    ASSERT_EQ(EssOtlGetFirstMember(otl, &first), 0);
    ASSERT_EQ(EssOtlGetNextSibling(otl, first, &second), 0);
    // Returns `(none)` when the call gives a null text, so a missing name and an empty one can be
    // told apart.
    auto gen = [&](EssMember m, uint16_t g) {
      char* text = nullptr;
      EXPECT_EQ(EssOtlGetGenName(otl, m, g, &text), 0);
      std::string out = text ? text : "(none)";
      if (text) EssFree(inst_, text);
      return out;
    };
    const bool dated = std::string(db) == "Dated";
    // In the dated database the Period generations 2 and 4 are named Year and Month, there is no
    // generation 5 name, and Place's generation 3 is City. The original Db, which had no import
    // level names, returns none for each.
    EXPECT_EQ(gen(first, 2), dated ? "Year" : "(none)");
    EXPECT_EQ(gen(first, 4), dated ? "Month" : "(none)");
    EXPECT_EQ(gen(first, 5), "(none)");
    EXPECT_EQ(gen(second, 3), dated ? "City" : "(none)");
    EXPECT_EQ(EssOtlCloseOutline(otl), 0);
  }
}

// Member handle 0 and an out-of-range member are both refused as bad handles. A context passed
// where an outline is expected is refused too, so the two handle kinds are checked apart.
TEST_F(ServerApiTest, NullAndStaleHandlesAreRefused) {
  EssContext ctx = Login("reader", "pw-reader");
  EssObjectDef obj{ctx, ESS_OBJTYPE_OUTLINE, "App", "Db", "Db"};
  EssOutline otl = 0;
  ASSERT_EQ(EssOtlOpenOutline(ctx, &obj, 0, 0, &otl), 0);
  EssMember m = 0;
  EXPECT_EQ(EssOtlGetChild(otl, 0, &m), ESS_STS_BAD_HANDLE);
  EXPECT_EQ(EssOtlGetChild(otl, 100000, &m), ESS_STS_BAD_HANDLE);
  EXPECT_EQ(EssOtlGetFirstMember(ctx, &m), ESS_STS_BAD_HANDLE);  // a context is no outline
  ASSERT_EQ(EssLogout(ctx), 0);
  EXPECT_EQ(EssSetActive(ctx, "App", "Db", nullptr), ESS_STS_BAD_HANDLE);
  EXPECT_EQ(EssLogout(ctx), ESS_STS_BAD_HANDLE);
  EXPECT_EQ(EssReport(0, 1, 0, "!"), ESS_STS_BAD_HANDLE);
  char* piece = nullptr;
  EXPECT_EQ(EssGetString(ctx, &piece), ESS_STS_BAD_HANDLE);
  // The outline opened before logout keeps working after the context that opened it is gone.
  EXPECT_EQ(EssOtlGetFirstMember(otl, &m), 0);  // an open outline outlives the login
  // `EssInit` refuses null arguments, and it refuses the version value in `old` with
  // `ESS_STS_VERSION`.
  EXPECT_EQ(EssInit(nullptr, nullptr), ESS_STS_BAD_ARGUMENT);
  EssInitInfo old{0x50000, nullptr, nullptr};
  EssInstance inst = 0;
  EXPECT_EQ(EssInit(&old, &inst), ESS_STS_VERSION);
}

TEST_F(ServerApiTest, CellNotesAreAddedListedAndDeleted) {
  EssContext ctx = Login("writer", "pw-writer");
  ASSERT_EQ(EssSetActive(ctx, "App", "Db", nullptr), 0);
  // Member order does not matter; a dimension left out is its top member.
  EssMemberName cell[2] = {{"DL"}, {"Apr"}};
  // Names the same cell as `cell`, because Measures is the top of the dimension that `cell` leaves
  // out. The catalog of either spelling therefore returns both notes in the order they were added.
  EssMemberName same[3] = {{"Apr"}, {"Measures"}, {"DL"}};
  EssLroDesc desc{};
  std::strcpy(desc.note, "first note");
  ASSERT_EQ(EssLROAddObject(ctx, 2, cell, &desc), 0);
  const uint32_t first = desc.handle;
  // On success the descriptor is filled in with the new note's handle and the user who wrote it.
  EXPECT_STREQ(desc.user, "writer");
  std::strcpy(desc.note, "second note");
  ASSERT_EQ(EssLROAddObject(ctx, 3, same, &desc), 0);

  uint32_t count = 0;
  EssLroDesc* catalog = nullptr;
  ASSERT_EQ(EssLROGetCatalog(ctx, 3, same, &count, &catalog), 0);
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(catalog[0].note, "first note");
  EXPECT_STREQ(catalog[1].note, "second note");
  EssFree(inst_, catalog);

  EssLroInfo* objects = nullptr;
  ASSERT_EQ(EssLROListObjects(ctx, "", -1, &count, &objects), 0);
  // `ASSERT_GE` rather than an exact count, because the store is shared and earlier tests may have
  // left notes. The loop finds this test's first note by handle.
  ASSERT_GE(count, 2u);
  bool found = false;
  for (uint32_t i = 0; i < count; ++i) {
    if (objects[i].desc.handle != first) continue;
    found = true;
    // The note's cell is stored with all three dimensions, listed in outline order (Period,
    // Measures, Branch) and not in the order given.
    ASSERT_EQ(objects[i].member_count, 3u);
    EXPECT_STREQ(objects[i].members[0].name, "Apr");
    EXPECT_STREQ(objects[i].members[1].name, "Measures");
    EXPECT_STREQ(objects[i].members[2].name, "DL");
  }
  EXPECT_TRUE(found);
  EssFree(inst_, objects);

  // A second delete of the same handle reports `ESS_STS_NOT_FOUND`. Deleting the cell's remaining
  // notes then removes only the second note, so the count is 1.
  ASSERT_EQ(EssLRODeleteObject(ctx, 2, cell, first), 0);
  EXPECT_EQ(EssLRODeleteObject(ctx, 2, cell, first), ESS_STS_NOT_FOUND);
  uint32_t deleted = 0;
  ASSERT_EQ(EssLRODeleteCellObjects(ctx, 2, cell, &deleted), 0);
  EXPECT_EQ(deleted, 1u);

  // Two members of one dimension, an unknown member and a note filling its whole buffer without a
  // terminator are each refused before anything is written.
  EssMemberName bad[2] = {{"Jan"}, {"Feb"}};
  EXPECT_EQ(EssLROAddObject(ctx, 2, bad, &desc), ESS_STS_BAD_ARGUMENT);
  EssMemberName unknown[1] = {{"Nowhere"}};
  EXPECT_EQ(EssLROAddObject(ctx, 1, unknown, &desc), ESS_STS_NOT_FOUND);
  std::memset(desc.note, 'x', sizeof desc.note);  // not terminated
  EXPECT_EQ(EssLROAddObject(ctx, 2, cell, &desc), ESS_STS_BAD_ARGUMENT);
}

// Three readers each run the level-0 report 30 times while one writer keeps adding and deleting a
// note on Feb. Every report must match exactly. Failures are counted in an atomic because several
// threads update it. The writer is stopped only after all readers have joined, so notes are being
// written during every report.
TEST_F(ServerApiTest, ReadersOnManyThreadsSeeWholeReportsWhileNotesAreWritten) {
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    EssContext ctx = Login("writer", "pw-writer");
    EssSetActive(ctx, "App", "Db", nullptr);
    EssMemberName cell[1] = {{"Feb"}};
    EssLroDesc desc{};
    std::strcpy(desc.note, "busy");
    while (!stop) {
      uint32_t n = 0;
      if (EssLROAddObject(ctx, 1, cell, &desc) != 0 ||
          EssLRODeleteCellObjects(ctx, 1, cell, &n) != 0)
        ++failures;
    }
    EssLogout(ctx);
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      EssContext ctx = Login("reader", "pw-reader");
      EssSetActive(ctx, "App", "Db", nullptr);
      for (int i = 0; i < 30; ++i) {
        if (Report(ctx, kLevel0Script) != "ML\tJan\t100\nML\tFeb\t110\nFH\tApr\t50\n") ++failures;
      }
      EssLogout(ctx);
    });
  }
  for (auto& r : readers) r.join();
  stop = true;
  writer.join();
  EXPECT_EQ(failures.load(), 0) << messages_.Last();
}

// Uses its own store and instance and changes the store environment variable between cases. A
// missing file and a file of arbitrary bytes are each refused at login with `ESS_STS_STORE` and a
// specific message.
TEST(ServerStoreTest, MissingCorruptAndReadOnlyStores) {
  testing::TempStore store;
  store.FillSmallCube();
  EssInstance inst = 0;
  Messages messages;
  EssInitInfo init{ESS_API_VERSION_65, &messages, OnMessage};
  ASSERT_EQ(EssInit(&init, &inst), 0);
  EssContext ctx = 0;

  ::setenv(kStoreEnv, (store.dir() + "/absent.db").c_str(), 1);
  EXPECT_EQ(EssLogin(inst, "localhost", "reader", "pw-reader", nullptr, nullptr, &ctx),
            ESS_STS_STORE);
  EXPECT_NE(messages.Last().find("does not exist"), std::string::npos);

  ::setenv(kStoreEnv, store.WriteFile("junk.db", std::string(4096, 'x')).c_str(), 1);
  EXPECT_EQ(EssLogin(inst, "localhost", "reader", "pw-reader", nullptr, nullptr, &ctx),
            ESS_STS_STORE);
  EXPECT_NE(messages.Last().find("not a server store"), std::string::npos) << messages.Last();

  // A store whose pages after the first are overwritten: every use fails with a message.
  {
    std::ifstream in(store.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Keeps the first 4096 bytes and overwrites the rest with a pattern that is not a constant
    // byte.
    for (size_t i = 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7919 % 251);
    ::setenv(kStoreEnv, store.WriteFile("damaged.db", bytes).c_str(), 1);
    // The login may still succeed because the first page is intact, so the failure may appear at
    // login, at activation or in the report. The chain stops at the first non-zero status, and
    // that status must be `ESS_STS_STORE`.
    EssStatus s = EssLogin(inst, "localhost", "reader", "pw-reader", nullptr, nullptr, &ctx);
    if (s == 0) {
      s = EssSetActive(ctx, "App", "Db", nullptr);
      if (s == 0) s = EssReport(ctx, 1, 0, "<ROW (Branch) <DIMBOTTOM Branch !");
    }
    EXPECT_EQ(s, ESS_STS_STORE);
    EXPECT_FALSE(messages.Last().empty());
  }

  EssTerm(inst);
}

// Reads a read-only store and tries to write a note: 0 when it reads and refuses the note.
int ReadOnlyChecks(const std::string& path) {
  ::setenv(kStoreEnv, path.c_str(), 1);
  // Each failing step returns its own number from 1 to 7, and the test prints it. This function's
  // whole result must fit in a process exit status, because it may run in a forked child.
  Messages messages;
  EssInitInfo init{ESS_API_VERSION_65, &messages, OnMessage};
  EssInstance inst = 0;
  EssContext ctx = 0;
  if (EssInit(&init, &inst) != 0) return 1;
  if (EssLogin(inst, "localhost", "writer", "pw-writer", nullptr, nullptr, &ctx) != 0) return 2;
  if (EssSetActive(ctx, "App", "Db", nullptr) != 0) return 3;
  if (EssReport(ctx, 1, 0, "\"Sales\" \"Jan\" \"ML\" !") != 0) return 4;
  char* piece = nullptr;
  if (EssGetString(ctx, &piece) != 0 || !piece || std::string(piece) != "100\n") return 5;
  EssFree(inst, piece);
  EssMemberName cell[1] = {{"Jan"}};
  EssLroDesc desc{};
  std::strcpy(desc.note, "n");
  // Reading must work on the read-only store, but adding a note must fail with `ESS_STS_STORE` and
  // a message that mentions read-only.
  if (EssLROAddObject(ctx, 1, cell, &desc) != ESS_STS_STORE) return 6;
  if (messages.Last().find("read-only") == std::string::npos) return 7;
  EssTerm(inst);
  return 0;
}

// Makes both the store file and its folder read-only, and restores the permissions afterwards so
// `TempStore` can remove them.
TEST(ServerStoreTest, ReadOnlyStoreInReadOnlyFolderIsReadButNotWritten) {
  testing::TempStore store;
  store.FillSmallCube();
  ::chmod(store.path().c_str(), 0444);
  ::chmod(store.dir().c_str(), 0555);
  int result;
  if (::geteuid() != 0) {
    result = ReadOnlyChecks(store.path());
  } else {
    // Root may write anything: run the checks as an unprivileged user.
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(77);
      ::_exit(ReadOnlyChecks(store.path()));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 99 stands for a child that did not exit normally, which is distinct from any step number.
    result = WIFEXITED(status) ? WEXITSTATUS(status) : 99;
  }
  ::chmod(store.dir().c_str(), 0755);
  ::chmod(store.path().c_str(), 0644);
  // 77 is the child's exit code when it could not switch user, so the test is skipped rather than
  // failed.
  if (result == 77) GTEST_SKIP() << "cannot switch to an unprivileged user";
  EXPECT_EQ(result, 0) << "failed at step " << result;
}

}  // namespace
}  // namespace varsift::server
