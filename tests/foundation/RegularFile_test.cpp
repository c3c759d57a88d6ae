#include "Foundation/RegularFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace {

using kt::readRegularFile;
using kt::test::identityOf;
using kt::test::runInChild;
using kt::test::TempDir;
using kt::test::writeFile;

TEST(RegularFile, ReadsEveryByteAndTheFileObjectBehindALink) {
  TempDir dir;
  const std::string bytes("one\0two\nthree", 13);
  writeFile(dir / "file", bytes);
  std::filesystem::create_symlink(dir / "file", dir / "link");

  auto read = readRegularFile(dir / "link", 1024);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->bytes, bytes);
  EXPECT_EQ(read->file.identity(), identityOf(dir / "file"));
}

// Files in /proc claim a size of 0; a reader that trusted st_size read nothing of them, and one
// that checked the cap only against st_size read any amount.
TEST(RegularFile, ReadsToTheEndWhateverSizeTheFileClaims) {
  auto status = readRegularFile("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->bytes.rfind("Name:", 0), 0u) << status->bytes;

  auto capped = readRegularFile("/proc/self/status", 16);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message, "/proc/self/status: larger than 16 bytes");
}

TEST(RegularFile, TakesAFileOfExactlyTheCapAndRefusesOneBytePast) {
  TempDir dir;
  writeFile(dir / "at", std::string(100, 'x'));
  writeFile(dir / "past", std::string(101, 'x'));
  auto at = readRegularFile(dir / "at", 100);
  ASSERT_TRUE(at) << at.error().message;
  EXPECT_EQ(at->bytes.size(), 100u);
  auto past = readRegularFile(dir / "past", 100);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message, dir / "past" + ": larger than 100 bytes");
  EXPECT_EQ(past.error().code, 0);

  // A whole number of MiB is said so; the file's size alone refuses it, nothing is read.
  writeFile(dir / "sparse", "");
  ASSERT_EQ(::truncate((dir / "sparse").c_str(), (1 << 20) + 1), 0);
  auto sparse = readRegularFile(dir / "sparse", 1 << 20);
  ASSERT_FALSE(sparse);
  EXPECT_EQ(sparse.error().message, dir / "sparse" + ": larger than 1 MiB");
}

// Each case runs in a child whose hang guard fails it if the read blocks (a FIFO without a writer
// holds open(2) forever unless it is opened non-blocking).
TEST(RegularFile, RefusesWhatIsNoRegularFileWithoutBlocking) {
  struct Case {
    const char* name;
    std::function<std::string(const TempDir& dir)> make;  // gives the path to read
    std::string expected;                                 // after the path
    int code;
  };
  const Case cases[] = {
      {"missing", [](const TempDir& dir) { return dir / "missing"; }, ": No such file or directory", ENOENT},
      {"FIFO",
       [](const TempDir& dir) {
         EXPECT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
         return dir / "fifo";
       },
       ": not a regular file", 0},
      {"folder", [](const TempDir& dir) { return dir.path(); }, ": not a regular file", 0},
      {"device", [](const TempDir&) { return std::string("/dev/zero"); }, ": not a regular file", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runInChild([&] {
      TempDir dir;
      std::string path = c.make(dir);
      auto read = readRegularFile(path, 1024);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, path + c.expected);
      EXPECT_EQ(read.error().code, c.code);
    });
  }
}

}  // namespace
