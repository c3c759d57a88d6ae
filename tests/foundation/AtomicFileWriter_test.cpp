#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FaultyFileSystemCalls.h"
#include "Foundation/AtomicFileWriter.h"
#include "Foundation/FileDescriptor.h"
#include "Foundation/NSMutableDictionary.h"
#include "test_support.h"

namespace {

using Call = kt::test::FileSystemCall;
using kt::test::FaultyFileSystemCalls;
using kt::test::nameOf;
using kt::test::TempDir;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Which temporary file the writer makes: a nameless one, or a named one where O_TMPFILE is refused.
enum class Temporary { Nameless, Named };

struct Fault {
  Call call;
  int error;
  Temporary temporary;
};

std::vector<Fault> allFaults() {
  struct Site {
    Call call;
    int error;
  };
  const Site sites[] = {
      {Call::Lstat, EACCES},
      {Call::Readlink, EIO},
      {Call::OpenDirectory, EACCES},
      {Call::OpenTemporary, ENOSPC},
      {Call::OpenTemporary, EACCES},
      {Call::OpenTemporary, EEXIST},
      {Call::Write, ENOSPC},
      {Call::Write, EIO},
      {Call::Fchmod, EPERM},
      {Call::Fsync, EIO},
      {Call::Fstat, EIO},
      {Call::LinkTemporary, ENOSPC},
      {Call::LinkTemporary, EIO},
      {Call::LinkTemporary, EEXIST},
      {Call::Close, EIO},
      {Call::Rename, EXDEV},
      {Call::Rename, EACCES},
  };
  std::vector<Fault> faults;
  for (auto [call, error] : sites) {
    faults.push_back({call, error, Temporary::Nameless});
    // A named temporary file is never linked.
    if (call != Call::LinkTemporary) {
      faults.push_back({call, error, Temporary::Named});
    }
  }
  return faults;
}

class AtomicWriteFault : public testing::TestWithParam<Fault> {};

// Whichever step fails, on either path, the old file stays byte for byte and no temporary file
// is left over: a taken name is tried anew, but not for ever.
TEST_P(AtomicWriteFault, LeavesOldFileAndNoLitter) {
  TempDir dir;
  if (GetParam().temporary == Temporary::Nameless && !kt::test::takesNamelessFiles(dir.path())) {
    GTEST_SKIP() << dir.path() << " refuses O_TMPFILE";
  }
  std::string path = dir / "p.plist";
  // The readlink case needs a link to follow.
  std::string written = path;
  if (GetParam().call == Call::Readlink) {
    ASSERT_EQ(::symlink("p.plist", (dir / "link.plist").c_str()), 0);
    written = dir / "link.plist";
  }
  kt::test::writeFile(path, "old contents");
  auto before = kt::test::identityOf(path);
  auto namesBefore = kt::test::listFolder(dir.path());

  FaultyFileSystemCalls calls;
  calls.failing = GetParam().call;
  calls.error = GetParam().error;
  if (GetParam().temporary == Temporary::Named) {
    calls.refuseNamelessWith = EOPNOTSUPP;
  }
  auto result = AtomicFileWriter::write(written, std::string(100000, 'n'), calls);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, GetParam().error) << result.error().message;
  EXPECT_EQ(kt::test::readFile(path), "old contents");
  EXPECT_EQ(kt::test::identityOf(path), before);
  EXPECT_EQ(kt::test::listFolder(dir.path()), namesBefore);
  EXPECT_LE(calls.closesOfTemporary, 1) << "the temporary file was closed twice";
}

INSTANTIATE_TEST_SUITE_P(EachCall, AtomicWriteFault, testing::ValuesIn(allFaults()), [](const auto& info) {
  return std::string(nameOf(info.param.call)) + "_" + std::to_string(info.param.error) +
         (info.param.temporary == Temporary::Named ? "_named" : "_nameless");
});

// Where the filesystem or the kernel refuses a nameless file, or /proc is missing so that one
// could never be named, the write goes through a named temporary file instead.
TEST(AtomicFileWriter, FallsBackToANamedTemporaryFile) {
  struct Case {
    const char* name;
    int refusal;
    bool withoutProc;
  };
  for (auto c : {Case{"EOPNOTSUPP", EOPNOTSUPP, false}, Case{"EISDIR", EISDIR, false},
                 Case{"EINVAL", EINVAL, false}, Case{"ENOENT", ENOENT, false}, Case{"no /proc", 0, true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir / "p.plist";
    kt::test::writeFile(path, "old");
    FaultyFileSystemCalls calls;
    calls.refuseNamelessWith = c.refusal;
    calls.withoutProc = c.withoutProc;
    auto result = AtomicFileWriter::write(path, "new", calls);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(kt::test::readFile(path), "new");
    EXPECT_EQ(kt::test::identityOf(path), result->identity());
    EXPECT_EQ(calls.links, 0);
    EXPECT_TRUE(calls.temporaryPath.starts_with(dir / ".p.plist.")) << calls.temporaryPath;
    EXPECT_EQ(kt::test::listFolder(dir.path()), std::vector<std::string>{"p.plist"});
  }
}

// A writer killed once its temporary file is written and flushed, before it names it, leaves the
// old file and nothing beside it.
TEST(AtomicFileWriter, AWriterKilledBeforeTheLinkLeavesNothing) {
  TempDir dir;
  if (!kt::test::takesNamelessFiles(dir.path())) {
    GTEST_SKIP() << dir.path() << " refuses O_TMPFILE";
  }
  std::string path = dir / "p.plist";
  kt::test::writeFile(path, "old");
  // fstat is the last call before the link.
  struct KilledBeforeLink : FileSystemCalls {
    int fstat(int, struct stat*) override {
      ::kill(::getpid(), SIGKILL);
      return -1;
    }
  };
  std::fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    KilledBeforeLink calls;
    (void)AtomicFileWriter::write(path, std::string(100000, 'n'), calls);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer was not killed";
  EXPECT_EQ(kt::test::readFile(path), "old");
  EXPECT_EQ(kt::test::listFolder(dir.path()), std::vector<std::string>{"p.plist"});
}

// The folder is flushed after the rename: the new file is in place, but the caller hears that
// it may not be durable. Filesystems that cannot flush a folder are no error.
TEST(AtomicFileWriter, FolderFlushFailureComesAfterTheRename) {
  struct Case {
    int error;
    bool succeeds;
  };
  for (auto c : {Case{EIO, false}, Case{EINVAL, true}, Case{ENOTSUP, true}}) {
    SCOPED_TRACE(c.error);
    TempDir dir;
    std::string path = dir / "p.plist";
    kt::test::writeFile(path, "old");
    FaultyFileSystemCalls calls;
    calls.failing = Call::FsyncDirectory;
    calls.error = c.error;
    auto result = AtomicFileWriter::write(path, "new", calls);
    EXPECT_EQ(result.has_value(), c.succeeds);
    EXPECT_EQ(kt::test::readFile(path), "new");
    EXPECT_EQ(kt::test::listFolder(dir.path()), std::vector<std::string>{"p.plist"});
  }
}

// Interrupted calls are retried, a taken temporary name is tried anew (at the link, or at the
// open of a named temporary file) and short writes are continued: the save succeeds whole.
TEST(AtomicFileWriter, RetriesInterruptionsAndContinuesShortWrites) {
  std::string contents;
  for (int i = 0; i < 20000; ++i) {
    contents += static_cast<char>('a' + i % 26);
  }
  struct Case {
    const char* name;
    std::optional<Call> failing;
    int error;
    std::size_t maxWrite;
    int refuseNamelessWith = 0;
  };
  for (auto c : {Case{"EINTR on write", Call::Write, EINTR, SIZE_MAX},
                 Case{"EINTR on fsync", Call::Fsync, EINTR, SIZE_MAX},
                 Case{"EINTR on folder fsync", Call::FsyncDirectory, EINTR, SIZE_MAX},
                 Case{"temporary name taken at the link", Call::LinkTemporary, EEXIST, SIZE_MAX},
                 Case{"temporary name taken at the open", Call::OpenTemporary, EEXIST, SIZE_MAX, EOPNOTSUPP},
                 Case{"short writes", std::nullopt, 0, 4093}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir / "p.plist";
    FaultyFileSystemCalls calls;
    calls.failing = c.failing;
    calls.error = c.error;
    calls.times = 3;
    calls.maxWrite = c.maxWrite;
    calls.refuseNamelessWith = c.refuseNamelessWith;
    auto result = AtomicFileWriter::write(path, contents, calls);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(kt::test::readFile(path), contents);
    EXPECT_EQ(kt::test::listFolder(dir.path()), std::vector<std::string>{"p.plist"});
    if (c.maxWrite != SIZE_MAX) {
      EXPECT_GE(calls.writes, 5);
    }
  }
}

// A temporary file is named so nothing takes it for the preferences: hidden, and not ending in
// the preferences file's own name; where the filesystem makes nameless files, only once it is
// written.
TEST(AtomicFileWriter, TemporaryFileIsHiddenBesideTheTarget) {
  for (auto temporary : {Temporary::Nameless, Temporary::Named}) {
    SCOPED_TRACE(temporary == Temporary::Nameless ? "nameless" : "named");
    TempDir dir;
    if (temporary == Temporary::Nameless && !kt::test::takesNamelessFiles(dir.path())) {
      continue;
    }
    FaultyFileSystemCalls calls;
    calls.refuseNamelessWith = temporary == Temporary::Named ? EOPNOTSUPP : 0;
    ASSERT_TRUE(AtomicFileWriter::write(dir / "com.keltorn.Morvanta.Alpha.plist", "x", calls));
    EXPECT_EQ(calls.links, temporary == Temporary::Nameless ? 1 : 0);
    std::string name = calls.temporaryPath.substr(calls.temporaryPath.rfind('/') + 1);
    EXPECT_EQ(calls.temporaryPath.substr(0, calls.temporaryPath.rfind('/')), dir.path());
    EXPECT_TRUE(name.starts_with(".com.keltorn.Morvanta.Alpha.plist.kt-")) << name;
    EXPECT_EQ(name.size(), std::string(".com.keltorn.Morvanta.Alpha.plist.kt-").size() + 6) << name;
  }
}

TEST(AtomicFileWriter, NewFileIsPrivateAndReplacedFileKeepsItsMode) {
  TempDir dir;
  std::string fresh = dir / "new.plist";
  // Open with a lax umask: the file must be 0600 because we say so, not because umask said so.
  mode_t oldMask = ::umask(0);
  auto created = AtomicFileWriter::write(fresh, "x");
  ::umask(oldMask);
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(modeOf(fresh), 0600u);

  for (mode_t mode : {0644u, 0640u, 0604u, 0755u}) {
    SCOPED_TRACE(mode);
    std::string path = dir / "old.plist";
    kt::test::writeFile(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_TRUE(AtomicFileWriter::write(path, "new"));
    EXPECT_EQ(modeOf(path), mode);
  }
}

// A file that belongs to someone else keeps its owner when we may set it (root, as when the
// command-line tool runs under sudo); anyone else gets EPERM and the file becomes theirs.
TEST(AtomicFileWriter, ReplacedFileKeepsItsOwnerWhereThatIsAllowed) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a file to another user needs root";
  }
  constexpr uid_t kOwner = 4242;
  constexpr gid_t kGroup = 4343;
  struct Case {
    const char* name;
    std::optional<Call> failing;
    int error;
    bool succeeds;
    bool ownerKept;
  };
  for (auto c :
       {Case{"allowed", std::nullopt, 0, true, true}, Case{"not allowed", Call::Fchown, EPERM, true, false},
        Case{"failing", Call::Fchown, EIO, false, true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir / "p.plist";
    kt::test::writeFile(path, "old");
    ASSERT_EQ(::chown(path.c_str(), kOwner, kGroup), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    FaultyFileSystemCalls calls;
    calls.failing = c.failing;
    calls.error = c.error;
    auto result = AtomicFileWriter::write(path, "new", calls);
    EXPECT_EQ(result.has_value(), c.succeeds);
    EXPECT_EQ(kt::test::readFile(path), c.succeeds ? "new" : "old");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid == kOwner && st.st_gid == kGroup, c.ownerKept);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(kt::test::listFolder(dir.path()), std::vector<std::string>{"p.plist"});
  }
}

// Each save puts a new file object at the path, the one whose identity it reports, so a watch
// on the old file object always sees it go. The old files are held open: a freed inode number
// may be handed to the next file.
TEST(AtomicFileWriter, EachWritePutsANewFileAtThePath) {
  TempDir dir;
  std::string path = dir / "p.plist";
  kt::test::writeFile(path, "first");
  std::vector<FileIdentity> seen{*kt::test::identityOf(path)};
  std::vector<kt::FileDescriptor> held;
  for (int i = 0; i < 3; ++i) {
    held.emplace_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto identity = AtomicFileWriter::write(path, "same contents");
    ASSERT_TRUE(identity) << identity.error().message;
    EXPECT_EQ(kt::test::identityOf(path), identity->identity());
    EXPECT_EQ(std::find(seen.begin(), seen.end(), identity->identity()), seen.end())
        << "the file object was reused";
    seen.push_back(identity->identity());
  }
}

// The user's link stays a link; the file at the end of its chain is replaced atomically.
TEST(AtomicFileWriter, WritesThroughSymbolicLinks) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link -> what it points at
    std::string target;                                      // the file that ends up written
    bool targetExists;
  };
  const Case cases[] = {
      {"relative", {{"p.plist", "real.plist"}}, "real.plist", true},
      {"absolute", {{"p.plist", "@/real.plist"}}, "real.plist", true},
      {"chain",
       {{"p.plist", "a.plist"}, {"a.plist", "sub/b.plist"}, {"sub/b.plist", "../real.plist"}},
       "real.plist",
       true},
      {"into another folder", {{"p.plist", "sub/real.plist"}}, "sub/real.plist", true},
      {"dangling", {{"p.plist", "sub/missing.plist"}}, "sub/missing.plist", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
    for (const auto& [link, to] : c.links) {
      std::string pointsAt = to.starts_with('@') ? dir.path() + to.substr(1) : to;
      ASSERT_EQ(::symlink(pointsAt.c_str(), (dir / link).c_str()), 0);
    }
    std::string target = dir / c.target;
    if (c.targetExists) {
      kt::test::writeFile(target, "old");
      ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    }
    auto before = kt::test::identityOf(target);
    kt::FileDescriptor holdOld(::open(target.c_str(), O_RDONLY | O_CLOEXEC));  // keeps its inode number taken
    auto topBefore = kt::test::listFolder(dir.path());
    auto subBefore = kt::test::listFolder(dir / "sub");

    auto identity = AtomicFileWriter::write(dir / "p.plist", "new");
    ASSERT_TRUE(identity) << identity.error().message;

    struct stat st {};
    ASSERT_EQ(::lstat((dir / "p.plist").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
    EXPECT_EQ(kt::test::readFile(target), "new");
    EXPECT_EQ(kt::test::identityOf(target), identity->identity());
    EXPECT_NE(before, identity->identity());
    EXPECT_EQ(modeOf(target), c.targetExists ? 0640u : 0600u);
    // Nothing left beside the link or beside the target but what was there, and the new file.
    auto expectTop = topBefore;
    auto expectSub = subBefore;
    if (!c.targetExists) {
      expectSub.push_back("missing.plist");
    }
    EXPECT_EQ(kt::test::listFolder(dir.path()), expectTop);
    EXPECT_EQ(kt::test::listFolder(dir / "sub"), expectSub);
  }
}

// A path relative to the working folder puts its temporary file in the working folder.
TEST(AtomicFileWriter, WritesARelativePath) {
  TempDir dir;
  kt::test::runInChild([&] {
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    ASSERT_TRUE(AtomicFileWriter::write("p.plist", "new"));
    EXPECT_EQ(kt::test::readFile(dir / "p.plist"), "new");
    EXPECT_EQ(kt::test::listFolder(dir.path()), std::vector<std::string>{"p.plist"});
  });
}

TEST(AtomicFileWriter, RefusesALoopOfLinks) {
  TempDir dir;
  ASSERT_EQ(::symlink("b.plist", (dir / "a.plist").c_str()), 0);
  ASSERT_EQ(::symlink("a.plist", (dir / "b.plist").c_str()), 0);
  auto result = AtomicFileWriter::write(dir / "a.plist", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ELOOP);
  EXPECT_EQ(kt::test::listFolder(dir.path()), (std::vector<std::string>{"a.plist", "b.plist"}));
}

// Writing onto a folder fails cleanly.
TEST(AtomicFileWriter, FolderAtThePathFails) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "p.plist").c_str(), 0700), 0);
  EXPECT_FALSE(AtomicFileWriter::write(dir / "p.plist", "x"));
  EXPECT_EQ(kt::test::listFolder(dir.path()), std::vector<std::string>{"p.plist"});
}

// The dictionary's atomic write goes through the default seam, so a failing disk keeps the file.
TEST(AtomicFileWriter, DefaultSeamServesDictionaryWrites) {
  TempDir dir;
  std::string path = dir / "p.plist";
  kt::test::writeFile(path, "old");
  FaultyFileSystemCalls calls;
  calls.failing = Call::Write;
  calls.error = ENOSPC;
  FileSystemCalls* previous = AtomicFileWriter::setDefaultCallsForTesting(&calls);
  NSMutableDictionary dictionary;
  dictionary.setObject(true, "HideStatusMenu");
  bool written = dictionary.writeToFile(path, true);
  AtomicFileWriter::setDefaultCallsForTesting(previous);
  EXPECT_FALSE(written);
  EXPECT_GE(calls.writes, 1);
  EXPECT_EQ(kt::test::readFile(path), "old");
  EXPECT_EQ(kt::test::listFolder(dir.path()), std::vector<std::string>{"p.plist"});
  EXPECT_TRUE(dictionary.writeToFile(path, true));
}

}  // namespace

// Only a killed writer's temporary file goes: a live writer's (locked) one, and anything else
// beside the file, stay.
TEST(AtomicFileWriter, RemovesOnlyTheLeftoversOfWritersThatAreGone) {
  kt::test::TempDir dir;
  const std::string path = dir / "p.plist";
  kt::test::writeFile(path, "old");
  // Another tool's temporary file (a copier's or a restore's ".<name>.XXXXXX") is not ours, nor
  // is a person's own file that only looks like one of ours.
  std::vector<std::string> kept = {".p.plist.kt-4L5i6V", ".p.plist.kt-1a2b3c4", ".q.plist.kt-1a2b3c",
                                   "p.plist.kt-1a2b3c",  ".p.plist.kt-backup",  ".p.plist.kt-1a2b3C.old",
                                   ".p.plist.rsyNc1",    ".p.plist.1a2b3c",     "p.plist"};
  for (const char* name : {".p.plist.kt-1a2B3c", ".p.plist.kt-9z8Y7x"}) {
    kt::test::writeFile(dir / name, "leftover");
  }
  for (const std::string& name : kept) {
    if (name != "p.plist") {
      kt::test::writeFile(dir / name, "other");
    }
  }
  // A name of ours on a file that has another name too is somebody's link, not our leftover.
  kept.push_back("keep-me");
  kt::test::writeFile(dir / "keep-me", "linked");
  ASSERT_EQ(::link((dir / "keep-me").c_str(), (dir / ".p.plist.kt-0L1n2K").c_str()), 0);
  kept.push_back(".p.plist.kt-0L1n2K");
  // A writer in the middle of its save holds its temporary file locked.
  kt::FileDescriptor live(::open((dir / ".p.plist.kt-4L5i6V").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(live.get(), LOCK_EX), 0);

  EXPECT_EQ(AtomicFileWriter::removeLeftovers(path), 2);
  auto left = kt::test::listFolder(dir.path());
  std::sort(left.begin(), left.end());
  auto expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);

  // And a writer's own temporary file is locked for the whole write.
  EXPECT_TRUE(AtomicFileWriter::write(path, "new"));
  EXPECT_EQ(kt::test::readFile(path), "new");
}
