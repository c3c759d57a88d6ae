#include "PreferencesFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "Foundation/AtomicFileWriter.h"
#include "Foundation/NSNotificationCenter.h"
#include "Foundation/PropertyListReader.h"
#include "test_support.h"

using Store = com_KelTorn_PreferencesFile_VAKm;
using kt::test::ScopedTempHome;
using ::testing::ElementsAre;

namespace {

// Records every KTPreferencesUpdated posted while it lives.
class NotificationLog {
 public:
  NotificationLog()
      : observation_(NSNotificationCenter::defaultCenter().addObserverForName(
            KTPreferencesUpdated, nullptr, [this](const NSNotification& n) { posted_.push_back(n); })) {}
  const std::vector<NSNotification>& posted() const { return posted_; }

 private:
  std::vector<NSNotification> posted_;
  NSNotificationCenter::Observation observation_;  // last, so it unregisters before posted_ goes
};

// The store exists once per process: every case binds in a child of its own, with a HOME of its own.
void inChild(const std::function<void(const ScopedTempHome&)>& body) {
  kt::test::runInChild([&] {
    ScopedTempHome home;
    body(home);
  });
}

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
  inChild([](const ScopedTempHome& home) {
    // A fresh HOME has no ~/Library/Preferences: the store must make it.
    ASSERT_FALSE(kt::test::exists(home.home() + "/Library"));
    NotificationLog log;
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
  inChild([](const ScopedTempHome& home) {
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
  inChild([](const ScopedTempHome& home) {
    makePreferencesFolder(home);
    const std::string path = home.preferencesPath("Alpha");
    GetParam().make(path);
    const std::string before = describe(path);

    NotificationLog log;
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
  inChild([](const ScopedTempHome& home) {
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

    NotificationLog log;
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
  inChild([](const ScopedTempHome&) {
    auto store = Store::preferenceFileForBrand("Alpha");
    ASSERT_TRUE(store);
    EXPECT_EQ(Store::allocWithZone(nullptr), nullptr);
    EXPECT_EQ(store->copyWithZone(nullptr), store);
  });
}

TEST(PreferencesFileStore, AllocationFillsTheSharedSlotBeforeAnyInitialiser) {
  inChild([](const ScopedTempHome& home) {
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
  inChild([](const ScopedTempHome& home) {
    auto store = Store::preferenceFileForBrand("Alpha");
    ASSERT_TRUE(store);
    auto prefs = store->prefs();
    NotificationLog log;
    auto shared = Store::sharedKTPreferencesFile();
    EXPECT_EQ(shared, store);
    EXPECT_EQ(shared->filePath(), home.preferencesPath("Alpha"));
    EXPECT_EQ(shared->prefs(), prefs);
    EXPECT_TRUE(log.posted().empty());
  });
}

TEST(PreferencesFileStore, SaveWithoutChangeWritesANewFileObjectWithTheSameContent) {
  inChild([](const ScopedTempHome& home) {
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
  inChild([](const ScopedTempHome& home) {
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
  inChild([](const ScopedTempHome& home) {
    const RefusedCase& c = GetParam();
    c.before();
    const auto before = kt::test::listFolder(home.home());
    const auto beforePrefs = kt::test::listFolder(preferencesFolder(home));

    NotificationLog log;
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
  inChild([](const ScopedTempHome& home) {
    NotificationLog log;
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

TEST(PreferencesFileStore, FailedSaveLeavesTheFileWholeAndTheDictionaryAsItWas) {
  inChild([](const ScopedTempHome& home) {
    auto store = Store::preferenceFileForBrand("Alpha");
    ASSERT_TRUE(store);
    const std::string path = home.preferencesPath("Alpha");
    const std::string content = kt::test::readFile(path);
    auto identity = kt::test::identityOf(path);
    store->prefs()->setObject(NSNumber::numberWithBool(true), "HideStatusMenu");
    {
      FailingRename failing;
      store->save();
      auto result = store->saveReportingResult();
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().code, EIO);
    }
    EXPECT_EQ(kt::test::readFile(path), content);
    EXPECT_EQ(kt::test::identityOf(path), identity);
    EXPECT_THAT(kt::test::listFolder(preferencesFolder(home)),
                ElementsAre("com.keltorn.Morvanta.Alpha.plist"));
    ASSERT_TRUE(store->prefs()->objectForKey("HideStatusMenu"));
    EXPECT_EQ(*store->prefs()->objectForKey("HideStatusMenu"), PlistValue(true));
  });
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

}  // namespace
