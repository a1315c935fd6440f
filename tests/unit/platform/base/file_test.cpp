// The one whole-file reader, which reads the configuration file and the
// /proc files of the process figures and the open-files ceiling.
#include "platform/base/file.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/unit/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Fixture over a temporary directory; Write stores text under a name there and returns its path,
// so each case hands ReadFile a real file.
class FileRead : public testing_support::TempDirTest {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = Path(name);
    // The unnamed stream flushes and closes at the end of this statement, so the file is complete
    // before ReadFile opens it; binary mode keeps the bytes unchanged.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
};

TEST_F(FileRead, ReadsRegularFilesWhole) {
  // Empty, one byte, and larger than one read's buffer with NULs inside.
  std::string big(200 * 1024 + 7, '\0');
  // Bytes follow i * 131 % 251, so index 0 is a NUL and neighbouring bytes differ, making a lost
  // or reordered chunk show as a mismatch.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  for (const std::string& text : {std::string(), std::string("x"), big}) {
    platform::Result<std::string> read = platform::ReadFile(Write("f", text));
    ASSERT_TRUE(read.Ok()) << read.Error().Message();
    EXPECT_EQ(*read, text) << text.size() << " bytes";
  }
}

TEST_F(FileRead, ReadsProcFilesWhoseSizeReadsAsZero) {
  platform::Result<std::string> stat = platform::ReadFile("/proc/self/stat");
  ASSERT_TRUE(stat.Ok()) << stat.Error().Message();
  // The first field of /proc/self/stat is the process id, so this match shows real content was
  // read.
  EXPECT_EQ(stat->substr(0, stat->find(' ')), std::to_string(::getpid()));
  EXPECT_EQ(stat->back(), '\n');
}

// A missing file fails at open, while a directory opens and then fails at read.
TEST_F(FileRead, FailuresNameTheOperationThePathAndTheReason) {
  const std::string missing = (dir_ / "missing.json").string();
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {missing, "open " + missing + ": No such file or directory"},
      {dir_.string(), "read " + dir_.string() + ": Is a directory"},
  };
  for (const Case& c : cases) {
    platform::Result<std::string> read = platform::ReadFile(c.path);
    ASSERT_FALSE(read.Ok()) << c.path;
    EXPECT_EQ(read.Error().Message(), c.error);
  }
}

}  // namespace
