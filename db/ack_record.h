// The record of acknowledged writes: for every worker, what the server has
// acknowledged, kept in a memory-mapped file so that it outlives the
// process and can be checked against the server afterwards
// (tools/dbstress-verify reads it).
//
// The file layout is a contract with the tools that read it. Every integer
// is little-endian; the file is exactly kHeaderSize + slots x kSlotSize
// bytes.
//
//   header, kHeaderSize (4096) bytes at offset 0
//     offset  size  field
//          0    16  magic: the bytes "dbstress-acks" and three NULs (kMagic)
//         16     4  version, uint32: kVersion (1)
//         20     4  header size, uint32: kHeaderSize
//         24     4  slot count, uint32: one slot per worker, worker i in slot i
//         28     4  slot size, uint32: kSlotSize
//         32     8  process start time, int64: Unix milliseconds (wall clock)
//         40     8  process id, int64
//         48   256  database name: UTF-8, NUL-padded (cut to 255 bytes)
//        304  3584  connection string, its password masked: UTF-8, NUL-padded
//                   (a longer one is cut to 3580 bytes and ends in "...")
//       3888   208  zeros
//   slot i, kSlotSize (32) bytes at offset kHeaderSize + i x kSlotSize
//          0     8  newest: int64, the update_time (Unix milliseconds) of the
//                   worker's newest acknowledged write
//          8     8  first: int64, the update_time of its first acknowledged write
//         16     8  count: uint64, how many of its writes were acknowledged;
//                   0: none, and newest and first are 0
//         24     8  zeros
//
// The header is written whole by Create, before any worker starts. A slot is
// written only by the thread that has just seen its worker's write
// acknowledged, with relaxed atomic stores in the order first (on the first
// acknowledgement), newest, count: no lock, no system call. A reader of a
// live file may see a slot between two of them; a reader of the file of an
// ended process (killed or not) sees every acknowledgement recorded before
// the end.
//
// One AckRecord owns its mapping; Record may be called from any thread
// while it lives, concurrently for different workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/mapped_file.h"
#include "platform/base/result.h"

namespace db {

namespace acks {
inline constexpr char kMagic[16] = "dbstress-acks\0\0";
inline constexpr uint32_t kVersion = 1;
inline constexpr size_t kHeaderSize = 4096;
inline constexpr size_t kSlotSize = 32;
inline constexpr size_t kDatabaseOffset = 48, kDatabaseSize = 256;
inline constexpr size_t kUrlOffset = 304, kUrlSize = 3584;
}  // namespace acks

// What the header says about the run.
struct AckRunInfo {
  std::string database;
  std::string redactedUrl;  // the connection string with its password masked
  int64_t startMillis = 0;  // Unix milliseconds
  int64_t pid = 0;
};

class AckRecord {
 public:
  // Makes the file at `path` (platform::MappedFile::CreateExclusive: a file
  // that exists and holds anything is refused) with `slots` slots, all
  // zero, and writes the header from `run`.
  static platform::Result<std::unique_ptr<AckRecord>> Create(const std::string& path,
                                                             uint32_t slots, const AckRunInfo& run);

  // Records an acknowledged write of worker `worker` whose update_time was
  // `updateMillis`. A worker outside the slots is not recorded. Only one
  // thread at a time records for a given worker (its writes follow each
  // other).
  void Record(int64_t worker, int64_t updateMillis) noexcept;

  uint32_t slots() const { return slots_; }
  const std::string& path() const { return file_->Path(); }

 private:
  AckRecord(std::unique_ptr<platform::MappedFile> file, uint32_t slots)
      : file_(std::move(file)), slots_(slots) {}

  std::unique_ptr<platform::MappedFile> file_;
  uint32_t slots_;
};

}  // namespace db
