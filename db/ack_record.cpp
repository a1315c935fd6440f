#include "db/ack_record.h"

#include <atomic>
#include <bit>
#include <cstring>

namespace db {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the record's integers are stored as the host has them");
static_assert(acks::kUrlOffset == acks::kDatabaseOffset + acks::kDatabaseSize);
static_assert(acks::kUrlOffset + acks::kUrlSize <= acks::kHeaderSize);

struct Slot {
  int64_t newest;
  int64_t first;
  uint64_t count;
  uint64_t reserved;
};
static_assert(sizeof(Slot) == acks::kSlotSize);
static_assert(std::atomic_ref<int64_t>::is_always_lock_free &&
              std::atomic_ref<uint64_t>::is_always_lock_free);

template <class T>
void Put(std::byte* at, T v) {
  std::memcpy(at, &v, sizeof v);
}

// `text` into a NUL-padded field of `size` bytes, cut (ending in `cutMark`)
// when it leaves no room for one NUL.
void PutText(std::byte* at, size_t size, std::string_view text, std::string_view cutMark) {
  std::string s(text);
  if (s.size() >= size) s = s.substr(0, size - 1 - cutMark.size()) + std::string(cutMark);
  std::memcpy(at, s.data(), s.size());
}

}  // namespace

platform::Result<std::unique_ptr<AckRecord>> AckRecord::Create(const std::string& path,
                                                               uint32_t slots,
                                                               const AckRunInfo& run) {
  if (slots == 0) return platform::Error("an acknowledgement record needs at least one slot");
  platform::Result<std::unique_ptr<platform::MappedFile>> file =
      platform::MappedFile::CreateExclusive(path,
                                            acks::kHeaderSize + size_t{slots} * acks::kSlotSize);
  if (!file.Ok()) return file.Error();
  std::byte* h = (*file)->Bytes().data();  // zeros, fresh from the file system
  Put<uint32_t>(h + 16, acks::kVersion);
  Put<uint32_t>(h + 20, acks::kHeaderSize);
  Put<uint32_t>(h + 24, slots);
  Put<uint32_t>(h + 28, acks::kSlotSize);
  Put<int64_t>(h + 32, run.startMillis);
  Put<int64_t>(h + 40, run.pid);
  PutText(h + acks::kDatabaseOffset, acks::kDatabaseSize, run.database, "");
  PutText(h + acks::kUrlOffset, acks::kUrlSize, run.redactedUrl, "...");
  // The magic last: a header cut short by the end of the process is not
  // taken for a record.
  std::memcpy(h, acks::kMagic, sizeof acks::kMagic);
  return std::unique_ptr<AckRecord>(new AckRecord(std::move(*file), slots));
}

void AckRecord::Record(int64_t worker, int64_t updateMillis) noexcept {
  if (worker < 0 || worker >= static_cast<int64_t>(slots_)) return;
  auto* slot = reinterpret_cast<Slot*>(file_->Bytes().data() + acks::kHeaderSize) + worker;
  std::atomic_ref<uint64_t> count(slot->count);
  const uint64_t n = count.load(std::memory_order_relaxed);
  if (n == 0) std::atomic_ref<int64_t>(slot->first).store(updateMillis, std::memory_order_relaxed);
  std::atomic_ref<int64_t>(slot->newest).store(updateMillis, std::memory_order_relaxed);
  count.store(n + 1, std::memory_order_relaxed);
}

}  // namespace db
