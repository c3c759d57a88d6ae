#include <gtest/gtest.h>

#include <sys/stat.h>

#include "Foundation/AtomicFileWriter.h"
#include "test_support.h"

namespace {

using kt::test::TempDir;

TEST(AtomicFileWriterSmoke, ReplacesFileWithNewInode) {
  TempDir dir;
  std::string path = dir / "p.plist";
  auto first = AtomicFileWriter::write(path, "one");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(kt::test::readFile(path), "one");
  auto second = AtomicFileWriter::write(path, "two");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(kt::test::readFile(path), "two");
  EXPECT_NE(*first, *second);
  EXPECT_EQ(kt::test::identityOf(path), *second);
  EXPECT_EQ(kt::test::listFolder(dir.path()), std::vector<std::string>{"p.plist"});
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
