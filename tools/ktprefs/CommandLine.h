#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "WritersLock.h"

// The command line every ktprefs command shares: one table of options, one parser, and the
// suggestions given for a mistyped command or option.
namespace ktprefs {

enum ExitStatus : int {
  kDone = 0,
  kNoSuchKey = 1,
  kUsageError = 2,
  kNotADictionary = 3,
  kFileFailed = 4,
  kFollowingEnded = 5,
};

// What a command works on besides its other operands.
enum class Target {
  None,         // nothing (list) or its own operands (convert)
  Brand,        // BRAND
  BrandOrFile,  // BRAND, or --file PATH in its place
};

struct Invocation;

struct Command {
  std::string_view name;
  std::string_view summary;               // one line for 'ktprefs --help'
  std::string_view operands;              // after the target, as the usage line shows them
  const char* help;                       // the whole of 'ktprefs NAME --help'
  std::vector<std::string_view> options;  // long options it takes besides --help
  Target target;
  std::size_t minOperands;  // after the target
  std::size_t maxOperands;
  int (*run)(const Invocation&);
};

// Every command, in the order the overview lists them.
std::span<const Command* const> allCommands();

struct Invocation {
  const Command* command = nullptr;
  std::optional<std::string> brand;
  std::optional<std::string> file;                          // --file PATH
  std::vector<std::string> operands;                        // after the target
  std::map<std::string, std::string, std::less<>> options;  // given long option -> its value ("" for a flag)
  LockWait lockWait;                                        // as --wait says, for a command that takes it

  bool has(std::string_view option) const { return options.find(option) != options.end(); }
  const std::string* value(std::string_view option) const {
    auto it = options.find(option);
    return it == options.end() ? nullptr : &it->second;
  }
};

// What a long option takes after it, as the parser reads it and the completion offers it.
struct OptionValue {
  enum class Kind {
    None,     // a flag
    Text,     // any word
    Path,     // a file's path
    KeyPath,  // a key path into the target's dictionary
    Word,     // one of `words`; the parser refuses any other
  };
  Kind kind = Kind::None;
  std::span<const std::string_view> words;
};

// The long options `command` takes: --help, its own, and --file where a file may stand for the
// brand.
std::vector<std::string_view> optionsOf(const Command& command);

// What `option` takes after it on `command`'s line.
OptionValue valueOf(const Command& command, std::string_view option);

// The type options, of which a command line gives one at most.
std::span<const std::string_view> typeOptions();

// The words VALUE is one of under a type option that takes only those (--bool); empty for any
// other option.
std::span<const std::string_view> valueWordsUnder(std::string_view typeOption);

// The spellings other preference tools use for options, each with the option it is taken as.
std::span<const std::pair<std::string_view, std::string_view>> otherSpellings();

// Parses argv after the command name; prints help or an error and gives the status when the
// command is not to run.
struct Parsed {
  std::optional<Invocation> invocation;
  int status = kDone;
};
Parsed parseCommandLine(const Command& command, std::span<char* const> args);

// The nearest of candidates to word by edit distance, when it is near enough to be a likely
// typo; nothing otherwise.
std::optional<std::string_view> nearest(std::string_view word, std::span<const std::string_view> candidates);

// A number of seconds from 0 to 1e9 given to `option`, or a usage error saying what it takes.
// Nothing when the option was not given.
struct Seconds {
  std::optional<double> value;
  int status = kDone;
};
Seconds secondsOption(const Invocation& in, std::string_view option);

}  // namespace ktprefs
