// Every system call of a save fails in turn, through the writer's seam, on a bound store: with
// EIO, ENOSPC, EDQUOT and EINTR, writes also cut short, the nameless temporary file also refused
// as a filesystem without O_TMPFILE refuses it, once or from that call on. Afterwards the
// file holds exactly the old bytes or exactly the new ones, no temporary file is left, the
// dictionary in memory is the same object with the same contents, and the store still follows
// its file.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "FaultyFileSystemCalls.h"
#include "Foundation/AtomicFileWriter.h"
#include "Foundation/NSNotificationCenter.h"
#include "Foundation/PropertyListWriter.h"
#include "PreferencesFile.h"
#include "test_support.h"

namespace {

using Store = com_KelTorn_PreferencesFile_VAKm;

const std::string kBrand = "Faults";

// The calls of one save, named as the seam names them.
using Call = kt::test::FileSystemCall;
using kt::test::nameOf;

enum class Fault { Eio, Enospc, Edquot, Eintr, ShortWrite, Unsupported };
enum class Span { Once, FromThenOn };
enum class Via { SaveReportingResult, Save };

// Which call of its kind fails first; for writes also the last one, however many there are.
constexpr int kLast = 0;

struct Row {
  Call call;
  int nth;
  Fault fault;
  Span span;
  Via via;
};

const char* nameOf(Fault fault) {
  switch (fault) {
    case Fault::Eio:
      return "EIO";
    case Fault::Enospc:
      return "ENOSPC";
    case Fault::Edquot:
      return "EDQUOT";
    case Fault::Eintr:
      return "EINTR";
    case Fault::ShortWrite:
      return "short";
    case Fault::Unsupported:
      return "EOPNOTSUPP";
  }
  return "?";
}

int errnoOf(Fault fault) {
  switch (fault) {
    case Fault::Eio:
      return EIO;
    case Fault::Enospc:
      return ENOSPC;
    case Fault::Edquot:
      return EDQUOT;
    case Fault::Eintr:
      return EINTR;
    case Fault::Unsupported:
      return EOPNOTSUPP;
    case Fault::ShortWrite:
      break;
  }
  return 0;
}

std::string nameOf(const Row& row) {
  std::string name = nameOf(row.call);
  if (row.call == Call::Write) {
    name += row.nth == kLast ? "Last" : std::to_string(row.nth);
  }
  name += std::string("_") + nameOf(row.fault);
  name += row.span == Span::Once ? "_once" : "_fromThenOn";
  name += row.via == Via::Save ? "_save" : "_saveReportingResult";
  return name;
}

enum class Outcome {
  OldKept,          // failed before the rename: the old file untouched, the failure reported
  NewWritten,       // the writer got past the fault: the new file in place, success reported
  NewButUnflushed,  // the folder flush failed after the rename: new bytes, a failure reported
};

Outcome expectedOutcome(const Row& row) {
  if (row.fault == Fault::ShortWrite) {
    return Outcome::NewWritten;  // the rest is written by the next call
  }
  // A refused nameless file is made under a name instead; refused that too, the save fails.
  if (row.fault == Fault::Unsupported) {
    return row.span == Span::Once ? Outcome::NewWritten : Outcome::OldKept;
  }
  // Interrupted writes and flushes are tried again. The other calls are not: open(2) of a new
  // local file, fchmod, fchown, fstat, linkat and rename do not sleep interruptibly, and close(2)
  // must not be repeated on Linux (the descriptor is gone either way), so an EINTR there fails
  // the save.
  if (row.fault == Fault::Eintr &&
      (row.call == Call::Write || row.call == Call::Fsync || row.call == Call::FsyncDirectory)) {
    return Outcome::NewWritten;
  }
  return row.call == Call::FsyncDirectory ? Outcome::NewButUnflushed : Outcome::OldKept;
}

// Writes at most this much per call, so a save of the test's dictionary makes several writes.
constexpr std::size_t kWriteChunk = 1024;

// The real calls, except the row's one. lstat of the target reports another owner in the fchown
// rows, so that the writer has an owner to hand on.
class RowFaults : public kt::test::FaultyFileSystemCalls {
 public:
  RowFaults(const Row& row, std::string target) : row_(row), target_(std::move(target)) {
    maxWrite = kWriteChunk;
  }

  // Whether the fault was met; a row whose call the writer never made proves nothing.
  bool struck() const { return struck_; }

  int lstat(const char* path, struct stat* st) override {
    int rc = FaultyFileSystemCalls::lstat(path, st);
    if (rc == 0 && row_.call == Call::Fchown && path == target_) {
      st->st_uid = ::geteuid() + 1;
    }
    return rc;
  }

 protected:
  Verdict verdict(Call call, bool last) override {
    if (!strike(call, last)) {
      return Verdict::Through;
    }
    return row_.fault == Fault::ShortWrite ? Verdict::CutShort : Verdict::Fails;
  }

 private:
  // Whether this call of kind `call` meets the fault; sets errno when it does. `last` says it is
  // the last call of its kind the save needs.
  bool strike(Call call, bool last = false) {
    if (call != row_.call) {
      return false;
    }
    ++calls_;
    bool due;
    if (!triggered_) {
      triggered_ = row_.nth == kLast ? last : calls_ == row_.nth;
      due = triggered_;
      sinceTrigger_ = 0;
    } else if (row_.span == Span::Once) {
      due = false;
    } else if (row_.fault == Fault::Eintr) {
      // Interrupted from then on: every later call is interrupted at its first try, and a retry
      // is a call like any other, so every other call goes through.
      due = ++sinceTrigger_ % 2 == 0;
    } else {
      due = true;
    }
    if (due) {
      struck_ = true;
      errno = errnoOf(row_.fault);
    }
    return due;
  }

  Row row_;
  std::string target_;
  int calls_ = 0;
  int sinceTrigger_ = 0;
  bool triggered_ = false;
  bool struck_ = false;
};

std::vector<Row> allRows() {
  struct Site {
    Call call;
    int nth;
  };
  const Site sites[] = {
      {Call::OpenDirectory, 1},  {Call::OpenTemporary, 1}, {Call::Write, 1},  {Call::Write, 2},
      {Call::Write, kLast},      {Call::Fchown, 1},        {Call::Fchmod, 1}, {Call::Fsync, 1},
      {Call::Fstat, 1},          {Call::LinkTemporary, 1}, {Call::Close, 1},  {Call::Rename, 1},
      {Call::FsyncDirectory, 1},
  };
  std::vector<Row> rows;
  for (const Site& site : sites) {
    for (Fault fault :
         {Fault::Eio, Fault::Enospc, Fault::Edquot, Fault::Eintr, Fault::ShortWrite, Fault::Unsupported}) {
      if ((fault == Fault::ShortWrite && site.call != Call::Write) ||
          (fault == Fault::Unsupported && site.call != Call::OpenTemporary)) {
        continue;
      }
      for (Span span : {Span::Once, Span::FromThenOn}) {
        for (Via via : {Via::SaveReportingResult, Via::Save}) {
          rows.push_back({site.call, site.nth, fault, span, via});
        }
      }
    }
  }
  return rows;
}

PlistDictionary oldContents() {
  return {{"HideStatusMenu", false}, {"Serial", "KT-0042"}};
}

// Large enough to take several writes of kWriteChunk.
PlistDictionary newContents() {
  return {{"HideStatusMenu", true}, {"Serial", "KT-0042"}, {"Notes", std::string(3 * kWriteChunk, 'n')}};
}

std::string xmlOf(const PlistDictionary& contents) {
  auto xml = PropertyListWriter::toXml(contents);
  EXPECT_TRUE(xml) << xml.error().message;
  return xml ? *xml : std::string();
}

// Longer than any wait inside, so that a wait that fails says why instead of being killed.
const std::chrono::milliseconds kChildGuard = kt::test::hangGuard(std::chrono::seconds(30));

class SaveFaults : public testing::TestWithParam<Row> {};

TEST_P(SaveFaults, LeaveOldOrNewBytesNoTemporaryTheSameDictionaryAndAFollowingStore) {
  const Row row = GetParam();
  const Outcome outcome = expectedOutcome(row);
  if (row.call == Call::LinkTemporary && !kt::test::takesNamelessFiles(kt::test::TempDir().path())) {
    GTEST_SKIP() << "the temporary folder refuses O_TMPFILE, so the writer never links";
  }
  kt::test::runInChild(
      [&] {
        kt::test::ScopedTempHome home;
        const std::string folder = home.home() + "/Library/Preferences";
        const std::string path = home.preferencesPath(kBrand);
        const std::string oldXml = xmlOf(oldContents()), newXml = xmlOf(newContents());
        ASSERT_GT(newXml.size(), 2 * kWriteChunk);
        std::filesystem::create_directories(folder);
        kt::test::writeFile(path, oldXml, 0644);

        int posted = 0;
        std::shared_ptr<NSMutableDictionary> announced;
        auto observation = NSNotificationCenter::defaultCenter().addObserverForName(
            KTPreferencesUpdated, nullptr, [&](const NSNotification& n) {
              ++posted;
              announced = n.userInfo;
            });
        auto store = Store::preferenceFileForBrand(kBrand);
        ASSERT_TRUE(store);
        auto prefs = store->prefs();
        ASSERT_TRUE(prefs);
        ASSERT_EQ(prefs->contents(), oldContents());
        prefs->mutableContents() = newContents();
        const auto oldFile = kt::test::identityOf(path);

        std::optional<kt::Result<FileIdentity>> reported;
        {
          RowFaults calls(row, path);
          FileSystemCalls* previous = AtomicFileWriter::setDefaultCallsForTesting(&calls);
          if (row.via == Via::SaveReportingResult) {
            reported = store->saveReportingResult();
          } else {
            store->save();
          }
          AtomicFileWriter::setDefaultCallsForTesting(previous);
          ASSERT_TRUE(calls.struck()) << "the save never made the failing call";
        }

        if (reported) {
          EXPECT_EQ(reported->has_value(), outcome == Outcome::NewWritten)
              << (reported->has_value() ? "success" : reported->error().message);
          if (!reported->has_value() && row.fault != Fault::ShortWrite) {
            EXPECT_EQ(reported->error().code, errnoOf(row.fault)) << reported->error().message;
          }
        }
        const std::string held = kt::test::readFile(path);
        const char* holds = held == oldXml   ? "the old bytes"
                            : held == newXml ? "the new bytes"
                                             : "other bytes";
        EXPECT_STREQ(holds, outcome == Outcome::OldKept ? "the old bytes" : "the new bytes")
            << held.size() << " bytes";
        EXPECT_EQ(kt::test::listFolder(folder),
                  std::vector<std::string>{std::filesystem::path(path).filename()})
            << "a temporary file was left behind";
        EXPECT_EQ(store->prefs(), prefs) << "the save put another dictionary in place";
        // A failed save keeps nothing it did not write: the dictionary holds what the file holds.
        EXPECT_EQ(std::as_const(*prefs).contents(),
                  outcome == Outcome::OldKept ? oldContents() : newContents());

        if (outcome == Outcome::OldKept) {
          EXPECT_EQ(kt::test::identityOf(path), oldFile);
        } else {
          // The new file comes back as a reload, as every save does.
          ASSERT_TRUE(kt::test::waitUntil([&] { return posted == 2; })) << "the save was not reloaded";
          ASSERT_TRUE(store->prefs());
          EXPECT_NE(store->prefs(), prefs);
          EXPECT_EQ(store->prefs()->contents(), newContents());
        }

        // Still following: another program's replacement is reloaded and announced, once.
        const int before = posted;
        const PlistDictionary outside{{"HideStatusMenu", false}, {"ReplacedBy", "another program"}};
        kt::test::replaceFile(path, xmlOf(outside));
        ASSERT_TRUE(kt::test::waitUntil([&] { return posted > before; }))
            << "the replacement was not reloaded";
        EXPECT_EQ(posted, before + 1);
        ASSERT_TRUE(store->prefs());
        EXPECT_EQ(store->prefs()->contents(), outside);
        EXPECT_EQ(announced, store->prefs());
      },
      kChildGuard);
}

INSTANTIATE_TEST_SUITE_P(EveryCallOfASave, SaveFaults, testing::ValuesIn(allRows()),
                         [](const testing::TestParamInfo<Row>& info) { return nameOf(info.param); });

}  // namespace
