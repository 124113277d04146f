#include "foundation/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace foundation {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int FileDescriptor::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void FileDescriptor::reset(int fd) noexcept {
  if (fd_ >= 0) {
    int saved = errno;  // closing on the way out must not hide why an operation failed
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

int FileDescriptor::close() noexcept {
  int fd = release();
  return fd >= 0 ? ::close(fd) : 0;
}

FileContents readRegularFile(const std::string& path, size_t limit) {
  if (path.find('\0') != std::string::npos) return {};
  return readRegularFile(AT_FDCWD, path.c_str(), limit);
}

FileContents readRegularFile(int dirFd, const char* name, size_t limit) {
  FileContents out;
  if (!name || !*name) return out;
  FileDescriptor fd(::openat(dirFd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return out;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    out.status = ReadStatus::failed;
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.status = ReadStatus::notRegular;
    return out;
  }
  if (static_cast<unsigned long long>(st.st_size) > limit) {
    out.status = ReadStatus::tooLarge;
    return out;
  }
  // Room for the size the file has plus one byte: a short read of a regular file is its end, so a
  // file that does not change meanwhile takes a single read. One that grows is read on in larger
  // pieces, never past the limit.
  std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      if (got > limit) {
        out.status = ReadStatus::tooLarge;
        return out;
      }
      text.resize(std::min(limit + 1, std::max<size_t>(got * 2, 4096)));
    }
    size_t want = text.size() - got;
    ssize_t n = ::read(fd.get(), text.data() + got, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.status = ReadStatus::failed;
      return out;
    }
    got += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < want) break;
  }
  if (got > limit) {
    out.status = ReadStatus::tooLarge;
    return out;
  }
  text.resize(got);
  out.status = ReadStatus::ok;
  out.text = std::move(text);
  return out;
}

ReadStatus readListedRegularFile(int dirFd, const char* name, size_t limit, std::string& buffer,
                                 std::string& text) {
  constexpr size_t kOneRead = 64 * 1024;
  text.clear();
  if (!name || !*name) return ReadStatus::cannotOpen;
  FileDescriptor fd(
      ::openat(dirFd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
  if (!fd) return ReadStatus::cannotOpen;
  if (buffer.size() < kOneRead) buffer.resize(kOneRead);
  // One byte past the limit tells a file over it; a short read of a regular file is its end.
  size_t want = std::min(buffer.size(), limit + 1);
  ssize_t n;
  do {
    n = ::read(fd.get(), buffer.data(), want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return ReadStatus::failed;
  if (static_cast<size_t>(n) == want) {
    if (want > limit) return ReadStatus::tooLarge;
    FileContents whole = readRegularFile(dirFd, name, limit);
    text = std::move(whole.text);
    return whole.status;
  }
  text.assign(buffer.data(), static_cast<size_t>(n));
  return ReadStatus::ok;
}

namespace {

bool writeAll(int fd, std::string_view content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n > 0)
      done += static_cast<size_t>(n);
    else if (n < 0 && errno != EINTR)
      return false;
  }
  return true;
}

// A file made exclusively at a fresh hidden name beside path; tmp receives its name.
FileDescriptor createTemporaryBeside(const std::string& path, mode_t mode, std::string& tmp) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned int r = 0;
    if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != sizeof r)
      r = ::getpid() * 2654435761u + attempt;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x", r);
    tmp = dir + "." + base + suffix;
    FileDescriptor fd(
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd || errno != EEXIST) return fd;
  }
  return FileDescriptor();
}

}  // namespace

bool writeFileAtomically(const std::string& path, std::string_view content, mode_t mode) {
  if (path.empty() || path.back() == '/') {
    errno = EISDIR;
    return false;
  }
  std::string tmp;
  FileDescriptor fd = createTemporaryBeside(path, mode, tmp);
  if (!fd) return false;
  bool ok = writeAll(fd.get(), content) && ::fsync(fd.get()) == 0;
  ok = fd.close() == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    return false;
  }
  // The rename itself is durable once the folder is flushed; the new file is in place either way.
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  FileDescriptor dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd) ::fsync(dirFd.get());
  return true;
}

std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  // getpwuid_r, so that a thread reading the database elsewhere does not change the answer.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir)
    return found->pw_dir;
  return {};
}

std::string newUuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_upper(id, text);
  return text;
}

std::string_view trimmedAscii(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\v\f";
  size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace foundation
