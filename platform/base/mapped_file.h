// A file of fixed size mapped into memory for the life of its owner, made
// for a record that must outlive the process: stores into the mapping reach
// the kernel's page cache as they are made, so they survive the process
// being killed (SIGKILL included), though not a crash of the machine.
//
// CreateExclusive never takes over a file that holds something: the path is
// created with O_CREAT|O_EXCL, or else an existing file is used only when it
// is a regular file of size 0. The file is locked (flock, exclusive) while it
// is mapped, so two processes cannot both take the same empty file. A failed
// call leaves the path as it found it: a file it created is removed, an
// empty one it had begun to fill is emptied again.
//
// Blocking system calls in CreateExclusive and the destructor, on the
// calling thread; the mapping itself may be read and written from any
// thread while its owner lives. One MappedFile owns the descriptor, its
// lock and the mapping; the destructor unmaps and closes (the file stays).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "platform/base/result.h"

namespace platform {

class MappedFile {
 public:
  // Creates (or takes the empty file at) `path`, sizes it to `size` bytes of
  // zeros (size > 0) and maps it shared and writable. The error names the
  // step, the path and the reason ("open DIR/x: No such file or directory";
  // "DIR/x exists and holds 260096 bytes").
  static Result<std::unique_ptr<MappedFile>> CreateExclusive(const std::string& path, size_t size);

  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<std::byte> Bytes() const { return {static_cast<std::byte*>(base_), size_}; }
  const std::string& Path() const { return path_; }

 private:
  MappedFile(std::string path, int fd, void* base, size_t size)
      : path_(std::move(path)), fd_(fd), base_(base), size_(size) {}

  std::string path_;
  int fd_;
  void* base_;
  size_t size_;
};

}  // namespace platform
