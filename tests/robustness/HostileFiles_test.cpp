// The whole system meets a hostile preferences file: the built pane loads in a HOME whose file for
// its brand is one the reader must refuse (unfolding without end, cycles, nesting 100,000 deep,
// over the size cap, cut short, no dictionary at the root, shapes that would cost far more than
// their size, a FIFO, a folder, the saved fuzz regressions), or one it reads but whose save the
// writer refuses (values XML cannot carry, a tree whose XML would pass the size cap). The store
// binds without a dictionary, or with the one read, neither hanging nor swelling; the pane sets
// up with the box on; a click writes nothing and leaves the file as it was; and when another
// program puts a valid file in its place, the dictionary comes back and is announced.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "AppKit/NSButton.h"
#include "AppKit/NSView.h"
#include "Foundation/NSNotificationCenter.h"
#include "Foundation/PropertyListReader.h"
#include "PreferencePanes/LoadedPane.h"
#include "PreferencePanes/PreferencePaneLoader.h"
#include "PreferencePanes/UiViewLoader.h"
#include "PreferencesFile.h"
#include "peak_memory.h"
#include "plist_test_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using Store = com_KelTorn_PreferencesFile_VAKm;

// The built pane's Product.
const std::string kBrand = "Tablet";

// How much more of the child may be resident at its peak than before the pane loaded: the pane,
// the store and a watcher take a few MiB; reading the file over the cap whole, or unfolding the
// exponential one, takes far more. ThreadSanitizer's shadow adds several times what the program
// touches.
#ifdef KT_UNDER_TSAN
constexpr long kMaxGrowthKib = 160 * 1024;
#else
constexpr long kMaxGrowthKib = 48 * 1024;
#endif
// Files of several MiB whose shape the reader refuses only once its parser has built them in
// part: they cost a few times their size, within the reader's document budget, and twice that
// again under a sanitizer's redzones and quarantine.
constexpr long kLargeShapeGrowthKib = (kt::test::underSanitizer() ? 6 : 3) * kMaxGrowthKib;

struct HostileFile {
  std::string name;
  // Puts the hostile thing at path, in a folder that exists.
  std::function<void(const std::string& path)> make;
  // Whether the case goes on to replace it with a valid file and see the dictionary come back.
  bool replaced = true;
  long maxGrowthKib = kMaxGrowthKib;
  // Read as a dictionary, whose save the writer refuses: a click must still write nothing.
  bool readButUnsaveable = false;
};

HostileFile fixture(const char* name) {
  return {name, [name](const std::string& path) {
            kt::test::writeFile(path, kt::test::readFile(std::string(KT_FOUNDATION_DATA_DIR) + "/" + name));
          }};
}

// A file python makes: `script` assigns its bytes to `data` (see kt::test::kAwkwardPrelude).
HostileFile pythonMade(const char* name, std::string script, long maxGrowthKib = kMaxGrowthKib,
                       bool readButUnsaveable = false) {
  return {name, [script](const std::string& path) { kt::test::makeFileWithPython(script, path); }, true,
          maxGrowthKib, readButUnsaveable};
}

void makeFolder(const std::string& path) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
}

std::vector<HostileFile> hostileFiles() {
  std::vector<HostileFile> files = {
      fixture("exponential.bplist"),
      fixture("self-reference.bplist"),
      fixture("indirect-cycle.bplist"),
      fixture("truncated.bplist"),
      fixture("array-root.plist"),
      fixture("array-root.bplist"),
      {"deep-100000.plist",
       [](const std::string& path) { kt::test::writeFile(path, kt::test::nestedArraysXml(100000)); }},
      {"deep-100000.bplist",
       [](const std::string& path) { kt::test::writeFile(path, kt::test::nestedArraysBinary(100000)); }},
      {"over-the-size-cap",
       [](const std::string& path) {
         kt::test::writeFile(path, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/>");
         // Sparse: the rest reads as zeros and takes no disk.
         ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(PropertyListReader::kMaxFileSize) + 1), 0);
       }},
      // Opening a FIFO for reading blocks until a writer comes, and none will.
      {"fifo", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      // Not replaced here: see FolderRemovedAndReplaced below.
      {"folder", makeFolder, false},
  };
  // Shapes that would cost far more than their size if read whole: sharing in binary files, tiny
  // elements, attributes, unclosed elements, shuffled keys, a tree whose XML would pass the cap.
  const HostileFile shapes[] = {
      pythonMade(
          "shared-64KiB-string-4000-times.bplist",
          "s = b'\\x5f\\x12' + (65536).to_bytes(4, 'big') + b'x' * 65536\n"
          "items = b'\\xaf\\x11' + (4000).to_bytes(2, 'big') + (3).to_bytes(2, 'big') * 4000\n"
          "data = bplist([b'\\xd1\\x00\\x01\\x00\\x02', b'\\x51v', items, s], ref_size=2, offset_size=4)"),
      pythonMade(
          "2-million-references-to-one-boolean.bplist",
          "r = lambda i: i.to_bytes(4, 'big')\n"
          "items = b'\\xaf\\x12' + r(2000000) + r(3) * 2000000\n"
          "data = bplist([b'\\xd1' + r(1) + r(2), b'\\x51v', items, b'\\x09'], ref_size=4, offset_size=4)"),
      pythonMade("600000-tiny-elements.plist",
                 "data = xml('<dict><key>v</key><array>' + '<true/>' * 600000 + '</array></dict>').encode()",
                 kLargeShapeGrowthKib),
      pythonMade("3-million-attributes.plist", "data = xml('<dict' + ' a=\"\"' * 3000000 + '/>').encode()",
                 kLargeShapeGrowthKib),
      pythonMade("1-million-unclosed-elements.plist",
                 "data = xml('<dict><key>v</key>' + '<array>' * 1000000).encode()", kLargeShapeGrowthKib),
      pythonMade(
          "300000-shuffled-keys.plist",
          "import random\n"
          "keys = ['k%d' % i for i in range(300000)]\n"
          "random.Random(1).shuffle(keys)\n"
          "data = xml('<dict>' + ''.join('<key>%s</key><true/>' % k for k in keys) + '</dict>').encode()",
          kLargeShapeGrowthKib),
      pythonMade("xml-past-the-size-cap.bplist",
                 "r = lambda i: i.to_bytes(4, 'big')\n"
                 "chain = [b'\\xa1' + r(i + 1) for i in range(2, 502)]\n"
                 "leaves = b'\\xaf\\x12' + r(140000) + r(503) * 140000\n"
                 "data = bplist([b'\\xd1' + r(1) + r(2), b'\\x51v'] + chain + [leaves, b'\\x09'], ref_size=4,"
                 " offset_size=4)",
                 kMaxGrowthKib, true),
  };
  files.insert(files.end(), std::begin(shapes), std::end(shapes));
  // Awkward values: refused by the reader, or read and with no XML form, so never saved over.
  for (const auto& awkward : kt::test::awkwardFiles()) {
    if (!awkward.kept || !awkward.pythonReadsSaved) {
      files.push_back(pythonMade(awkward.name, awkward.python, kMaxGrowthKib, awkward.kept.has_value()));
    }
  }
  std::error_code ec;
  for (const auto& target : fs::directory_iterator(KT_FUZZ_REGRESSIONS_DIR, ec)) {
    if (!target.path().filename().string().starts_with("plist")) {
      continue;
    }
    for (const auto& input : fs::directory_iterator(target.path(), ec)) {
      std::string source = input.path().string();
      // A NUL in a UTF-16 key: read, and refused by the writer.
      const bool read = input.path().filename() == "utf16-key-with-nul.bplist";
      files.push_back(
          {"regression-" + target.path().filename().string() + "-" + input.path().filename().string(),
           [source](const std::string& path) { kt::test::writeFile(path, kt::test::readFile(source)); }, true,
           kMaxGrowthKib, read});
    }
  }
  return files;
}

// Sets the peak back to what is resident now (proc(5), /proc/pid/clear_refs, value 5).
void resetPeakResident() {
  if (std::FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", clear);
    std::fclose(clear);
  }
}

// What a write to the thing at path, in place or by replacing it, would change.
struct Snapshot {
  struct stat st {};
  std::string bytes;  // regular files small enough to compare whole

  static Snapshot of(const std::string& path) {
    Snapshot s;
    EXPECT_EQ(::lstat(path.c_str(), &s.st), 0) << path;
    if (S_ISREG(s.st.st_mode) && s.st.st_size < (4 << 20)) {
      s.bytes = kt::test::readFile(path);
    }
    return s;
  }
  bool operator==(const Snapshot& o) const {
    return st.st_dev == o.st.st_dev && st.st_ino == o.st.st_ino && st.st_mode == o.st.st_mode &&
           st.st_size == o.st.st_size && st.st_mtim.tv_sec == o.st.st_mtim.tv_sec &&
           st.st_mtim.tv_nsec == o.st.st_mtim.tv_nsec && st.st_ctim.tv_sec == o.st.st_ctim.tv_sec &&
           st.st_ctim.tv_nsec == o.st.st_ctim.tv_nsec && bytes == o.bytes;
  }
};

// Another program puts a valid file in place. A folder cannot be renamed over, so it is removed
// first; both steps finish before this process turns its main loop again, so the store's one
// deleted event finds the new file at the path.
void replaceWithValidFile(const std::string& path) {
  auto python = kt::test::runPython(
      "import os, plistlib, sys\n"
      "path = sys.argv[1]\n"
      "with open(path + '.incoming', 'wb') as f:\n"
      "    plistlib.dump({'HideStatusMenu': True, 'Restored': 'yes'}, f)\n"
      "if os.path.isdir(path) and not os.path.islink(path):\n"
      "    os.rmdir(path)\n"
      "os.replace(path + '.incoming', path)\n",
      {path});
  ASSERT_EQ(python.exitCode, 0) << python.err;
}

void bindSetUpClickAndReplace(const HostileFile& hostile) {
  // The guard against a hang; longer than any wait inside, so that a wait that fails says why.
  kt::test::runInChild(
      [&] {
        kt::test::ScopedTempHome home;
        const std::string folder = home.home() + "/Library/Preferences";
        const std::string path = home.preferencesPath(kBrand);
        fs::create_directories(folder);
        hostile.make(path);
        const Snapshot before = Snapshot::of(path);

        int posted = 0;
        std::shared_ptr<NSMutableDictionary> announced;
        auto observation = NSNotificationCenter::defaultCenter().addObserverForName(
            KTPreferencesUpdated, nullptr, [&](const NSNotification& n) {
              ++posted;
              announced = n.userInfo;
            });

        resetPeakResident();
        const long baseline = kt::test::peakResidentKib();
        UiViewLoader viewLoader;
        auto pane = PreferencePaneLoader::loadPane(KT_PANE_BUNDLE_DIR, viewLoader);
        ASSERT_TRUE(pane) << pane.error().message;
        const long growth = kt::test::peakResidentKib() - baseline;
        EXPECT_LT(growth, hostile.maxGrowthKib)
            << "KiB more resident at the peak than before the pane loaded";

        auto store = Store::preferenceFileForBrand(kBrand);
        ASSERT_TRUE(store);
        if (hostile.readButUnsaveable) {
          EXPECT_TRUE(store->prefs()) << "the file was not read";
          EXPECT_TRUE(announced);
        } else {
          EXPECT_FALSE(store->prefs()) << "the hostile file was read as a dictionary";
          EXPECT_FALSE(announced);
        }
        EXPECT_EQ(posted, 1);

        auto box = pane->view->viewWithIdentifier<NSButton>("menuVisibleChk");
        ASSERT_TRUE(box);
        EXPECT_EQ(box->state(), NSControlStateValueOn);
        box->performClick();
        EXPECT_TRUE(Snapshot::of(path) == before) << "the click changed what stands at the path";
        EXPECT_EQ(kt::test::listFolder(folder), std::vector<std::string>{fs::path(path).filename()});
        if (!hostile.replaced) {
          return;
        }

        replaceWithValidFile(path);
        ASSERT_TRUE(kt::test::waitUntil([&] { return posted == 2; })) << "the valid file was not reloaded";
        auto prefs = store->prefs();
        ASSERT_TRUE(prefs);
        EXPECT_EQ(prefs->contents(), (PlistDictionary{{"HideStatusMenu", true}, {"Restored", "yes"}}));
        EXPECT_EQ(announced, prefs);
      },
      kt::test::hangGuard(std::chrono::seconds(30)));
}

class HostileFiles : public testing::TestWithParam<HostileFile> {};

TEST_P(HostileFiles, BindsAsReadWritesNothingAndFollowsAValidReplacement) {
  bindSetUpClickAndReplace(GetParam());
}

// A folder's own watch never reports its removal (rmdir sends it no IN_ATTRIB), so this fails
// unless the folder's name is watched in its parent.
TEST(HostileFolder, RemovedAndReplacedByAValidFileIsReloaded) {
  bindSetUpClickAndReplace({"folder", makeFolder});
}

INSTANTIATE_TEST_SUITE_P(ReaderGuards, HostileFiles, testing::ValuesIn(hostileFiles()),
                         [](const testing::TestParamInfo<HostileFile>& info) {
                           std::string name = info.param.name;
                           std::replace_if(
                               name.begin(), name.end(),
                               [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
                           return name;
                         });

}  // namespace
