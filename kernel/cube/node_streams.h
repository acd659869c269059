// The pieces the cube computation reads and writes node cells with: the input and node-file
// sources, the projection of a parent's cells onto a node's key, the key order, a parent opened
// as a stream in the node's order, new node files and the buffer of one group's cells.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "cube/agg_info.h"
#include "cube/cube_source.h"
#include "cube/lattice.h"
#include "cube/literal.h"
#include "kavf_exception.h"
#include "kavf_file.h"
#include "message_ids.h"
#include "storage/arena.h"
#include "storage/coded_records.h"
#include "storage/comparator.h"
#include "storage/read_ahead.h"
#include "storage/record_file.h"
#include "storage/sorter.h"
#include "storage/write_behind.h"

namespace cube_compute {

// A file buffer of a step: kIoBuffer, or less down to kMinIoBuffer where a small budget is
// shared by workers (the I/O cap of the computation).
inline constexpr size_t kIoBuffer = 1 << 20;
inline constexpr size_t kMinIoBuffer = 256 << 10;

// An I/O buffer for about `bytes` of data, at most `cap`: small nodes get small buffers, so that
// the many small nodes of a lattice do not each touch a whole megabyte of fresh memory.
inline size_t ioBuffer(int64_t bytes, size_t cap = kIoBuffer) {
  return static_cast<size_t>(std::clamp<int64_t>(bytes, 4096, static_cast<int64_t>(cap)));
}

inline int32_t word(const char* p, int i) {
  int32_t v;
  std::memcpy(&v, p + 4 * i, 4);
  return v;
}

inline int compareKeys(const char* a, const char* b, int k) {
  for (int i = 0; i < k; ++i) {
    int32_t x = word(a, i), y = word(b, i);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Whether the first kb bytes (whole words) of a and b are equal.
inline bool sameKey(const char* a, const char* b, size_t kb) {
  size_t i = 0;
  for (; i + 8 <= kb; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return false;
  }
  return i == kb || word(a, static_cast<int>(i / 4)) == word(b, static_cast<int>(i / 4));
}

// Two layouts whose blocks can be merged state by state.
inline bool sameLayout(const AggInfo& a, const AggInfo& b) {
  if (&a == &b) return true;
  if (a.numFuncs() != b.numFuncs()) return false;
  for (int i = 0; i < a.numFuncs(); ++i) {
    if (a.funcInfo(i).func != b.funcInfo(i).func) return false;
  }
  return true;
}

// Ancestors of members, climbing first parents, as tables per cube-by dimension and number of
// levels (built on first use, when the data have been read).
class Climber {
 public:
  Climber(CubeSource& cube, const AggInfo& info) : cube_(cube), info_(info) {
    tables_.resize(info.numCubeBy());
  }

  // Builds the tables of every dimension and number of levels now: a climber shared by threads
  // is only read.
  void buildAll() {
    for (int i = 0; i < info_.numCubeBy(); ++i) {
      for (int k = 1; k < info_.levelCount(i); ++k) table(i, k);
    }
    for (int i = 0; i < info_.numCubeBy(); ++i) {
      for (int from = 2; from < info_.levelCount(i); ++from) {
        for (int to = 1; to < from; ++to) keepsOrder(i, from, to);
      }
    }
  }

  // The ancestors k levels up of the members of cube-by dimension i, by member number (k > 0;
  // a member beyond the table climbs through up()).
  const std::vector<uint32_t>& upTable(int i, int k) { return table(i, k); }

  uint32_t up(int i, uint32_t m, int k) {
    if (k <= 0) return m;
    const std::vector<uint32_t>& t = table(i, k);
    if (m < t.size()) return t[m];
    int d = info_.cubeByDim(i);
    for (int j = 0; j < k; ++j) {
      uint32_t p = cube_.parent(d, m);
      if (p == 0) break;
      m = p;
    }
    return m;
  }

  // Whether climbing cube-by dimension i from level `from` to the coarser level `to` keeps
  // the order of member numbers: of two members on `from`, the smaller never climbs to the
  // larger ancestor (so that cells in key order stay in order once climbed). The members a
  // level holds are the climbs of the members that are no member's first parent, which is
  // where the input cells lie. Decided once per dimension and pair of levels.
  bool keepsOrder(int i, int from, int to) {
    if (to >= from) return to == from;
    const auto key = std::make_tuple(i, from, to);
    if (auto at = keepsOrder_.find(key); at != keepsOrder_.end()) return at->second;
    const bool keeps = climbKeepsOrder(i, from, to);
    keepsOrder_.emplace(key, keeps);
    return keeps;
  }

 private:
  bool climbKeepsOrder(int i, int from, int to) {
    const int d = info_.cubeByDim(i);
    const uint32_t n = cube_.numMembers(d) + 1;
    std::vector<char> isParent(n, 0), onLevel(n, 0);
    for (uint32_t m = 1; m < n; ++m) {
      const uint32_t p = cube_.parent(d, m);
      if (p > 0 && p < n) isParent[p] = 1;
    }
    const int down = info_.levelCount(i) - 1 - from;
    for (uint32_t m = 1; m < n; ++m) {
      if (!isParent[m]) onLevel[up(i, m, down)] = 1;
    }
    uint32_t last = 0;
    for (uint32_t m = 1; m < n; ++m) {
      if (!onLevel[m]) continue;
      const uint32_t a = up(i, m, from - to);
      if (a < last) return false;
      last = a;
    }
    return true;
  }

  const std::vector<uint32_t>& table(int i, int k) {
    auto& per = tables_[i];
    if (static_cast<int>(per.size()) > k && !per[k].empty()) return per[k];
    if (static_cast<int>(per.size()) <= k) per.resize(k + 1);
    int d = info_.cubeByDim(i);
    uint32_t n = cube_.numMembers(d) + 1;
    if (per.size() < 2 || per[1].empty()) {
      if (per.size() < 2) per.resize(2);
      per[1].resize(n);
      for (uint32_t m = 0; m < n; ++m) {
        uint32_t p = m == 0 ? 0 : cube_.parent(d, m);
        per[1][m] = p == 0 ? m : p;
      }
    }
    for (int j = 2; j <= k; ++j) {
      if (!per[j].empty()) continue;
      per[j].resize(n);
      for (uint32_t m = 0; m < n; ++m) per[j][m] = per[1][per[j - 1][m]];
    }
    return per[k];
  }

  CubeSource& cube_;
  const AggInfo& info_;
  std::vector<std::vector<std::vector<uint32_t>>> tables_;
  std::map<std::tuple<int, int, int>, bool> keepsOrder_;
};

// The cells of a node file.
class NodeFileSource : public RecordSource {
 public:
  NodeFileSource(const Node& node, std::ostream& out, size_t ioCap = kIoBuffer) {
    if (!fh_.open(node.fileName, KAVF_IN | KAVF_BINARY)) {
      out << "OutputIterNode:: open failed : " << node.fileName << '\n';
      KAVFException::raise(msg::kInternal, "OutputIterNode:: open failed : ");
    }
    reader_ = std::make_unique<CodedRecordReader>(
        fh_.fd(), static_cast<size_t>(node.literal.length()), node.recLen(),
        ioBuffer(node.cellCount * node.recLen(), ioCap), "OutputIterNode::read failed",
        node.fileName);
  }
  const char* next() override {
    const char* r = reader_->next();
    if (!r && reader_->damage() != CodedRecordReader::Damage::kNone) {
      if (reader_->damage() == CodedRecordReader::Damage::kInKey) {
        KAVFException::raise(msg::kInternal, "OutputIterNode:: gcount < LINT");
      }
      KAVFException::raise(msg::kInternal, "AggFunc::read: Binary Aggregation file to small");
    }
    return r;
  }

 private:
  FileHandle fh_;
  std::unique_ptr<CodedRecordReader> reader_;
};

// The input cells, each started as a cell of the data node: the cube-by members, then the
// values block of the first-level info.
class DataCellSource : public RecordSource {
 public:
  DataCellSource(CubeSource& cube, const AggInfo& info)
      : cells_(cube.openCells()),
        info_(info),
        n_(cube.numDimensions()),
        u_(info.numCubeBy()),
        members_(u_),
        rec_(4 * static_cast<size_t>(u_) + info.blockSize()) {}
  const char* next() override {
    const char* r = cells_->next();
    if (!r) return nullptr;
    for (int i = 0; i < u_; ++i) members_[i] = word(r, info_.cubeByDim(i));
    std::memcpy(rec_.data(), members_.data(), 4 * static_cast<size_t>(u_));
    float v;
    std::memcpy(&v, r + 4 * static_cast<size_t>(n_), 4);
    info_.startFromData(rec_.data() + 4 * static_cast<size_t>(u_), members_.data(), v);
    return rec_.data();
  }

 private:
  std::unique_ptr<RecordSource> cells_;
  const AggInfo& info_;
  int n_, u_;
  std::vector<int32_t> members_;
  std::vector<char> rec_;
};

// Maps every parent record to [node key][payload]: the payload is the parent's values block,
// or (keepParent) the whole parent record.
class ProjectSource : public RecordSource {
 public:
  ProjectSource(RecordSource& base, Projection pr, size_t parentKeyBytes, size_t parentRecLen,
                bool keepParent, Climber& climber)
      : base_(base),
        pr_(std::move(pr)),
        parentKeyBytes_(parentKeyBytes),
        parentRecLen_(parentRecLen),
        keepParent_(keepParent),
        climber_(climber),
        k_(static_cast<int>(pr_.pos.size())),
        rec_(4 * pr_.pos.size() + (keepParent ? parentRecLen : parentRecLen - parentKeyBytes)) {}
  const char* next() override {
    const char* r = base_.next();
    if (!r) return nullptr;
    project(r, rec_.data());
    return rec_.data();
  }
  bool nextInto(char* to, size_t /*recLen*/) override {
    const char* r = base_.next();
    if (!r) return false;
    project(r, to);
    return true;
  }

 private:
  // Ancestors of one climbed key word's members.
  struct Table {
    const uint32_t* up = nullptr;
    uint32_t size = 0;
  };
  // Writes the projected record of parent record r to o.
  void project(const char* r, char* o) {
    // The climbing tables are taken on the first record, once the input has been read.
    if (!tablesTaken_) takeTables();
    for (int j = 0; j < k_; ++j) {
      uint32_t m = static_cast<uint32_t>(word(r, pr_.pos[j]));
      if (pr_.climb[j] > 0) {
        const Table& t = up_[j];
        m = m < t.size ? t.up[m] : climber_.up(pr_.dims[j], m, pr_.climb[j]);
      }
      std::memcpy(o + 4 * j, &m, 4);
    }
    o += 4 * k_;
    if (keepParent_) {
      std::memcpy(o, r, parentRecLen_);
    } else {
      std::memcpy(o, r + parentKeyBytes_, parentRecLen_ - parentKeyBytes_);
    }
  }
  void takeTables() {
    tablesTaken_ = true;
    up_.resize(static_cast<size_t>(k_));
    for (int j = 0; j < k_; ++j) {
      if (pr_.climb[j] <= 0) continue;
      const std::vector<uint32_t>& t = climber_.upTable(pr_.dims[j], pr_.climb[j]);
      up_[j] = {t.data(), static_cast<uint32_t>(t.size())};
    }
  }

  RecordSource& base_;
  Projection pr_;
  size_t parentKeyBytes_, parentRecLen_;
  bool keepParent_;
  Climber& climber_;
  int k_;
  std::vector<char> rec_;
  std::vector<Table> up_;
  bool tablesTaken_ = false;
};

// Orders projected records by the node key, then by the rest of their bytes: a total order, so
// that the cells of one group reach the merge in the same order however the sort splits its
// input into runs (float sums then do not change with the budget or the thread count).
class KeyComparator : public TypedComparator<KeyComparator> {
 public:
  KeyComparator(int k, size_t recLen) : k_(k), words_(static_cast<int>(recLen / 4)) {}
  int compareRecords(const char* a, const char* b) const {
    // Two words at a time: a pair of words, the first in the high half, orders as one unsigned
    // 64-bit number (key words with their sign bits flipped).
    int i = 0;
    for (; i + 2 <= k_; i += 2) {
      const uint64_t x = pair(a + 4 * i, kSigns), y = pair(b + 4 * i, kSigns);
      if (x != y) return x < y ? -1 : 1;
    }
    if (i < k_) {
      const int32_t x = word(a, i), y = word(b, i);
      if (x != y) return x < y ? -1 : 1;
      ++i;
    }
    // The rest (whole words: values blocks and parent records) as unsigned words.
    for (; i + 2 <= words_; i += 2) {
      const uint64_t x = pair(a + 4 * i, 0), y = pair(b + 4 * i, 0);
      if (x != y) return x < y ? -1 : 1;
    }
    if (i < words_) {
      const uint32_t x = static_cast<uint32_t>(word(a, i)), y = static_cast<uint32_t>(word(b, i));
      if (x != y) return x < y ? -1 : 1;
    }
    return 0;
  }
  int radixKeyWords() const { return k_; }

 private:
  static constexpr uint64_t kSigns = 0x8000000080000000ULL;
  static_assert(std::endian::native == std::endian::little, "records are little-endian");
  static uint64_t pair(const char* p, uint64_t flip) {
    uint64_t v;
    std::memcpy(&v, p, 8);  // little-endian: the first word in the low half
    v ^= flip;
    return (v << 32) | (v >> 32);
  }
  int k_;
  int words_;
};

// The group predicate of a sort of a stream that is ordered on its first k key words already:
// records with equal words form one group. A stream that goes back on those words would leave
// a node with a key twice; it raises 8200 instead.
class KeyPrefixGroups : public Comparator {
 public:
  explicit KeyPrefixGroups(int k) : k_(k) {}
  int compare(const char* a, const char* b) const override {
    const int c = compareKeys(a, b, k_);
    if (c > 0) KAVFException::raise(msg::kInternal, "ComputeAggs: parent cells out of key order");
    return c;
  }

 private:
  int k_;
};

// Node files expected to hold this many bytes and more are written behind (see
// NodeFileWriter); a smaller one is written in less time than a thread takes to start.
inline constexpr int64_t kWriteBehindBytes = 256 << 10;

// A new node file and its writer: records of `keyWords` key words and `recLen` bytes in all,
// stored compactly (see storage/coded_records.h). With `behind` (for a file of kWriteBehindBytes
// and more expected) the records are coded and written on a thread of their own (WriteBehind),
// whose blocks are a file buffer's worth of memory beside the writer's. `ioCap` bounds the
// file buffer.
class NodeFileWriter {
 public:
  NodeFileWriter(const std::string& dir, const std::string& prefix, size_t keyWords, size_t recLen,
                 int64_t expectBytes, bool behind = false, size_t ioCap = kIoBuffer)
      : file_(std::make_unique<TempFile>(dir, prefix, "OutputNode::")),
        writer_(file_->fd(), keyWords, recLen, ioBuffer(expectBytes, ioCap),
                "OutputNode:: Write failed : " + file_->name()) {
    if (behind && expectBytes >= kWriteBehindBytes) {
      behind_ = std::make_unique<WriteBehind>(writer_, recLen, ioCap / WriteBehind::kBlocks);
    }
  }
  bool writesBehind() const { return behind_ != nullptr; }

  // Appends n / recLen whole records.
  void append(const char* data, size_t n) {
    if (behind_) {
      behind_->append(data, n);
    } else {
      writer_.append(data, n);
    }
  }
  // Writes what is left and hands the file over; returns its name.
  std::string close() {
    if (behind_) {
      behind_->close();
    } else {
      writer_.flush();
    }
    return file_->keep();
  }
  // Bytes stored (written behind: once closed).
  int64_t bytesWritten() const { return writer_.bytesWritten(); }

 private:
  std::unique_ptr<TempFile> file_;
  CodedRecordWriter writer_;
  std::unique_ptr<WriteBehind> behind_;  // ends before the writer and the file
};

// One parent's cells in the order of the node's key, as projected records.
struct ParentStream {
  Node* node = nullptr;
  const AggInfo* layout = nullptr;  // layout of the parent's blocks
  int kP = 0;
  size_t keyBytes = 0;   // node key
  size_t blockOff = 0;   // parent block within a projected record
  size_t parentOff = 0;  // parent record within a projected record (keepParent)
  size_t parentRecLen = 0;
  bool sorted = false;     // read through a sort (of all cells or group by group)
  bool nodeOrder = false;  // in the node's order: sorted, or found in that order already
  bool keep = false;       // projected records carry the whole parent record
  std::unique_ptr<RecordSource> base;
  std::unique_ptr<ProjectSource> project;
  std::unique_ptr<KeyComparator> cmp;
  std::unique_ptr<KeyPrefixGroups> groups;
  std::unique_ptr<SortIterator> sort;
  std::unique_ptr<ReadAhead> ahead;  // ends before the sources it reads
  size_t recLen = 0;                 // of the records src hands out
  RecordSource* src = nullptr;
  const char* cur = nullptr;
  std::unique_ptr<NodeFileWriter> rewrite;  // the parent's cells as they are read back
  // The median of all the parent's residuals as they were before this computation adjusted
  // any of them (the robust fit's effect for groups of too few cells); found on first need.
  std::optional<float> nodeMedian;
  bool nodeMedianKnown = false;

  const char* next() { return cur = src->next(); }
};

// Cells of one group, kept in their read order; spills to a file beyond `capBytes`. The memory
// is one block of at most `capBytes`, taken on first use and committed page by page as cells
// arrive, so a large group never holds more than the cap (no growth by copying). The spill file
// has a buffer of `ioCap`.
class GroupBuffer {
 public:
  GroupBuffer(size_t recLen, size_t capBytes, std::string dir, size_t ioCap = kIoBuffer)
      : recLen_(recLen),
        cap_(std::max<size_t>(capBytes / recLen, 1)),
        ioCap_(ioCap),
        dir_(std::move(dir)) {}
  // Cells held in memory; further cells go to a file.
  size_t capacity() const { return cap_; }
  // Cells of the group.
  size_t size() const { return count_; }
  void clear() {
    used_ = 0;
    count_ = 0;
    spilled_ = 0;
    spill_.reset();
    spillWriter_.reset();
  }
  void add(const char* r) {
    if (count_ < cap_) {
      if (!mem_.data()) mem_ = MemoryBlock(cap_ * recLen_);
      std::memcpy(mem_.data() + used_, r, recLen_);
      used_ += recLen_;
    } else {
      if (!spill_) {
        spill_ = std::make_unique<TempFile>(dir_, "grp", "ComputeAggs::");
        spillWriter_ = std::make_unique<RecordWriter>(
            spill_->fd(), ioCap_, "ComputeAggs:: Write failed : " + spill_->name());
      }
      spillWriter_->append(r, recLen_);
      ++spilled_;
    }
    ++count_;
  }
  // Calls f(record) for every cell in order, the record may be changed; then, when `out` is
  // given, appends the changed cells to it in the same order (the cells held in memory in one
  // block).
  template <class F>
  void forEachThenWrite(F&& f, NodeFileWriter* out) {
    for (size_t i = 0; i < used_; i += recLen_) f(mem_.data() + i);
    if (out && used_ > 0) out->append(mem_.data(), used_);
    if (!spill_) return;
    spillWriter_->flush();
    RecordReader reader(spill_->fd(), recLen_, ioCap_, "ComputeAggs::read failed", spill_->name());
    std::vector<char> rec(recLen_);
    for (const char* r; (r = reader.next());) {
      std::memcpy(rec.data(), r, recLen_);
      f(rec.data());
      if (out) out->append(rec.data(), recLen_);
    }
  }
  // Calls f(record) for every cell in order; the record may be changed.
  template <class F>
  void forEach(F&& f) {
    forEachThenWrite(std::forward<F>(f), nullptr);
  }

 private:
  size_t recLen_, cap_, ioCap_;
  std::string dir_;
  MemoryBlock mem_;
  size_t used_ = 0;
  size_t count_ = 0, spilled_ = 0;
  std::unique_ptr<TempFile> spill_;
  std::unique_ptr<RecordWriter> spillWriter_;
};

}  // namespace cube_compute
