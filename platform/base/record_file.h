// A file of fixed size written in place for the life of its owner, made for
// a record that must outlive the process: each write is one pwrite(2), in
// the kernel's page cache when it returns, so it survives the process being
// killed (SIGKILL included), though not a crash of the machine.
//
// CreateExclusive never takes over a file that holds something, nor a path
// that is a symbolic link: the path is created with O_CREAT|O_EXCL, or else
// an existing file is used only when it is a regular file of size 0, opened
// with O_NOFOLLOW. The file is locked (flock, exclusive) while it is open,
// so two processes cannot both take the same empty file. A failed call
// leaves the path as it found it: a file it created is removed, an empty one
// it had begun to fill is emptied again.
//
// The file is written through its descriptor, never through a mapping: a
// file that someone else cuts short while it is open (truncate) costs the
// writer an error value, where a store into a mapping past the new end
// would end the process with SIGBUS. Each write first checks that the file
// still has its size, and writes nothing into one that has not: a write
// past the end of a cut file would grow it again, with a hole where the cut
// part was. (A cut that falls between that check and the write is found by
// the next write, unless that write is into the last bytes of the file,
// which gives it back its whole size.)
//
// Blocking system calls in CreateExclusive, WriteAt and the destructor, on
// the calling thread; WriteAt may be called from any thread, concurrently
// for different bytes, while the owner lives. One RecordFile owns the
// descriptor and its lock; the destructor closes it (the file stays).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace platform {

class RecordFile {
 public:
  // Creates (or takes the empty file at) `path` and sizes it to `size` bytes
  // of zeros (size > 0), with its blocks reserved. The error names the step,
  // the path and the reason ("open DIR/x: No such file or directory";
  // "DIR/x exists and holds 260096 bytes"; "DIR/x is a symbolic link").
  static Result<std::unique_ptr<RecordFile>> CreateExclusive(const std::string& path, size_t size);

  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;
  ~RecordFile();

  // Writes `bytes` at `offset` (within the size). Refused, with nothing
  // written, when the file no longer has its size ("DIR/x is 4096 bytes, not
  // 260096: it was changed from outside"); else the error of the write.
  [[nodiscard]] Error WriteAt(size_t offset, std::span<const std::byte> bytes) const;

  size_t Size() const { return size_; }
  const std::string& Path() const { return path_; }

 private:
  RecordFile(std::string path, int fd, size_t size)
      : path_(std::move(path)), fd_(fd), size_(size) {}

  std::string path_;
  int fd_;
  size_t size_;
};

}  // namespace platform
