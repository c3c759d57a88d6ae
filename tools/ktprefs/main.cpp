// ktprefs: reads and changes a brand's preferences file, or any property-list file, from the
// command line, through the same store and writer the pane uses, so a file is written exactly
// as the pane writes it and writers take turns.

#include <array>
#include <span>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "CommandTable.h"
#include "Commands.h"
#include "Foundation/NSString.h"
#include "Output.h"
#include "PreferencesFile.h"
#include "RootPrivileges.h"
#include "Target.h"

namespace ktprefs {

// The order here is the order of the command list in the help. The array is static, so the
// returned span stays valid. Its size must be kept in step with the entries: too many do not
// compile, but too few leave null pointers that the loops over this list would dereference.
std::span<const Command* const> allCommands() {
  static constexpr std::array<const Command*, 13> kAll = {
      &kPathCommand,    &kListCommand,   &kReadCommand,   &kReadTypeCommand, &kKeysCommand,
      &kWriteCommand,   &kRenameCommand, &kDeleteCommand, &kExportCommand,   &kImportCommand,
      &kConvertCommand, &kLintCommand,   &kWatchCommand,
  };
  return kAll;
}

namespace {

std::string overview() {
  std::string text =
      "Usage: ktprefs COMMAND [OPTION]... [BRAND] [ARGUMENT]...\n"
      "Read and change the preferences of a product brand, kept in\n"
      "~/Library/Preferences/com.keltorn.Morvanta.BRAND.plist, through the same store as the\n"
      "pane, or any property-list file with --file PATH. A BRAND given as its whole domain\n"
      "(com.keltorn.Morvanta.BRAND) or as the path of its own file is taken as that brand.\n"
      "\n"
      "Commands:\n";
  for (const Command* c : allCommands()) {
    std::string name = "  " + std::string(c->name);
    // Pads the indented name to a column of 14: "  read" is 6 characters and gets 8 spaces.
    // resize() also cuts, so a name longer than 12 would lose its end.
    name.resize(14, ' ');
    text += name + std::string(c->summary) + "\n";
  }
  text +=
      "\n"
      "Run 'ktprefs COMMAND --help' for a command's options.\n"
      "\n"
      "Options:\n"
      "  -h, --help     display this help and exit\n"
      "      --version  output version information and exit\n"
      "\n"
      "Exit status:\n"
      "  0  done\n"
      "  1  no such key, or a --file PATH that names nothing\n"
      "  2  usage error, or a change refused (rename: the new key is there already)\n"
      "  3  the file is not a property list with a dictionary root (lint: not a property\n"
      "     list), keys: the key holds no dictionary or array, or a value to be written as\n"
      "     XML has no XML form, named with its key (nothing is written)\n"
      "  4  a file (or standard output) could not be read or written, or the writers' lock was\n"
      "     held past --wait\n"
      "  5  watch: following ended, the file was deleted and not replaced\n"
      "\n"
      "Run as root where another user owns HOME or a folder in it on the way to the preferences\n"
      "folder, ktprefs gives up root and works as that user; where none does, it follows no\n"
      "symbolic link that root does not own.\n";
  return text;
}

// Matches the whole name exactly, case included, and gives null when there is none.
const Command* findCommand(std::string_view name) {
  for (const Command* c : allCommands()) {
    if (c->name == name) {
      return c;
    }
  }
  return nullptr;
}

// Ends in a usage error with a suggestion where one can be found. A name in kOtherNames wins over
// the nearest spelling, so "get" suggests read whatever else it resembles.
int unknownCommand(std::string_view name) {
  std::vector<std::string_view> names;
  for (const Command* c : allCommands()) {
    names.push_back(c->name);
  }
  // What other preference tools call their commands.
  static constexpr std::pair<std::string_view, std::string_view> kOtherNames[] = {
      {"domains", "list"},     {"get", "read"},      {"set", "write"},   {"remove", "delete"},
      {"reset", "delete"},     {"monitor", "watch"}, {"dump", "export"}, {"load", "import"},
      {"-convert", "convert"}, {"-p", "read"},       {"-lint", "lint"},  {"list-keys", "keys"},
      {"mv", "rename"},
  };
  std::string message = "unknown command '" + std::string(name) + "'";
  std::optional<std::string_view> near;
  for (auto [other, ours] : kOtherNames) {
    if (other == name) {
      near = ours;
    }
  }
  if (!near) {
    // This may find nothing either, and then the message goes out without a suggestion.
    near = nearest(name, names);
  }
  if (near) {
    message += "; did you mean '" + std::string(*near) + "'?";
  }
  return usageError(message);
}

// Handles the options that stand in place of a command, then finds the command, parses its
// arguments, settles which user to act as, checks the paths and only then runs it. Each stage
// returns early on failure, so the command's run() sees only a parsed invocation whose paths
// passed.
int runTopLevel(int argc, char** argv) {
  if (argc < 2) {
    return usageError("no command given");
  }
  const std::string_view first = argv[1];
  // Left out of the help, as it is for the build (which makes the bash completion from it) and
  // the tests, not for people.
  if (first == "--command-table") {
    return print(CommandTable::describe(allCommands()));
  }
  if (first == "--version") {
    return print("ktprefs (" KT_PROJECT_NAME ") " KT_VERSION "\n");
  }
  // A word after it asks for that command's help, so "help read" and "--help read" print the same
  // text; further words are ignored.
  if (first == "--help" || first == "-h" || first == "help") {
    if (argc >= 3) {
      if (const Command* c = findCommand(argv[2])) {
        return print(c->help);
      }
      return unknownCommand(argv[2]);
    }
    return print(overview());
  }
  const Command* command = findCommand(first);
  if (!command) {
    // The three spellings let through have entries in kOtherNames, so they get a suggestion
    // instead of this message. A lone "-" is too short to count as an option and is reported as an
    // unknown command.
    if (first.size() > 1 && first[0] == '-' && first != "-convert" && first != "-p" && first != "-lint") {
      return usageError("an option must follow a command, not come first ('" + std::string(first) + "')");
    }
    return unknownCommand(first);
  }
  // Skips the program name and the command: for "ktprefs read a b" argc is 4 and the span holds 2
  // words. argc is at least 2 here, so the count cannot go below zero.
  Parsed parsed =
      parseCommandLine(*command, std::span<char* const>(argv + 2, static_cast<std::size_t>(argc - 2)));
  // Without an invocation there is nothing to run, and parsing has already settled the exit
  // status.
  if (!parsed.invocation) {
    return parsed.status;
  }
  const Invocation& in = *parsed.invocation;
  // The brand is a placeholder: only the folder is kept, and the name drops out with the file
  // name.
  const std::string preferencesFolder =
      folderOfPath(com_KelTorn_PreferencesFile_VAKm::preferencesPathForBrand("any"));
  // Has to come before the link checks and the command, so that both run as the user this leaves
  // in force. A failure ends the program instead of going on as root.
  if (auto dropped = RootPrivileges::actAsPreferencesOwner(preferencesFolder); !dropped) {
    return fail(kFileFailed, "cannot give up root: " + dropped.error().message);
  }
  // Every path the command may open or write; 'path' only prints one.
  std::vector<std::string> paths;
  if (command != &kPathCommand) {
    paths.push_back(preferencesFolder);
    if (in.brand) {
      paths.push_back(targetOf(in).path);
    }
  }
  if (in.file) {
    paths.push_back(*in.file);
  }
  // The operands of these four are treated as file paths. Those of other commands, such as the KEY
  // and VALUE of write, are not, so a new command that takes files as operands has to be added
  // here to have them checked.
  if (command == &kExportCommand || command == &kImportCommand || command == &kConvertCommand ||
      command == &kLintCommand) {
    paths.insert(paths.end(), in.operands.begin(), in.operands.end());
  }
  // The first refusal ends the program before the command has run, even if the other paths would
  // pass.
  for (const std::string& path : paths) {
    if (auto refused = RootPrivileges::refuseForeignLinks(path); !refused) {
      return fail(kFileFailed, "refused: " + refused.error().message);
    }
  }
  return command->run(in);
}

}  // namespace

}  // namespace ktprefs

int main(int argc, char** argv) {
  return ktprefs::runTopLevel(argc, argv);
}
