#include "Foundation/NSString.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

struct FormatCase {
  const char* what;
  std::string format;
  std::vector<std::string> arguments;
  std::string expected;
};

std::string format(const FormatCase& c) {
  std::vector<std::string_view> views(c.arguments.begin(), c.arguments.end());
  switch (views.size()) {
    case 0:
      return stringWithFormat(c.format, {});
    case 1:
      return stringWithFormat(c.format, {views[0]});
    case 2:
      return stringWithFormat(c.format, {views[0], views[1]});
    default:
      return stringWithFormat(c.format, {views[0], views[1], views[2]});
  }
}

TEST(NSStringTest, StringWithFormat) {
  const std::vector<FormatCase> cases = {
      {"one argument", "%@ Software", {"Morvanta"}, "Morvanta Software"},
      {"arguments in order",
       "%@/Library/Preferences/com.keltorn.Morvanta.%@.plist",
       {"/home/u", "Alpha"},
       "/home/u/Library/Preferences/com.keltorn.Morvanta.Alpha.plist"},
      {"the same argument is not reused", "%@ %@ %@", {"a", "b", "c"}, "a b c"},
      // Inserted text is never scanned again: an argument holding a format stays as it is.
      {"argument holding %@", "Sale: %@!", {"50%@ Off"}, "Sale: 50%@ Off!"},
      {"argument holding %%", "%@ and %@", {"100%%", "x"}, "100%% and x"},
      {"%% is a per-cent sign", "100%% %@", {"sure"}, "100% sure"},
      {"%%@ is a per-cent sign then @", "%%@ %@", {"a"}, "%@ a"},
      {"a missing argument gives nothing", "%@-%@-%@", {"a"}, "a--"},
      {"no arguments at all", "[%@]", {}, "[]"},
      {"extra arguments are unused", "%@", {"a", "b"}, "a"},
      {"other sequences are copied", "%d %s %", {}, "%d %s %"},
      {"a lone per-cent sign at the end", "%@ 5%", {"x"}, "x 5%"},
      {"empty format", "", {"a"}, ""},
      {"UTF-8 arguments verbatim", "%@ – %@", {"Möchten", "🙂"}, "Möchten – 🙂"},
      {"an empty argument", "<%@>", {""}, "<>"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(format(c), c.expected);
  }
}

TEST(NSStringTest, FolderOfPath) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "."},         {"x", "."},     {"/x", "/"},  // the root, not nothing
      {"/", "/"},        {"/a/b", "/a"}, {"a/b", "a"},
      {"/a/b/", "/a/b"},  // as written: a trailing slash is not taken away first
      {"./x", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(folderOfPath(c.first), c.second);
  }
}

}  // namespace
