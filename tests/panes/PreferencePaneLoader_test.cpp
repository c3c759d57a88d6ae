/*
 * Checks that loading a pane bundle either fails with a message naming the file at fault and the
 * reason, or gives a controller made by that bundle's own library. The failures come from a table:
 * each row spoils a fresh copy of the built bundle, and the parameterized test loads the copy and
 * looks for the row's fragments in the error. The table is written before a copy exists, so its
 * fragments hold placeholders that PaneBundleCopy::expand fills in at run time. The last test
 * loads two copies side by side and traces each controller back to a library file.
 */
#include "PreferencePanes/PreferencePaneLoader.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Foundation/NSBundle.h"
#include "PaneBundle.h"
#include "PreferencePanes/NSPreferencePane.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using kt::test::PaneBundleCopy;

struct UnusableBundle {
  const char* name;
  // Gets the case's own copy, so it may delete or rewrite files without touching the built bundle
  // other cases read.
  std::function<void(const PaneBundleCopy&)> spoil;
  // Parts the message must hold, with "@" standing for the bundle's path and "#" for the line
  // of the layout's editor button.
  std::vector<std::string> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// UnusableBundle; otherwise a failing case is printed as raw bytes.
void PrintTo(const UnusableBundle& bundle, std::ostream* out) {
  *out << bundle.name;
}

const UnusableBundle kUnusable[] = {
    {"no Info.plist", [](const PaneBundleCopy& b) { fs::remove(b.infoPlist()); }, {"@/Contents/Info.plist"}},
    {"no library",
     [](const PaneBundleCopy& b) { fs::remove_all(b.path() + "/Contents/Linux"); },
     {"@/Contents/Linux/TabletVAK.so: the pane's library does not load: ", "No such file or directory"}},
    {"a library that fails to load",
     [](const PaneBundleCopy& b) {
       // Seven bytes are fewer than an ELF header, which is why the dynamic loader answers "file
       // too short". Longer junk would give another message.
       kt::test::writeFile(b.path() + "/Contents/Linux/TabletVAK.so", "not ELF");
     },
     {"@/Contents/Linux/TabletVAK.so: the pane's library does not load: ", "file too short"}},
    {"no library named",
     [](const PaneBundleCopy& b) {
       b.editInfo([](NSMutableDictionary& i) { i.removeObjectForKey("CFBundleExecutable"); });
     },
     {"@/Contents/Info.plist: no CFBundleExecutable"}},
    {"an unknown class",
     [](const PaneBundleCopy& b) {
       b.editInfo([](NSMutableDictionary& i) { i.setObject("com_example_NoSuchPane", "NSPrincipalClass"); });
     },
     {"@/Contents/Info.plist: NSPrincipalClass \"com_example_NoSuchPane\" is no class that "}},
    {"no class named",
     [](const PaneBundleCopy& b) {
       b.editInfo([](NSMutableDictionary& i) { i.removeObjectForKey("NSPrincipalClass"); });
     },
     {"@/Contents/Info.plist: no NSPrincipalClass"}},
    {"a missing layout",
     [](const PaneBundleCopy& b) { fs::remove(b.resource("PrefPane.ui")); },
     {"@/Contents/Resources/PrefPane.ui: cannot open the view layout: No such file or directory"}},
    {"no layout named",
     [](const PaneBundleCopy& b) {
       b.editInfo([](NSMutableDictionary& i) { i.removeObjectForKey("NSMainNibFile"); });
     },
     {"@/Contents/Info.plist: no NSMainNibFile"}},
    {"a broken layout",
     [](const PaneBundleCopy& b) {
       std::string ui = kt::test::readFile(b.resource("PrefPane.ui"));
       // Where the cut falls depends on the layout's size, so the expected text stops after "line
       // " and leaves the number open.
       kt::test::writeFile(b.resource("PrefPane.ui"), ui.substr(0, ui.size() / 2));
     },
     {"@/Contents/Resources/PrefPane.ui: line "}},
    {"an unknown action",
     [](const PaneBundleCopy& b) {
       b.replaceInLayout("<string>openEditor</string>", "<string>frobnicate</string>");
     },
     {"@/Contents/Resources/PrefPane.ui: line #: unknown action \"frobnicate\""}},
};

class PreferencePaneLoaderUnusable : public ::testing::TestWithParam<UnusableBundle> {};

// Each case loads in a child: a library loaded stays loaded, and set-up binds the store.
TEST_P(PreferencePaneLoaderUnusable, ReportsTheFileAndTheReason) {
  kt::test::runInChild([] {
    kt::test::ScopedTempHome home;
    PaneBundleCopy bundle;
    // Read while the layout is still whole, since some rows delete it or cut it in half. The row
    // that swaps the action name adds no newline, so the number still holds after the spoiling.
    int line = bundle.layoutLineOf("openEditorButton");
    GetParam().spoil(bundle);
    auto pane = kt::test::loadPane(bundle.path());
    ASSERT_FALSE(pane);
    for (const std::string& part : GetParam().expected) {
      EXPECT_NE(pane.error().message.find(bundle.expand(part, line)), std::string::npos)
          << pane.error().message;
    }
    // Nothing got as far as set-up: no store was bound, so no preferences file was made.
    EXPECT_FALSE(kt::test::exists(home.preferencesPath("Tablet")));
  });
}

INSTANTIATE_TEST_SUITE_P(Bundles, PreferencePaneLoaderUnusable, ::testing::ValuesIn(kUnusable),
                         [](const ::testing::TestParamInfo<UnusableBundle>& info) {
                           // GoogleTest takes only letters, digits and underscores here, and the
                           // results must differ between rows: "no Info.plist" becomes
                           // "no_Info_plist".
                           std::string name;
                           for (char ch : std::string(info.param.name)) {
                             // The cast matters because std::isalnum is undefined for a negative
                             // char.
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

// The library whose code made an object: where its class's virtual table lives.
std::string libraryOf(const NSObject& object) {
  Dl_info info{};
  // Relies on the Itanium C++ ABI, where a polymorphic object starts with its virtual table
  // pointer. The table lies in the library that holds the class's code, so dladdr can name the
  // file.
  void* vtable = *reinterpret_cast<void* const*>(&object);
  // Gives an empty string when the address belongs to no known library, which then fails the
  // comparison with a real path. Both sides are made canonical, so symlinks in the path do not
  // matter.
  return ::dladdr(vtable, &info) && info.dli_fname ? fs::canonical(info.dli_fname).string() : std::string();
}

// A second copy of the pane (another library file registering the same class name) still makes
// its controller from its own library, and a bundle loaded again reuses the library it has.
TEST(PreferencePaneLoader, EachCopyMakesItsControllerFromItsOwnLibrary) {
  kt::test::runInChild([] {
    kt::test::ScopedTempHome home;
    PaneBundleCopy copy;
    auto first = kt::test::loadPane();
    auto second = kt::test::loadPane(copy.path());
    auto again = kt::test::loadPane();
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(second) << second.error().message;
    ASSERT_TRUE(again) << again.error().message;
    std::string builtLibrary = fs::canonical(kt::test::kBuiltPane + "/Contents/Linux/TabletVAK.so").string();
    EXPECT_EQ(libraryOf(*first->controller), builtLibrary);
    EXPECT_EQ(libraryOf(*second->controller),
              fs::canonical(copy.path() + "/Contents/Linux/TabletVAK.so").string());
    EXPECT_EQ(libraryOf(*again->controller), builtLibrary);
    // Both controllers are still held here, so different addresses really mean two objects: the
    // library is shared, the controller is not.
    EXPECT_NE(first->controller, again->controller);
  });
}

}  // namespace
