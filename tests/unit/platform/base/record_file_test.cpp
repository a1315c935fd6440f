// The exclusively created record file: what it takes, what it refuses and
// leaves as it was (a symbolic link included), that its writes are in the
// file at once, and that a file changed from outside is not written.
#include "platform/base/record_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/file.h"
#include "tests/unit/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::RecordFile;

std::span<const std::byte> Bytes(std::string_view s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

class RecordFileTest : public testing_support::TempDirTest {
 protected:
  // An empty file at `name`.
  void Touch(const std::string& name) const { std::ofstream created(Path(name)); }
};

TEST_F(RecordFileTest, NewOrEmptyFileIsSizedWithZerosAndWritesReachTheFile) {
  Touch("empty");  // an empty file is taken as a new one
  for (const std::string name : {"new", "empty"}) {
    auto file = RecordFile::CreateExclusive(Path(name), 10000);
    ASSERT_TRUE(file.Ok()) << file.Error().Message();
    ASSERT_EQ((*file)->Size(), 10000u);
    ASSERT_EQ(*platform::ReadFile(Path(name)), std::string(10000, '\0'));
    ASSERT_FALSE((*file)->WriteAt(9990, Bytes("last bytes")));
    // Read through the file system while still open: no flush in between.
    auto text = platform::ReadFile(Path(name));
    ASSERT_TRUE(text.Ok());
    EXPECT_EQ(text->size(), 10000u);
    EXPECT_EQ(text->substr(9990), "last bytes") << name;
    EXPECT_TRUE((*file)->WriteAt(9991, Bytes("last bytes")));  // past the end
  }
}

TEST_F(RecordFileTest, RefusalsLeaveThePathAsItWas) {
  std::ofstream(Path("full")) << "an earlier record";
  Touch("elsewhere");
  fs::create_directory(Path("dir"));
  fs::create_symlink(Path("elsewhere"), Path("link"));
  fs::create_symlink(Path("nowhere"), Path("dangling"));
  fs::create_symlink(Path("dir"), Path("dir-link"));
  struct Case {
    std::string path;
    std::string error;
  };
  const std::string link = " is a symbolic link: the record is never written through one";
  const Case cases[] = {
      {Path("full"),
       Path("full") +
           " exists and holds 17 bytes: the record of an earlier run is never overwritten"},
      {Path("missing/x"), "open " + Path("missing/x") + ": No such file or directory"},
      {Path("dir"), "open " + Path("dir") + ": Is a directory"},
      {Path("link"), Path("link") + link},
      {Path("dangling"), Path("dangling") + link},
      {Path("dir-link"), Path("dir-link") + link},
  };
  for (const Case& c : cases) {
    auto file = RecordFile::CreateExclusive(c.path, 4096);
    ASSERT_FALSE(file.Ok()) << c.path;
    EXPECT_EQ(file.Error().Message(), c.error);
  }
  EXPECT_EQ(*platform::ReadFile(Path("full")), "an earlier record");
  EXPECT_EQ(fs::file_size(Path("elsewhere")), 0u);
  EXPECT_FALSE(fs::exists(Path("nowhere")));
  EXPECT_FALSE(fs::exists(Path("missing")));
  EXPECT_TRUE(fs::is_directory(Path("dir")));
  EXPECT_TRUE(fs::is_empty(Path("dir")));
}

TEST_F(RecordFileTest, AFileInUseIsRefusedAndTheOwnerKeepsIt) {
  // Another process has the empty file (its lock is what CreateExclusive
  // meets): refused, and the file stays empty.
  Touch("taken");
  const int other = ::open(Path("taken").c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  auto file = RecordFile::CreateExclusive(Path("taken"), 4096);
  ASSERT_FALSE(file.Ok());
  EXPECT_EQ(file.Error().Message(), Path("taken") + " is in use by another process");
  EXPECT_EQ(fs::file_size(Path("taken")), 0u);
  ::close(other);

  // A live record is refused to a second taker, whatever its size.
  auto first = RecordFile::CreateExclusive(Path("live"), 4096);
  ASSERT_TRUE(first.Ok());
  EXPECT_FALSE(RecordFile::CreateExclusive(Path("live"), 4096).Ok());
  EXPECT_EQ(fs::file_size(Path("live")), 4096u);
}

// Cut short or grown by someone else while open: a write is refused and
// writes nothing (a write past the end of a cut file would grow it again);
// given its size back, the file is written again.
TEST_F(RecordFileTest, AFileChangedFromOutsideIsNotWritten) {
  struct Case {
    const char* name;
    off_t size;  // what the file is changed to
  };
  const Case cases[] = {{"cut", 100}, {"emptied", 0}, {"grown", 8193}};
  for (const Case& c : cases) {
    const std::string path = Path(c.name);
    auto file = RecordFile::CreateExclusive(path, 8192);
    ASSERT_TRUE(file.Ok()) << file.Error().Message();
    ASSERT_EQ(::truncate(path.c_str(), c.size), 0) << c.name;
    EXPECT_EQ(
        (*file)->WriteAt(8000, Bytes("late")).Message(),
        path + " is " + std::to_string(c.size) + " bytes, not 8192: it was changed from outside")
        << c.name;
    EXPECT_EQ(fs::file_size(path), static_cast<uintmax_t>(c.size)) << c.name;
    ASSERT_EQ(::truncate(path.c_str(), 8192), 0) << c.name;
    EXPECT_FALSE((*file)->WriteAt(8000, Bytes("back"))) << c.name;
    EXPECT_EQ(platform::ReadFile(path)->substr(8000, 4), "back") << c.name;
  }
}

}  // namespace
