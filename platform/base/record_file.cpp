#include "platform/base/record_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

Error SystemError(const char* op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// Undoes what a failed CreateExclusive did to the path: a file it made goes,
// an empty file it took is emptied again.
void Abandon(const std::string& path, int fd, bool created) {
  if (created) {
    ::unlink(path.c_str());
  } else if (::ftruncate(fd, 0) != 0) {
    // Nothing more can be done; the error that ended the call is reported.
  }
  ::close(fd);
}

}  // namespace

Result<std::unique_ptr<RecordFile>> RecordFile::CreateExclusive(const std::string& path,
                                                                size_t size) {
  if (size == 0) return Error("create " + path + ": a record needs a size");
  bool created = true;
  // O_EXCL with O_CREAT fails on any link, dangling or not; the second open
  // takes an existing file, and never through a link.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0 && errno == ELOOP)
      return Error(path + " is a symbolic link: the record is never written through one");
  }
  if (fd < 0) return SystemError("open", path, errno);

  // The lock first, the size after it: of two processes that found the same
  // empty file, the second sees the first one's lock (or, once that one has
  // gone, its contents).
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (created) ::unlink(path.c_str());
    ::close(fd);
    if (err == EWOULDBLOCK) return Error(path + " is in use by another process");
    return SystemError("lock", path, err);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    Abandon(path, fd, created);
    return SystemError("stat", path, err);
  }
  if (!created) {
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return Error(path + " exists and is not a regular file");
    }
    if (st.st_size != 0) {
      ::close(fd);
      return Error(path + " exists and holds " + std::to_string(st.st_size) +
                   " bytes: the record of an earlier run is never overwritten");
    }
  }
  // posix_fallocate reserves the blocks now, so that a full disk is found
  // here and not at a later write.
  if (const int err = ::posix_fallocate(fd, 0, static_cast<off_t>(size)); err != 0) {
    Abandon(path, fd, created);
    return SystemError("allocate", path, err);
  }
  return std::unique_ptr<RecordFile>(new RecordFile(path, fd, size));
}

Error RecordFile::WriteAt(size_t offset, std::span<const std::byte> bytes) const {
  if (offset > size_ || bytes.size() > size_ - offset)
    return Error("write " + path_ + ": past the end of the record");
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return SystemError("stat", path_, errno);
  if (static_cast<size_t>(st.st_size) != size_)
    return Error(path_ + " is " + std::to_string(st.st_size) + " bytes, not " +
                 std::to_string(size_) + ": it was changed from outside");
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", path_, errno);
    }
    if (n == 0) return Error("write " + path_ + ": nothing written");
    bytes = bytes.subspan(static_cast<size_t>(n));
    offset += static_cast<size_t>(n);
  }
  return Error();
}

RecordFile::~RecordFile() { ::close(fd_); }

}  // namespace platform
