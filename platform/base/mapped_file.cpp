#include "platform/base/mapped_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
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

Result<std::unique_ptr<MappedFile>> MappedFile::CreateExclusive(const std::string& path,
                                                                size_t size) {
  if (size == 0) return Error("map " + path + ": a mapped record needs a size");
  bool created = true;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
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
  // here and not as a SIGBUS at a later store.
  if (const int err = ::posix_fallocate(fd, 0, static_cast<off_t>(size)); err != 0) {
    Abandon(path, fd, created);
    return SystemError("allocate", path, err);
  }
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    const int err = errno;
    Abandon(path, fd, created);
    return SystemError("map", path, err);
  }
  return std::unique_ptr<MappedFile>(new MappedFile(path, fd, base, size));
}

MappedFile::~MappedFile() {
  ::munmap(base_, size_);
  ::close(fd_);
}

}  // namespace platform
