#include "PreferencesFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AppKit/NSWorkspace.h"
#include "Foundation/AtomicFileWriter.h"
#include "Foundation/NSNotificationCenter.h"
#include "Foundation/PropertyListReader.h"
#include "Foundation/PropertyListWriter.h"
#include "Foundation/RunLoop.h"
#include "WritersLock.h"
#include "test_support.h"

// Fewer rounds under sanitizers, never none.
constexpr int kStormReplacementsPerWriter = kt::test::underSanitizer() ? 300 : 2000;
constexpr int kReloadsForLeakCheck = kt::test::underSanitizer() ? 1000 : 10000;

using Store = com_KelTorn_PreferencesFile_VAKm;
using kt::test::appendTo;
using kt::test::NotificationLog;
using kt::test::ScopedTempHome;
// The store exists once per process: every case binds in a child of its own, with a HOME of its own.
using kt::test::runInChildWithHome;
using ::testing::ElementsAre;

namespace {

std::string preferencesFolder(const ScopedTempHome& home) {
  return home.home() + "/Library/Preferences";
}

void makePreferencesFolder(const ScopedTempHome& home) {
  std::filesystem::create_directories(preferencesFolder(home));
}

// Runs a python3 check on the file at path; the script fails (and prints why) when it disagrees.
void expectPython(const std::string& script, const std::string& path) {
  auto result = kt::test::runPython("import plistlib, sys\n" + script, {path});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

// Makes every atomic write fail at the rename, the way a full or read-only disk would, for its
// lifetime (root ignores permissions, so a permission cannot make this fault).
class FailingRename : public FileSystemCalls {
 public:
  FailingRename() : previous_(AtomicFileWriter::setDefaultCallsForTesting(this)) {}
  ~FailingRename() override { AtomicFileWriter::setDefaultCallsForTesting(previous_); }
  int rename(const char*, const char*) override {
    errno = EIO;
    return -1;
  }

 private:
  FileSystemCalls* previous_;
};

TEST(PreferencesFileStore, FirstRequestCreatesMissingFileAsEmptyXmlDictionaryAndPostsOnce) {
  runInChildWithHome([](const ScopedTempHome& home) {
    // A fresh HOME has no ~/Library/Preferences: the store must make it.
    ASSERT_FALSE(kt::test::exists(home.home() + "/Library"));
    NotificationLog log{KTPreferencesUpdated};
    auto store = Store::preferenceFileForBrand("Alpha");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->filePath(), home.preferencesPath("Alpha"));
    auto prefs = store->prefs();
    ASSERT_TRUE(prefs);
    EXPECT_EQ(prefs->count(), 0u);

    ASSERT_EQ(log.posted().size(), 1u);
    EXPECT_EQ(log.posted()[0].name, "KTPreferencesUpdated");
    EXPECT_EQ(log.posted()[0].object.get(), store.get());
    EXPECT_EQ(log.posted()[0].userInfo, prefs) << "the user information must be the live dictionary";

    expectPython(
        "data = open(sys.argv[1], 'rb').read()\n"
        "assert data.startswith(b'<?xml'), data\n"
        "assert plistlib.loads(data) == {}, data\n",
        home.preferencesPath("Alpha"));
  });
}

TEST(PreferencesFileStore, KeepsEveryOtherKeyOfABinaryFileAcrossASave) {
  runInChildWithHome([](const ScopedTempHome& home) {
    makePreferencesFolder(home);
    const std::string path = home.preferencesPath("Alpha");
    const std::string others =
        "{'Name': 'caf\\u00e9', 'Count': -42, 'Big': 2**63 - 1, 'Ratio': 0.1,"
        " 'List': [1, 'two', {'three': 3.5}], 'Blob': b'\\x00\\xff',"
        " 'When': datetime.datetime(2020, 5, 17, 8, 30, 0), 'Nested': {'HideStatusMenu': 'not ours'}}";
    auto made = kt::test::runPython(
        "import plistlib, sys, datetime\n"
        "d = " +
            others +
            "\n"
            "d['HideStatusMenu'] = True\n"
            "open(sys.argv[1], 'wb').write(plistlib.dumps(d, fmt=plistlib.FMT_BINARY))\n",
        {path});
    ASSERT_EQ(made.exitCode, 0) << made.err;

    auto store = Store::preferenceFileForBrand("Alpha");
    ASSERT_TRUE(store);
    auto prefs = store->prefs();
    ASSERT_TRUE(prefs);
    EXPECT_EQ(prefs->count(), 9u);
    ASSERT_TRUE(prefs->objectForKey("HideStatusMenu"));
    EXPECT_EQ(*prefs->objectForKey("HideStatusMenu"), PlistValue(true));

    prefs->setObject(NSNumber::numberWithBool(false), "HideStatusMenu");
    store->save();

    expectPython(
        "import datetime\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "assert data.startswith(b'<?xml'), 'not rewritten as XML'\n"
        "d = plistlib.loads(data)\n"
        "want = " +
            others +
            "\n"
            "want['HideStatusMenu'] = False\n"
            "assert d == want, d\n",
        path);
  });
}

// Something at the path that does not read as a dictionary: the store binds without one, and
// nothing it does may replace what is there.
struct UnreadableCase {
  const char* name;
  std::function<void(const std::string& path)> make;
};

std::string describe(const std::string& path) {
  std::ostringstream out;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return "nothing";
  }
  out << (S_ISDIR(st.st_mode) ? "folder" : "file") << " inode " << st.st_ino;
  if (S_ISDIR(st.st_mode)) {
    for (const auto& name : kt::test::listFolder(path)) {
      out << " " << name;
    }
  } else {
    out << " [" << kt::test::readFile(path) << "]";
  }
  return out.str();
}

const UnreadableCase kUnreadable[] = {
    {"EmptyFile", [](const std::string& p) { kt::test::writeFile(p, ""); }},
    {"Text", [](const std::string& p) { kt::test::writeFile(p, "HideStatusMenu = YES\n"); }},
    {"ArrayRoot",
     [](const std::string& p) {
       kt::test::writeFile(p,
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
                           "<array><string>HideStatusMenu</string><true/></array>\n</plist>\n");
     }},
    {"TruncatedBinary",
     [](const std::string& p) { kt::test::writeFile(p, std::string("bplist00\xd1\x01\x02", 11)); }},
    {"Folder",
     [](const std::string& p) {
       std::filesystem::create_directory(p);
       kt::test::writeFile(p + "/inside", "kept");
     }},
};

void PrintTo(const UnreadableCase& c, std::ostream* os) {
  *os << c.name;
}

class UnreadableFile : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableFile, BindsWithoutDictionaryAndNeverReplacesIt) {
  runInChildWithHome([](const ScopedTempHome& home) {
    makePreferencesFolder(home);
    const std::string path = home.preferencesPath("Alpha");
    GetParam().make(path);
    const std::string before = describe(path);

    NotificationLog log{KTPreferencesUpdated};
    auto store = Store::preferenceFileForBrand("Alpha");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->prefs(), nullptr);
    ASSERT_EQ(log.posted().size(), 1u);
    EXPECT_EQ(log.posted()[0].object.get(), store.get());
    EXPECT_EQ(log.posted()[0].userInfo, nullptr);

    store->save();
    EXPECT_FALSE(store->saveReportingResult().has_value());
    EXPECT_EQ(describe(path), before);
    EXPECT_EQ(kt::test::listFolder(preferencesFolder(home)),
              std::vector<std::string>{"com.keltorn.Morvanta.Alpha.plist"})
        << "a save without a dictionary must leave nothing behind";
  });
}

INSTANTIATE_TEST_SUITE_P(PreferencesFileStore, UnreadableFile, ::testing::ValuesIn(kUnreadable),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PreferencesFileStore, SecondRequestForTheSameBrandReadsAndWritesNothingAndPostsNothing) {
  runInChildWithHome([](const ScopedTempHome& home) {
    auto first = Store::preferenceFileForBrand("Alpha");
    ASSERT_TRUE(first);
    auto prefs = first->prefs();
    // Changed in place, not replaced: a re-read would show up in prefs, a rewrite in the file.
    const std::string path = home.preferencesPath("Alpha");
    const std::string outside =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
        "<dict><key>Other</key><string>x</string></dict>\n</plist>\n";
    kt::test::writeFile(path, outside);
    auto identity = kt::test::identityOf(path);

    NotificationLog log{KTPreferencesUpdated};
    auto second = Store::preferenceFileForBrand("Alpha");
    EXPECT_EQ(second, first);
    EXPECT_EQ(second->prefs(), prefs);
    EXPECT_EQ(prefs->count(), 0u);
    EXPECT_TRUE(log.posted().empty());
    EXPECT_EQ(kt::test::readFile(path), outside);
    EXPECT_EQ(kt::test::identityOf(path), identity);
  });
}

TEST(PreferencesFileStore, SecondAllocationGivesNullAndCopyGivesTheStoreItself) {
  runInChildWithHome([](const ScopedTempHome&) {
    auto store = Store::preferenceFileForBrand("Alpha");
    ASSERT_TRUE(store);
    EXPECT_EQ(Store::allocWithZone(nullptr), nullptr);
    EXPECT_EQ(store->copyWithZone(nullptr), store);
  });
}

TEST(PreferencesFileStore, AllocationFillsTheSharedSlotBeforeAnyInitialiser) {
  runInChildWithHome([](const ScopedTempHome& home) {
    auto allocated = Store::allocWithZone(nullptr);
    ASSERT_TRUE(allocated);
    EXPECT_EQ(Store::sharedKTPreferencesFile(), allocated);
    EXPECT_EQ(allocated->filePath(), std::nullopt);
    EXPECT_EQ(allocated->prefs(), nullptr);
    EXPECT_EQ(allocated->prefsWatcher(), nullptr);
    EXPECT_TRUE(kt::test::listFolder(home.home()).empty());
  });
}

TEST(PreferencesFileStore, SharedInstanceAfterABrandRequestIsThatStoreAndPostsNothing) {
  runInChildWithHome([](const ScopedTempHome& home) {
    auto store = Store::preferenceFileForBrand("Alpha");
    ASSERT_TRUE(store);
    auto prefs = store->prefs();
    NotificationLog log{KTPreferencesUpdated};
    auto shared = Store::sharedKTPreferencesFile();
    EXPECT_EQ(shared, store);
    EXPECT_EQ(shared->filePath(), home.preferencesPath("Alpha"));
    EXPECT_EQ(shared->prefs(), prefs);
    EXPECT_TRUE(log.posted().empty());
  });
}

TEST(PreferencesFileStore, SaveWithoutChangeWritesANewFileObjectWithTheSameContent) {
  runInChildWithHome([](const ScopedTempHome& home) {
    auto store = Store::preferenceFileForBrand("Alpha");
    ASSERT_TRUE(store);
    store->prefs()->setObject(NSNumber::numberWithBool(true), "HideStatusMenu");
    store->save();
    const std::string path = home.preferencesPath("Alpha");
    const std::string content = kt::test::readFile(path);
    auto identity = kt::test::identityOf(path);
    ASSERT_TRUE(identity);

    auto saved = store->saveReportingResult();
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    EXPECT_EQ(kt::test::readFile(path), content);
    EXPECT_NE(kt::test::identityOf(path), identity) << "a save must replace the file, not rewrite it";
    EXPECT_EQ(kt::test::identityOf(path), *saved);
  });
}

// The store sits in the shared slot from its allocation but enters the registry only after its
// first notification has been delivered.
TEST(PreferencesFileStore, HandlerOfTheFirstNotificationFindsTheBoundStoreThroughTheSharedInstance) {
  runInChildWithHome([](const ScopedTempHome& home) {
    Store::Ref seen;
    std::optional<std::string> seenPath;
    std::shared_ptr<NSMutableDictionary> seenPrefs;
    Store::Ref againByBrand;
    bool handled = false;
    auto observation = NSNotificationCenter::defaultCenter().addObserverForName(
        KTPreferencesUpdated, nullptr, [&](const NSNotification&) {
          handled = true;
          seen = Store::sharedKTPreferencesFile();
          seenPath = seen ? seen->filePath() : std::nullopt;
          seenPrefs = seen ? seen->prefs() : nullptr;
          // Not in the registry yet, and the one store exists: this request cannot be served.
          againByBrand = Store::preferenceFileForBrand("Alpha");
        });
    auto store = Store::preferenceFileForBrand("Alpha");
    observation.reset();

    ASSERT_TRUE(handled);
    ASSERT_TRUE(store);
    EXPECT_EQ(seen, store);
    EXPECT_EQ(seenPath, home.preferencesPath("Alpha"));
    EXPECT_EQ(seenPrefs, store->prefs());
    EXPECT_EQ(againByBrand, nullptr);
    EXPECT_EQ(Store::preferenceFileForBrand("Alpha"), store) << "the registry must hold the store afterwards";
  });
}

// Requests the single store cannot serve give null and leave the registry and the disk alone.
// What a request for "Alpha" gives after the refused one.
enum class AlphaAfterwards { TheExistingStore, ANewStore, Null };

struct RefusedCase {
  const char* name;
  std::function<void()> before;      // what the process did first
  std::optional<std::string> brand;  // the refused request
  AlphaAfterwards alpha;
};

const RefusedCase kRefused[] = {
    {"OtherBrand", [] { ASSERT_TRUE(Store::preferenceFileForBrand("Alpha")); }, "Beta",
     AlphaAfterwards::TheExistingStore},
    {"AnyBrandOnceSharedInstanceMadeTheStore", [] { ASSERT_TRUE(Store::sharedKTPreferencesFile()); }, "Alpha",
     AlphaAfterwards::Null},
    // A refused request must not use up the one store.
    {"NoBrand", [] {}, std::nullopt, AlphaAfterwards::ANewStore},
    {"EmptyBrand", [] {}, std::string(), AlphaAfterwards::ANewStore},
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.name;
}

class RefusedRequest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedRequest, GivesNullInsertsNothingAndTouchesNoFile) {
  runInChildWithHome([](const ScopedTempHome& home) {
    const RefusedCase& c = GetParam();
    c.before();
    const auto before = kt::test::listFolder(home.home());
    const auto beforePrefs = kt::test::listFolder(preferencesFolder(home));

    NotificationLog log{KTPreferencesUpdated};
    EXPECT_EQ(Store::preferenceFileForBrand(c.brand), nullptr);
    // Nothing was entered in the registry: asking again goes the same way.
    EXPECT_EQ(Store::preferenceFileForBrand(c.brand), nullptr);
    EXPECT_TRUE(log.posted().empty());
    EXPECT_EQ(kt::test::listFolder(home.home()), before);
    EXPECT_EQ(kt::test::listFolder(preferencesFolder(home)), beforePrefs);

    auto alpha = Store::preferenceFileForBrand("Alpha");
    switch (c.alpha) {
      case AlphaAfterwards::TheExistingStore:
        ASSERT_TRUE(alpha);
        EXPECT_EQ(alpha, Store::sharedKTPreferencesFile());
        break;
      case AlphaAfterwards::ANewStore:
        ASSERT_TRUE(alpha);
        EXPECT_TRUE(kt::test::exists(home.preferencesPath("Alpha")));
        break;
      case AlphaAfterwards::Null:
        EXPECT_EQ(alpha, nullptr);
        break;
    }
  });
}

INSTANTIATE_TEST_SUITE_P(PreferencesFileStore, RefusedRequest, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PreferencesFileStore, FailedCreationIsUnnoticedAndTheNextSaveTriesAgain) {
  runInChildWithHome([](const ScopedTempHome& home) {
    NotificationLog log{KTPreferencesUpdated};
    Store::Ref store;
    {
      FailingRename failing;
      store = Store::preferenceFileForBrand("Alpha");
    }
    ASSERT_TRUE(store);
    const std::string path = home.preferencesPath("Alpha");
    EXPECT_FALSE(kt::test::exists(path));
    EXPECT_TRUE(kt::test::listFolder(preferencesFolder(home)).empty())
        << "a failed write must leave no temporary file";
    ASSERT_TRUE(store->prefs());
    EXPECT_EQ(store->prefs()->count(), 0u);
    ASSERT_EQ(log.posted().size(), 1u);
    EXPECT_EQ(log.posted()[0].userInfo, store->prefs());

    store->prefs()->setObject(NSNumber::numberWithBool(true), "HideStatusMenu");
    store->save();
    auto read = PropertyListReader::readDictionaryFile(path);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->dictionary, (PlistDictionary{{"HideStatusMenu", true}}));
  });
}

// A failed save keeps nothing it did not write: the dictionary goes back to what the file holds,
// so nothing unsaved can pass for saved or ride along with a later save.
TEST(PreferencesFileStore, FailedSaveLeavesTheFileWholeAndTheDictionaryAsTheFileHoldsIt) {
  runInChildWithHome([](const ScopedTempHome& home) {
    const std::string path = home.preferencesPath("Alpha");
    std::filesystem::create_directories(preferencesFolder(home));
    ASSERT_TRUE(NSMutableDictionary(PlistDictionary{{"Kept", 1}, {"Gone", 2}}).writeToFile(path, true));
    auto store = Store::preferenceFileForBrand("Alpha");
    ASSERT_TRUE(store);
    const std::string content = kt::test::readFile(path);
    auto identity = kt::test::identityOf(path);
    auto prefs = store->prefs();
    std::optional<SaveResult> settled;
    {
      FailingRename failing;
      prefs->setObject(NSNumber::numberWithBool(true), "HideStatusMenu");
      prefs->setObject(3, "Kept");
      prefs->removeObjectForKey("Gone");
      store->save([&](const SaveResult& result) { settled = result; });
      ASSERT_TRUE(settled) << "a save that fails at once settles at once";
      ASSERT_FALSE(settled->has_value());
      EXPECT_EQ(settled->error().reason, SaveFailure::Reason::WriteFailed);
      EXPECT_EQ(settled->error().error.code, EIO);
      EXPECT_EQ(store->prefs(), prefs) << "the same dictionary, put back";
      EXPECT_EQ(prefs->contents(), (PlistDictionary{{"Kept", 1}, {"Gone", 2}}));

      prefs->mutableContents()["Whole"] = true;
      auto result = store->saveReportingResult();
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().code, EIO);
      EXPECT_EQ(std::as_const(*prefs).contents(), (PlistDictionary{{"Kept", 1}, {"Gone", 2}}));
    }
    EXPECT_EQ(kt::test::readFile(path), content);
    EXPECT_EQ(kt::test::identityOf(path), identity);
    EXPECT_THAT(kt::test::listFolder(preferencesFolder(home)),
                ElementsAre("com.keltorn.Morvanta.Alpha.plist"));
  });
}

// -- Another writer holds the writers' lock ------------------------------------------------------

std::string lockedPathFor(const std::string& path) {
  auto locked = WritersLock::lockedPathOf(path);
  EXPECT_TRUE(locked) << locked.error().message;
  return locked ? *locked : path;
}

void writeDictionary(const ScopedTempHome& home, const std::string& path, PlistDictionary contents) {
  makePreferencesFolder(home);
  ASSERT_TRUE(NSMutableDictionary(std::move(contents)).writeToFile(path, true));
}

PlistDictionary fileContents(const std::string& path) {
  auto read = PropertyListReader::readDictionaryFile(path);
  EXPECT_TRUE(read) << read.error().message;
  return read ? read->dictionary : PlistDictionary{};
}

// A store bound to a file of its brand, and another process holding the file's writers' lock.
struct LockedStore {
  LockedStore(const ScopedTempHome& home, const PlistDictionary& contents)
      : path(home.preferencesPath("Alpha")) {
    writeDictionary(home, path, contents);
    store = Store::preferenceFileForBrand("Alpha");
    EXPECT_TRUE(store && store->prefs());
    holder = std::make_unique<kt::test::LockHolder>(lockedPathFor(path));
  }

  const std::string path;
  NotificationLog log{KTPreferencesUpdated};
  Store::Ref store;
  std::unique_ptr<kt::test::LockHolder> holder;
};

// The main thread never waits for another process: the save returns at once, the loop keeps
// turning while the holder keeps the lock, and the save lands once it lets go.
TEST(PreferencesFileStoreLocked, ASaveReturnsAtOnceAndLandsWhenTheLockIsFree) {
  runInChildWithHome([](const ScopedTempHome& home) {
    LockedStore f(home, {{"HideStatusMenu", false}, {"Other", "kept"}});
    const std::string& path = f.path;
    const NotificationLog& log = f.log;
    const Store::Ref& store = f.store;
    const auto& holder = f.holder;
    ASSERT_TRUE(store && store->prefs());
    const std::string before = kt::test::readFile(path);

    kt::test::RunLoopProbe probe;
    std::optional<SaveResult> settled;
    store->prefs()->setObject(NSNumber::numberWithBool(true), "HideStatusMenu");
    store->save([&](const SaveResult& result) { settled = result; });
    EXPECT_FALSE(settled);
    EXPECT_TRUE(store->isSavePending());
    EXPECT_TRUE(kt::RunLoop::main().hasPendingWork()) << "a leaving host would not wait for it";
    kt::RunLoop::main().runFor(std::chrono::milliseconds(300));
    EXPECT_FALSE(settled);
    EXPECT_EQ(kt::test::readFile(path), before) << "written while another writer held the lock";

    holder->release();
    ASSERT_TRUE(kt::test::waitUntil([&] { return settled.has_value(); }));
    EXPECT_TRUE(settled->has_value()) << settled->error().error.message;
    EXPECT_FALSE(kt::RunLoop::main().hasPendingWork());
    EXPECT_EQ(fileContents(path), (PlistDictionary{{"HideStatusMenu", true}, {"Other", "kept"}}));
    // Like every save, it comes back as one reload.
    ASSERT_TRUE(kt::test::waitUntil([&] { return log.posted().size() == 2; }));
    EXPECT_LT(probe.longestGap(), kt::test::responsiveLimit());
  });
}

// Nothing the user did is lost while the save waits: later changes join it, and a file another
// program put in place meanwhile is reloaded with the waiting changes carried over onto it.
TEST(PreferencesFileStoreLocked, ChangesWhileTheSaveWaitsJoinItOverAnOutsideReplacement) {
  runInChildWithHome([](const ScopedTempHome& home) {
    LockedStore f(home, {{"HideStatusMenu", false}, {"Other", "kept"}});
    const std::string& path = f.path;
    const NotificationLog& log = f.log;
    const Store::Ref& store = f.store;
    const auto& holder = f.holder;
    ASSERT_TRUE(store && store->prefs());

    std::vector<bool> settled;
    auto done = [&](const SaveResult& result) { settled.push_back(result.has_value()); };
    store->prefs()->setObject(NSNumber::numberWithBool(true), "HideStatusMenu");
    store->save(done);
    // A program that takes no lock replaces the file meanwhile.
    expectPython(
        "plistlib.dump({'HideStatusMenu': False, 'Other': 'changed', 'Outside': 1}, open(sys.argv[1] + "
        "'.new', 'wb'))\n"
        "import os; os.rename(sys.argv[1] + '.new', sys.argv[1])\n",
        path);
    ASSERT_TRUE(kt::test::waitUntil([&] { return log.posted().size() == 2; }));
    const PlistDictionary merged{{"HideStatusMenu", true}, {"Other", "changed"}, {"Outside", 1}};
    ASSERT_TRUE(store->prefs());
    EXPECT_EQ(store->prefs()->contents(), merged) << "the waiting change was lost in the reload";
    store->prefs()->setObject(2, "Later");
    store->save(done);
    EXPECT_TRUE(settled.empty());

    holder->release();
    ASSERT_TRUE(kt::test::waitUntil([&] { return settled.size() == 2; }));
    EXPECT_EQ(settled, (std::vector<bool>{true, true}));
    PlistDictionary expected = merged;
    expected["Later"] = 2;
    EXPECT_EQ(fileContents(path), expected);
  });
}

TEST(PreferencesFileStoreLocked, ALockHeldPastTheLimitFailsNamingTheHolderAndKeepsNothing) {
  runInChildWithHome([](const ScopedTempHome& home) {
    Store::setSaveLimitForTesting(std::chrono::milliseconds(300));
    LockedStore f(home, {{"HideStatusMenu", false}});
    const std::string& path = f.path;
    const Store::Ref& store = f.store;
    const auto& holder = f.holder;
    ASSERT_TRUE(store && store->prefs());
    const std::string before = kt::test::readFile(path);

    std::optional<SaveResult> settled;
    store->prefs()->setObject(NSNumber::numberWithBool(true), "HideStatusMenu");
    store->save([&](const SaveResult& result) { settled = result; });
    ASSERT_TRUE(kt::test::waitUntil([&] { return settled.has_value(); }));
    ASSERT_FALSE(settled->has_value());
    const SaveFailure& failure = settled->error();
    EXPECT_EQ(failure.reason, SaveFailure::Reason::Locked) << failure.error.message;
    ASSERT_TRUE(failure.holder);
    EXPECT_EQ(failure.holder->pid, holder->pid());
    EXPECT_EQ(failure.holder->program, "python3");
    EXPECT_EQ(store->prefs()->contents(), (PlistDictionary{{"HideStatusMenu", false}}));
    EXPECT_EQ(kt::test::readFile(path), before);
    EXPECT_FALSE(kt::RunLoop::main().hasPendingWork());
  });
}

// Fault caught: the waiting save, retried on a store whose reload found no dictionary, crashed.
TEST(PreferencesFileStoreLocked, AnUnreadableFileArrivingWhileASaveWaitsEndsTheSave) {
  runInChildWithHome([](const ScopedTempHome& home) {
    LockedStore f(home, {{"HideStatusMenu", false}});
    const std::string& path = f.path;
    const Store::Ref& store = f.store;
    const auto& holder = f.holder;
    ASSERT_TRUE(store && store->prefs());
    std::optional<SaveResult> settled;
    store->prefs()->setObject(NSNumber::numberWithBool(true), "HideStatusMenu");
    store->save([&](const SaveResult& result) { settled = result; });
    kt::test::replaceFile(path, "garbage");
    ASSERT_TRUE(kt::test::waitUntil([&] { return settled.has_value(); }));
    ASSERT_FALSE(settled->has_value());
    EXPECT_EQ(settled->error().reason, SaveFailure::Reason::NoDictionary);
    EXPECT_FALSE(store->prefs());
    EXPECT_FALSE(kt::RunLoop::main().hasPendingWork());
    holder->release();
    kt::RunLoop::main().runFor(std::chrono::milliseconds(50));
    EXPECT_EQ(kt::test::readFile(path), "garbage");
  });
}

// Binding a brand whose file is missing shows at once; the file is made once the lock is free
// (or another program's is taken as it is), and its arrival comes back as a save's would: one
// reload and one notification, after which the store follows the file.
TEST(PreferencesFileStoreLocked, BindingUnderAHeldLockFollowsTheFileOnceItIsThere) {
  struct Case {
    const char* name;
    std::optional<PlistDictionary> madeMeanwhile;
  };
  const Case cases[] = {{"made by the store", std::nullopt},
                        {"made by another program meanwhile", PlistDictionary{{"HideStatusMenu", true}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runInChildWithHome([&](const ScopedTempHome& home) {
      const std::string path = home.preferencesPath("Alpha");
      makePreferencesFolder(home);
      kt::test::LockHolder holder(lockedPathFor(path));
      NotificationLog log{KTPreferencesUpdated};
      kt::test::RunLoopProbe probe;
      auto store = Store::preferenceFileForBrand("Alpha");
      ASSERT_TRUE(store && store->prefs());
      EXPECT_EQ(store->prefs()->count(), 0u);
      EXPECT_EQ(log.posted().size(), 1u);
      EXPECT_FALSE(kt::test::exists(path));
      EXPECT_TRUE(store->isFollowing()) << "ktprefs watch would give up on it";
      if (c.madeMeanwhile) {
        ASSERT_TRUE(NSMutableDictionary(*c.madeMeanwhile).writeToFile(path, true));
      }

      holder.release();
      ASSERT_TRUE(kt::test::waitUntil([&] { return log.posted().size() == 2; }));
      const PlistDictionary expected = c.madeMeanwhile.value_or(PlistDictionary{});
      EXPECT_EQ(fileContents(path), expected);
      ASSERT_TRUE(store->prefs());
      EXPECT_EQ(store->prefs()->contents(), expected);
      EXPECT_EQ(log.posted().back().userInfo, store->prefs());
      EXPECT_LT(probe.longestGap(), kt::test::responsiveLimit());

      expectPython(
          "plistlib.dump({'Later': True}, open(sys.argv[1] + '.new', 'wb'))\n"
          "import os; os.rename(sys.argv[1] + '.new', sys.argv[1])\n",
          path);
      ASSERT_TRUE(kt::test::waitUntil([&] { return log.posted().size() == 3; })) << "not following the file";
      EXPECT_EQ(store->prefs()->contents(), (PlistDictionary{{"Later", true}}));
    });
  }
}

// init reads `Brand` from the running application's information property list, so these run a
// probe program of their own, copied beside an "<exe>-Info.plist".
std::map<std::string, std::string> runProbe(const kt::test::TempDir& folder, const std::string& infoPlist) {
  const std::string probe = folder / "store_probe";
  std::filesystem::copy_file(KT_STORE_PROBE_PATH, probe);
  kt::test::writeFile(probe + "-Info.plist", infoPlist);
  auto result = kt::test::runProcess({probe, "Alpha"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  std::map<std::string, std::string> facts;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) {
      facts[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return facts;
}

std::string infoPlist(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "<key>CFBundleIdentifier</key><string>com.keltorn.probe</string>\n" +
         entries + "</dict>\n</plist>\n";
}

TEST(PreferencesFileStore, SharedInstanceBindsToTheRunningApplicationsBrand) {
  ScopedTempHome home;
  kt::test::TempDir folder;
  auto facts = runProbe(folder, infoPlist("<key>Brand</key><string>Gamma</string>\n"));
  EXPECT_EQ(facts["filePath"], home.preferencesPath("Gamma"));
  EXPECT_EQ(facts["prefs"], "0 keys");
  EXPECT_EQ(facts["notifications"], "1");
  EXPECT_EQ(facts["again"], "same store, 1 notifications");
  EXPECT_EQ(facts["save"], "ok");
  // Made by the shared instance, the store is not in the registry, so no brand request is served.
  EXPECT_EQ(facts["brandRequest"], "null");
  EXPECT_TRUE(kt::test::exists(home.preferencesPath("Gamma")));
  EXPECT_FALSE(kt::test::exists(home.preferencesPath("Alpha")));
}

TEST(PreferencesFileStore, SharedInstanceWithoutABrandIsUnboundAndTouchesNothing) {
  ScopedTempHome home;
  kt::test::TempDir folder;
  auto facts = runProbe(folder, infoPlist("<key>CFBundleName</key><string>Probe</string>\n"));
  EXPECT_EQ(facts["filePath"], "none");
  EXPECT_EQ(facts["prefs"], "none");
  EXPECT_EQ(facts["watcher"], "none");
  EXPECT_EQ(facts["notifications"], "0");
  EXPECT_EQ(facts["again"], "same store, 0 notifications");
  EXPECT_EQ(facts["save"], "nothing written");
  EXPECT_EQ(facts["brandRequest"], "null");
  EXPECT_TRUE(kt::test::listFolder(home.home()).empty()) << "an unbound store reads and writes no file";
}

// ---- Following the file on disk ----

using kt::test::waitUntil;

// The start of every outside program; the preferences path comes as argv[1].
const std::string kPythonPrelude =
    "import os, plistlib, sys\n"
    "p = sys.argv[1]\n"
    "def replace(d):\n"
    "    open(p + '.new', 'wb').write(plistlib.dumps(d))\n"
    "    os.rename(p + '.new', p)\n";

void runOutside(const std::string& script, const std::string& path) {
  auto result = kt::test::runPython(kPythonPrelude + script, {path});
  ASSERT_EQ(result.exitCode, 0) << script << "\n" << result.err;
}

std::string show(const std::shared_ptr<NSMutableDictionary>& prefs) {
  if (!prefs) {
    return "null";
  }
  auto xml = PropertyListWriter::toXml(prefs->contents());
  return xml ? *xml : "(unwritable)";
}

std::optional<PlistDictionary> contentsOf(const std::shared_ptr<NSMutableDictionary>& prefs) {
  return prefs ? std::optional<PlistDictionary>(prefs->contents()) : std::nullopt;
}

// Runs what the main loop has queued, twice over: a delivery may post work for the next turn.
void drainMainLoop() {
  for (int turn = 0; turn < 2; ++turn) {
    auto ran = std::make_shared<bool>(false);
    kt::RunLoop::main().post([ran] { *ran = true; });
    ASSERT_TRUE(waitUntil([&] { return *ran; }));
  }
}

// The watcher's notes to the desktop, which it gives on its own thread before it hands each
// change to the main thread. The note for a later change means the earlier changes have been
// posted; holding the thread inside a note makes everything done meanwhile one change. The
// state is shared with the listener, which the watcher's thread may call after this has gone.
class DesktopNotes {
 public:
  DesktopNotes() : state_(std::make_shared<State>()) {
    listener_ = NSWorkspace::sharedWorkspace().addFileSystemChangeListener(
        [state = state_](const std::string& path) { state->noted(path); });
  }
  ~DesktopNotes() {
    release();
    listener_.reset();
  }
  DesktopNotes(const DesktopNotes&) = delete;
  DesktopNotes& operator=(const DesktopNotes&) = delete;

  int notesFor(const std::string& path) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->notes.find(path);
    return found == state_->notes.end() ? 0 : found->second;
  }

  // The next note for path waits until release().
  void holdAt(const std::string& path) {
    std::lock_guard lock(state_->mutex);
    state_->holdPath = path;
    state_->held = false;
  }
  bool waitUntilHeld() {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, kt::test::hangGuard(), [this] { return state_->held; });
  }
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->holdPath.reset();
    ++state_->releases;
    state_->changed.notify_all();
  }

 private:
  struct State {
    void noted(const std::string& path) {
      std::unique_lock lock(mutex);
      ++notes[path];
      if (holdPath && *holdPath == path) {
        held = true;
        changed.notify_all();
        std::uint64_t seen = releases;
        changed.wait_for(lock, kt::test::hangGuard(), [&] { return releases != seen; });
      }
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, int> notes;
    std::optional<std::string> holdPath;
    bool held = false;
    std::uint64_t releases = 0;
  };

  std::shared_ptr<State> state_;
  kt::Registration listener_;
};

const PlistDictionary kInitial{{"HideStatusMenu", false}, {"Other", "kept"}};
const char* kInitialPython = "{'HideStatusMenu': False, 'Other': 'kept'}";

// A store bound to a file that another program wrote holding kInitial. A gate and a marker
// file sit on the store's own watcher for written-to only, which the store ignores: they order
// the test's steps with the watcher's thread.
class Following {
 public:
  explicit Following(const ScopedTempHome& home)
      : path(home.preferencesPath("Alpha")), gate(home.home() + "/gate"), marker(home.home() + "/marker") {
    makePreferencesFolder(home);
    runOutside(std::string("replace(") + kInitialPython + ")\n", path);
    kt::test::writeFile(gate, "");
    kt::test::writeFile(marker, "");
    store = Store::preferenceFileForBrand("Alpha");
    EXPECT_TRUE(store && store->prefsWatcher());
    if (store && store->prefsWatcher()) {
      store->prefsWatcher()->addPath(gate, kindBit(FileChangeKind::WrittenTo));
      store->prefsWatcher()->addPath(marker, kindBit(FileChangeKind::WrittenTo));
    }
  }

  std::size_t notifications() const { return log.posted().size(); }
  bool waitForNotifications(std::size_t count) {
    return waitUntil([&] { return notifications() >= count; });
  }

  // Everything that happened to the file so far has been delivered and handled.
  void settle() {
    int before = desktop.notesFor(marker);
    appendTo(marker);
    ASSERT_TRUE(waitUntil([&] { return desktop.notesFor(marker) > before; }))
        << "the watcher never reported the marker file";
    drainMainLoop();
  }

  // Whatever `action` does reaches the watcher as one change.
  void asOneChange(const std::function<void()>& action) {
    desktop.holdAt(gate);
    appendTo(gate);
    ASSERT_TRUE(desktop.waitUntilHeld()) << "the watcher never reported the gate file";
    action();
    desktop.release();
  }

  const std::string path;
  const std::string gate;
  const std::string marker;
  DesktopNotes desktop;
  NotificationLog log{KTPreferencesUpdated};
  Store::Ref store;
};

// After a change to the file, what the store shows. The cases share one shape: bind, change,
// settle, look, and then see whether a later replacement is still followed.
struct FollowCase {
  const char* name;
  std::function<void(Following&)> change;
  std::size_t reloads;                   // notifications after the one at binding
  std::optional<PlistDictionary> prefs;  // none: prefs is null
  bool stillFollowing;
};

const FollowCase kFollowCases[] = {
    // Every save replaces the file, so it comes back as one reload of what was just written.
    {"OwnSaveComesBackOnce",
     [](Following& f) {
       f.store->prefs()->setObject(NSNumber::numberWithBool(true), "HideStatusMenu");
       f.store->save();
     },
     1, PlistDictionary{{"HideStatusMenu", true}, {"Other", "kept"}}, true},
    // The watch must have been renewed onto the first save's file.
    {"SecondSaveComesBackAgain",
     [](Following& f) {
       f.store->prefs()->setObject(NSNumber::numberWithBool(true), "HideStatusMenu");
       f.store->save();
       ASSERT_TRUE(f.waitForNotifications(2));
       f.store->prefs()->setObject(PlistValue("again"), "Second");
       f.store->save();
     },
     2, PlistDictionary{{"HideStatusMenu", true}, {"Other", "kept"}, {"Second", "again"}}, true},
    {"ReplacedByAnotherProgramWithTheOtherValue",
     [](Following& f) { runOutside("replace({'HideStatusMenu': True, 'Other': 'kept'})\n", f.path); }, 1,
     PlistDictionary{{"HideStatusMenu", true}, {"Other", "kept"}}, true},
    // The second replacement is of a file nobody watches: one reload, of the newer file, and
    // the watch rests on it.
    {"ReplacedTwiceBeforeTheFirstEventIsHandled",
     [](Following& f) { runOutside("replace({'Round': 1})\nreplace({'Round': 2})\n", f.path); }, 1,
     PlistDictionary{{"Round", 2}}, true},
    // Changes in place are not replacements: the dictionary stays as it was loaded.
    {"WrittenInPlace",
     [](Following& f) { runOutside("open(p, 'wb').write(plistlib.dumps({'InPlace': True}))\n", f.path); }, 0,
     kInitial, true},
    {"Appended", [](Following& f) { runOutside("open(p, 'ab').write(b'\\n')\n", f.path); }, 0, kInitial,
     true},
    {"ModeChanged", [](Following& f) { runOutside("os.chmod(p, 0o600)\n", f.path); }, 0, kInitial, true},
    {"FailedSave",
     [](Following& f) {
       const std::string before = kt::test::readFile(f.path);
       f.store->prefs()->setObject(NSNumber::numberWithBool(true), "HideStatusMenu");
       FailingRename failing;
       f.store->save();
       EXPECT_EQ(kt::test::readFile(f.path), before);
     },
     0, kInitial, true},
    // Removed for good: a later save writes the file again but is not reported back.
    {"DeletedAndNotReplaced",
     [](Following& f) {
       runOutside("os.unlink(p)\n", f.path);
       f.settle();
       f.store->prefs()->setObject(NSNumber::numberWithBool(true), "HideStatusMenu");
       f.store->save();
       auto written = PropertyListReader::readDictionaryFile(f.path);
       ASSERT_TRUE(written.has_value()) << written.error().message;
       EXPECT_EQ(written->dictionary, (PlistDictionary{{"HideStatusMenu", true}, {"Other", "kept"}}));
     },
     0, PlistDictionary{{"HideStatusMenu", true}, {"Other", "kept"}}, false},
    {"DeletedAndRecreatedBeforeTheEventIsHandled",
     [](Following& f) {
       runOutside("os.unlink(p)\nopen(p, 'wb').write(plistlib.dumps({'Recreated': True}))\n", f.path);
     },
     1, PlistDictionary{{"Recreated", true}}, true},
    // The watch is renewed all the same, so the next valid file brings a dictionary back.
    {"ReplacedByAFileThatIsNoDictionary",
     [](Following& f) {
       runOutside("open(p + '.new', 'wb').write(b'HideStatusMenu = YES')\nos.rename(p + '.new', p)\n",
                  f.path);
     },
     1, std::nullopt, true},
    {"ReplacedByAnArrayRoot",
     [](Following& f) {
       runOutside("open(p + '.new', 'wb').write(plistlib.dumps([1, 2]))\nos.rename(p + '.new', p)\n", f.path);
     },
     1, std::nullopt, true},
    // Renamed is ignored; the moved file is still watched, and its deletion, while another file
    // stands at the path, reloads that file and moves the watch onto it.
    {"MovedAwayThenDeletedWhileAFileStandsAtThePath",
     [](Following& f) {
       runOutside("os.rename(p, p + '.moved')\nopen(p, 'wb').write(plistlib.dumps({'Standing': True}))\n",
                  f.path);
       f.settle();
       EXPECT_EQ(f.notifications(), 1u) << "the move was taken for a replacement";
       EXPECT_EQ(contentsOf(f.store->prefs()), kInitial);
       runOutside("os.unlink(p + '.moved')\n", f.path);
     },
     1, PlistDictionary{{"Standing", true}}, true},
};

void PrintTo(const FollowCase& c, std::ostream* os) {
  *os << c.name;
}

class FollowingTheFile : public ::testing::TestWithParam<FollowCase> {};

TEST_P(FollowingTheFile, ReloadsOnlyForAReplacementThatFindsAFile) {
  runInChildWithHome([](const ScopedTempHome& home) {
    const FollowCase& c = GetParam();
    Following f(home);
    ASSERT_TRUE(f.store);
    ASSERT_EQ(f.notifications(), 1u);
    auto atBinding = f.store->prefs();
    ASSERT_EQ(contentsOf(atBinding), kInitial);

    c.change(f);
    f.settle();

    auto prefs = f.store->prefs();
    EXPECT_EQ(f.notifications(), 1 + c.reloads);
    EXPECT_EQ(contentsOf(prefs), c.prefs) << show(prefs);
    if (c.reloads == 0) {
      EXPECT_EQ(prefs, atBinding) << "the dictionary object was replaced without a reload";
    } else {
      EXPECT_NE(prefs, atBinding) << "a reload must put a new dictionary object in place";
      EXPECT_EQ(f.log.posted().back().object.get(), f.store.get());
      EXPECT_EQ(f.log.posted().back().userInfo, prefs) << "the notification must carry the live dictionary";
    }

    // Whether the store still follows: another program replaces the file once more.
    const std::size_t before = f.notifications();
    runOutside("replace({'Later': 1})\n", f.path);
    f.settle();
    if (c.stillFollowing) {
      EXPECT_EQ(f.notifications(), before + 1);
      EXPECT_EQ(contentsOf(f.store->prefs()), (PlistDictionary{{"Later", 1}})) << show(f.store->prefs());
    } else {
      EXPECT_EQ(f.notifications(), before);
      EXPECT_EQ(f.store->prefs(), prefs);
      EXPECT_EQ(contentsOf(f.store->prefs()), c.prefs);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(PreferencesFileStore, FollowingTheFile, ::testing::ValuesIn(kFollowCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Passes each event on to the store, noting its kind and how many notifications had been posted
// before and after the store handled it.
class EventTrail : public FileWatcherDelegate {
 public:
  struct Step {
    FileChangeKind kind;
    std::size_t notificationsBefore;
    std::size_t notificationsAfter;
    friend bool operator==(const Step&, const Step&) = default;
  };

  EventTrail(Store::Ref store, const Following& following)
      : store_(std::move(store)), following_(following) {}

  void watcherObservedChange(FileWatcher& watcher, FileChangeKind kind, const std::string& path) override {
    if (path != following_.path) {
      return;  // the gate and the marker
    }
    std::size_t before = following_.notifications();
    store_->watcherObservedChange(watcher, kind, path);
    steps.push_back({kind, before, following_.notifications()});
  }

  std::vector<Step> steps;

 private:
  Store::Ref store_;
  const Following& following_;
};

void PrintTo(const EventTrail::Step& s, std::ostream* os) {
  *os << "{kind " << static_cast<int>(s.kind) << ", " << s.notificationsBefore << " -> "
      << s.notificationsAfter << "}";
}

// Written to, deleted and link count changed come as one change: the store reloads at the
// deleted event only, and the link-count event, delivered after the renewal, changes nothing.
TEST(PreferencesFileStore, OneChangeWithSeveralKindsReloadsOnceAtTheDeletedEvent) {
  runInChildWithHome([](const ScopedTempHome& home) {
    Following f(home);
    ASSERT_TRUE(f.store);
    auto trail = std::make_shared<EventTrail>(f.store, f);
    f.store->prefsWatcher()->setDelegate(trail);

    f.asOneChange([&] {
      runOutside(
          "fd = os.open(p, os.O_WRONLY)\nos.pwrite(fd, b' ', 0)\nos.close(fd)\nreplace({'After': 1})\n",
          f.path);
    });
    f.settle();

    using Kind = FileChangeKind;
    EXPECT_EQ(trail->steps,
              (std::vector<EventTrail::Step>{
                  {Kind::WrittenTo, 1, 1}, {Kind::Deleted, 1, 2}, {Kind::LinkCountChanged, 2, 2}}));
    EXPECT_EQ(contentsOf(f.store->prefs()), (PlistDictionary{{"After", 1}}));
    f.store->prefsWatcher()->setDelegate(f.store);
  });
}

// An observer that saves from inside its notification replaces the file before the watch is
// renewed: that save is not reported back (no endless reload), and the watch rests on the file
// it wrote, so the next outside replacement is still followed.
TEST(PreferencesFileStore, ObserverThatSavesInsideItsNotificationMakesNoLoop) {
  runInChildWithHome([](const ScopedTempHome& home) {
    Following f(home);
    ASSERT_TRUE(f.store);
    std::vector<FileIdentity> saved;
    auto observation = NSNotificationCenter::defaultCenter().addObserverForName(
        KTPreferencesUpdated, nullptr, [&](const NSNotification&) {
          f.store->prefs()->setObject(PlistValue(static_cast<std::int64_t>(f.notifications())), "SavedAt");
          auto written = f.store->saveReportingResult();
          ASSERT_TRUE(written.has_value()) << written.error().message;
          saved.push_back(*written);
        });

    f.store->save();
    f.settle();
    EXPECT_EQ(f.notifications(), 2u) << "only the save made outside any notification may come back";
    EXPECT_EQ(contentsOf(f.store->prefs()),
              (PlistDictionary{{"HideStatusMenu", false}, {"Other", "kept"}, {"SavedAt", 2}}));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(kt::test::identityOf(f.path), saved.back());

    // The watch rests on the file the observer wrote.
    runOutside("replace({'Outside': True})\n", f.path);
    f.settle();
    EXPECT_EQ(f.notifications(), 3u);
    EXPECT_EQ(contentsOf(f.store->prefs()), (PlistDictionary{{"Outside", true}, {"SavedAt", 3}}));
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(kt::test::identityOf(f.path), saved.back());
    observation.reset();
  });
}

// A file that another program puts at the path while the reload's observers run lands after the
// read and before the new watch: no event will ever report it, so the store loads and announces
// it on a later turn of the main loop, once, and goes on following it.
TEST(PreferencesFileStore, ReplacementWhileTheReloadIsAnnouncedIsLoadedOnALaterTurn) {
  runInChildWithHome([](const ScopedTempHome& home) {
    Following f(home);
    ASSERT_TRUE(f.store);
    bool replacedInside = false;
    bool turnPassed = false;
    std::vector<bool> laterTurn;  // per notification after binding
    auto observation = NSNotificationCenter::defaultCenter().addObserverForName(
        KTPreferencesUpdated, nullptr, [&](const NSNotification&) {
          laterTurn.push_back(turnPassed);
          if (replacedInside) {
            return;
          }
          replacedInside = true;
          runOutside("replace({'Landed': 'inside'})\n", f.path);
          kt::RunLoop::main().post([&] { turnPassed = true; });
        });

    runOutside("replace({'First': 1})\n", f.path);
    ASSERT_TRUE(f.waitForNotifications(3)) << "the file that landed inside the reload was never loaded";
    f.settle();

    EXPECT_EQ(f.notifications(), 3u) << "one reload for the replacement, one for the file that landed";
    EXPECT_EQ(contentsOf(f.log.posted()[1].userInfo), (PlistDictionary{{"First", 1}}));
    EXPECT_EQ(contentsOf(f.store->prefs()), (PlistDictionary{{"Landed", "inside"}}));
    EXPECT_EQ(f.log.posted()[2].userInfo, f.store->prefs());
    EXPECT_EQ(laterTurn, (std::vector<bool>{false, true})) << "the late reload must wait for a later turn";

    runOutside("replace({'Then': 2})\n", f.path);
    f.settle();
    EXPECT_EQ(f.notifications(), 4u);
    EXPECT_EQ(contentsOf(f.store->prefs()), (PlistDictionary{{"Then", 2}}));
    observation.reset();
  });
}

TEST(PreferencesFileStore,
     WithoutAWatcherBindingLoadingSavingAndTheFirstNotificationWorkButNothingIsReloaded) {
  runInChildWithHome([](const ScopedTempHome& home) {
    const std::string path = home.preferencesPath("Alpha");
    makePreferencesFolder(home);
    runOutside(std::string("replace(") + kInitialPython + ")\n", path);
    NotificationLog log{KTPreferencesUpdated};
    FileWatcher::setCreationFailsForTesting(true);
    auto store = Store::preferenceFileForBrand("Alpha");
    FileWatcher::setCreationFailsForTesting(false);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->prefsWatcher(), nullptr);
    EXPECT_FALSE(store->isFollowing());
    auto prefs = store->prefs();
    ASSERT_TRUE(prefs);
    EXPECT_EQ(prefs->contents(), kInitial);
    ASSERT_EQ(log.posted().size(), 1u);
    EXPECT_EQ(log.posted()[0].userInfo, prefs);

    prefs->setObject(NSNumber::numberWithBool(true), "HideStatusMenu");
    store->save();
    expectPython(
        "assert plistlib.load(open(sys.argv[1], 'rb')) == {'HideStatusMenu': True, 'Other': 'kept'}\n", path);

    // A watcher of the test's own sees the replacement through; the store has none to see it.
    struct Seen : FileWatcherDelegate {
      void watcherObservedChange(FileWatcher&, FileChangeKind kind, const std::string&) override {
        deleted = deleted || kind == FileChangeKind::Deleted;
      }
      bool deleted = false;
    };
    auto seen = std::make_shared<Seen>();
    auto own = FileWatcher::create();
    ASSERT_TRUE(own);
    own->setDelegate(seen);
    own->addPath(path);
    runOutside("replace({'Outside': True})\n", path);
    ASSERT_TRUE(waitUntil([&] { return seen->deleted; }));
    drainMainLoop();

    EXPECT_EQ(log.posted().size(), 1u);
    EXPECT_EQ(store->prefs(), prefs);
    EXPECT_EQ(contentsOf(prefs), (PlistDictionary{{"HideStatusMenu", true}, {"Other", "kept"}}));
  });
}

// Several programs replace the file as fast as they can while the store follows: whatever
// order the events come in, the store ends on the last file written and still follows it.
TEST(PreferencesFileStore, StormOfReplacementsEndsOnTheLastFileWritten) {
  runInChildWithHome(
      [](const ScopedTempHome& home) {
        Following f(home);
        ASSERT_TRUE(f.store);
        std::size_t withoutDictionary = 0;
        auto observation = NSNotificationCenter::defaultCenter().addObserverForName(
            KTPreferencesUpdated, nullptr,
            [&](const NSNotification& n) { withoutDictionary += !n.userInfo; });

        const std::string writer =
            "me, n = sys.argv[2], int(sys.argv[3])\n"
            "tmp = p + '.writer' + me\n"
            "for i in range(n):\n"
            "    open(tmp, 'wb').write(plistlib.dumps({'Writer': me, 'Counter': i}))\n"
            "    os.rename(tmp, p)\n";
        constexpr int kWriters = 3;
        std::atomic<int> finished{0};
        std::vector<int> statuses(kWriters, -1);
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
          writers.emplace_back([&, w] {
            auto result =
                kt::test::runProcess({"/usr/bin/python3", "-c", kPythonPrelude + writer, f.path,
                                      std::to_string(w), std::to_string(kStormReplacementsPerWriter)},
                                     {}, {}, kt::test::hangGuard(std::chrono::seconds(60)));
            statuses[w] = result.exitCode;
            ++finished;
          });
        }
        // The store follows on the main thread meanwhile.
        EXPECT_TRUE(
            waitUntil([&] { return finished == kWriters; }, kt::test::hangGuard(std::chrono::seconds(60))));
        for (std::thread& t : writers) {
          t.join();
        }
        EXPECT_EQ(statuses, std::vector<int>(kWriters, 0));

        runOutside("replace({'Marker': 'end'})\n", f.path);
        const PlistDictionary end{{"Marker", "end"}};
        ASSERT_TRUE(waitUntil([&] { return contentsOf(f.store->prefs()) == end; }))
            << "the store stopped following: " << show(f.store->prefs());
        f.settle();
        auto onDisk = PropertyListReader::readDictionaryFile(f.path);
        ASSERT_TRUE(onDisk.has_value());
        EXPECT_EQ(contentsOf(f.store->prefs()), onDisk->dictionary);
        EXPECT_EQ(withoutDictionary, 0u) << "a reload read a file that was not whole";

        runOutside("replace({'Marker': 'after'})\n", f.path);
        const PlistDictionary after{{"Marker", "after"}};
        EXPECT_TRUE(waitUntil([&] { return contentsOf(f.store->prefs()) == after; }))
            << "the replacement after the storm went unnoticed: " << show(f.store->prefs());
        observation.reset();
      },
      kt::test::hangGuard(std::chrono::seconds(180)));
}

int openDescriptors() {
  return static_cast<int>(kt::test::listFolder("/proc/self/fd").size());
}

// Each reload removes the watch on the old file and adds one on the new: none may be left
// behind, nor any descriptor.
TEST(PreferencesFileStore, ReloadsLeaveNoDescriptorOrWatchBehind) {
  runInChildWithHome(
      [](const ScopedTempHome& home) {
        const std::string path = home.preferencesPath("Alpha");
        auto store = Store::preferenceFileForBrand("Alpha");
        ASSERT_TRUE(store);
        auto reloadTo = [&](int counter) {
          kt::test::replaceFile(path,
                                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
                                "<dict><key>Counter</key><integer>" +
                                    std::to_string(counter) + "</integer></dict>\n</plist>\n");
          const PlistDictionary want{{"Counter", counter}};
          return waitUntil([&] { return contentsOf(store->prefs()) == want; });
        };
        ASSERT_TRUE(reloadTo(0));
        drainMainLoop();
        // The watcher's thread removes a replaced file's kernel watch and closes its descriptor
        // right after handing its change over.
        const int watches = 1;
        EXPECT_TRUE(waitUntil([&] { return kt::test::watchedFiles() == watches; }))
            << kt::test::watchedFiles();
        const int descriptors = openDescriptors();
        for (int i = 1; i < kReloadsForLeakCheck; ++i) {
          ASSERT_TRUE(reloadTo(i)) << "reload " << i;
        }
        drainMainLoop();
        // So the count before may still hold the first reload's descriptor: a leak shows as one
        // per reload.
        EXPECT_TRUE(waitUntil([&] { return openDescriptors() <= descriptors; }))
            << openDescriptors() << " descriptors open, " << descriptors << " before";
        EXPECT_TRUE(waitUntil([&] { return kt::test::watchedFiles() == watches; }))
            << kt::test::watchedFiles();
      },
      kt::test::hangGuard(std::chrono::seconds(120)));
}

}  // namespace

struct OutsideChange {
  const char* name;
  const char* script;  // run by python with kPythonPrelude, changes the file the store loaded
};

const OutsideChange kOutsideChanges[] = {
    // A replacement whose deleted event the store has not handled yet.
    {"ReplacedNotYetReloaded",
     "d = plistlib.load(open(p, 'rb'))\ndel d['Gone']\nd['Other'] = 'x'\nreplace(d)\n"},
    // No event at all reports a rewrite in place.
    {"RewrittenInPlace",
     "d = plistlib.load(open(p, 'rb'))\ndel d['Gone']\nd['Other'] = 'x'\n"
     "f = open(p, 'r+b')\nf.write(plistlib.dumps(d))\nf.truncate()\nf.close()\n"},
};

void PrintTo(const OutsideChange& change, std::ostream* out) {
  *out << change.name;
}

class SaveOverAnUnseenFile : public ::testing::TestWithParam<OutsideChange> {};

// A save made from a dictionary loaded before another program's change must not undo it: the
// store's own changes (a key set, a key removed) go into the newer file.
TEST_P(SaveOverAnUnseenFile, MergesItsOwnChangesAndComesBackAsOneReload) {
  runInChildWithHome([](const ScopedTempHome& home) {
    const std::string path = home.preferencesPath("Alpha");
    makePreferencesFolder(home);
    runOutside("replace({'HideStatusMenu': False, 'Gone': 1, 'Drop': 1})\n", path);
    auto store = Store::preferenceFileForBrand("Alpha");
    ASSERT_TRUE(store);
    NotificationLog log{KTPreferencesUpdated};
    runOutside(GetParam().script, path);

    store->prefs()->setObject(NSNumber::numberWithBool(true), "HideStatusMenu");
    store->prefs()->removeObjectForKey("Drop");
    auto saved = store->saveReportingResult();
    ASSERT_TRUE(saved) << saved.error().message;

    const PlistDictionary merged{{"HideStatusMenu", true}, {"Other", "x"}};
    EXPECT_EQ(PropertyListReader::readDictionaryFile(path)->dictionary, merged);
    ASSERT_TRUE(waitUntil([&] { return !log.posted().empty(); }));
    drainMainLoop();
    EXPECT_EQ(log.posted().size(), 1u);
    EXPECT_EQ(contentsOf(store->prefs()), merged) << show(store->prefs());

    // Followed as before: the next save writes the reloaded dictionary over its own file.
    store->prefs()->setObject(NSNumber::numberWithBool(false), "HideStatusMenu");
    store->save();
    ASSERT_TRUE(waitUntil([&] { return log.posted().size() == 2; }));
    EXPECT_EQ(contentsOf(store->prefs()), (PlistDictionary{{"HideStatusMenu", false}, {"Other", "x"}}));
  });
}

INSTANTIATE_TEST_SUITE_P(PreferencesFileStore, SaveOverAnUnseenFile, ::testing::ValuesIn(kOutsideChanges),
                         [](const auto& info) { return std::string(info.param.name); });

// What another program put there and the store cannot read is kept, not overwritten.
TEST(PreferencesFileStore, SaveOverAFileThatIsNoDictionaryFailsAndLeavesIt) {
  runInChildWithHome([](const ScopedTempHome& home) {
    const std::string path = home.preferencesPath("Alpha");
    auto store = Store::preferenceFileForBrand("Alpha");
    ASSERT_TRUE(store);
    runOutside("replace([1, 2])\n", path);
    const std::string before = kt::test::readFile(path);
    store->prefs()->setObject(NSNumber::numberWithBool(true), "HideStatusMenu");
    auto saved = store->saveReportingResult();
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().message.find(path), std::string::npos) << saved.error().message;
    EXPECT_EQ(kt::test::readFile(path), before);
  });
}

// A file the user may not read cannot be watched itself (inotify refuses it); the store must
// still see a readable file take its place. Run as an unprivileged user, since root reads all.
TEST(PreferencesFileStore, FileUnreadableAtBindingIsFollowedOnceAReadableFileReplacesIt) {
  runInChildWithHome([](const ScopedTempHome& home) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_TRUE(nobody);
    makePreferencesFolder(home);
    const std::string path = home.preferencesPath("Alpha");
    kt::test::writeFile(path, "<plist><dict/></plist>", 0);
    for (const std::string& owned : {home.home(), home.home() + "/Library", preferencesFolder(home), path}) {
      ASSERT_EQ(::chown(owned.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << owned;
    }
    ASSERT_EQ(::setgroups(0, nullptr), 0);
    ASSERT_EQ(::setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid), 0);
    ASSERT_EQ(::setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid), 0);
    ASSERT_NE(::access(path.c_str(), R_OK), 0) << "the file must be unreadable for this case";

    NotificationLog log{KTPreferencesUpdated};
    auto store = Store::preferenceFileForBrand("Alpha");
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->prefs());
    runOutside("replace({'HideStatusMenu': True})\n", path);
    ASSERT_TRUE(waitUntil([&] { return log.posted().size() == 2; }));
    EXPECT_EQ(contentsOf(store->prefs()), (PlistDictionary{{"HideStatusMenu", true}}));

    // And followed on from there like any readable file.
    runOutside("replace({'HideStatusMenu': False})\n", path);
    ASSERT_TRUE(waitUntil([&] { return log.posted().size() == 3; }));
    EXPECT_EQ(contentsOf(store->prefs()), (PlistDictionary{{"HideStatusMenu", false}}));
  });
}

// ktprefs watch ends when following does; it learns so from isFollowing after each turn.
TEST(PreferencesFileStore, FollowingEndsOnlyWhenTheFileIsDeletedAndNotReplaced) {
  runInChildWithHome([](const ScopedTempHome& home) {
    const std::string path = home.preferencesPath("Alpha");
    NotificationLog log{KTPreferencesUpdated};
    auto store = Store::preferenceFileForBrand("Alpha");
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->isFollowing());
    store->save();
    ASSERT_TRUE(waitUntil([&] { return log.posted().size() == 2; }));
    EXPECT_TRUE(store->isFollowing()) << "a replacement must not end following";

    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_TRUE(waitUntil([&] { return !store->isFollowing(); }));
    EXPECT_EQ(log.posted().size(), 2u);
  });
}
