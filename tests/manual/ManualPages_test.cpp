// The manual pages as a user reads them: each renders without a warning, and each names every
// command and option its program takes, as the program's own table (ktprefs --command-table) or
// option list (--help) has them, so a command or option added later fails here until its page
// says what it does.

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using kt::test::runProcess;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> wordsOf(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) {
    words.push_back(word);
  }
  return words;
}

// The page's lines with roff's escapes for fonts, dashes and quotes taken away and comments
// left out, so that "\fB\-\-file\fP" reads as "--file".
std::vector<std::string> plainLines(const std::string& page) {
  static const std::pair<std::regex, std::string> kEscapes[] = {
      {std::regex(R"(\\f[BIRP])"), ""}, {std::regex(R"(\\-)"), "-"},     {std::regex(R"(\\~)"), " "},
      {std::regex(R"(\\\(aq)"), "'"},   {std::regex(R"(\\\(dq)"), "\""}, {std::regex(R"(\\\([lr]q)"), "\""},
      {std::regex(R"(\\\(ti)"), "~"},   {std::regex(R"(\\\(ha)"), "^"},  {std::regex(R"(\\[&c])"), ""},
      {std::regex(R"(\\e)"), "\\"},
  };
  std::vector<std::string> lines;
  for (std::string line : linesOf(kt::test::readFile(page))) {
    if (line.rfind(".\\\"", 0) == 0) {
      continue;
    }
    for (const auto& [escape, plain] : kEscapes) {
      line = std::regex_replace(line, escape, plain);
    }
    lines.push_back(line);
  }
  return lines;
}

// The lines of each section, by its name (".SH OPTIONS", '.SH "EXIT STATUS"').
std::map<std::string, std::vector<std::string>> sectionsOf(const std::vector<std::string>& lines) {
  std::map<std::string, std::vector<std::string>> sections;
  std::vector<std::string>* current = nullptr;
  for (const std::string& line : lines) {
    if (line.rfind(".SH ", 0) == 0) {
      std::string name = line.substr(4);
      name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
      current = &sections[name];
    } else if (current) {
      current->push_back(line);
    }
  }
  return sections;
}

// Whether text names option (or another word) whole: "--format" is not named by "--formats".
bool names(const std::string& text, const std::string& word) {
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const auto edge = [](char c) { return !(std::isalnum(static_cast<unsigned char>(c)) || c == '-'); };
    if ((at == 0 || edge(text[at - 1])) &&
        (at + word.size() == text.size() || edge(text[at + word.size()]))) {
      return true;
    }
  }
  return false;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line + "\n";
  }
  return text;
}

// The synopsis of each command: the lines after ".SY program" up to ".YS", by the first word
// of the first of them.
std::map<std::string, std::string> synopses(const std::vector<std::string>& synopsis) {
  std::map<std::string, std::string> byCommand;
  for (std::size_t i = 0; i < synopsis.size(); ++i) {
    if (synopsis[i].rfind(".SY", 0) != 0 || i + 1 >= synopsis.size()) {
      continue;
    }
    std::string block;
    std::size_t j = i + 1;
    for (; j < synopsis.size() && synopsis[j] != ".YS"; ++j) {
      block += synopsis[j] + "\n";
    }
    const auto words = wordsOf(synopsis[i + 1]);
    byCommand[words.empty() ? "" : words[0]] += block;
    i = j;
  }
  return byCommand;
}

// The entries of a list of tagged paragraphs: the tag lines (after .TP or .TQ, one or more) and
// the lines that follow them up to the next tag.
struct Entry {
  std::string tag;
  std::string body;
};
std::vector<Entry> entriesOf(const std::vector<std::string>& lines) {
  std::vector<Entry> entries;
  bool tagNext = false;
  for (const std::string& line : lines) {
    if (line == ".TP") {
      entries.emplace_back();
    }
    if (line == ".TP" || line == ".TQ") {
      tagNext = true;
    } else if (!entries.empty()) {
      (tagNext ? entries.back().tag : entries.back().body) += line + "\n";
      tagNext = false;
    }
  }
  return entries;
}

const Entry* entryNaming(const std::vector<Entry>& entries, const std::string& word) {
  for (const Entry& e : entries) {
    if (names(e.tag, word)) {
      return &e;
    }
  }
  return nullptr;
}

// ktprefs's command table: its commands, and for each the options and the words they take.
struct Table {
  std::vector<std::string> commands;
  std::map<std::string, std::vector<std::vector<std::string>>>
      options;  // command -> {option, takes, word...}
  std::vector<std::string> spellings;
};

Table ktprefsTable() {
  auto r = runProcess({KT_KTPREFS_PATH, "--command-table"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  Table table;
  for (const std::string& line : linesOf(r.out)) {
    auto words = wordsOf(line);
    if (words.size() >= 2 && words[0] == "command") {
      table.commands.push_back(words[1]);
    } else if (words.size() >= 4 && words[0] == "option") {
      table.options[words[1]].emplace_back(words.begin() + 2, words.end());
    } else if (words.size() >= 2 && words[0] == "spelling") {
      table.spellings.push_back(words[1]);
    }
  }
  return table;
}

// The statuses the help's "Exit status" lists, and those the page's EXIT STATUS does.
std::vector<std::string> statusesInHelp(const char* program, const char* command = nullptr) {
  std::vector<std::string> args{program};
  if (command) {
    args.push_back(command);
  }
  args.push_back("--help");
  auto r = runProcess(args, {{"QT_QPA_PLATFORM", "offscreen"}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> statuses;
  bool listed = false;
  for (const std::string& line : linesOf(r.out)) {
    listed = listed || line.rfind("Exit status", 0) == 0;
    if (std::smatch m; listed && std::regex_search(line, m, std::regex("^  ([0-9]+)  "))) {
      statuses.push_back(m[1]);
    }
  }
  return statuses;
}

std::vector<std::string> statusesInPage(const std::vector<std::string>& section) {
  std::vector<std::string> statuses;
  for (const Entry& e : entriesOf(section)) {
    const auto words = wordsOf(e.tag);
    if (words.size() == 2) {
      statuses.push_back(words[1]);
    }
  }
  return statuses;
}

const char* const kSections[] = {"NAME",        "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
                                 "ENVIRONMENT", "FILES",    "EXAMPLES",    "SEE ALSO"};

struct Page {
  const char* name;
  const char* path;
  const char* program;
};

std::vector<Page> pages() {
  std::vector<Page> all{{"ktprefs", KT_KTPREFS_PAGE, KT_KTPREFS_PATH}};
#ifdef KT_HOST_PAGE
  all.push_back({"prefpane-host", KT_HOST_PAGE, KT_HOST_PATH});
  all.push_back({"morvanta-status", KT_STATUS_PAGE, KT_STATUS_PATH});
#endif
  return all;
}

// "\"YYYY-MM-DD\" \"Morvanta VERSION\"" for the first entry of debian/changelog.
std::string latestRelease() {
  const std::vector<std::string> lines = linesOf(kt::test::readFile(KT_SOURCE_DIR "/debian/changelog"));
  std::string version, date;
  for (const std::string& line : lines) {
    if (version.empty()) {
      const auto open = line.find('('), close = line.find(')');
      if (open != std::string::npos && close > open) {
        version = line.substr(open + 1, close - open - 1);
      }
    } else if (line.rfind(" -- ", 0) == 0) {
      // " -- Maker <address>  Fri, 18 Dec 2026 20:00:00 +0000"
      std::tm when{};
      const auto at = line.find(">  ");
      char text[16] = "";
      if (at != std::string::npos && ::strptime(line.c_str() + at + 3, "%a, %d %b %Y", &when) &&
          std::strftime(text, sizeof text, "%Y-%m-%d", &when) > 0) {
        date = text;
      }
      break;
    }
  }
  EXPECT_FALSE(version.empty() || date.empty()) << "debian/changelog has no release entry";
  return "\"" + date + "\" \"Morvanta " + version + "\"";
}

// Every page renders with neither groff's warnings nor man's at the width lintian reads it at,
// and has the sections a Debian user looks for.
TEST(ManualPages, RenderWithoutAWarningAndHaveEverySection) {
  if (!kt::test::exists("/usr/bin/groff")) {
    GTEST_SKIP() << "groff is not installed (scripts/install-deps installs it)";
  }
  // Each page is dated and numbered as the package's latest release.
  const std::string releaseLine = latestRelease();
  for (const Page& page : pages()) {
    SCOPED_TRACE(page.name);
    auto groff = runProcess({"/usr/bin/groff", "-ww", "-man", "-Tutf8", "-z", page.path});
    EXPECT_EQ(groff.exitCode, 0);
    EXPECT_EQ(groff.err, "");
    if (kt::test::exists("/usr/bin/man")) {
      auto man = runProcess({"/usr/bin/man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page.path},
                            {{"LC_ALL", "C.UTF-8"}, {"MANWIDTH", "80"}, {"MANROFFSEQ", ""}});
      EXPECT_EQ(man.exitCode, 0);
      EXPECT_EQ(man.err, "");
    }
    const auto sections = sectionsOf(plainLines(page.path));
    for (const char* section : kSections) {
      EXPECT_TRUE(sections.count(section)) << "no section " << section;
    }
    EXPECT_TRUE(names(joined(sections.at("NAME")), page.name + std::string(" -")));
    EXPECT_NE(kt::test::readFile(page.path).find(releaseLine), std::string::npos)
        << "no '" << releaseLine << "' in the .TH line";
  }
}

// Each command of ktprefs's table has its synopsis naming every option it takes and an entry in
// COMMANDS; each option has an entry in OPTIONS that names the commands and the words it takes;
// every other spelling the parser takes is named, and every exit status a help lists.
TEST(ManualPages, KtprefsNamesEveryCommandAndOptionOfItsTable) {
  const Table table = ktprefsTable();
  ASSERT_GE(table.commands.size(), 10u);
  const auto lines = plainLines(KT_KTPREFS_PAGE);
  const auto sections = sectionsOf(lines);
  ASSERT_TRUE(sections.count("SYNOPSIS") && sections.count("COMMANDS") && sections.count("OPTIONS"));
  const auto bySynopsis = synopses(sections.at("SYNOPSIS"));
  const auto commandEntries = entriesOf(sections.at("COMMANDS"));
  const auto optionEntries = entriesOf(sections.at("OPTIONS"));
  for (const std::string& command : table.commands) {
    SCOPED_TRACE(command);
    ASSERT_TRUE(bySynopsis.count(command)) << "no synopsis";
    const std::string& synopsis = bySynopsis.at(command);
    bool inCommands = false;
    for (const Entry& e : commandEntries) {
      const auto words = wordsOf(e.tag);
      inCommands = inCommands || (words.size() >= 2 && words[1] == command);
    }
    EXPECT_TRUE(inCommands) << "no entry in COMMANDS";
    for (const auto& option : table.options.at(command)) {
      SCOPED_TRACE(option[0]);
      // --help is named once for every command.
      if (option[0] != "--help") {
        EXPECT_TRUE(names(synopsis, option[0])) << synopsis;
      }
      const Entry* entry = entryNaming(optionEntries, option[0]);
      ASSERT_TRUE(entry) << "no entry in OPTIONS";
      if (option[0] != "--help") {
        EXPECT_TRUE(names(entry->body, command)) << "the entry does not say that " << command << " takes it";
      }
      for (std::size_t w = 2; w < option.size(); ++w) {
        EXPECT_TRUE(names(entry->body, option[w])) << "the entry does not name " << option[w];
      }
    }
  }
  const std::string page = joined(lines);
  for (const std::string& spelling : table.spellings) {
    EXPECT_TRUE(names(page, spelling)) << spelling;
  }
  for (const char* topLevel : {"--help", "--version", "help"}) {
    EXPECT_TRUE(names(joined(sections.at("SYNOPSIS")), topLevel)) << topLevel;
  }
  // Every status any command's help lists.
  std::vector<std::string> statuses = statusesInHelp(KT_KTPREFS_PATH);
  for (const std::string& command : table.commands) {
    const auto more = statusesInHelp(KT_KTPREFS_PATH, command.c_str());
    statuses.insert(statuses.end(), more.begin(), more.end());
  }
  std::sort(statuses.begin(), statuses.end());
  statuses.erase(std::unique(statuses.begin(), statuses.end()), statuses.end());
  EXPECT_EQ(statusesInPage(sections.at("EXIT STATUS")), statuses);
}

// The long options --help lists on its option lines.
std::vector<std::string> optionsInHelp(const char* program) {
  auto r = runProcess({program, "--help"}, {{"QT_QPA_PLATFORM", "offscreen"}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> options;
  static const std::regex kOption("^ +(-[a-z], )?(--[a-z-]+)");
  for (const std::string& line : linesOf(r.out)) {
    if (std::smatch m; std::regex_search(line, m, kOption)) {
      options.push_back(m[2]);
    }
  }
  return options;
}

// The Qt programs' pages name each option in the synopsis and give it an entry, and list the
// exit statuses the help lists.
TEST(ManualPages, QtProgramsNameEveryOptionTheirHelpLists) {
  if (pages().size() == 1) {
    GTEST_SKIP() << "this build has no Qt programs";
  }
  for (const Page& page : pages()) {
    if (page.name == std::string("ktprefs")) {
      continue;
    }
    SCOPED_TRACE(page.name);
    const auto sections = sectionsOf(plainLines(page.path));
    ASSERT_TRUE(sections.count("SYNOPSIS") && sections.count("OPTIONS"));
    const std::string synopsis = joined(sections.at("SYNOPSIS"));
    const auto entries = entriesOf(sections.at("OPTIONS"));
    const auto options = optionsInHelp(page.program);
    EXPECT_GE(options.size(), 4u);
    for (const std::string& option : options) {
      SCOPED_TRACE(option);
      EXPECT_TRUE(names(synopsis, option));
      EXPECT_TRUE(entryNaming(entries, option)) << "no entry in OPTIONS";
    }
    EXPECT_EQ(statusesInPage(sections.at("EXIT STATUS")), statusesInHelp(page.program));
  }
}

}  // namespace
