/*
 * Writes aggregated cells as tab-separated text: a header line of "GroupBy", the cube-by dimension
 * names and the function names, then one line per record of each node given to writeNode. A line
 * holds the comma-joined level of each cube-by dimension (0 where the node has aggregated it
 * away), a display name or "ALL" per dimension, and value 0 of each function. Lines are built at
 * the end of text_ and handed to the RecordWriter in blocks. Member names are cached per
 * dimension, and close writes out the held lines.
 */
#include "cube/agg_writer.h"

#include <charconv>
#include <cstring>

#include "cube/compute_aggs.h"
#include "kavf_exception.h"
#include "kavf_file.h"
#include "message_ids.h"

AggregateWriter::AggregateWriter(const std::string& fileName, CubeSource& cube, const AggInfo& info,
                                 std::ostream& out)
    : cube_(cube), info_(info), fileName_(fileName) {
  // An empty name or a failed open prints the name and raises an internal error.
  if (fileName.empty() || !file_.open(fileName, KAVF_OUT | KAVF_TRUNC | KAVF_BINARY)) {
    out << "Can not open file " << fileName << '\n';
    KAVFException::raise(msg::kInternal, "AggregateWriter: open file");
  }
  // The text is built in text_ and written from there in blocks.
  writer_ =
      std::make_unique<RecordWriter>(file_.fd(), 1, "AggregateWriter:: Write failed : " + fileName);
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
  // At least kWriteChunk bytes, and twice the header, so the header always fits.
  text_.resize(std::max(kWriteChunk, 2 * header.size()));
  std::memcpy(room(header.size()), header.data(), header.size());
  end_ += header.size();
  // lineStart_ marks the end of the complete lines, and the header counts as one.
  lineStart_ = end_;
}

AggregateWriter::~AggregateWriter() = default;

// Grows the dimension's table up to member + 1. A name with its leading tab is kept inline when it
// fits in kSlot bytes, otherwise in longText.
const AggregateWriter::Field& AggregateWriter::newField(int i, uint32_t member) {
  auto& names = names_[i];
  if (member >= names.size()) names.resize(member + 1);
  Field& f = names[member];
  const std::string text = '\t' + cube_.displayName(info_.cubeByDim(i), member);
  f.size = text.size();
  if (f.size <= kSlot) {
    std::memcpy(f.text, text.data(), f.size);
  } else {
    f.longText = text;
  }
  return f;
}

void AggregateWriter::makeRoom(size_t n) {
  writeLines();
  // Complete lines are written out first, so the buffer grows only when the open line and n more
  // bytes do not fit. It grows to at least double its size.
  if (end_ + n > text_.size()) text_.resize(std::max(2 * text_.size(), end_ + n));
}

// Writes the whole lines held; the open line moves to the front.
void AggregateWriter::writeLines() {
  // The open line is kept and moved to the front, so a line is never split across writes.
  if (lineStart_ > 0) writer_->appendBlock(text_.data(), lineStart_);
  std::memmove(text_.data(), text_.data() + lineStart_, end_ - lineStart_);
  end_ -= lineStart_;
  lineStart_ = 0;
}

void AggregateWriter::writeNode(const Node& node) {
  const Literal& lit = node.literal;
  const int u = info_.numCubeBy();
  const AggInfo& layout = node.layout ? *node.layout : info_;
  // A record holds one 4-byte member word per literal pair, followed by the values block at kb.
  const size_t kb = 4 * static_cast<size_t>(lit.length());
  const int numFuncs = layout.numFuncs();

  std::string prefix;
  std::vector<int> posOf(u, -1);
  for (int j = 0; j < lit.length(); ++j) posOf[lit.dim(j)] = j;
  for (int i = 0; i < u; ++i) {
    if (i > 0) prefix += ',';
    // For u = 3 and the literal 1^2,3^1, posOf is {0, -1, 1} and the prefix is "2,0,1".
    prefix += std::to_string(posOf[i] < 0 ? 0 : lit.level(posOf[i]));
  }
  // The prefix padded, to be copied as one block of kPrefix bytes when it fits.
  constexpr size_t kPrefix = 32;
  char padded[kPrefix] = {};
  std::memcpy(padded, prefix.data(), std::min(prefix.size(), kPrefix));

  // Each line is built at the end of the text buffer: fields come from the per-member table,
  // numbers are formatted in place.
  constexpr size_t kNumber = 64;
  NodeReader reader(node);
  for (const char* r; (r = reader.next());) {
    if (prefix.size() <= kPrefix) {
      // A full padded block is copied, but end_ advances only by the prefix length, so the next
      // field overwrites the padding.
      std::memcpy(room(kPrefix), padded, kPrefix);
    } else {
      std::memcpy(room(prefix.size()), prefix.data(), prefix.size());
    }
    end_ += prefix.size();
    for (int i = 0; i < u; ++i) {
      if (posOf[i] < 0) {
        std::memcpy(room(4), "\tALL", 4);
        end_ += 4;
        continue;
      }
      uint32_t m;
      std::memcpy(&m, r + 4 * posOf[i], 4);
      const Field& f = field(i, m);
      if (f.size <= kSlot) {
        // As with the prefix, a whole slot is copied but only f.size bytes are kept.
        std::memcpy(room(kSlot), f.text, kSlot);
      } else {
        std::memcpy(room(f.size), f.longText.data(), f.size);
      }
      end_ += f.size;
    }
    for (int f = 0; f < numFuncs; ++f) {
      // The room for a tab and a number is taken before formatting. end_ is then set from the
      // written end, since room may move the buffer.
      char* o = room(kNumber + 2);
      *o++ = '\t';
      o = std::to_chars(o, o + kNumber, layout.getVal(r + kb, f, 0)).ptr;
      end_ = static_cast<size_t>(o - text_.data());
    }
    *room(1) = '\n';
    // The newline completes the line, so the next flush may write it.
    lineStart_ = ++end_;
    ++lines_;
  }
}

void AggregateWriter::close() {
  // Once the writer has been released, further calls do nothing.
  if (!writer_) return;
  writeLines();
  writer_->flush();
  writer_.reset();
  file_.close();
}
