/*
 * Gathers the driver's file helpers: unique temporary names reserved with mkstemp, string
 * operations on slash-separated paths, stdio wrappers for fixed-size records, line-based
 * positioning for FILE and C++ streams, and removal of registered files at process end. The
 * wrappers store each failure through KAVUError::error and return -2 or a short count. The first
 * registration installs removeForNormalExit as a normal-exit handler and removeForAnyEnd through
 * KAVUProcess::atTheEnd. A normal exit therefore removes every registered file, while a fatal end
 * signal runs only removeForAnyEnd.
 */
#include "kav_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "kav_error.h"
#include "kav_process.h"

namespace {

// One registration: the path to unlink and its trigger, kNormalExit or kAnyEnd.
struct FileNameReg {
  std::string name;
  int trigger;
};

// Files to remove at the end. Registrations are made from the main thread before work starts.
struct Registry {
  std::vector<FileNameReg> registeredFileNames;
  // Reserved capacity tracked here: 0, then 100, then doubled each time the names fill it, so the
  // 101st registration makes it 200.
  size_t nbAllocatedNames = 0;
  bool endActionsInstalled = false;
};

Registry& registry() {
  // Never destroyed: the exit handlers read it after static destructors may have run.
  static Registry* r = new Registry;
  return *r;
}

bool isDir(const char* path) {
  struct stat st;
  return path != nullptr && *path != '\0' && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string errnoText(int e) {
  return std::to_string(e);
}

// Byte count shown as kilobytes for error messages, at least 8 characters wide with six
// significant digits: 30 bytes gives 0.0292969, 0 gives seven blanks and 0, 2048 gives seven
// blanks and 2.
std::string kilobytes(size_t bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%8g", static_cast<double>(bytes) / 1024);
  return text;
}

void removeForNormalExit() {
  KAVUFile::removeRegisteredFiles(KAVUFile::kNormalExit);
}
void removeForAnyEnd() {
  KAVUFile::removeRegisteredFiles(KAVUFile::kAnyEnd);
}

// Returns 1 for a null name without registering it, -2 when the list cannot grow, else 0; the same
// name may be registered more than once.
int registerFile(const char* name, int trigger) {
  if (name == nullptr) return 1;
  Registry& r = registry();
  try {
    if (!r.endActionsInstalled) {
      r.endActionsInstalled = true;
      KAVUProcess::atNormalExit(removeForNormalExit);
      KAVUProcess::atTheEnd(removeForAnyEnd);
    }
    if (r.registeredFileNames.size() == r.nbAllocatedNames) {
      size_t grown = r.nbAllocatedNames == 0 ? 100 : 2 * r.nbAllocatedNames;
      r.registeredFileNames.reserve(grown);
      r.nbAllocatedNames = grown;
    }
    r.registeredFileNames.push_back({name, trigger});
  } catch (const std::bad_alloc&) {
    return -2;
  }
  return 0;
}

// Counts line feeds from the start up to `limit` bytes (all when negative). Returns the count
// and leaves the stream wherever reading stopped.
template <typename Next>
long countLineFeeds(Next next, long long limit) {
  long lines = 0;
  // A limit equal to a byte offset counts exactly the line feeds before that offset.
  for (long long i = 0; limit < 0 || i < limit; ++i) {
    int c = next();
    if (c == EOF) break;
    if (c == '\n') ++lines;
  }
  return lines;
}

template <typename Next>
int skipLines(Next next, long n) {
  // Leaves the stream just after the nth line feed; n of 0 or less reads nothing and returns 0,
  // and reaching the end first returns -2.
  for (long seen = 0; seen < n;) {
    int c = next();
    if (c == EOF) return -2;
    if (c == '\n') ++seen;
  }
  return 0;
}

}  // namespace

KAVString KAVUFile::getTempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = P_tmpdir;
  // A directory name longer than 1000 bytes is not used; the caller gets an empty text.
  if (std::strlen(dir) > 1000) return KAVString();
  return KAVString(dir);
}

std::optional<std::string> KAVUFile::newTempDirFileName(const char* dir, const char* prefix) {
  std::string wanted = dir != nullptr ? dir : "";
  std::string base;
  // The requested directory is used only when it exists; otherwise the name is made in the
  // temporary directory, with P_tmpdir when that text is empty.
  if (isDir(wanted.c_str())) {
    base = wanted;
  } else {
    KAVString tmp = getTempDirectory();
    base = tmp.empty() ? std::string(P_tmpdir) : std::string(tmp.c_str());
  }
  std::string name = concatPathFileName(base.c_str(), prefix);
  name += "XXXXXX";
  errno = 0;
  // mkstemp replaces the six X characters in place and creates the file, reserving the name; errno
  // is cleared first so a zero afterwards selects the error without errno text.
  int fd = mkstemp(name.data());
  if (fd < 0) {
    int e = errno;
    if (e != 0) {
      KAVUError::error(-2, KAV_ERR_TEMPNAME, errnoText(e).c_str(), std::strerror(e));
    } else {
      KAVUError::error(-2, KAV_ERR_TEMPNAME_NOERRNO);
    }
    return std::nullopt;
  }
  close(fd);
  // Kept when no directory was requested or the name already lies in it, which is the case when
  // that directory exists.
  if (wanted.empty() || name.compare(0, wanted.size(), wanted) == 0) return name;
  // The directory does not exist: the name is moved into it and nothing is reserved.
  unlink(name.c_str());
  // For a missing /s/m and prefix x, a name such as /tmp/xABCDEF becomes /s/m/xABCDEF.
  return concatPathFileName(wanted.c_str(), name.c_str() + basenameIndex(name.c_str()));
}

std::optional<std::string> KAVUFile::newTempFileName(const char* prefix) {
  return newTempDirFileName(nullptr, prefix);
}

int KAVUFile::exists(const char* path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0 ? 1 : 0;
}

int KAVUFile::isDirectory(const char* path) {
  return isDir(path) ? 1 : 0;
}

// Append-and-read mode creates a missing file and leaves an existing one unchanged, so a
// successful check can leave a new empty file behind.
int KAVUFile::isWritableFile(const char* path) {
  if (path == nullptr) return 0;
  FILE* f = std::fopen(path, "a+");
  if (f == nullptr) return 0;
  std::fclose(f);
  return 1;
}

int KAVUFile::isWritableDir(const char*) {
  return 1;
}

// Adds a slash only after a non-empty directory that lacks one: /tmp and /tmp/ with a.txt both
// give /tmp/a.txt, an empty or null directory gives the bare name, and a null name gives the
// directory with its slash.
std::string KAVUFile::concatPathFileName(const char* dir, const char* name) {
  std::string path = dir != nullptr ? dir : "";
  if (!path.empty() && path.back() != '/') path += '/';
  if (name != nullptr) path += name;
  return path;
}

size_t KAVUFile::basenameIndex(const char* path) {
  if (path == nullptr) return 0;
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
}

// Cuts the path in place at its last slash: /a/b/c.txt becomes /a/b, /c.txt becomes /, a/ becomes
// a, and a path without a slash, the empty one included, becomes a dot.
std::string& KAVUFile::dirname(std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    path = ".";
  } else {
    path.resize(slash == 0 ? 1 : slash);
  }
  return path;
}

std::string KAVUFile::makeTaskFileName(const char* name, int task) {
  std::string text = name != nullptr ? name : "";
  std::string suffix = ".I" + std::to_string(task);
  // A name written as //'...' keeps its closing quote last: //'HLQ.DATA' with task 3 gives
  // //'HLQ.DATA.I3'. Any other name gets the suffix at its end.
  if (text.size() >= 4 && text.compare(0, 3, "//'") == 0 && text.back() == '\'') {
    text.insert(text.size() - 1, suffix);
  } else {
    text += suffix;
  }
  return text;
}

FILE* KAVUFile::fopenFixRec(const char* path, const char* mode, long, long) {
  errno = 0;
  FILE* file = (path != nullptr && mode != nullptr) ? std::fopen(path, mode) : nullptr;
  if (file == nullptr) {
    int e = errno;
    if (e != 0) {
      KAVUError::error(-2, KAV_ERR_FOPEN, path, errnoText(e).c_str(), std::strerror(e));
    } else {
      KAVUError::error(-2, KAV_ERR_FOPEN_NOERRNO);
    }
  }
  return file;
}

namespace {

// Uses the errno left by the failed fclose or fflush; returns -2 through KAVUError::error.
int closeOrFlushFailed() {
  int e = errno;
  if (e != 0) {
    return KAVUError::error(-2, KAV_ERR_FCLOSE, std::to_string(e).c_str(), std::strerror(e));
  }
  return KAVUError::error(-2, KAV_ERR_FCLOSE_NOERRNO);
}

}  // namespace

int KAVUFile::fcloseFixRec(FILE* file) {
  if (file == nullptr) return KAVUError::error(-2, KAV_ERR_FCLOSE_NOERRNO);
  errno = 0;
  return std::fclose(file) == 0 ? 0 : closeOrFlushFailed();
}

int KAVUFile::closeFileFixRec(FILE* file) {
  return fcloseFixRec(file);
}

int KAVUFile::fflushFixRec(FILE* file) {
  if (file == nullptr) return KAVUError::error(-2, KAV_ERR_FCLOSE_NOERRNO);
  errno = 0;
  return std::fflush(file) == 0 ? 0 : closeOrFlushFailed();
}

int KAVUFile::rewindFixRec(FILE* file) {
  errno = 0;
  if (file != nullptr && std::fseek(file, 0, SEEK_SET) == 0) {
    // Clears the end-of-file and error flags as rewind would, after a seek whose failure can be
    // seen.
    std::clearerr(file);
    return 0;
  }
  // A null file sets no errno here and is reported as EBADF.
  int e = errno != 0 ? errno : EBADF;
  return KAVUError::error(-2, KAV_ERR_REWIND, std::to_string(e).c_str(), std::strerror(e));
}

size_t KAVUFile::fwriteFixRecN(const void* buffer, size_t recordSize, size_t count, FILE* file) {
  if (file == nullptr || buffer == nullptr) return 0;
  errno = 0;
  size_t written = std::fwrite(buffer, recordSize, count, file);
  // The result counts whole records; a short count stores the kilobytes written and asked for.
  if (written < count) {
    int e = errno;
    std::string done = kilobytes(written * recordSize);
    std::string asked = kilobytes(count * recordSize);
    if (e != 0) {
      KAVUError::error(-2, KAV_ERR_FWRITE, done.c_str(), asked.c_str(), std::strerror(e));
    } else {
      KAVUError::error(-2, KAV_ERR_FWRITE_NOERRNO, done.c_str(), asked.c_str());
    }
  }
  return written;
}

size_t KAVUFile::freadFixRecN(void* buffer, size_t recordSize, size_t count, FILE* file) {
  if (file == nullptr || buffer == nullptr) return 0;
  errno = 0;
  size_t read = std::fread(buffer, recordSize, count, file);
  if (read < count) {
    // errno is reported only when the stream's error flag is set, so a short read at end of file
    // gives the no-errno error.
    int e = std::ferror(file) ? errno : 0;
    std::string done = kilobytes(read * recordSize);
    std::string asked = kilobytes(count * recordSize);
    if (e != 0) {
      KAVUError::error(-2, KAV_ERR_FREAD, done.c_str(), asked.c_str(), std::strerror(e));
    } else {
      KAVUError::error(-2, KAV_ERR_FREAD_NOERRNO, done.c_str(), asked.c_str());
    }
  }
  return read;
}

int KAVUFile::fseekFixRec(FILE* file, long recordSize, long recordNumber, int origin) {
  return std::fseek(file, recordSize * recordNumber, origin);
}

int KAVUFile::tfseekfixrec(FILE* file, long offset, int origin) {
  return std::fseek(file, offset, origin);
}

long KAVUFile::ftellFixRec(FILE* file) {
  return std::ftell(file);
}

// Counts whole records only: 100 bytes of 30-byte records give 3. Returns -1 for a null file, a
// size of 0 or less, or a failed seek. After a successful seek it rewinds, so the caller's
// position is lost.
long KAVUFile::countRecordsFixRec(FILE* file, long recordSize) {
  if (file == nullptr || recordSize <= 0) return -1;
  if (std::fseek(file, 0, SEEK_END) != 0) return -1;
  long length = std::ftell(file);
  std::rewind(file);
  return length < 0 ? -1 : length / recordSize;
}

// Returns the line's length without its line feed; end of file with nothing read returns 0, the
// same as an empty line.
int KAVUFile::fscanLine(FILE* file, char* buffer, size_t max) {
  if (file == nullptr || buffer == nullptr || max == 0) return -1;
  size_t n = 0;
  while (true) {
    int c = std::fgetc(file);
    if (c == EOF || c == '\n') break;
    // Keeps one byte for the terminator and pushes back the byte that does not fit, so the next
    // read continues with it: three with max 4 leaves thr and returns -1.
    if (n + 1 >= max) {
      std::ungetc(c, file);
      buffer[n] = '\0';
      return -1;
    }
    buffer[n++] = static_cast<char>(c);
  }
  buffer[n] = '\0';
  return static_cast<int>(n);
}

std::string KAVUFile::getnewLines(std::istream& in, long n) {
  std::string text;
  for (long seen = 0; seen < n;) {
    int c = in.get();
    if (c == std::char_traits<char>::eof()) break;
    text += static_cast<char>(c);
    if (c == '\n') ++seen;
  }
  return text;
}

std::string KAVUFile::getnewUntilEOF(std::istream& in) {
  std::string text;
  char chunk[4096];
  // The last partial chunk fails the read but still has gcount bytes, which are appended before
  // the loop stops.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<size_t>(in.gcount()));
  }
  return text;
}

int KAVUFile::fseekLine(FILE* file, long n) {
  std::rewind(file);
  if (n < 0) return 1;
  // Line numbers start at ZeroLine, so the file ends just after n - ZeroLine line feeds, or -2 at
  // end of file; a negative n leaves it at the start and returns 1.
  return skipLines([file] { return std::fgetc(file); }, n - ZeroLine);
}

long KAVUFile::ftellLine(FILE* file) {
  long pos = std::ftell(file);
  if (pos < 0) return -1;
  std::rewind(file);
  // Rereads the first pos bytes to count their line feeds, then returns to pos.
  long lines = countLineFeeds([file] { return std::fgetc(file); }, pos);
  std::fseek(file, pos, SEEK_SET);
  return lines;
}

int KAVUFile::seekgLine(std::istream& in, long n) {
  // Cleared first so a stream left failed by an earlier read can seek again.
  in.clear();
  in.seekg(0);
  if (n < 0) return 1;
  int status = skipLines([&in] { return in.get(); }, n - ZeroLine);
  // Running out of text sets failure flags; they are cleared so the stream stays usable at its
  // end.
  if (status != 0) in.clear();
  return status;
}

long KAVUFile::tellgLine(std::istream& in) {
  std::streampos pos = in.tellg();
  if (pos < 0) return -1;
  in.seekg(0);
  long lines = countLineFeeds([&in] { return in.get(); }, static_cast<long long>(pos));
  in.clear();
  in.seekg(pos);
  return lines;
}

int KAVUFile::seekpLine(std::iostream& io, long n) {
  io.clear();
  io.seekg(0);
  if (n < 0) {
    io.seekp(0);
    return 1;
  }
  int status = skipLines([&io] { return io.get(); }, n - ZeroLine);
  io.clear();
  // The write position follows the read position only after a successful skip.
  if (status == 0) io.seekp(io.tellg());
  return status;
}

long KAVUFile::tellpLine(std::iostream& io) {
  // Flushed so tellp includes text still held in the stream's buffer.
  io.flush();
  std::streampos pos = io.tellp();
  if (pos < 0) return -1;
  std::streampos readPos = io.tellg();
  io.seekg(0);
  // The read position is borrowed to count the line feeds before the write position; both
  // positions are then put back.
  long lines = countLineFeeds([&io] { return io.get(); }, static_cast<long long>(pos));
  io.clear();
  io.seekg(readPos);
  io.seekp(pos);
  return lines;
}

int KAVUFile::atexitRemove(const char* name) {
  return registerFile(name, kNormalExit);
}

int KAVUFile::atNormalExitRemove(const char* name) {
  return registerFile(name, kNormalExit);
}

int KAVUFile::atTheEndRemove(const char* name) {
  return registerFile(name, kAnyEnd);
}

void KAVUFile::removeRegisteredFiles(int trigger) {
  // Any value, even an empty one, keeps every file and prints a note to stderr.
  if (std::getenv("KAV_DEBUG") != nullptr) {
    std::fprintf(stderr, "%s is set, no tmp-file removed\n", "KAV_DEBUG");
    return;
  }
  // Open streams need no closing first: a file that is still open can be removed here.
  const std::vector<FileNameReg>& files = registry().registeredFileNames;
  // Walks registrations from last to first; kNormalExit removes every file, any other trigger only
  // those registered with kAnyEnd. Failed unlinks are not reported.
  for (size_t i = files.size(); i-- > 0;) {
    if (trigger == kNormalExit || files[i].trigger == kAnyEnd) {
      unlink(files[i].name.c_str());
    }
  }
}

size_t KAVUFile::nbAllocatedNames() {
  return registry().nbAllocatedNames;
}

size_t KAVUFile::nbRegisteredNames() {
  return registry().registeredFileNames.size();
}
