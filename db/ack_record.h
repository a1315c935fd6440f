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
// The header is written whole by Create, before any worker starts, its
// magic last. A slot is written only by the thread that has just seen its
// worker's write acknowledged: its newest, first and count in one write of
// 24 bytes (platform/base/record_file.h), from a copy of the slots kept in
// memory, so the file is never read back. No lock. A reader of a live file
// may see a slot half written; a reader of the file of an ended process
// (killed or not) sees every acknowledgement recorded before the end.
//
// A record that is changed from outside while the run writes it (cut short
// by truncate, say) is not written any more: the first write that finds it
// so logs one line ("[Acks] record fail: ..."), and the load goes on
// without it. The verifier then refuses the file for its size.
//
// One AckRecord owns its file; Record may be called from any thread while
// it lives, concurrently for different workers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/record_file.h"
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
  std::string redacted_url;  // the connection string with its password masked
  int64_t start_millis = 0;  // Unix milliseconds
  int64_t pid = 0;
};

class AckRecord {
 public:
  // Makes the file at `path` (platform::RecordFile::CreateExclusive: a file
  // that exists and holds anything is refused, and so is a symbolic link)
  // with `slots` slots, all zero, and writes the header from `run`.
  static platform::Result<std::unique_ptr<AckRecord>> Create(const std::string& path,
                                                             uint32_t slots, const AckRunInfo& run);

  // Records an acknowledged write of worker `worker` whose update_time was
  // `update_millis`. A worker outside the slots is not recorded, nor anything
  // once the file was found changed from outside. Only one thread at a time
  // records for a given worker (its writes follow each other).
  void Record(int64_t worker, int64_t update_millis) noexcept;

  // Whether the file was found changed from outside (and is no longer
  // written).
  bool Damaged() const { return damaged_.load(std::memory_order_relaxed); }

  uint32_t Slots() const { return slots_; }
  const std::string& Path() const { return file_->Path(); }

 private:
  // A slot's values, as last written.
  struct SlotValues {
    int64_t newest = 0;
    int64_t first = 0;
    uint64_t count = 0;
  };

  AckRecord(std::unique_ptr<platform::RecordFile> file, uint32_t slots)
      : file_(std::move(file)), slots_(slots), written_(new SlotValues[slots]) {}

  std::unique_ptr<platform::RecordFile> file_;
  uint32_t slots_;
  std::unique_ptr<SlotValues[]> written_;  // one per slot; each only by its worker's thread
  std::atomic<bool> damaged_{false};
};

}  // namespace db
