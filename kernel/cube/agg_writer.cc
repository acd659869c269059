#include "cube/agg_writer.h"

#include <charconv>
#include <cstring>

#include "cube/compute_aggs.h"
#include "kavf_exception.h"
#include "kavf_file.h"

AggregateWriter::AggregateWriter(const std::string& fileName, CubeSource& cube, const AggInfo& info,
                                 std::ostream& out)
    : cube_(cube), info_(info), fileName_(fileName) {
  if (fileName.empty() || !file_.open(fileName, KAVF_OUT | KAVF_TRUNC | KAVF_BINARY)) {
    out << "Can not open file " << fileName << '\n';
    KAVFException::raise(8200, "AggregateWriter: open file");
  }
  writer_ = std::make_unique<RecordWriter>(file_.fd(), kWriteChunk,
                                           "AggregateWriter:: Write failed : " + fileName);
  names_.resize(info.numCubeBy());
  std::string header = "GroupBy";
  for (int i = 0; i < info.numCubeBy(); ++i) {
    header += '\t';
    header += cube.dimensionName(info.cubeByDim(i));
  }
  for (int f = 0; f < info.numFuncs(); ++f) {
    header += '\t';
    header += info.func(f).name();
  }
  header += '\n';
  writer_->append(header.data(), header.size());
  line_.resize(256);
}

AggregateWriter::~AggregateWriter() = default;

const std::string& AggregateWriter::newField(int i, uint32_t member) {
  auto& names = names_[i];
  if (member >= names.size()) names.resize(member + 1);
  names[member] = '\t' + cube_.displayName(info_.cubeByDim(i), member);
  return names[member];
}

void AggregateWriter::writeNode(const Node& node) {
  const Literal& lit = node.literal;
  const int u = info_.numCubeBy();
  const AggInfo& layout = node.layout ? *node.layout : info_;
  const size_t kb = 4 * static_cast<size_t>(lit.length());
  const int numFuncs = layout.numFuncs();

  std::string prefix;
  std::vector<int> posOf(u, -1);
  for (int j = 0; j < lit.length(); ++j) posOf[lit.dim(j)] = j;
  for (int i = 0; i < u; ++i) {
    if (i > 0) prefix += ',';
    prefix += std::to_string(posOf[i] < 0 ? 0 : lit.level(posOf[i]));
  }

  // Each line is built in the reused buffer: names come from the per-member table, numbers
  // are formatted in place.
  constexpr size_t kNumber = 64;
  NodeReader reader(node);
  for (const char* r; (r = reader.next());) {
    size_t at = prefix.size();
    std::memcpy(room(0, at), prefix.data(), at);
    for (int i = 0; i < u; ++i) {
      if (posOf[i] < 0) {
        std::memcpy(room(at, 4), "\tALL", 4);
        at += 4;
        continue;
      }
      uint32_t m;
      std::memcpy(&m, r + 4 * posOf[i], 4);
      const std::string& f = field(i, m);
      std::memcpy(room(at, f.size()), f.data(), f.size());
      at += f.size();
    }
    for (int f = 0; f < numFuncs; ++f) {
      char* o = room(at, kNumber + 2);
      *o++ = '\t';
      o = std::to_chars(o, o + kNumber, layout.getVal(r + kb, f, 0)).ptr;
      at = static_cast<size_t>(o - line_.data());
    }
    *room(at, 1) = '\n';
    writer_->append(line_.data(), at + 1);
    ++lines_;
  }
}

void AggregateWriter::close() {
  if (!writer_) return;
  writer_->flush();
  writer_.reset();
  file_.close();
}
