// Real processes writing one brand's file at once: whatever each of them sets must be in the file
// once they are all done.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Foundation/PropertyListReader.h"
#include "test_support.h"

using kt::test::BackgroundProcess;
using kt::test::ScopedTempHome;

namespace {

constexpr int kStoreSaves = kt::test::underSanitizer() ? 300 : 2000;
constexpr int kKtprefsWrites = kt::test::underSanitizer() ? 40 : 200;

struct OtherWriter {
  const char* name;
  // The program that sets Counter to 1, 2, ... count in brand Alpha, or in `linkedFile`, the
  // file Alpha's file links to, when there is one.
  std::vector<std::string> (*argv)(int count, const std::string& linkedFile);
  int count;
  bool throughTheLinkedFile = false;
};

const OtherWriter kOtherWriters[] = {
    // The race measured in the issue: ktprefs writes one key while the pane saves another.
    {"Ktprefs",
     [](int count, const std::string&) {
       return std::vector<std::string>{
           "/bin/sh", "-c",
           "i=1; while [ $i -le $1 ]; do \"$0\" write --int Alpha Counter $i || exit 1; i=$((i+1)); done",
           KT_KTPREFS_PATH, std::to_string(count)};
     },
     kKtprefsWrites},
    // The same through the other changes ktprefs makes: a merge of a file's keys, and a key
    // renamed into place.
    {"KtprefsImportMerge",
     [](int count, const std::string&) {
       return std::vector<std::string>{"/bin/sh", "-c",
                                       "i=1; while [ $i -le $1 ]; do printf '{\"Counter\": %d}' $i | \"$0\" "
                                       "import --merge Alpha - || exit 1; "
                                       "i=$((i+1)); done",
                                       KT_KTPREFS_PATH, std::to_string(count)};
     },
     kKtprefsWrites},
    {"KtprefsRename",
     [](int count, const std::string&) {
       return std::vector<std::string>{
           "/bin/sh", "-c",
           "i=1; while [ $i -le $1 ]; do \"$0\" write --int Alpha Next $i || exit 1; "
           "{ [ $i -eq 1 ] || \"$0\" delete Alpha Counter; } || exit 1; "
           "\"$0\" rename Alpha Next Counter || exit 1; i=$((i+1)); done",
           KT_KTPREFS_PATH, std::to_string(count)};
     },
     kKtprefsWrites / 2},
    // Two stores in two processes, each changing its own key.
    {"AnotherStore",
     [](int count, const std::string&) {
       return std::vector<std::string>{KT_STORE_WRITER_PATH, "Alpha", "Counter", std::to_string(count)};
     },
     kStoreSaves},
    // Alpha's file links to a file elsewhere, which ktprefs writes by its own name: one file, so
    // one lock, whichever name a writer uses.
    {"KtprefsThroughTheFileItLinksTo",
     [](int count, const std::string& linkedFile) {
       return std::vector<std::string>{"/bin/sh",
                                       "-c",
                                       "i=1; while [ $i -le $1 ]; do \"$0\" write --file \"$2\" Counter "
                                       "--int $i || exit 1; i=$((i+1)); done",
                                       KT_KTPREFS_PATH,
                                       std::to_string(count),
                                       linkedFile};
     },
     kKtprefsWrites, true},
};

void PrintTo(const OtherWriter& writer, std::ostream* out) {
  *out << writer.name;
}

class ConcurrentWriters : public ::testing::TestWithParam<OtherWriter> {};

// A save made from a dictionary loaded a moment before must not undo the other writer's change.
TEST_P(ConcurrentWriters, NoWriterLosesAValue) {
  ScopedTempHome home;
  kt::test::TempDir elsewhere;
  const std::string linkedFile = elsewhere / "shared.plist";
  if (GetParam().throughTheLinkedFile) {
    std::filesystem::create_directories(std::filesystem::path(home.preferencesPath("Alpha")).parent_path());
    kt::test::writeFile(linkedFile, "<plist version=\"1.0\"><dict/></plist>\n");
    std::filesystem::create_symlink(linkedFile, home.preferencesPath("Alpha"));
  }
  BackgroundProcess mine({KT_STORE_WRITER_PATH, "Alpha", "Mine", std::to_string(kStoreSaves)});
  BackgroundProcess other(GetParam().argv(GetParam().count, linkedFile));
  auto otherResult = other.wait(kt::test::hangGuard(std::chrono::seconds(60)));
  auto mineResult = mine.wait(kt::test::hangGuard(std::chrono::seconds(60)));
  ASSERT_EQ(otherResult.exitCode, 0) << otherResult.err;
  ASSERT_EQ(mineResult.exitCode, 0) << mineResult.err;

  if (GetParam().throughTheLinkedFile) {
    EXPECT_TRUE(std::filesystem::is_symlink(home.preferencesPath("Alpha"))) << "a writer replaced the link";
  }
  auto file = PropertyListReader::readDictionaryFile(home.preferencesPath("Alpha"));
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->dictionary, (PlistDictionary{{"Counter", PlistValue(std::int64_t{GetParam().count})},
                                               {"Mine", PlistValue(std::int64_t{kStoreSaves})}}));
}

INSTANTIATE_TEST_SUITE_P(Store, ConcurrentWriters, ::testing::ValuesIn(kOtherWriters),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
