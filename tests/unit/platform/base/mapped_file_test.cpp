// The exclusively created mapped file: what it takes, what it refuses and
// leaves as it was, and that its stores are in the file while it is mapped.
#include "platform/base/mapped_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/file.h"

namespace {

namespace fs = std::filesystem;
using platform::MappedFile;

class MappedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dbstress-mapped-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(MappedFileTest, NewOrEmptyFileIsSizedWithZerosAndStoresReachTheFile) {
  std::ofstream(Path("empty"));  // an empty file is taken as a new one
  for (const std::string name : {"new", "empty"}) {
    auto file = MappedFile::CreateExclusive(Path(name), 10000);
    ASSERT_TRUE(file.Ok()) << file.Error().Message();
    ASSERT_EQ((*file)->Bytes().size(), 10000u);
    for (std::byte b : (*file)->Bytes()) ASSERT_EQ(b, std::byte{0});
    std::memcpy((*file)->Bytes().data() + 9990, "last bytes", 10);
    // Read through the file system while still mapped: no flush in between.
    auto text = platform::ReadFile(Path(name));
    ASSERT_TRUE(text.Ok());
    EXPECT_EQ(text->size(), 10000u);
    EXPECT_EQ(text->substr(9990), "last bytes") << name;
  }
}

TEST_F(MappedFileTest, RefusalsLeaveThePathAsItWas) {
  std::ofstream(Path("full")) << "an earlier record";
  fs::create_directory(Path("dir"));
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {Path("full"),
       Path("full") +
           " exists and holds 17 bytes: the record of an earlier run is never overwritten"},
      {Path("missing/x"), "open " + Path("missing/x") + ": No such file or directory"},
      {Path("dir"), "open " + Path("dir") + ": Is a directory"},
  };
  for (const Case& c : cases) {
    auto file = MappedFile::CreateExclusive(c.path, 4096);
    ASSERT_FALSE(file.Ok()) << c.path;
    EXPECT_EQ(file.Error().Message(), c.error);
  }
  EXPECT_EQ(*platform::ReadFile(Path("full")), "an earlier record");
  EXPECT_FALSE(fs::exists(Path("missing")));
  EXPECT_TRUE(fs::is_directory(Path("dir")));
}

TEST_F(MappedFileTest, AFileInUseIsRefusedAndTheOwnerKeepsIt) {
  // Another process has the empty file (its lock is what CreateExclusive
  // meets): refused, and the file stays empty.
  std::ofstream(Path("taken"));
  const int other = ::open(Path("taken").c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  auto file = MappedFile::CreateExclusive(Path("taken"), 4096);
  ASSERT_FALSE(file.Ok());
  EXPECT_EQ(file.Error().Message(), Path("taken") + " is in use by another process");
  EXPECT_EQ(fs::file_size(Path("taken")), 0u);
  ::close(other);

  // A live record is refused to a second taker, whatever its size.
  auto first = MappedFile::CreateExclusive(Path("live"), 4096);
  ASSERT_TRUE(first.Ok());
  EXPECT_FALSE(MappedFile::CreateExclusive(Path("live"), 4096).Ok());
  EXPECT_EQ(fs::file_size(Path("live")), 4096u);
}

}  // namespace
