// The record of acknowledged writes, read back byte by byte as the contract
// in db/ack_record.h lays it out (the reader tools/dbstress-verify relies on
// the same offsets), after its process was killed, and after someone else
// changed it while it was written.
#include "db/ack_record.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/file.h"
#include "tests/unit/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

template <class T>
T At(const std::string& bytes, size_t offset) {
  T v{};
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

struct SlotView {
  int64_t newest, first;
  uint64_t count, reserved;
};

SlotView SlotAt(const std::string& bytes, size_t i) {
  const size_t o = db::acks::kHeaderSize + i * db::acks::kSlotSize;
  return {At<int64_t>(bytes, o), At<int64_t>(bytes, o + 8), At<uint64_t>(bytes, o + 16),
          At<uint64_t>(bytes, o + 24)};
}

std::string TextAt(const std::string& bytes, size_t offset, size_t size) {
  const std::string field = bytes.substr(offset, size);
  return field.substr(0, field.find('\0'));
}

class AckRecordTest : public testing_support::TempDirTest {};

TEST_F(AckRecordTest, HeaderIsTheContractsLayout) {
  struct Case {
    std::string url;
    std::string stored;
  };
  const std::string long_url = "mongodb://u:******@h/?" + std::string(4000, 'x');
  const Case cases[] = {
      {"mongodb://stress:******@127.0.0.1:27017/?w=majority",
       "mongodb://stress:******@127.0.0.1:27017/?w=majority"},
      {long_url, long_url.substr(0, 3580) + "..."},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = Path("h" + std::to_string(n++));
    const db::AckRunInfo run{"loadtest", c.url, 1797000000123, 4242};
    auto record = db::AckRecord::Create(path, 8000, run);
    ASSERT_TRUE(record.Ok()) << record.Error().Message();
    const std::string bytes = *platform::ReadFile(path);
    ASSERT_EQ(bytes.size(), 4096u + 8000u * 32u);
    EXPECT_EQ(bytes.substr(0, 16), std::string("dbstress-acks\0\0\0", 16));
    EXPECT_EQ(At<uint32_t>(bytes, 16), 1u);
    EXPECT_EQ(At<uint32_t>(bytes, 20), 4096u);
    EXPECT_EQ(At<uint32_t>(bytes, 24), 8000u);
    EXPECT_EQ(At<uint32_t>(bytes, 28), 32u);
    EXPECT_EQ(At<int64_t>(bytes, 32), 1797000000123);
    EXPECT_EQ(At<int64_t>(bytes, 40), 4242);
    EXPECT_EQ(TextAt(bytes, 48, 256), "loadtest");
    EXPECT_EQ(TextAt(bytes, 304, 3584), c.stored);
    EXPECT_EQ(bytes[304 + 3583], '\0');
    EXPECT_EQ(bytes.substr(3888, 208 + 8000 * 32), std::string(208 + 8000 * 32, '\0'));
  }
}

TEST_F(AckRecordTest, SlotsKeepFirstNewestAndCountOfTheirWorkerOnly) {
  auto record = db::AckRecord::Create(Path("r"), 4, db::AckRunInfo{});
  ASSERT_TRUE(record.Ok());
  (*record)->Record(1, 1000);
  (*record)->Record(1, 61000);
  (*record)->Record(1, 60500);  // a clock set back: the newest is the last one acknowledged
  (*record)->Record(3, -5);
  for (int64_t outside : {int64_t{-1}, int64_t{4}, int64_t{1} << 40}) (*record)->Record(outside, 7);
  const std::string bytes = *platform::ReadFile(Path("r"));
  ASSERT_EQ(bytes.size(), 4096u + 4 * 32u);
  const SlotView want[] = {{0, 0, 0, 0}, {60500, 1000, 3, 0}, {0, 0, 0, 0}, {-5, -5, 1, 0}};
  for (size_t i = 0; i < 4; ++i) {
    const SlotView got = SlotAt(bytes, i);
    EXPECT_EQ(got.newest, want[i].newest) << i;
    EXPECT_EQ(got.first, want[i].first) << i;
    EXPECT_EQ(got.count, want[i].count) << i;
    EXPECT_EQ(got.reserved, 0u) << i;
  }
}

TEST_F(AckRecordTest, EverythingRecordedSurvivesSigkill) {
  const std::string path = Path("killed");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto record =
        db::AckRecord::Create(path, 8000, db::AckRunInfo{"db", "mongodb://h/", 1, ::getpid()});
    if (!record.Ok()) ::_exit(3);
    for (int64_t w = 0; w < 8000; ++w)
      for (int64_t k = 0; k <= w % 3; ++k) (*record)->Record(w, 1000 * w + k);
    ::raise(SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  const std::string bytes = *platform::ReadFile(path);
  EXPECT_EQ(At<int64_t>(bytes, 40), child);
  for (int64_t w = 0; w < 8000; ++w) {
    const SlotView s = SlotAt(bytes, static_cast<size_t>(w));
    ASSERT_EQ(s.count, static_cast<uint64_t>(w % 3 + 1)) << w;
    ASSERT_EQ(s.first, 1000 * w) << w;
    ASSERT_EQ(s.newest, 1000 * w + w % 3) << w;
  }
}

// Someone cuts the live record short (truncate -s 4096) or grows it: the
// writes that follow go on without it, the first one says so in one line,
// and the file is left as it was made, for the verifier to refuse.
TEST_F(AckRecordTest, ARecordChangedFromOutsideIsLeftAloneWithOneLine) {
  struct Case {
    const char* name;
    off_t size;
  };
  const Case cases[] = {{"header-only", 4096},
                        {"emptied", 0},
                        {"inside-a-slot", 4096 + 40},
                        {"grown", 4096 + 9 * 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(c.name);
    auto record = db::AckRecord::Create(path, 8, db::AckRunInfo{});
    ASSERT_TRUE(record.Ok()) << record.Error().Message();
    (*record)->Record(7, 1000);
    ASSERT_EQ(::truncate(path.c_str(), c.size), 0);
    testing::internal::CaptureStderr();
    for (int64_t round = 0; round < 3; ++round)
      for (int64_t w = 0; w < 8; ++w) (*record)->Record(w, 2000 + round);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE((*record)->Damaged());
    ASSERT_GE(log.size(), 20u);
    EXPECT_EQ(log.substr(20), "[Acks] record fail: " + path + " is " + std::to_string(c.size) +
                                  " bytes, not 4352: it was changed from outside; no further "
                                  "acknowledged writes are recorded, the writes go on\n");
    EXPECT_EQ(fs::file_size(path), static_cast<uintmax_t>(c.size));
    if (c.size > 4096 + 32) {
      EXPECT_EQ(SlotAt(*platform::ReadFile(path), 0).count, 0u);  // nothing written since
    }
  }
}

TEST_F(AckRecordTest, ARefusedPathMakesNoRecord) {
  ASSERT_TRUE(db::AckRecord::Create(Path("once"), 8, db::AckRunInfo{}).Ok());
  auto again = db::AckRecord::Create(Path("once"), 8, db::AckRunInfo{});
  ASSERT_FALSE(again.Ok());
  EXPECT_NE(again.Error().Message().find("exists and holds 4352 bytes"), std::string::npos)
      << again.Error().Message();
  EXPECT_FALSE(db::AckRecord::Create(Path("zero"), 0, db::AckRunInfo{}).Ok());
  EXPECT_FALSE(fs::exists(Path("zero")));
}

}  // namespace
