// KAVUFile: file names, temporary names, fixed-record files, line positions and files removed
// at exit. Failures are recorded in KAVUError (ids 2191 to 2203).

#ifndef VARSIFT_UTIL_KAV_FILE_H_
#define VARSIFT_UTIL_KAV_FILE_H_

#include <cstddef>
#include <cstdio>
#include <istream>
#include <optional>
#include <string>

#include "kav_string.h"

class KAVUFile {
 public:
  // Number of the first line of a file for the line operations.
  static constexpr long ZeroLine = 0;

  // Removal triggers of registered files.
  enum Trigger : int { kNormalExit = 0, kAnyEnd = 1 };

  // The system's temporary directory ($TMPDIR, else the C library's default), or the empty
  // text when it is longer than 1000 characters.
  static KAVString getTempDirectory();
  // A new unique file name in `dir` (none or empty: the system's temporary directory) with the
  // prefix. The name is reserved by creating the file empty, so that no other process can take
  // it. None with error 2202 or 2203 when no name could be made. When `dir` does not exist the
  // name is built in `dir` all the same and nothing is created.
  static std::optional<std::string> newTempDirFileName(const char* dir, const char* prefix);
  static std::optional<std::string> newTempFileName(const char* prefix);

  static int exists(const char* path);
  // 1 for a directory, 0 otherwise (also when the path does not exist).
  static int isDirectory(const char* path);
  // 1 when the file can be opened in mode "a+" (which creates a missing file).
  static int isWritableFile(const char* path);
  static int isWritableDir(const char* path);

  // The directory, a "/" when it is not empty and does not end in one, then the name.
  static std::string concatPathFileName(const char* dir, const char* name);
  // Index of the first character of the last path component.
  static size_t basenameIndex(const char* path);
  // Cuts the path before its last "/" (a leading "/" stays); "." without any "/".
  static std::string& dirname(std::string& path);
  // "name.I<task>", or for "//'...'" names the suffix before the closing apostrophe.
  static std::string makeTaskFileName(const char* name, int task);

  // Fixed-record files. The two numbers of fopenFixRec are accepted and not used.
  static FILE* fopenFixRec(const char* path, const char* mode, long recordLength = 0,
                           long blockSize = 0);
  static int fcloseFixRec(FILE* file);
  static int closeFileFixRec(FILE* file);
  static int fflushFixRec(FILE* file);
  static int rewindFixRec(FILE* file);
  static size_t fwriteFixRecN(const void* buffer, size_t recordSize, size_t count, FILE* file);
  static size_t freadFixRecN(void* buffer, size_t recordSize, size_t count, FILE* file);
  static int fseekFixRec(FILE* file, long recordSize, long recordNumber, int origin);
  static int tfseekfixrec(FILE* file, long offset, int origin);
  static long ftellFixRec(FILE* file);
  // File length divided by the record size (the file is rewound); -1 when unknown.
  static long countRecordsFixRec(FILE* file, long recordSize);

  // Reads up to a line feed (not stored) or the end of the file into `buffer` (of `max` bytes)
  // and terminates it. The number of characters, or -1 when the buffer was full first.
  static int fscanLine(FILE* file, char* buffer, size_t max);
  // The next n lines with their line feeds (fewer at the end of the stream).
  static std::string getnewLines(std::istream& in, long n);
  static std::string getnewUntilEOF(std::istream& in);

  // Positions at the start of line n: 0; 1 for a negative n (positioned at the start);
  // -2 when the file has fewer lines.
  static int fseekLine(FILE* file, long n);
  // Number of line feeds before the current position (which does not change).
  static long ftellLine(FILE* file);
  static int seekgLine(std::istream& in, long n);
  static long tellgLine(std::istream& in);
  static int seekpLine(std::iostream& io, long n);
  static long tellpLine(std::iostream& io);

  // Registration of files removed at the end: 0; 1 for no name; -2 when out of memory.
  static int atexitRemove(const char* name);
  static int atNormalExitRemove(const char* name);
  static int atTheEndRemove(const char* name);
  // Trigger 0 removes every registered file, trigger 1 those registered for any end. With
  // "KAV_DEBUG" set nothing is removed.
  static void removeRegisteredFiles(int trigger);

  static size_t nbAllocatedNames();
  static size_t nbRegisteredNames();

  KAVUFile() = delete;
};

#endif  // VARSIFT_UTIL_KAV_FILE_H_
