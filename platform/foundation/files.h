// The file chores every tool needs, each with one contract: an owning descriptor, reading a
// regular file up to a limit, replacing a file atomically and durably, and the home folder.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace foundation {

// Owns one file descriptor and closes it when it goes, so an early return or an exception cannot
// leak it. Move-only; -1 means none.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept;
  // Closes the one held (if any) and holds fd instead.
  void reset(int fd = -1) noexcept;
  // Closes now and reports what close said (0, or -1 with errno), for writers whose data is only
  // safe once close succeeds.
  int close() noexcept;

 private:
  int fd_ = -1;
};

enum class ReadStatus {
  ok,
  cannotOpen,  // missing, not permitted, ...; errno tells
  notRegular,  // a folder, a FIFO, a device, a socket
  tooLarge,    // more bytes than the limit
  failed,      // a read error; errno tells
};

struct FileContents {
  ReadStatus status = ReadStatus::cannotOpen;
  std::string text;  // the whole file when status is ok, else empty

  explicit operator bool() const { return status == ReadStatus::ok; }
};

// The whole of the regular file at path, at most limit bytes. Opened without blocking and checked
// before reading, so a FIFO or a device gives notRegular instead of a hang or an endless read.
FileContents readRegularFile(const std::string& path, size_t limit);
// The same for the entry name in the folder dirFd is open on (AT_FDCWD: relative to the working
// folder), sparing the lookup of the folder for every file of a listing.
FileContents readRegularFile(int dirFd, const char* name, size_t limit);
// The same for an entry that its folder's listing gave as a regular file, as a listing of
// thousands of small files reads them: a symbolic link put in its place is not followed, and a
// file that fits buffer takes one read and no question about its kind or size. A larger one is
// read as above. buffer and text are the caller's, kept from file to file so that neither is
// allocated anew; text holds the whole file when the status is ok, else nothing.
ReadStatus readListedRegularFile(int dirFd, const char* name, size_t limit, std::string& buffer,
                                 std::string& text);

// Replaces the file at path with content so that a reader, even after a crash, sees the old file
// or the new one and never a part: a temporary file made exclusively beside it (a hidden name no
// one else can plant), written, flushed to disk, renamed over path, and the folder flushed. Never
// creates folders. On failure nothing is left behind and errno tells why. The new file gets mode
// (less the umask).
[[nodiscard]] bool writeFileAtomically(const std::string& path, std::string_view content,
                                       mode_t mode = 0644);

// The user's home folder: HOME when set and not empty, else the password database's entry, else
// empty.
std::string homeFolder();

// A new random (version 4) UUID, in upper case as the platform writes them.
std::string newUuid();

// text without the ASCII white space (space, tab, line feed, carriage return, vertical tab, form
// feed) at either end.
std::string_view trimmedAscii(std::string_view text);

}  // namespace foundation
