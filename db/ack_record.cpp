#include "db/ack_record.h"

#include <bit>
#include <cstring>
#include <span>

#include "platform/base/log.h"

namespace db {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the record's integers are stored as the host has them");
static_assert(acks::kUrlOffset == acks::kDatabaseOffset + acks::kDatabaseSize);
static_assert(acks::kUrlOffset + acks::kUrlSize <= acks::kHeaderSize);

// What one slot's write carries: its first 24 bytes (the rest stays zero).
constexpr size_t kSlotValuesSize = 24;

template <class T>
void Put(std::byte* at, T v) {
  std::memcpy(at, &v, sizeof v);
}

// `text` into a NUL-padded field of `size` bytes, cut (ending in `cut_mark`)
// when it leaves no room for one NUL.
void PutText(std::byte* at, size_t size, std::string_view text, std::string_view cut_mark) {
  std::string s(text);
  if (s.size() >= size) s = s.substr(0, size - 1 - cut_mark.size()) + std::string(cut_mark);
  std::memcpy(at, s.data(), s.size());
}

}  // namespace

platform::Result<std::unique_ptr<AckRecord>> AckRecord::Create(const std::string& path,
                                                               uint32_t slots,
                                                               const AckRunInfo& run) {
  if (slots == 0) return platform::Error("an acknowledgement record needs at least one slot");
  platform::Result<std::unique_ptr<platform::RecordFile>> file =
      platform::RecordFile::CreateExclusive(path,
                                            acks::kHeaderSize + size_t{slots} * acks::kSlotSize);
  if (!file.Ok()) return file.Error();
  std::byte h[acks::kHeaderSize] = {};
  Put<uint32_t>(h + 16, acks::kVersion);
  Put<uint32_t>(h + 20, acks::kHeaderSize);
  Put<uint32_t>(h + 24, slots);
  Put<uint32_t>(h + 28, acks::kSlotSize);
  Put<int64_t>(h + 32, run.start_millis);
  Put<int64_t>(h + 40, run.pid);
  PutText(h + acks::kDatabaseOffset, acks::kDatabaseSize, run.database, "");
  PutText(h + acks::kUrlOffset, acks::kUrlSize, run.redacted_url, "...");
  const std::span<const std::byte> header(h);
  // The magic last: a header cut short by the end of the process is not
  // taken for a record.
  if (platform::Error err =
          (*file)->WriteAt(sizeof acks::kMagic, header.subspan(sizeof acks::kMagic)))
    return err;
  std::memcpy(h, acks::kMagic, sizeof acks::kMagic);
  if (platform::Error err = (*file)->WriteAt(0, header.first(sizeof acks::kMagic))) return err;
  return std::unique_ptr<AckRecord>(new AckRecord(std::move(*file), slots));
}

void AckRecord::Record(int64_t worker, int64_t update_millis) noexcept {
  if (worker < 0 || worker >= static_cast<int64_t>(slots_) || Damaged()) return;
  SlotValues& slot = written_[static_cast<size_t>(worker)];
  if (slot.count == 0) slot.first = update_millis;
  slot.newest = update_millis;
  ++slot.count;
  std::byte bytes[kSlotValuesSize];
  Put<int64_t>(bytes, slot.newest);
  Put<int64_t>(bytes + 8, slot.first);
  Put<uint64_t>(bytes + 16, slot.count);
  const size_t offset = acks::kHeaderSize + static_cast<size_t>(worker) * acks::kSlotSize;
  if (platform::Error err = file_->WriteAt(offset, bytes)) {
    // Said once, by the first write that finds it; the load goes on.
    if (!damaged_.exchange(true, std::memory_order_relaxed))
      platform::Log("[Acks] record fail: " + err.Message() +
                    "; no further acknowledged writes are recorded, the writes go on");
  }
}

}  // namespace db
