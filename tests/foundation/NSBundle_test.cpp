/*
 * Checks NSBundle against bundle folders that the tests write into temporary directories: opening
 * a folder and its Info.plist, looking up localized strings and resources, and finding the main
 * bundle. Plist text comes mostly from xmlPlist and reaches the disk through makeBundle or put.
 * The language tests share a fixture bundle whose translations tell which folder they came from,
 * and pick languages through environment settings that last as long as a ScopedLanguages object.
 * The main bundle depends on where the executable lies, so those tests copy a probe program into a
 * layout, run it as a process of its own and compare the name=value lines it prints.
 */
#include "Foundation/NSBundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "scoped_env.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using kt::test::ScopedEnv;
using kt::test::TempDir;
using kt::test::writeFile;

using Entries = std::map<std::string, std::string>;

// Writes each entry as a string value, in key order because Entries is a sorted map. Other kinds
// of value, or a root that is no dictionary, need hand-written text.
std::string xmlPlist(const Entries& entries) {
  auto escape = [](const std::string& s) {
    std::string out;
    for (char c : s) {
      // Each character is looked at once, so the ampersand of an entity just added is not escaped
      // again.
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out.push_back(c);
      }
    }
    return out;
  };
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [key, value] : entries) {
    xml += "\t<key>" + escape(key) + "</key>\n\t<string>" + escape(value) + "</string>\n";
  }
  return xml + "</dict>\n</plist>\n";
}

// A folder that already exists is no error; a real failure throws and so fails the test.
void makeFolders(const std::string& path) {
  fs::create_directories(path);
}

// writeFile, with the folders it needs.
void put(const std::string& path, const std::string& contents) {
  makeFolders(fs::path(path).parent_path());
  writeFile(path, contents);
}

// Writes a bundle folder with this Info.plist text; answers its path.
std::string makeBundle(const TempDir& dir, const std::string& name, const std::string& infoPlist) {
  std::string path = dir / name;
  // This makes Contents as well, which must exist before Info.plist is written into it.
  makeFolders(path + "/Contents/Resources");
  writeFile(path + "/Contents/Info.plist", infoPlist);
  return path;
}

// Clears every setting that names a language, then sets the given ones.
class ScopedLanguages {
 public:
  // Walks the four fixed names rather than the given map, so a setting under another name would be
  // ignored.
  explicit ScopedLanguages(const Entries& settings) {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
      auto it = settings.find(name);
      // A name missing from the map is passed as nullopt, while one mapped to an empty string is
      // passed as set but empty; the language tests cover both.
      envs_.push_back(std::make_unique<ScopedEnv>(
          name, it == settings.end() ? std::nullopt : std::optional<std::string>(it->second)));
    }
  }

 private:
  // The guards live as long as this object, so it must be a named variable that outlasts the
  // lookups it is meant for.
  std::vector<std::unique_ptr<ScopedEnv>> envs_;
};

// Labels a failing case: LANG mapped to fr gives LANG="fr" and a space, and an empty map gets
// words of its own so that the trace is not blank.
std::string describe(const Entries& settings) {
  std::string out;
  for (const auto& [name, value] : settings) {
    out += name + "=\"" + value + "\" ";
  }
  return out.empty() ? "no language settings" : out;
}

// The file alpha is never created, so the executable path is put together from CFBundleExecutable
// without the file having to exist.
TEST(NSBundleTest, ReadsTheBundleFolder) {
  TempDir dir;
  std::string path = makeBundle(dir, "Alpha.prefPane",
                                xmlPlist({{"CFBundleExecutable", "alpha"},
                                          {"Product", "Alpha"},
                                          {"ProductTitle", "Alpha & Co"},
                                          {"CFBundleVersion", "1.2.3"}}));

  auto bundle = NSBundle::bundleWithPath(path + "/");
  ASSERT_TRUE(bundle) << bundle.error().message;
  EXPECT_EQ((*bundle)->bundlePath(), path) << "a trailing separator names the same folder";
  EXPECT_EQ((*bundle)->resourcePath(), path + "/Contents/Resources");
  EXPECT_EQ((*bundle)->executablePath(), path + "/Contents/Linux/alpha");
  EXPECT_EQ((*bundle)->infoDictionary().size(), 4u);
  EXPECT_EQ((*bundle)->stringForInfoDictionaryKey("ProductTitle"), "Alpha & Co");
  EXPECT_EQ((*bundle)->objectForInfoDictionaryKey("Missing"), nullptr);
  EXPECT_EQ((*bundle)->stringForInfoDictionaryKey("Missing"), std::nullopt);
}

// The integer is found as an object but not as a string: the string lookup does not convert 3 to
// text.
TEST(NSBundleTest, KindsOfValuesAndNoExecutable) {
  TempDir dir;
  std::string path = makeBundle(dir, "Beta.bundle",
                                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                "<key>Count</key><integer>3</integer>"
                                "<key>CFBundleExecutable</key><string></string>"
                                "</dict></plist>\n");
  auto bundle = NSBundle::bundleWithPath(path);
  ASSERT_TRUE(bundle) << bundle.error().message;
  EXPECT_EQ((*bundle)->executablePath(), std::nullopt) << "an empty name names no executable";
  ASSERT_NE((*bundle)->objectForInfoDictionaryKey("Count"), nullptr);
  EXPECT_EQ(*(*bundle)->objectForInfoDictionaryKey("Count"), PlistValue(3));
  EXPECT_EQ((*bundle)->stringForInfoDictionaryKey("Count"), std::nullopt) << "not a string";
}

TEST(NSBundleTest, BinaryInfoPlistAndARelativePath) {
  TempDir dir;
  // Python's open makes no folders, so Contents has to be there first.
  makeFolders(dir / "Gamma.app/Contents");
  auto python = kt::test::runPython(
      "import plistlib, sys\n"
      "with open(sys.argv[1], 'wb') as f:\n"
      "    plistlib.dump({'Brand': 'Gamma', 'CFBundleExecutable': 'gamma'}, f, fmt=plistlib.FMT_BINARY)\n",
      {dir / "Gamma.app/Contents/Info.plist"});
  ASSERT_EQ(python.exitCode, 0) << python.err;

  // The current directory belongs to the whole process. It is put back before the first assertion
  // on the bundle, since a failed ASSERT returns at once and would leave later tests in the
  // temporary folder.
  fs::path oldDirectory = fs::current_path();
  fs::current_path(dir.path());
  auto bundle = NSBundle::bundleWithPath("./Gamma.app");
  fs::current_path(oldDirectory);

  ASSERT_TRUE(bundle) << bundle.error().message;
  EXPECT_EQ((*bundle)->bundlePath(), dir / "Gamma.app") << "made absolute, so a later chdir cannot move it";
  EXPECT_EQ((*bundle)->stringForInfoDictionaryKey("Brand"), "Gamma");
}

TEST(NSBundleTest, LoadErrorsNameTheFileAndTheReason) {
  TempDir dir;
  writeFile(dir / "plain-file", "x");
  makeFolders(dir / "Empty.bundle");
  // Here Info.plist is itself a folder: the name exists but cannot be read as a file.
  makeFolders(dir / "FolderInfo.bundle/Contents/Info.plist");
  makeBundle(dir, "Array.bundle",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array/></plist>\n");
  makeBundle(dir, "Garbage.bundle", "this is not a property list");
  makeBundle(dir, "Zero.bundle", "");

  struct Case {
    std::string path;
    std::string message;  // the start of the error message
  };
  const Case cases[] = {
      {dir / "Missing.bundle", dir / "Missing.bundle: no such folder"},
      {dir / "plain-file", dir / "plain-file: not a bundle folder"},
      {dir / "Empty.bundle", dir / "Empty.bundle/Contents/Info.plist: no such file"},
      {dir / "FolderInfo.bundle", dir / "FolderInfo.bundle/Contents/Info.plist: not a regular file"},
      {dir / "Array.bundle", dir / "Array.bundle/Contents/Info.plist: not a property list dictionary"},
      {dir / "Garbage.bundle", dir / "Garbage.bundle/Contents/Info.plist: not a property list dictionary"},
      {dir / "Zero.bundle", dir / "Zero.bundle/Contents/Info.plist: not a property list dictionary"},
      {"", "no bundle path given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto bundle = NSBundle::bundleWithPath(c.path);
    // A loaded bundle has no error to compare, so the test stops here instead of reading one.
    ASSERT_FALSE(bundle);
    // Compares just the start, so a message may go on with more detail. A message shorter than
    // expected comes back whole from substr and still fails.
    EXPECT_EQ(bundle.error().message.substr(0, c.message.size()), c.message) << bundle.error().message;
  }
}

// A bundle with a table in several language folders, each text saying where it came from.
class LocalizedBundleTest : public testing::Test {
 protected:
  // Runs before each test, so every test gets a new bundle with no tables read yet. A failed
  // ASSERT here keeps the test body from running with a null bundle_.
  void SetUp() override {
    path_ = makeBundle(dir_, "Loc.prefPane", xmlPlist({{"CFBundleExecutable", "loc"}}));
    std::string resources = path_ + "/Contents/Resources";
    // An empty folder name writes straight into Resources; the doubled slash in the path counts as
    // one.
    auto table = [&](const std::string& folder, const std::string& text) {
      makeFolders(resources + "/" + folder);
      writeFile(resources + "/" + folder + "/InfoPlist.strings", text);
    };
    table("de.lproj", "\"Greeting\" = \"Hallo\";\n\"DeOnly\" = \"nur Deutsch\";\n");
    table("de_AT.lproj", "\"Greeting\" = \"Servus\";\n");
    table("fr.lproj", "\"Greeting\" = \"Bonjour\";\n");
    table("pt.lproj", "\"Greeting\" = \"Olá\"\n/* no semicolon: broken */\n");
    table("en.lproj", "\"Greeting\" = \"Hello\";\n\"EnOnly\" = \"English\";\n");
    table("Base.lproj", "\"Greeting\" = \"Base\";\n\"BaseOnly\" = \"from Base\";\n");
    table("", "\"Greeting\" = \"Plain\";\n\"PlainOnly\" = \"from Resources\";\n");
    auto loaded = NSBundle::bundleWithPath(path_);
    ASSERT_TRUE(loaded) << loaded.error().message;
    bundle_ = *loaded;
  }

  // The settings hold for this one lookup. The empty default makes a key that is found nowhere
  // come back as itself.
  std::string text(const std::string& key, const Entries& settings = {}) {
    ScopedLanguages languages(settings);
    return bundle_->localizedStringForKey(key, "", "InfoPlist");
  }

  // Declared first and so destroyed last: the bundle is released before its folder goes.
  TempDir dir_;
  std::string path_;
  std::shared_ptr<NSBundle> bundle_;
};

// All cases ask the same bundle, so a table read for one case must not fix the language for the
// next. With LANGUAGE=it and LANG=fr_FR.UTF-8, for example, there is no it.lproj, the search moves
// on to LANG, finds no fr_FR.lproj either, and ends in fr.lproj with Bonjour.
TEST_F(LocalizedBundleTest, LanguageOrder) {
  struct Case {
    Entries settings;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, "Hello"},
      {{{"LANG", "de_DE.UTF-8"}}, "Hallo"},  // no de_DE.lproj: the language alone
      {{{"LANG", "de_AT.UTF-8"}}, "Servus"},
      {{{"LANG", "de_AT@euro"}}, "Servus"},
      {{{"LANG", "de_AT.ISO-8859-15@euro"}}, "Servus"},
      {{{"LANG", "fr"}}, "Bonjour"},
      {{{"LANG", "it_IT.UTF-8"}}, "Hello"},  // no such language: English
      {{{"LANG", "C"}}, "Hello"},
      {{{"LANG", "C.UTF-8"}}, "Hello"},
      {{{"LANG", "POSIX"}}, "Hello"},
      {{{"LANGUAGE", "fr:de"}, {"LANG", "de_DE.UTF-8"}}, "Bonjour"},
      {{{"LANGUAGE", "it:de_AT:fr"}}, "Servus"},  // each entry tried in turn
      {{{"LANGUAGE", "it"}, {"LANG", "fr_FR.UTF-8"}}, "Bonjour"},
      {{{"LANGUAGE", ""}, {"LANG", "fr_FR.UTF-8"}}, "Bonjour"},
      {{{"LANGUAGE", ":fr:"}}, "Bonjour"},
      {{{"LC_ALL", "fr_FR.UTF-8"}, {"LC_MESSAGES", "de_DE"}, {"LANG", "de_DE"}}, "Bonjour"},
      {{{"LC_MESSAGES", "fr_FR.UTF-8"}, {"LANG", "de_DE"}}, "Bonjour"},
      {{{"LC_ALL", ""}, {"LANG", "fr"}}, "Bonjour"},  // an empty setting counts as unset
      // The first setting wins, as for setlocale: LC_ALL=C means no language, not LANG's.
      {{{"LC_ALL", "C"}, {"LANG", "de_DE.UTF-8"}}, "Hello"},
      {{{"LANG", "pt_BR.UTF-8"}}, "Hello"},  // pt.lproj's table is broken: skipped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.settings));
    EXPECT_EQ(text("Greeting", c.settings), c.expected);
  }
}

// For de_AT the search runs through de_AT.lproj, de.lproj, en.lproj, Base.lproj and last Resources
// itself. Each key here is missing from all the folders before the one that answers it.
TEST_F(LocalizedBundleTest, AKeyMissingInOneLanguageComesFromTheNext) {
  const Entries german = {{"LANG", "de_AT.UTF-8"}};
  EXPECT_EQ(text("DeOnly", german), "nur Deutsch");
  EXPECT_EQ(text("EnOnly", german), "English");
  EXPECT_EQ(text("BaseOnly", german), "from Base");
  EXPECT_EQ(text("PlainOnly", german), "from Resources");
  EXPECT_EQ(text("DeOnly"), "DeOnly") << "German is not tried for an English user";
}

// A missing table behaves like a missing key: the default is returned if it is not empty,
// otherwise the key.
TEST_F(LocalizedBundleTest, MissingKeyGivesTheDefaultOrTheKey) {
  ScopedLanguages english(Entries{});
  struct Case {
    const char* key;
    const char* value;
    const char* table;
    std::string expected;
  };
  const Case cases[] = {
      {"Nowhere", "", "InfoPlist", "Nowhere"},
      {"Nowhere", "Fallback", "InfoPlist", "Fallback"},
      {"Greeting", "Fallback", "InfoPlist", "Hello"},
      {"Greeting", "", "NoSuchTable", "Greeting"},
      {"Greeting", "Fallback", "NoSuchTable", "Fallback"},
      {"", "", "InfoPlist", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " / \"" + c.value + "\" / " + c.table);
    EXPECT_EQ(bundle_->localizedStringForKey(c.key, c.value, c.table), c.expected);
  }
}

TEST_F(LocalizedBundleTest, EmptyTableNameMeansLocalizable) {
  // Written after SetUp has loaded the bundle, and still found, because a table is read at its
  // first lookup. Key and value also work without quotes.
  writeFile(path_ + "/Contents/Resources/en.lproj/Localizable.strings", "Greeting = Hi;");
  ScopedLanguages english(Entries{});
  EXPECT_EQ(bundle_->localizedStringForKey("Greeting", "", ""), "Hi");
}

// The first lookup puts the table in the bundle's cache; the second must answer from there
// although the file has changed.
TEST_F(LocalizedBundleTest, TablesAreReadOnce) {
  EXPECT_EQ(text("Greeting"), "Hello");
  writeFile(path_ + "/Contents/Resources/en.lproj/InfoPlist.strings", "\"Greeting\" = \"Changed\";\n");
  EXPECT_EQ(text("Greeting"), "Hello") << "the bundle is immutable once its table is read";
}

// Lookups from many threads at once, each first to a table: the cache must not race.
TEST_F(LocalizedBundleTest, LookupsFromManyThreads) {
  // Set before the threads start and undone after they are joined, because changing the
  // environment while other threads read it is a data race.
  ScopedLanguages german(Entries{{"LANG", "de_AT.UTF-8"}});
  std::vector<std::thread> threads;
  // Each thread adds to its own element, so the counts need no lock.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // The comparison adds 1 for a wrong answer and 0 for a right one. Greeting is answered by
        // de_AT.lproj, while EnOnly has to pass the German tables to reach the English one.
        mismatches[t] += bundle_->localizedStringForKey("Greeting", "", "InfoPlist") != "Servus";
        mismatches[t] += bundle_->localizedStringForKey("EnOnly", "", "InfoPlist") != "English";
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // Checked once all threads are done; a failure shows which threads saw wrong answers.
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

// The file only.txt lies in Resources, en.lproj and fr.lproj, and the plain one wins. An empty
// extension adds no dot to the name, as README shows.
TEST_F(LocalizedBundleTest, PathForResource) {
  std::string resources = path_ + "/Contents/Resources";
  writeFile(resources + "/uninstall.sh", "#!/bin/sh\n");
  writeFile(resources + "/README", "x");
  writeFile(resources + "/de.lproj/banner.png", "de");
  writeFile(resources + "/en.lproj/banner.png", "en");
  writeFile(resources + "/en.lproj/only.txt", "en");
  writeFile(resources + "/fr.lproj/only.txt", "fr");
  writeFile(resources + "/only.txt", "plain");

  ScopedLanguages german(Entries{{"LANG", "de_DE.UTF-8"}});
  EXPECT_EQ(bundle_->pathForResource("uninstall", "sh"), resources + "/uninstall.sh");
  EXPECT_EQ(bundle_->pathForResource("README", ""), resources + "/README");
  EXPECT_EQ(bundle_->pathForResource("banner", "png"), resources + "/de.lproj/banner.png");
  EXPECT_EQ(bundle_->pathForResource("only", "txt"), resources + "/only.txt") << "unlocalized first";
  EXPECT_EQ(bundle_->pathForResource("missing", "sh"), std::nullopt);
  EXPECT_EQ(bundle_->pathForResource("uninstall", "py"), std::nullopt);
}

// The main bundle, seen from a copy of a small program in each layout.
class MainBundleTest : public testing::Test {
 protected:
  // Copies the probe to path (folders made) and runs it; its "name=value" lines.
  Entries runProbeAt(const std::string& path) {
    makeFolders(fs::path(path).parent_path());
    // The copy takes over the file's permissions, so it can be executed like the probe itself.
    fs::copy_file(KT_MAIN_BUNDLE_PROBE, path, fs::copy_options::overwrite_existing);
    auto result = kt::test::runProcess({path});
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return one.
    EXPECT_EQ(result.exitCode, 0) << result.err;
    Entries lines;
    std::istringstream out(result.out);
    for (std::string line; std::getline(out, line);) {
      // Splits at the first equals sign, so a value may hold more of them; lines without one are
      // dropped.
      auto equals = line.find('=');
      if (equals != std::string::npos) {
        lines[line.substr(0, equals)] = line.substr(equals + 1);
      }
    }
    lastError_ = result.err;
    return lines;
  }

  TempDir dir_;
  // What the latest probe run wrote to standard error; each run replaces it.
  std::string lastError_;
};

// The file is named after the executable, probe plus -Info.plist. In this flat layout the
// executable's folder serves as both bundle path and resource path.
TEST_F(MainBundleTest, InfoPlistBesideTheExecutable) {
  put(dir_ / "tool/probe-Info.plist", xmlPlist({{"Brand", "Beside"}}));
  auto seen = runProbeAt(dir_ / "tool/probe");
  EXPECT_EQ(seen["Brand"], "Beside");
  EXPECT_EQ(seen["keys"], "1");
  EXPECT_EQ(seen["bundlePath"], dir_ / "tool");
  EXPECT_EQ(seen["resourcePath"], dir_ / "tool");
  EXPECT_EQ(seen["same"], "yes");
}

// The bundle is the folder two levels above the one that holds the executable. Resources is never
// made here, so its path is given whether or not it exists.
TEST_F(MainBundleTest, TheAppFolderThatHoldsTheExecutable) {
  put(dir_ / "X.app/Contents/Info.plist", xmlPlist({{"Brand", "InApp"}, {"CFBundleExecutable", "probe"}}));
  // An Info.plist beside the executable does not count inside an .app.
  put(dir_ / "X.app/Contents/Linux/probe-Info.plist", xmlPlist({{"Brand", "Beside"}}));
  auto seen = runProbeAt(dir_ / "X.app/Contents/Linux/probe");
  EXPECT_EQ(seen["Brand"], "InApp");
  EXPECT_EQ(seen["bundlePath"], dir_ / "X.app");
  EXPECT_EQ(seen["resourcePath"], dir_ / "X.app/Contents/Resources");
}

TEST_F(MainBundleTest, AloneGivesAnEmptyDictionary) {
  auto seen = runProbeAt(dir_ / "alone/probe");
  EXPECT_EQ(seen["keys"], "0");
  // Indexing the map gives an empty string for a line that was not printed, so this holds for a
  // missing Brand as well as an empty one.
  EXPECT_EQ(seen["Brand"], "");
  EXPECT_EQ(seen["bundlePath"], dir_ / "alone");
  EXPECT_EQ(lastError_, "") << "nothing to report when there is no Info.plist";
}

TEST_F(MainBundleTest, LayoutsThatAreNoApp) {
  struct Case {
    const char* executable;  // under the temp folder
  };
  // Each looks almost like an .app; only the Info.plist beside the executable counts.
  const Case cases[] = {{"Y.bundle/Contents/Linux/probe"}, {"Z.app/Contents/MacOS/probe"}, {"W.app/Linux/probe"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    std::string executable = dir_ / c.executable;
    put(executable + "-Info.plist", xmlPlist({{"Brand", "Beside"}}));
    auto seen = runProbeAt(executable);
    EXPECT_EQ(seen["Brand"], "Beside");
    EXPECT_EQ(seen["bundlePath"], fs::path(executable).parent_path().string());
  }
}

// Covers both places an Info.plist is looked for. The text is well-formed but its root is an
// array; runProbeAt also expects exit code 0, so the program must carry on without the dictionary.
TEST_F(MainBundleTest, UnreadableInfoPlistGivesAnEmptyDictionaryAndSaysWhy) {
  struct Case {
    std::string infoPlist;
    std::string executable;
  };
  const Case cases[] = {
      {dir_ / "Broken.app/Contents/Info.plist", dir_ / "Broken.app/Contents/Linux/probe"},
      {dir_ / "flat/probe-Info.plist", dir_ / "flat/probe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    put(c.infoPlist, "<plist><array/></plist>");
    auto seen = runProbeAt(c.executable);
    EXPECT_EQ(seen["keys"], "0");
    // Searches within the output, since the probe's standard error may hold other text around the
    // message.
    EXPECT_NE(lastError_.find(c.infoPlist + ": not a property list dictionary"), std::string::npos) << lastError_;
  }
}

}  // namespace
