/*
 * Creates uniquely named temporary files and directories and tracks the files so they can be
 * removed later, including from a thread that ends the process on a signal. makeTempFile creates a
 * file exclusively and stores its name in a slot of a name table. registerOpenFile ties a
 * descriptor to that slot, and removing the slot closes those descriptors before unlinking the
 * file. One recursive mutex guards both tables. Names are a prefix plus a random number below
 * 32768, retried on collision, with a fallback to mkstemp or mkdtemp in the system directory when
 * the given directory is unusable.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "kavf_exception.h"
#include "kavf_temp.h"
#include "kavf_trace.h"
#include "message_ids.h"
#include "message_stream.h"
#include "registry.h"

namespace {

// Bounds the retries on EEXIST, since only 32768 suffixes exist and a crowded directory could
// otherwise loop for a long time.
constexpr int kAttempts = 10000;

// A descriptor open on a registered temporary file: unregisterOpenFile matches it by fd, and slot
// removal matches it by slot.
struct OpenEntry {
  int fd;
  int slot;
  std::string name;
};

// Slots of removed names stay empty so that a slot keeps naming the same file.
struct Registries {
  std::vector<std::string> names;  // "" = free slot
  std::vector<OpenEntry> open;
  // Number of non-empty name slots, kept in step by makeTempFile and removeTempFileBySlot so that
  // registeredCount need not scan.
  int live = 0;
};

// Function-local statics, so each table is built on first use whatever the static initialisation
// order.
Registries& reg() {
  static Registries r;
  return r;
}

// Guards both registries: a thread that ends the process on a signal removes the files while
// the program's own thread may be making one (recursive: the functions call one another).
std::recursive_mutex& regMutex() {
  static std::recursive_mutex m;
  return m;
}
using RegLock = std::lock_guard<std::recursive_mutex>;

template <class Vec, class T>
void growingPush(Vec& v, T&& item, bool openList) {
  // Reserves 16 entries on the first push; on bad_alloc it reports to std::cout for the open list
  // and to the message stream otherwise, then raises kOutOfMemory.
  try {
    if (v.capacity() == 0) v.reserve(16);
    v.push_back(std::forward<T>(item));
  } catch (const std::bad_alloc&) {
    if (openList) {
      std::cout << "Not enough available memory to allocate cvFileHandleList with size "
                   "ivHandleUsedCount = "
                << v.size() << std::endl;
      KAVFException::raise(msg::kOutOfMemory);
    }
    varsift::messageStream()
        << "Not enough available memory to allocate ivMember with size ivMemberMaxCount"
        << std::endl;
    KAVFException::raise(msg::kOutOfMemory);
  }
}

// Seeded from the steady clock XORed with the pid shifted by 16 bits; being thread_local, it is
// drawn from without a lock.
std::mt19937& rng() {
  thread_local std::mt19937 gen(static_cast<unsigned>(
      std::chrono::steady_clock::now().time_since_epoch().count() ^ (getpid() << 16)));
  return gen;
}

// Yields 0 to 32767, so a suffix of one to five digits.
int nextRandom() {
  return static_cast<int>(rng()() % 32768);
}

// True only for an existing directory that the process may search; a null or empty path is false,
// which sends callers to the system directory.
bool isDirectory(const char* path) {
  struct stat st;
  return path && *path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
         ::access(path, X_OK) == 0;
}

// Checked for each candidate because the suffix length varies.
bool validLength(const std::string& s) {
  return !s.empty() && s.size() <= KAVFTemp::kMaxPath;
}

// mkstemp in the system's temporary directory, with the prefix.
std::optional<std::string> systemTempName(const char* prefix) {
  // mkstemp fills in the six Xs and creates the file with mode 0600; the descriptor is closed at
  // once, so the file stays on disk and only its name is returned.
  std::string templ = varsift::systemTempDir() + "/" + (prefix ? prefix : "") + "XXXXXX";
  if (templ.size() > KAVFTemp::kMaxPath) return std::nullopt;
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  int fd = ::mkstemp(buf.data());
  if (fd < 0) return std::nullopt;
  ::close(fd);
  return std::string(buf.data());
}

std::optional<std::string> systemTempDirName(const char* name) {
  std::string templ = varsift::systemTempDir() + "/" + (name ? name : "") + "XXXXXX";
  if (templ.size() > KAVFTemp::kMaxPath) return std::nullopt;
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // mkdtemp creates the directory with mode 0700 and rewrites the Xs in buf in place.
  if (!::mkdtemp(buf.data())) return std::nullopt;
  return std::string(buf.data());
}

}  // namespace

namespace varsift {
std::string systemTempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return t;
  return "/tmp";
}
}  // namespace varsift

namespace varsift::detail {
void registerOpenFile(int fd, const char* name) {
  RegLock lock(regMutex());
  // Only names that are in the name table are recorded; other names are ignored.
  int slot = KAVFTemp::slotOf(name);
  if (slot < 0) return;
  growingPush(reg().open, OpenEntry{fd, slot, name}, true);
}

void unregisterOpenFile(int fd) {
  RegLock lock(regMutex());
  auto& open = reg().open;
  // Drops the first entry with this descriptor; an unknown fd does nothing.
  for (size_t i = 0; i < open.size(); ++i) {
    if (open[i].fd == fd) {
      open.erase(open.begin() + static_cast<ptrdiff_t>(i));
      return;
    }
  }
}
}  // namespace varsift::detail

// Creating with O_EXCL reserves the name. For example, prefix "t" in "/d" might try "/d/t4821".
// Only EEXIST leads to another try; any other error, or a name that is too long, returns no name.
std::optional<std::string> KAVFTemp::uniqueName(const char* dir, const char* prefix) {
  if (!isDirectory(dir)) return systemTempName(prefix);
  std::string base = std::string(dir) + "/" + (prefix ? prefix : "");
  for (int i = 0; i < kAttempts; ++i) {
    std::string candidate = base + std::to_string(nextRandom());
    if (!validLength(candidate)) return std::nullopt;
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> KAVFTemp::makeTempFile(const char* dir, const char* prefix) {
  // Held from creating the file to registering it, so that no file escapes removeAllAndHold.
  RegLock lock(regMutex());
  auto name = uniqueName(dir, prefix);
  if (!name) return name;
  auto& names = reg().names;
  // The first free slot is reused before the table grows, so the slot of a live name never shifts.
  for (auto& slot : names) {
    if (slot.empty()) {
      slot = *name;
      ++reg().live;
      return name;
    }
  }
  growingPush(names, *name, false);
  ++reg().live;
  return name;
}

// An empty name is refused because empty strings mark free slots and would otherwise match one.
int KAVFTemp::slotOf(const char* name) {
  if (!name || !*name) return -1;
  RegLock lock(regMutex());
  const auto& names = reg().names;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

int KAVFTemp::registeredCount() {
  RegLock lock(regMutex());
  return reg().live;
}
int KAVFTemp::openCount() {
  RegLock lock(regMutex());
  return static_cast<int>(reg().open.size());
}

// Closes and drops every descriptor recorded on the slot, unlinks the file, then empties the slot
// without shrinking the table; a slot that is out of range or already free is ignored.
void KAVFTemp::removeTempFileBySlot(int slot) {
  if (slot < 0) {
    std::cout << "The offset was found to be out of valid range in closeHandles()." << std::endl;
    return;
  }
  RegLock lock(regMutex());
  auto& r = reg();
  if (static_cast<size_t>(slot) >= r.names.size() || r.names[slot].empty()) return;
  for (size_t i = 0; i < r.open.size();) {
    if (r.open[i].slot == slot) {
      ::close(r.open[i].fd);
      r.open.erase(r.open.begin() + static_cast<ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  ::unlink(r.names[slot].c_str());
  r.names[slot].clear();
  --r.live;
}

void KAVFTemp::removeTempFile(const char* name) {
  if (!name || !*name) return;
  RegLock lock(regMutex());
  int slot = slotOf(name);
  // A name that is not registered is still unlinked, but there is no descriptor to close.
  if (slot >= 0) {
    removeTempFileBySlot(slot);
  } else {
    ::unlink(name);
  }
}

void KAVFTemp::removeAll() {
  RegLock lock(regMutex());
  auto& r = reg();
  for (size_t i = 0; i < r.names.size(); ++i) {
    if (!r.names[i].empty()) removeTempFileBySlot(static_cast<int>(i));
  }
  // Once every slot is removed, both tables are replaced by empty ones, which frees their storage.
  r.names = {};
  r.open = {};
  r.live = 0;
}

// Because the mutex is recursive, removeAll can take it again on this thread after the lock is
// already held.
void KAVFTemp::removeAllAndHold() {
  regMutex().lock();  // never released: the process is about to end
  removeAll();
}

// A given base that is not a directory is logged before the fallback to mkdtemp. Otherwise mkdir
// with mode 0700 is retried with new suffixes only on EEXIST.
std::optional<std::string> KAVFTemp::uniqueDirName(const char* base, const char* name) {
  if (base && *base && !isDirectory(base)) {
    KAVF_TRACE("tmpdir ", base, " does not exist. Standard location will be used instead.");
  }
  if (!isDirectory(base)) return systemTempDirName(name);
  std::string prefix = std::string(base) + "/" + (name ? name : "");
  for (int i = 0; i < kAttempts; ++i) {
    std::string candidate = prefix + std::to_string(nextRandom());
    if (!validLength(candidate)) return std::nullopt;
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// Returns 0 or -2; a path of exactly kMaxPath characters is refused here, although validLength
// accepts that length.
int KAVFTemp::createDir(const char* path) {
  if (!path || !*path || std::strlen(path) >= kMaxPath) return -2;
  return ::mkdir(path, 0700) == 0 ? 0 : -2;
}

int KAVFTemp::removeDir(const char* path) {
  if (!path || !*path || std::strlen(path) >= kMaxPath) return -2;
  std::error_code ec;
  // symlink_status makes a link to a directory fail this check, so remove_all only runs on a real
  // directory.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return -2;
  std::filesystem::remove_all(path, ec);
  return ec ? -2 : 0;
}
