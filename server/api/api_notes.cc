// The C API: cell notes (linked reporting objects).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "api_registry.h"
#include "olap_api.h"
#include "servers_config.h"

using namespace varsift::server;
using namespace varsift::server::api;

namespace {

// What a note call works on: the active database (checked for the call's rights) inside a read
// or write transaction, its outline and, for a call on one cell, the cell its members name.
struct NoteTarget {
  // Its id scopes every notes query to this database.
  DbRow db;
  std::shared_ptr<const Outline> outline;
  // Key that CellOf builds from the member names; notes are stored and matched by it, and
  // EssLROListObjects splits it at tabs.
  std::string cell;
};

// The preamble of every note call: the transaction, the database and its outline.
Status OpenNotes(Context& ctx, bool write, NoteTarget* t) {
  // Write calls take a write transaction, which the caller commits with Commit after its change.
  Status s = write ? ctx.store->BeginWrite() : ctx.store->BeginRead();
  if (!s.ok()) return s;
  t->outline = NoteDb(ctx, write, &s, &t->db);
  // NoteDb returns null and sets s when the database or its outline cannot be had.
  return t->outline ? Status::Ok() : s;
}

// The preamble of a note call on one cell: as OpenNotes, then the cell of `members`.
Status OpenNoteCell(Context& ctx, bool write, uint16_t count, const EssMemberName* members,
                    NoteTarget* t) {
  Status s = OpenNotes(ctx, write, t);
  if (!s.ok()) return s;
  return CellOf(*t->outline, count, members, &t->cell);
}

}  // namespace

extern "C" {

EssStatus EssLROAddObject(EssContext context, uint16_t member_count, const EssMemberName* members,
                          EssLroDesc* desc) {
  return WithContext(context, [&](Context& ctx) {
    if (!desc) return Error(ESS_STS_BAD_ARGUMENT, "EssLROAddObject needs an object descriptor");
    if (desc->type != ESS_LRO_TYPE_CELL_NOTE)
      return Error(ESS_STS_UNSUPPORTED, "only cell notes (type 0) are held");
    // strnlen stops at the buffer's size, so an unterminated note is never read past. A note
    // filling every byte is refused, leaving room for its terminator.
    size_t len = strnlen(desc->note, ESS_LRO_NOTE_LEN);
    if (len == ESS_LRO_NOTE_LEN)
      return Error(ESS_STS_BAD_ARGUMENT, "the note is longer than 599 bytes or not terminated");
    NoteTarget t;
    Status s = OpenNoteCell(ctx, true, member_count, members, &t);
    if (!s.ok()) return s;
    // One timestamp, both stored and handed back in desc->updated.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    Stmt q(ctx.store->db(),
           "INSERT INTO notes(db_id, cell, type, note, user, updated) VALUES (?, ?, ?, ?, ?, ?)");
    q.Bind(1, t.db.id)
        .Bind(2, t.cell)
        .Bind(3, int64_t{desc->type})
        .Bind(4, std::string_view(desc->note, len));
    q.Bind(5, ctx.user).Bind(6, now);
    if (q.Step() != SQLITE_DONE) return ctx.store->SqlError("cannot store the note");
    const int64_t id = sqlite3_last_insert_rowid(ctx.store->db());
    // Handles are 32-bit, so a row id above UINT32_MAX is refused before the commit.
    if (id > UINT32_MAX) return Error(ESS_STS_INTERNAL, "note numbers are exhausted");
    s = ctx.store->Commit();
    if (!s.ok()) return s;
    // The descriptor is written only after the commit succeeds, so a failed call leaves it as the
    // caller gave it.
    desc->handle = static_cast<uint32_t>(id);
    CopyField(desc->user, sizeof desc->user, ctx.user);
    desc->updated = now;
    return Status::Ok();
  });
}

EssStatus EssLROGetCatalog(EssContext context, uint16_t member_count, const EssMemberName* members,
                           uint32_t* count, EssLroDesc** catalog) {
  // Outputs are cleared before WithContext runs, so they are defined on every failure, a bad
  // context included.
  if (count) *count = 0;
  if (catalog) *catalog = nullptr;
  return WithContext(context, [&](Context& ctx) {
    if (!count || !catalog)
      return Error(ESS_STS_BAD_ARGUMENT, "EssLROGetCatalog needs result pointers");
    NoteTarget t;
    Status s = OpenNoteCell(ctx, false, member_count, members, &t);
    if (!s.ok()) return s;
    Stmt q(
        ctx.store->db(),
        "SELECT id, type, note, user, updated FROM notes WHERE db_id = ? AND cell = ? ORDER BY id");
    q.Bind(1, t.db.id).Bind(2, t.cell);
    std::vector<EssLroDesc> out;
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
      out.emplace_back();
      // Zeroes the whole descriptor, so fields FillDesc does not set are zero.
      std::memset(&out.back(), 0, sizeof(EssLroDesc));
      FillDesc(q, &out.back());
    }
    if (rc != SQLITE_DONE) return ctx.store->SqlError("cannot read notes");
    *catalog = Alloc<EssLroDesc>(out.size());
    if (!*catalog) return Error(ESS_STS_NO_MEMORY, "out of memory");
    std::copy(out.begin(), out.end(), *catalog);
    *count = static_cast<uint32_t>(out.size());
    return Status::Ok();
  });
}

EssStatus EssLROListObjects(EssContext context, const char* user, int64_t since, uint32_t* count,
                            EssLroInfo** objects) {
  if (count) *count = 0;
  if (objects) *objects = nullptr;
  return WithContext(context, [&](Context& ctx) {
    if (!count || !objects)
      return Error(ESS_STS_BAD_ARGUMENT, "EssLROListObjects needs result pointers");
    NoteTarget t;
    Status s = OpenNotes(ctx, false, &t);
    if (!s.ok()) return s;
    // An empty or null user matches every user, and a negative `since` matches every time; since 0
    // keeps notes with updated >= 0.
    Stmt q(ctx.store->db(),
           "SELECT id, type, note, user, updated, cell FROM notes WHERE db_id = ?1 "
           "AND (?2 = '' OR user = ?2) AND (?3 < 0 OR updated >= ?3) ORDER BY id");
    q.Bind(1, t.db.id).Bind(2, std::string_view(user ? user : "")).Bind(3, since);
    std::vector<EssLroDesc> descs;
    std::vector<std::vector<std::string>> cells;
    size_t names = 0;
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
      descs.emplace_back();
      std::memset(&descs.back(), 0, sizeof(EssLroDesc));
      FillDesc(q, &descs.back());
      std::vector<std::string> parts;
      std::string cell = q.Text(5);
      // Splits the cell key at tabs: "East\tJan" gives {"East", "Jan"}, and a key without tabs
      // gives one name.
      for (size_t b = 0;;) {
        size_t e = cell.find('\t', b);
        parts.push_back(cell.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos) break;
        b = e + 1;
      }
      names += parts.size();
      cells.push_back(std::move(parts));
    }
    if (rc != SQLITE_DONE) return ctx.store->SqlError("cannot read notes");
    // One calloc holds the info array followed by all member names. The +1 keeps the size above
    // zero when there are no notes, so null means only out of memory.
    const size_t head = descs.size() * sizeof(EssLroInfo);
    char* block = static_cast<char*>(std::calloc(1, head + names * sizeof(EssMemberName) + 1));
    if (!block) return Error(ESS_STS_NO_MEMORY, "out of memory");
    auto* infos = reinterpret_cast<EssLroInfo*>(block);
    auto* name_area = reinterpret_cast<EssMemberName*>(block + head);
    for (size_t i = 0; i < descs.size(); ++i) {
      infos[i].desc = descs[i];
      infos[i].member_count = static_cast<uint32_t>(cells[i].size());
      // name_area advances as names are copied, so each info points at its own run of names inside
      // the block.
      infos[i].members = name_area;
      for (const std::string& n : cells[i]) CopyField((name_area++)->name, ESS_MBRNAME_LEN, n);
    }
    *objects = infos;
    *count = static_cast<uint32_t>(descs.size());
    return Status::Ok();
  });
}

EssStatus EssLRODeleteObject(EssContext context, uint16_t member_count,
                             const EssMemberName* members, uint32_t handle) {
  return WithContext(context, [&](Context& ctx) {
    NoteTarget t;
    Status s = OpenNoteCell(ctx, true, member_count, members, &t);
    if (!s.ok()) return s;
    Stmt q(ctx.store->db(), "DELETE FROM notes WHERE id = ? AND db_id = ? AND cell = ?");
    q.Bind(1, int64_t{handle}).Bind(2, t.db.id).Bind(3, t.cell);
    if (q.Step() != SQLITE_DONE) return ctx.store->SqlError("cannot delete the note");
    // No row deleted means that handle is not on this cell of this database; the call then ends
    // without committing.
    if (sqlite3_changes(ctx.store->db()) == 0) {
      return Error(ESS_STS_NOT_FOUND, "the cell has no object " + std::to_string(handle));
    }
    return ctx.store->Commit();
  });
}

EssStatus EssLRODeleteCellObjects(EssContext context, uint16_t member_count,
                                  const EssMemberName* members, uint32_t* deleted) {
  if (deleted) *deleted = 0;
  return WithContext(context, [&](Context& ctx) {
    NoteTarget t;
    Status s = OpenNoteCell(ctx, true, member_count, members, &t);
    if (!s.ok()) return s;
    Stmt q(ctx.store->db(), "DELETE FROM notes WHERE db_id = ? AND cell = ?");
    q.Bind(1, t.db.id).Bind(2, t.cell);
    if (q.Step() != SQLITE_DONE) return ctx.store->SqlError("cannot delete notes");
    // Read right after the DELETE, before Commit runs other statements.
    const int n = sqlite3_changes(ctx.store->db());
    s = ctx.store->Commit();
    // *deleted is set only when the commit succeeded.
    if (s.ok() && deleted) *deleted = static_cast<uint32_t>(n);
    return s;
  });
}

}  // extern "C"
