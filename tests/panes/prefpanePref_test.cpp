// The pane's controller, driven as the host drives it: the built bundle loaded through the
// platform's loader, its controls clicked through their models. The store exists once per
// process, so every case runs in a child of its own with a HOME and a system root of its own.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "AppKit/NSButton.h"
#include "AppKit/NSImageView.h"
#include "AppKit/NSTextField.h"
#include "AppKit/NSView.h"
#include "FaultyFileSystemCalls.h"
#include "Foundation/AtomicFileWriter.h"
#include "Foundation/NSBundle.h"
#include "Foundation/NSMutableDictionary.h"
#include "Foundation/NSNotificationCenter.h"
#include "Foundation/PropertyListWriter.h"
#include "PaneBundle.h"
#include "PreferencePanes/NSPreferencePane.h"
#include "PreferencesFile.h"
#include "WritersLock.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using Store = com_KelTorn_PreferencesFile_VAKm;
using kt::test::identityOf;
using kt::test::loadPane;
using kt::test::PaneBundleCopy;
using kt::test::readFile;
using kt::test::runInChildWithHome;
using kt::test::ScopedTempHome;
using kt::test::TempDir;
using kt::test::waitUntil;

// Must equal the brand the built bundle gives under its Product key. The pane opens the store for
// that brand, and with another name here the tests would watch a file the pane does not use.
const std::string kBrand = "Tablet";

std::string prefsPath(const ScopedTempHome& home) {
  return home.preferencesPath(kBrand);
}

// Call it before mustLoad, so that set-up finds the contents. ASSERT_TRUE returns only from this
// helper: after a failed write the failure is recorded, but the calling test goes on.
void writePrefs(const ScopedTempHome& home, PlistDictionary contents) {
  fs::create_directories(home.home() + "/Library/Preferences");
  ASSERT_TRUE(NSMutableDictionary(std::move(contents)).writeToFile(prefsPath(home), true));
}

// A file that cannot be read as a dictionary comes back as an empty one, the same as an empty
// file. A test that must tell the two apart has to check that the file exists as well.
PlistDictionary readPrefs(const ScopedTempHome& home) {
  auto prefs = NSMutableDictionary::dictionaryWithContentsOfFile(prefsPath(home));
  return prefs ? prefs->contents() : PlistDictionary{};
}

// Keys a brand's file holds besides the pane's own: each must come back as it was.
PlistDictionary otherKeys() {
  // The values differ in kind (nested dictionary, array, date, string, data, negative integer), so
  // comparing whole dictionaries after a save also shows a value that came back as another type.
  return PlistDictionary{
      {"TabletMapping", PlistDictionary{{"Screen", 1}, {"Aspect", true}}},
      {"PressureCurve", PlistArray{0.0, 0.25, 1.0}},
      {"LastSeen", PlistDate{7.5e8}},
      {"Serial", "KT-0042"},
      {"Blob", PlistData{{0, 1, 2, 254}}},
      {"Count", -3},
  };
}

// A missing control is recorded as a failure and handed back as null, since a function that
// returns a value cannot use ASSERT. Callers dereference the result at once, so the name has to be
// in the layout under test.
template <class T>
std::shared_ptr<T> control(const LoadedPane& pane, const std::string& name) {
  auto c = pane.view->viewWithIdentifier<T>(name);
  EXPECT_TRUE(c) << "no " << name << " in the view";
  return c;
}

NSControlStateValue boxState(const LoadedPane& pane) {
  return control<NSButton>(pane, "menuVisibleChk")->state();
}

// Set-up has already run when this returns, so the preferences file, the bundle edits and the
// environment must be in place before the call. A failed load is recorded and gives an empty
// LoadedPane with a null controller. The error is read only on failure, because gtest evaluates
// the streamed message only then.
LoadedPane mustLoad(const std::string& bundle = kt::test::kBuiltPane) {
  auto pane = loadPane(bundle);
  EXPECT_TRUE(pane) << pane.error().message;
  return pane ? *pane : LoadedPane{};
}

// What acquire() takes the writers' lock on, for a holder of our own.
std::string lockedPathFor(const std::string& path) {
  auto locked = WritersLock::lockedPathOf(path);
  EXPECT_TRUE(locked) << locked.error().message;
  return locked ? *locked : path;
}

TEST(PrefPaneSetUp, FillsTheViewFromTheBundle) {
  runInChildWithHome([](const ScopedTempHome&) {
    LoadedPane pane = mustLoad();
    // Stops the case here after a failed load; the lines below dereference the pane's members.
    ASSERT_TRUE(pane.controller);
    EXPECT_EQ(pane.controller->mainView(), pane.view);
    EXPECT_EQ(control<NSTextField>(pane, "titleText")->stringValue(), "Morvanta Tablet Software");
    // The two versions differ on purpose of the check: 2.4.1 is CFBundleVersion and 6.3.2 is
    // DriverVersion, so a label filled from the wrong key shows up.
    EXPECT_EQ(control<NSTextField>(pane, "softwareVersion")->stringValue(), "2.4.1");
    EXPECT_EQ(control<NSTextField>(pane, "driverVersion")->stringValue(), "6.3.2");
    // The banner comes from the loaded bundle, wherever it is.
    EXPECT_EQ(control<NSImageView>(pane, "bannerImage")->imagePath(),
              pane.bundle->resourcePath() + "/TabletBanner.png");

    auto uninstall = control<NSButton>(pane, "uninstallButton");
    // A click reaches the controller only through this pair of target and selector name. The
    // trailing colon is part of the name and marks an action that takes the sender; openEditor
    // below has none.
    EXPECT_EQ(uninstall->target(), pane.controller);
    EXPECT_EQ(uninstall->action(), "onUninstallClick:");
    EXPECT_TRUE(uninstall->isEnabled());
    auto box = control<NSButton>(pane, "menuVisibleChk");
    EXPECT_EQ(box->target(), pane.controller);
    EXPECT_EQ(box->action(), "setMenuVisible:");
    auto editor = control<NSButton>(pane, "openEditorButton");
    EXPECT_EQ(editor->target(), pane.controller);
    EXPECT_EQ(editor->action(), "openEditor");
  });
}

// The sample layout shows the notice; set-up must hide it whatever the layout says.
TEST(PrefPaneSetUp, HidesTheUninstalledTextTheLayoutShows) {
  runInChildWithHome([](const ScopedTempHome&) {
    UiViewLoader viewLoader;
    // Loads the same layout with a plain object as its owner, so no controller set-up runs and the
    // view shows what the layout alone says.
    auto bare = viewLoader.loadView(kt::test::kBuiltPane + "/Contents/Resources/PrefPane.ui",
                                    std::make_shared<NSObject>());
    ASSERT_TRUE(bare);
    // Without this precondition the last check would also pass for a layout that hides the text
    // itself, and would prove nothing about set-up.
    ASSERT_FALSE(bare->view->viewWithIdentifier("uninstalledText")->isHidden());

    LoadedPane pane = mustLoad();
    EXPECT_TRUE(control<NSTextField>(pane, "uninstalledText")->isHidden());
  });
}

// Set-up of a brand whose file is missing shows the view at once while another writer holds the
// lock; the file is made once the lock is free, or the one another writer made meanwhile is what
// the box shows.
TEST(PrefPaneSetUp, ShowsTheViewAtOnceWhileAnotherWriterHoldsTheLock) {
  struct Case {
    const char* name;
    std::optional<PlistDictionary> madeMeanwhile;
    NSControlStateValue box;
  };
  const Case cases[] = {
      {"made once the lock is free", std::nullopt, NSControlStateValueOn},
      {"made by the other writer", PlistDictionary{{"HideStatusMenu", true}}, NSControlStateValueOff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runInChildWithHome([&](const ScopedTempHome& home) {
      fs::create_directories(home.home() + "/Library/Preferences");
      kt::test::LockHolder holder(lockedPathFor(prefsPath(home)));
      kt::test::RunLoopProbe probe;
      LoadedPane pane = mustLoad();
      EXPECT_EQ(boxState(pane), NSControlStateValueOn);
      EXPECT_TRUE(control<NSButton>(pane, "menuVisibleChk")->isEnabled());
      EXPECT_FALSE(kt::test::exists(prefsPath(home)));
      if (c.madeMeanwhile) {
        writePrefs(home, *c.madeMeanwhile);
      }
      holder.release();
      auto store = Store::preferenceFileForBrand(kBrand);
      ASSERT_TRUE(waitUntil([&] { return !store->isSavePending() && store->isFollowing(); }));
      ASSERT_TRUE(waitUntil([&] { return boxState(pane) == c.box; }))
          << "the box shows what the file does not hold";
      EXPECT_EQ(readPrefs(home), c.madeMeanwhile.value_or(PlistDictionary{}));
      EXPECT_LT(probe.longestGap(), kt::test::responsiveLimit());
    });
  }
}

// The key says "hide" while the box says "visible", so the box must show the opposite of the
// stored value.
TEST(PrefPaneSetUp, SetsTheBoxFromHideStatusMenu) {
  struct Case {
    const char* name;
    std::function<void(const ScopedTempHome&)> prepare;
    NSControlStateValue expected;
  };
  // Builds a step that stores one value under the key. The value is captured by copy because the
  // step runs later, in the child, when the parameter is gone.
  auto stored = [](PlistValue value) {
    return [value](const ScopedTempHome& home) { writePrefs(home, {{"HideStatusMenu", value}}); };
  };
  // 2 and "YES" count as true and turn the box off; 0 and "no" count as false and leave it on.
  // Whatever gives no answer, such as a date, an absent key, a missing file or a root that is an
  // array, also ends with the box on.
  const Case cases[] = {
      {"true", stored(true), NSControlStateValueOff},
      {"false", stored(false), NSControlStateValueOn},
      {"non-zero number", stored(2), NSControlStateValueOff},
      {"zero", stored(0), NSControlStateValueOn},
      {"string YES", stored("YES"), NSControlStateValueOff},
      {"string no", stored("no"), NSControlStateValueOn},
      {"a date", stored(PlistDate{1.0}), NSControlStateValueOn},
      {"key absent", [](const ScopedTempHome& home) { writePrefs(home, otherKeys()); },
       NSControlStateValueOn},
      {"no file yet", [](const ScopedTempHome&) {}, NSControlStateValueOn},
      {"no dictionary",
       [](const ScopedTempHome& home) {
         fs::create_directories(home.home() + "/Library/Preferences");
         kt::test::writeFile(prefsPath(home), "<plist><array/></plist>");
       },
       NSControlStateValueOn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runInChildWithHome([&](const ScopedTempHome& home) {
      c.prepare(home);
      LoadedPane pane = mustLoad();
      EXPECT_EQ(boxState(pane), c.expected);
    });
  }
}

TEST(PrefPaneSetUp, CreatesAMissingFileEmptyAndWritesNothingItself) {
  runInChildWithHome([](const ScopedTempHome& home) {
    LoadedPane pane = mustLoad();
    // Checked apart from the contents, because readPrefs gives an empty dictionary for a missing
    // file too.
    ASSERT_TRUE(kt::test::exists(prefsPath(home)));
    EXPECT_TRUE(readPrefs(home).empty());
  });
}

// Catches a set-up that saves (a new file object in place of the user's file).
TEST(PrefPaneSetUp, LeavesAnExistingFileAsItIs) {
  runInChildWithHome([](const ScopedTempHome& home) {
    PlistDictionary contents = otherKeys();
    contents["HideStatusMenu"] = true;
    writePrefs(home, contents);
    auto before = identityOf(prefsPath(home));
    std::string bytes = readFile(prefsPath(home));

    LoadedPane pane = mustLoad();
    // Both checks are needed: saving the same contents again could leave equal bytes in a new
    // file, while a write in place would keep the file and change its bytes.
    EXPECT_EQ(identityOf(prefsPath(home)), before);
    EXPECT_EQ(readFile(prefsPath(home)), bytes);
  });
}

TEST(PrefPaneSwitch, StoresTheBoxStateWhateverTheSender) {
  struct Case {
    const char* name;
    NSControlStateValue stateBefore;
    // Clicks the box as the user would, or calls the action with another sender.
    enum { Click, OtherSender, NoSender } how;
    bool expectedHide;
  };
  // A click toggles the box before it sends the action, so off becomes on and stores false. The
  // direct calls leave the state alone, which is how mixed gets to the action; only on counts as
  // visible, so mixed stores true.
  const Case cases[] = {
      {"click turns it on", NSControlStateValueOff, Case::Click, false},
      {"click turns it off", NSControlStateValueOn, Case::Click, true},
      {"on, sent by another object", NSControlStateValueOn, Case::OtherSender, false},
      {"off, sent by another object", NSControlStateValueOff, Case::OtherSender, true},
      {"mixed, sent by another object", NSControlStateValueMixed, Case::OtherSender, true},
      {"mixed, sent by nobody", NSControlStateValueMixed, Case::NoSender, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runInChildWithHome([&](const ScopedTempHome& home) {
      PlistDictionary before = otherKeys();
      // A string equals neither boolean, so the comparison at the end fails in each case unless
      // the action really wrote the key.
      before["HideStatusMenu"] = "stale";
      writePrefs(home, before);
      LoadedPane pane = mustLoad();
      auto box = control<NSButton>(pane, "menuVisibleChk");
      // Set after loading, since set-up gives the box a state of its own from the file.
      box->setState(c.stateBefore);
      // A text field has no button state to offer, so the right value can come only from the box
      // itself.
      auto other = std::make_shared<NSTextField>();
      switch (c.how) {
        case Case::Click:
          box->performClick();
          break;
        case Case::OtherSender:
          pane.controller->performSelector("setMenuVisible:", other.get());
          break;
        case Case::NoSender:
          pane.controller->performSelector("setMenuVisible:", nullptr);
          break;
      }
      PlistDictionary expected = otherKeys();
      expected["HideStatusMenu"] = c.expectedHide;
      // Compares the whole dictionary: the string has to be replaced by a boolean and the other
      // keys have to come through the save unchanged.
      EXPECT_EQ(readPrefs(home), expected);
    });
  }
}

TEST(PrefPaneSwitch, EveryClickSavesOnceAtOnce) {
  runInChildWithHome([](const ScopedTempHome& home) {
    writePrefs(home, otherKeys());
    LoadedPane pane = mustLoad();
    auto box = control<NSButton>(pane, "menuVisibleChk");
    // With the key absent the box starts on, so the first click turns it off and stores true, the
    // second stores false and the third true again.
    for (bool hide : {true, false, true}) {
      // Taken anew before each click, so each one has to replace the file. Nothing waits between
      // click and check: the save must be finished when performClick returns.
      auto before = identityOf(prefsPath(home));
      box->performClick();
      EXPECT_NE(identityOf(prefsPath(home)), before) << "no new file after a click";
      EXPECT_EQ(readPrefs(home).at("HideStatusMenu"), PlistValue(hide));
    }
  });
}

std::shared_ptr<NSTextField> problemText(const LoadedPane& pane) {
  return control<NSTextField>(pane, "preferencesProblemText");
}

// What the pane says about the preferences, or "" while it says nothing.
std::string problemShown(const LoadedPane& pane) {
  auto text = problemText(pane);
  return text->isHidden() ? std::string() : text->stringValue();
}

// Files as applications write them: binary, with a timestamp in microseconds and the distant
// past. The pane reads them, and a click saves them with only what XML cannot hold changed: the
// fraction floored, the distant past clamped to the year 1.
TEST(PrefPaneSwitch, AClickSavesAnApplicationsBinaryFileWithOnlyItsDatesMadeWritable) {
  runInChildWithHome([](const ScopedTempHome& home) {
    fs::create_directories(home.home() + "/Library/Preferences");
    auto python = kt::test::runPython(
        "import datetime, plistlib, struct, sys\n"
        "placeholder = datetime.datetime(2020, 2, 2, 2, 2, 2)\n"
        "data = plistlib.dumps({'HideStatusMenu': True, 'Serial': 'KT-0042',\n"
        "    'LastCheck': datetime.datetime(2026, 12, 31, 23, 59, 58, 123456),\n"
        "    'Since': placeholder}, fmt=plistlib.FMT_BINARY)\n"
        "packed = struct.pack('>d', (placeholder - datetime.datetime(2001, 1, 1)).total_seconds())\n"
        "assert data.count(packed) == 1\n"
        "open(sys.argv[1], 'wb').write(data.replace(packed, struct.pack('>d', -63114076800.0)))\n",
        {prefsPath(home)});
    ASSERT_EQ(python.exitCode, 0) << python.err;
    LoadedPane pane = mustLoad();
    auto box = control<NSButton>(pane, "menuVisibleChk");
    ASSERT_TRUE(box->isEnabled()) << problemShown(pane);
    EXPECT_EQ(box->state(), NSControlStateValueOff);
    EXPECT_EQ(problemShown(pane), "");

    box->performClick();
    EXPECT_EQ(problemShown(pane), "");
    const double lastCheck = 820454398;  // 2026-12-31T23:59:58Z, since 2001
    EXPECT_EQ(readPrefs(home), (PlistDictionary{{"HideStatusMenu", false},
                                                {"Serial", "KT-0042"},
                                                {"LastCheck", PlistDate{lastCheck}},
                                                {"Since", PlistDate{-63113904000.0}}}));
  });
}

// A file that cannot be read gives no working box: it is disabled, the pane names the file and
// its problem, and nothing is written. A readable file taking its place brings the box back with
// that file's value: the one reload that moves the box.
TEST(PrefPaneSwitch, AnUnreadableFileDisablesTheBoxAndSaysWhyUntilAReadableOneArrives) {
  runInChildWithHome([](const ScopedTempHome& home) {
    fs::create_directories(home.home() + "/Library/Preferences");
    kt::test::writeFile(prefsPath(home), "not a property list");
    auto before = identityOf(prefsPath(home));
    LoadedPane pane = mustLoad();
    auto box = control<NSButton>(pane, "menuVisibleChk");
    EXPECT_FALSE(box->isEnabled());
    EXPECT_EQ(box->state(), NSControlStateValueOn);
    EXPECT_NE(problemShown(pane).find(prefsPath(home)), std::string::npos) << problemShown(pane);
    box->performClick();
    pane.controller->performSelector("setMenuVisible:", box.get());
    EXPECT_EQ(identityOf(prefsPath(home)), before);
    EXPECT_EQ(readFile(prefsPath(home)), "not a property list");
    EXPECT_EQ(box->state(), NSControlStateValueOn);

    kt::test::replaceFile(prefsPath(home),
                          *PropertyListWriter::toXml(PlistDictionary{{"HideStatusMenu", true}}));
    ASSERT_TRUE(waitUntil([&] { return box->isEnabled(); }))
        << "the readable file did not bring the box back";
    EXPECT_EQ(box->state(), NSControlStateValueOff);
    EXPECT_EQ(problemShown(pane), "");
    box->performClick();
    EXPECT_EQ(readPrefs(home).at("HideStatusMenu"), PlistValue(false));
  });
}

// Whatever makes a save fail, the box goes back to what the file holds, the pane says why in a
// sentence of its own, and the file is left byte for byte.
TEST(PrefPaneSwitch, AFailedSaveReturnsTheBoxToTheFileAndSaysWhy) {
  class FailingRename : public kt::test::FaultyFileSystemCalls {
   public:
    FailingRename() : previous_(AtomicFileWriter::setDefaultCallsForTesting(this)) {
      failing = kt::test::FileSystemCall::Rename;
    }
    ~FailingRename() override { AtomicFileWriter::setDefaultCallsForTesting(previous_); }

   private:
    FileSystemCalls* previous_;
  };
  struct Case {
    const char* name;
    // Makes the fault, before the click; what it returns lives until the save has settled.
    std::function<std::shared_ptr<void>(const ScopedTempHome&)> fault;
    std::vector<std::string> said;  // what the message holds
  };
  const Case cases[] = {
      {"a value with no XML form",
       [](const ScopedTempHome&) {
         Store::preferenceFileForBrand(kBrand)->prefs()->setObject("bell\x07", "Chime");
         return nullptr;
       },
       {"not saved", "\"Chime\"", "U+0007"}},
      {"the writers' lock held past the limit",
       [](const ScopedTempHome& home) {
         Store::setSaveLimitForTesting(std::chrono::milliseconds(300));
         return std::make_shared<kt::test::LockHolder>(lockedPathFor(prefsPath(home)));
       },
       {"not saved", "python3 (process ", "0.3 seconds"}},
      {"the disk refuses the write",
       [](const ScopedTempHome&) { return std::make_shared<FailingRename>(); },
       {"not saved", "could not be written", std::strerror(EIO)}},
      {"another program put an unreadable file there",
       [](const ScopedTempHome& home) {
         kt::test::replaceFile(prefsPath(home), "garbage");
         return nullptr;
       },
       {"not saved", "cannot be read"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runInChildWithHome([&](const ScopedTempHome& home) {
      writePrefs(home, {{"HideStatusMenu", false}, {"Serial", "KT-0042"}});
      LoadedPane pane = mustLoad();
      auto box = control<NSButton>(pane, "menuVisibleChk");
      ASSERT_EQ(box->state(), NSControlStateValueOn);
      std::shared_ptr<void> fault = c.fault(home);
      const std::string bytes = readFile(prefsPath(home));
      kt::test::RunLoopProbe probe;

      // The reload of a replaced file has not been handled yet: the click comes first.
      box->performClick();
      ASSERT_TRUE(waitUntil([&] { return !problemShown(pane).empty(); })) << "nothing said";
      EXPECT_LT(probe.longestGap(), kt::test::responsiveLimit());
      fault.reset();
      for (const std::string& part : c.said) {
        EXPECT_NE(problemShown(pane).find(part), std::string::npos) << problemShown(pane);
      }
      EXPECT_EQ(box->state(), NSControlStateValueOn) << "the box shows a choice that was not saved";
      EXPECT_EQ(readFile(prefsPath(home)), bytes);
      auto prefs = Store::preferenceFileForBrand(kBrand)->prefs();
      if (prefs) {
        EXPECT_EQ(prefs->contents(), (PlistDictionary{{"HideStatusMenu", false}, {"Serial", "KT-0042"}}));
      }
    });
  }
}

// The window keeps answering while another program holds the writers' lock: the click returns
// at once, the pane says whom it waits for, and the choice lands once the lock is free.
TEST(PrefPaneSwitch, AClickWhileAnotherWriterHoldsTheLockSavesOnceItIsFree) {
  runInChildWithHome([](const ScopedTempHome& home) {
    writePrefs(home, {{"HideStatusMenu", false}});
    LoadedPane pane = mustLoad();
    auto box = control<NSButton>(pane, "menuVisibleChk");
    auto holder = std::make_unique<kt::test::LockHolder>(lockedPathFor(prefsPath(home)));
    const std::string bytes = readFile(prefsPath(home));
    kt::test::RunLoopProbe probe;

    box->performClick();
    EXPECT_EQ(box->state(), NSControlStateValueOff);
    ASSERT_TRUE(waitUntil([&] { return !problemShown(pane).empty(); }));
    EXPECT_NE(problemShown(pane).find("python3 (" + std::to_string(holder->pid()) + ")"), std::string::npos)
        << problemShown(pane);
    EXPECT_EQ(readFile(prefsPath(home)), bytes);
    box->performClick();  // and back on: the latest state is what lands
    box->performClick();

    holder->release();
    ASSERT_TRUE(waitUntil([&] { return problemShown(pane).empty(); }));
    EXPECT_EQ(box->state(), NSControlStateValueOff);
    EXPECT_EQ(readPrefs(home).at("HideStatusMenu"), PlistValue(true));
    EXPECT_LT(probe.longestGap(), kt::test::responsiveLimit());
  });
}

// The box shows what set-up read and follows only clicks; a new set-up reads the file anew.
TEST(PrefPaneSwitch, OutsideChangeLeavesTheBoxUntilANewSetUp) {
  runInChildWithHome([](const ScopedTempHome& home) {
    writePrefs(home, {{"HideStatusMenu", false}});
    LoadedPane pane = mustLoad();
    ASSERT_EQ(boxState(pane), NSControlStateValueOn);

    auto store = Store::preferenceFileForBrand(kBrand);
    // Kept for comparison: the store hands out a different object once it has reloaded, and the
    // wait below looks for that.
    auto firstPrefs = store->prefs();
    // The change comes from another process, as a complete file moved over the old one in a single
    // rename, so the store cannot catch it half written.
    auto python = kt::test::runPython(
        "import os, plistlib, sys\n"
        "plistlib.dump({'HideStatusMenu': True}, open(sys.argv[1] + '.new', 'wb'))\n"
        "os.replace(sys.argv[1] + '.new', sys.argv[1])\n",
        {prefsPath(home)});
    ASSERT_EQ(python.exitCode, 0) << python.err;
    ASSERT_TRUE(waitUntil([&] { return store->prefs() != firstPrefs; })) << "the store did not reload";
    // The reload has been seen by now, so a box that followed the store would already be off.
    EXPECT_EQ(boxState(pane), NSControlStateValueOn);

    LoadedPane again = mustLoad();
    EXPECT_EQ(boxState(again), NSControlStateValueOff);
  });
}

// The pane looks for the editor under the product title plus ".app". The copy is therefore named
// after the title in each case, and a start from any fixed name would fail in one of them.
TEST(PrefPaneEditor, OpenEditorStartsTheApplicationNamedByTheTitle) {
  struct Case {
    const char* name;
    std::optional<std::string> title;  // none: the built bundle's "Morvanta Tablet"
    std::string expectedTitleText;
  };
  const Case cases[] = {
      {"a title with a space", std::nullopt, "Morvanta Tablet Software"},
      {"a one-word title", "Alpha", "Alpha Software"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runInChildWithHome([&](const ScopedTempHome& home) {
      PaneBundleCopy bundle;
      std::string title = c.title.value_or("Morvanta Tablet");
      if (c.title) {
        // Has to happen before the load, as set-up takes the title from the bundle's info.
        bundle.editInfo([&](NSMutableDictionary& info) { info.setObject(title, "ProductTitle"); });
      }
      fs::create_directories(home.systemRoot() + "/Applications");
      fs::copy(KT_EDITOR_APP_DIR, home.systemRoot() + "/Applications/" + title + ".app",
               fs::copy_options::recursive);
      TempDir logs;
      ::setenv("KT_EDITOR_LOG", (logs / "editor.log").c_str(), 1);

      // The log variable is set before the click because the editor is started from this process
      // and finds its log through the environment.
      LoadedPane pane = mustLoad(bundle.path());
      EXPECT_EQ(control<NSTextField>(pane, "titleText")->stringValue(), c.expectedTitleText);
      control<NSButton>(pane, "openEditorButton")->performClick();
      // The editor runs as a process of its own, so its line in the log arrives some time after
      // the click returns.
      EXPECT_TRUE(waitUntil([&] { return readFile(logs / "editor.log").find("pid=") != std::string::npos; }));
    });
  }
}

// Snapshot of what the view shows, to see that something changed nothing.
std::map<std::string, std::string> shown(const NSView& view) {
  // Keyed by identifier, so subviews sharing one would overwrite each other, and only direct
  // subviews are covered. A view of another class than the three below adds just its hidden and
  // enabled flags.
  std::map<std::string, std::string> out;
  for (const auto& c : view.subviews()) {
    std::string s = std::to_string(c->isHidden()) + std::to_string(c->isEnabled());
    if (auto t = std::dynamic_pointer_cast<NSTextField>(c)) {
      s += t->stringValue();
    } else if (auto b = std::dynamic_pointer_cast<NSButton>(c)) {
      s += b->title() + std::to_string(b->state());
    } else if (auto i = std::dynamic_pointer_cast<NSImageView>(c)) {
      s += i->imagePath().value_or("");
    }
    out[c->identifier()] = s;
  }
  return out;
}

TEST(PrefPaneEditor, MissingEditorChangesNothing) {
  runInChildWithHome([](const ScopedTempHome& home) {
    LoadedPane pane = mustLoad();
    auto before = shown(*pane.view);
    std::string prefs = readFile(prefsPath(home));
    // No application was copied into this child's system root, so the click has nothing to start
    // and must return without touching the view or the file.
    control<NSButton>(pane, "openEditorButton")->performClick();
    EXPECT_EQ(shown(*pane.view), before);
    EXPECT_EQ(readFile(prefsPath(home)), prefs);
  });
}

// A layout may leave outlets out: every step on them does nothing.
TEST(PrefPaneSetUp, SkipsOutletsTheLayoutLeavesOut) {
  runInChildWithHome([](const ScopedTempHome& home) {
    PaneBundleCopy bundle;
    kt::test::writeFile(bundle.resource("PrefPane.ui"), R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0">
 <class>PrefPane</class>
 <widget class="QWidget" name="PrefPane">
  <layout class="QVBoxLayout" name="paneLayout">
   <item><widget class="QCheckBox" name="menuVisibleChk"/></item>
   <item><widget class="QLabel" name="note"><property name="text"><string>Only a box.</string></property></widget></item>
  </layout>
 </widget>
</ui>
)");
    LoadedPane pane = mustLoad(bundle.path());
    auto box = control<NSButton>(pane, "menuVisibleChk");
    EXPECT_EQ(box->state(), NSControlStateValueOn);
    EXPECT_EQ(control<NSTextField>(pane, "note")->stringValue(), "Only a box.");
    box->performClick();
    // No file was there before, so the one key is all the saved dictionary may hold.
    EXPECT_EQ(readPrefs(home), (PlistDictionary{{"HideStatusMenu", true}}));
    // This layout has no editor button to click, so the action is called directly; it has to
    // return although there is neither a button nor an editor.
    pane.controller->performSelector("openEditor", nullptr);
  });
}

TEST(PrefPaneSetUp, CopesWithMissingInfoKeys) {
  struct Case {
    const char* name;
    std::vector<std::string> removed;
    std::map<std::string, std::string> expectedText;  // outlet -> text
    bool expectFile;                                  // whether the brand's file comes to exist
  };
  // Only DriverVersion has a fallback: without it the driver label shows CFBundleVersion, 2.4.1,
  // and with both gone it is empty. A missing title or CFBundleVersion empties its own label.
  // Without Product there is no brand, so no file comes to exist, while the labels are still
  // filled.
  const Case cases[] = {
      {"no Product",
       {"Product"},
       {{"titleText", "Morvanta Tablet Software"}, {"softwareVersion", "2.4.1"}},
       false},
      {"no ProductTitle", {"ProductTitle"}, {{"titleText", ""}, {"softwareVersion", "2.4.1"}}, true},
      {"no CFBundleVersion",
       {"CFBundleVersion"},
       {{"softwareVersion", ""}, {"driverVersion", "6.3.2"}},
       true},
      {"no DriverVersion",
       {"DriverVersion"},
       {{"softwareVersion", "2.4.1"}, {"driverVersion", "2.4.1"}},
       true},
      {"none of them",
       {"Product", "ProductTitle", "CFBundleVersion", "DriverVersion"},
       {{"titleText", ""}, {"softwareVersion", ""}, {"driverVersion", ""}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runInChildWithHome([&](const ScopedTempHome& home) {
      PaneBundleCopy bundle;
      bundle.editInfo([&](NSMutableDictionary& info) {
        for (const auto& key : c.removed) {
          info.removeObjectForKey(key);
        }
      });
      LoadedPane pane = mustLoad(bundle.path());
      for (const auto& [outlet, text] : c.expectedText) {
        EXPECT_EQ(control<NSTextField>(pane, outlet)->stringValue(), text) << outlet;
      }
      auto box = control<NSButton>(pane, "menuVisibleChk");
      EXPECT_EQ(box->state(), NSControlStateValueOn);
      // Both actions run in each case, even with no brand to store under or no title to find the
      // editor by; they must return, and the file check comes after them.
      box->performClick();
      control<NSButton>(pane, "openEditorButton")->performClick();
      EXPECT_EQ(kt::test::exists(prefsPath(home)), c.expectFile);
      if (!c.expectFile) {
        // Looks at the whole folder, since a file saved under some other name, such as one made
        // from an empty brand, would escape the check on the path.
        EXPECT_TRUE(kt::test::listFolder(home.home() + "/Library/Preferences").empty());
      }
    });
  }
}

// The road of one click, through the built bundle: load, set-up, a click on the box, the file
// on disk holding the choice with every other key kept, and the store's reload of its own save.
TEST(PrefPaneRoad, OneClickFromLoadToDisk) {
  runInChildWithHome([](const ScopedTempHome& home) {
    writePrefs(home, otherKeys());
    const kt::test::NotificationLog log(KTPreferencesUpdated);
    const std::vector<NSNotification>& posted = log.posted();

    LoadedPane pane = mustLoad();
    ASSERT_EQ(posted.size(), 1u) << "binding the store posts once";
    // The test links the same store library as the pane: asking again finds the pane's store
    // and binds nothing new.
    auto store = Store::preferenceFileForBrand(kBrand);
    ASSERT_TRUE(store);
    EXPECT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].object.get(), store.get());

    auto box = control<NSButton>(pane, "menuVisibleChk");
    ASSERT_EQ(box->state(), NSControlStateValueOn);
    box->performClick();
    EXPECT_EQ(box->state(), NSControlStateValueOff);

    auto check = kt::test::runPython(
        "import plistlib, sys\n"
        "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
        "assert d.pop('HideStatusMenu') is True, d\n"
        "assert d['Serial'] == 'KT-0042' and d['Count'] == -3, d\n"
        "assert d['TabletMapping'] == {'Screen': 1, 'Aspect': True}, d\n"
        "assert d['PressureCurve'] == [0.0, 0.25, 1.0] and d['Blob'] == bytes([0, 1, 2, 254]), d\n"
        "assert sorted(d) == ['Blob', 'Count', 'LastSeen', 'PressureCurve', 'Serial', 'TabletMapping'], d\n",
        {prefsPath(home)});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;

    // The save replaced the file; the watcher's report makes the store reload it and post.
    ASSERT_TRUE(waitUntil([&] { return posted.size() == 2; })) << "no reload after the save";
    const PlistValue* hide = store->prefs()->objectForKey("HideStatusMenu");
    ASSERT_TRUE(hide);
    EXPECT_EQ(*hide, PlistValue(true));
    EXPECT_EQ(box->state(), NSControlStateValueOff);
  });
}

}  // namespace
