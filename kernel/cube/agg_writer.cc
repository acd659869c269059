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
  known_.resize(info.numCubeBy());
  line_ = "GroupBy";
  for (int i = 0; i < info.numCubeBy(); ++i) {
    line_ += '\t';
    line_ += cube.dimensionName(info.cubeByDim(i));
  }
  for (int f = 0; f < info.numFuncs(); ++f) {
    line_ += '\t';
    line_ += info.func(f).name();
  }
  line_ += '\n';
  writer_->append(line_.data(), line_.size());
}

AggregateWriter::~AggregateWriter() = default;

const std::string& AggregateWriter::name(int i, uint32_t member) {
  auto& names = names_[i];
  auto& known = known_[i];
  if (member >= names.size()) {
    names.resize(member + 1);
    known.resize(member + 1);
  }
  if (!known[member]) {
    names[member] = cube_.displayName(info_.cubeByDim(i), member);
    known[member] = true;
  }
  return names[member];
}

void AggregateWriter::writeNode(const Node& node) {
  const Literal& lit = node.literal;
  const int u = info_.numCubeBy();
  const AggInfo& layout = node.layout ? *node.layout : info_;
  const size_t kb = 4 * static_cast<size_t>(lit.length());

  std::string prefix;
  std::vector<int> posOf(u, -1);
  for (int j = 0; j < lit.length(); ++j) posOf[lit.dim(j)] = j;
  for (int i = 0; i < u; ++i) {
    if (i > 0) prefix += ',';
    prefix += std::to_string(posOf[i] < 0 ? 0 : lit.level(posOf[i]));
  }

  NodeReader reader(node);
  char num[64];
  for (const char* r; (r = reader.next());) {
    line_ = prefix;
    for (int i = 0; i < u; ++i) {
      line_ += '\t';
      if (posOf[i] < 0) {
        line_ += "ALL";
      } else {
        uint32_t m;
        std::memcpy(&m, r + 4 * posOf[i], 4);
        line_ += name(i, m);
      }
    }
    for (int f = 0; f < layout.numFuncs(); ++f) {
      float v = layout.getVal(r + kb, f, 0);
      auto res = std::to_chars(num, num + sizeof(num), v);
      line_ += '\t';
      line_.append(num, res.ptr);
    }
    line_ += '\n';
    writer_->append(line_.data(), line_.size());
    ++lines_;
  }
}

void AggregateWriter::close() {
  if (!writer_) return;
  writer_->flush();
  writer_.reset();
  file_.close();
}
