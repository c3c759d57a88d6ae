// ktprefs: reads and changes a brand's preferences file from the command line, through the same
// store the pane uses, so the file is written exactly as the pane writes it.

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/NSFileManager.h"
#include "Foundation/NSNotificationCenter.h"
#include "Foundation/PropertyListReader.h"
#include "Foundation/PropertyListWriter.h"
#include "Foundation/RunLoop.h"
#include "JsonWriter.h"
#include "PlistText.h"
#include "PreferencesFile.h"
#include "PreferencesLock.h"

namespace {

enum ExitStatus : int {
  kDone = 0,
  kNoSuchKey = 1,
  kUsageError = 2,
  kNotADictionary = 3,
  kWriteFailed = 4,
};

constexpr const char* kOverview = R"(usage: ktprefs COMMAND [OPTIONS] BRAND [KEY [VALUE]]

Reads and changes the preferences of a product brand, kept in
~/Library/Preferences/com.keltorn.Morvanta.BRAND.plist, through the same store as the pane.

commands:
  path BRAND                 print the preferences file's path
  read BRAND [KEY]           print the whole dictionary, or one value
  write BRAND KEY VALUE      set KEY to VALUE (a string unless a type option says otherwise)
  delete BRAND KEY           remove KEY
  watch BRAND                print the dictionary now and each time the store reloads it

Run 'ktprefs COMMAND --help' for a command's options.

exit status: 0 done, 1 no such key, 2 usage error, 3 the file is not a property list with a
dictionary root (nothing is written), 4 the file (or standard output) could not be written.
)";

constexpr const char* kPathHelp = R"(usage: ktprefs path BRAND

Prints the path of BRAND's preferences file. Creates nothing.
)";

constexpr const char* kReadHelp = R"(usage: ktprefs read [--json] BRAND [KEY]

Prints BRAND's whole preferences dictionary as an XML property list, or with KEY only that
value: true or false for a boolean, numbers and strings as they are, data in base64, dates in
ISO 8601, arrays and dictionaries as XML property lists. A missing file reads as an empty
dictionary and is not created.

  --json    print JSON instead: keys sorted, integers exact, data in base64, dates in
            ISO 8601, non-finite reals as the strings "NaN", "Infinity" and "-Infinity"

exit status: 0 done, 1 KEY is not there, 2 usage error, 3 the file is not a property list
with a dictionary root.
)";

constexpr const char* kWriteHelp = R"(usage: ktprefs write [--bool|--int|--real|--string] BRAND KEY VALUE

Sets KEY to VALUE in BRAND's preferences and saves the whole file, creating it when missing.
Every other key is kept. Writers running at once wait for each other, so no change is lost.

  --bool    VALUE is true or false (also yes/no, 1/0)
  --int     VALUE is an integer within the signed or unsigned 64-bit range
  --real    VALUE is a real number (nan and inf included)
  --string  VALUE is a string (the default)

Put -- before a VALUE that starts with --.

exit status: 0 done, 2 usage error, 3 the file is not a property list with a dictionary root
(nothing is written), 4 the file could not be written.
)";

constexpr const char* kDeleteHelp = R"(usage: ktprefs delete BRAND KEY

Removes KEY from BRAND's preferences and saves the whole file. Every other key is kept.

exit status: 0 done, 1 KEY is not there, 2 usage error, 3 the file is not a property list
with a dictionary root (nothing is written), 4 the file could not be written.
)";

constexpr const char* kWatchHelp = R"(usage: ktprefs watch [--count N] [--timeout SECONDS] BRAND

Binds BRAND's preferences store as the pane does (a missing file is created holding an empty
dictionary) and prints one line each time the store announces its dictionary: once at binding,
then after every reload, that is whenever the file is replaced, by another program or by a
save. Each line is the whole dictionary as JSON on one line, by the rules of 'read --json', or
null while the file does not read as a property list with a dictionary root.

  --count N          stop after N lines (N at least 1)
  --timeout SECONDS  stop after SECONDS (a decimal number, 0 or more)

Otherwise it runs until interrupted (SIGINT or SIGTERM).

exit status: 0 done, also when stopped by --timeout or a signal; 2 usage error; 4 the
preferences folder could not be locked or standard output could not be written.
)";

// Longer than any wait anyone means, short enough to keep clock arithmetic far from overflow.
constexpr double kMaxTimeoutSeconds = 1e9;

enum class ValueType { Bool, Int, Real, String };

struct Invocation {
  std::string command;
  std::vector<std::string> operands;
  bool help = false;
  bool json = false;
  std::optional<ValueType> type;
  std::optional<std::int64_t> count;
  std::optional<double> timeoutSeconds;
};

struct CommandInfo {
  std::string_view name;
  const char* help;
  std::size_t minOperands;
  std::size_t maxOperands;
  std::string_view operandNames;
};

constexpr CommandInfo kCommands[] = {
    {"path", kPathHelp, 1, 1, "BRAND"},
    {"read", kReadHelp, 1, 2, "BRAND [KEY]"},
    {"write", kWriteHelp, 3, 3, "BRAND KEY VALUE"},
    {"delete", kDeleteHelp, 2, 2, "BRAND KEY"},
    {"watch", kWatchHelp, 1, 1, "BRAND"},
};

const CommandInfo* findCommand(std::string_view name) {
  for (const CommandInfo& c : kCommands) {
    if (c.name == name) {
      return &c;
    }
  }
  return nullptr;
}

// Every error is one line on standard error that says what to do.
int fail(int status, const std::string& message) {
  std::fprintf(stderr, "ktprefs: %s\n", message.c_str());
  return status;
}

int usageError(const std::string& message, std::string_view command = {}) {
  std::string hint = command.empty() ? "ktprefs --help" : "ktprefs " + std::string(command) + " --help";
  return fail(kUsageError, message + " (see '" + hint + "')");
}

int print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (std::fflush(stdout) != 0) {
    return fail(kWriteFailed, std::string("cannot write to standard output: ") + std::strerror(errno));
  }
  return kDone;
}

// The brand is command-line input here, so it is checked before it becomes part of a path.
bool isUsableBrand(const std::string& brand) {
  return !brand.empty() && brand.find('/') == std::string::npos && brand != "." && brand != "..";
}

std::string lowercase(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}

std::optional<PlistValue> parseInteger(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  const char* end = text.data() + text.size();
  std::int64_t signedValue = 0;
  auto parsed = std::from_chars(text.data(), end, signedValue);
  if (parsed.ec == std::errc() && parsed.ptr == end) {
    return PlistValue(signedValue);
  }
  if (!text.empty() && text.front() != '-') {
    std::uint64_t unsignedValue = 0;
    parsed = std::from_chars(text.data(), end, unsignedValue);
    if (parsed.ec == std::errc() && parsed.ptr == end) {
      return PlistValue(PlistInteger::fromUnsigned(unsignedValue));
    }
  }
  return std::nullopt;
}

std::optional<PlistValue> parseReal(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  const char* end = text.data() + text.size();
  double value = 0;
  auto parsed = std::from_chars(text.data(), end, value);
  if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end) {
    return std::nullopt;
  }
  return PlistValue(value);
}

std::optional<PlistValue> parseValue(ValueType type, const std::string& text) {
  switch (type) {
    case ValueType::Bool: {
      const std::string word = lowercase(text);
      if (word == "true" || word == "yes" || word == "1") {
        return PlistValue(true);
      }
      if (word == "false" || word == "no" || word == "0") {
        return PlistValue(false);
      }
      return std::nullopt;
    }
    case ValueType::Int:
      return parseInteger(text);
    case ValueType::Real:
      return parseReal(text);
    case ValueType::String:
      return PlistValue(text);
  }
  return std::nullopt;
}

const char* typeOption(ValueType type) {
  switch (type) {
    case ValueType::Bool:
      return "--bool";
    case ValueType::Int:
      return "--int";
    case ValueType::Real:
      return "--real";
    case ValueType::String:
      return "--string";
  }
  return "";
}

std::optional<ValueType> typeForOption(std::string_view option) {
  for (ValueType type : {ValueType::Bool, ValueType::Int, ValueType::Real, ValueType::String}) {
    if (option == typeOption(type)) {
      return type;
    }
  }
  return std::nullopt;
}

const char* expectedValue(ValueType type) {
  switch (type) {
    case ValueType::Bool:
      return "true or false";
    case ValueType::Int:
      return "an integer within the 64-bit range";
    case ValueType::Real:
      return "a real number such as 1.5 or -2e10";
    case ValueType::String:
      return "a string";
  }
  return "";
}

// The reader's messages name the file already.
std::string notADictionaryMessage(const kt::Error& why) {
  return why.message +
         "; the preferences file must be a property list with a dictionary root: repair or remove it, then "
         "try again";
}

std::string writeFailedMessage(const std::string& path, const kt::Error& why) {
  return "cannot write " + path + " (" + why.message +
         "); check that the folder exists, is writable and has free space";
}

// A missing file reads as an empty dictionary. Reads directly rather than through the store,
// since binding the store would create the file.
kt::Result<PlistDictionary> readPreferences(const std::string& path) {
  if (!NSFileManager::defaultManager().fileExistsAtPath(path)) {
    return PlistDictionary{};
  }
  auto contents = PropertyListReader::readDictionaryFile(path);
  if (!contents) {
    return tl::unexpected(contents.error());
  }
  return std::move(contents->dictionary);
}

kt::Result<std::string> xmlText(const PlistValue& value) {
  auto xml = PropertyListWriter::toXml(value);
  if (xml && (xml->empty() || xml->back() != '\n')) {
    *xml += '\n';
  }
  return xml;
}

// One value as `read BRAND KEY` prints it.
kt::Result<std::string> plainText(const PlistValue& value) {
  if (auto b = value.get<bool>()) {
    return std::string(*b ? "true\n" : "false\n");
  }
  if (auto i = value.get<PlistInteger>()) {
    return i->toString() + "\n";
  }
  if (auto r = value.get<double>()) {
    return PlistText::realText(*r) + "\n";
  }
  if (auto s = value.get<std::string>()) {
    return *s + "\n";
  }
  if (auto d = value.get<PlistData>()) {
    return PlistText::base64(*d) + "\n";
  }
  if (auto date = value.get<PlistDate>()) {
    return PlistText::iso8601(*date) + "\n";
  }
  if (auto uid = value.get<PlistUid>()) {
    return std::to_string(uid->value) + "\n";
  }
  return xmlText(value);
}

int runPath(const Invocation& in) {
  return print(com_KelTorn_PreferencesFile_VAKm::preferencesPathForBrand(in.operands[0]) + "\n");
}

int runRead(const Invocation& in) {
  const std::string path = com_KelTorn_PreferencesFile_VAKm::preferencesPathForBrand(in.operands[0]);
  auto dictionary = readPreferences(path);
  if (!dictionary) {
    return fail(kNotADictionary, notADictionaryMessage(dictionary.error()));
  }
  const PlistValue* value = nullptr;
  PlistValue whole;
  if (in.operands.size() == 2) {
    const std::string& key = in.operands[1];
    auto found = dictionary->find(key);
    if (found == dictionary->end()) {
      return fail(kNoSuchKey, "no key '" + key + "' in " + path + "; 'ktprefs read " + in.operands[0] +
                                  "' lists the keys there");
    }
    value = &found->second;
  } else {
    whole = PlistValue(std::move(*dictionary));
    value = &whole;
  }
  if (in.json) {
    return print(JsonWriter::toJson(*value, JsonWriter::Style::Pretty) + "\n");
  }
  auto text = in.operands.size() == 2 ? plainText(*value) : xmlText(*value);
  if (!text) {
    return fail(kNotADictionary, "cannot show the value (" + text.error().message + ")");
  }
  return print(*text);
}

// write and delete: bind the store as the pane does, change its dictionary and save it, all
// under the lock so that concurrent writers take turns.
int runChange(const Invocation& in) {
  const std::string& brand = in.operands[0];
  const std::string& key = in.operands[1];
  std::optional<PlistValue> newValue;
  if (in.command == "write") {
    const ValueType type = in.type.value_or(ValueType::String);
    newValue = parseValue(type, in.operands[2]);
    if (!newValue) {
      return usageError(
          std::string(typeOption(type)) + " takes " + expectedValue(type) + ", not '" + in.operands[2] + "'",
          in.command);
    }
  }

  const std::string path = com_KelTorn_PreferencesFile_VAKm::preferencesPathForBrand(brand);
  auto lock = PreferencesLock::acquire(path);
  if (!lock) {
    return fail(kWriteFailed, "cannot lock the preferences file (" + lock.error().message +
                                  "); check that ~/Library/Preferences is a folder you can write to");
  }
  // Deleting from a file that is not there has nothing to remove, and must not create it.
  if (!newValue && !NSFileManager::defaultManager().fileExistsAtPath(path)) {
    return fail(kNoSuchKey, "no key '" + key + "' in " + path + " (the file does not exist)");
  }

  auto store = com_KelTorn_PreferencesFile_VAKm::preferenceFileForBrand(brand);
  // Cannot be null: this is the first and only request of the process.
  auto prefs = store ? store->prefs() : nullptr;
  if (!prefs) {
    auto contents = PropertyListReader::readDictionaryFile(path);
    kt::Error why = contents ? kt::Error{path + ": changed while being read"} : contents.error();
    return fail(kNotADictionary, notADictionaryMessage(why));
  }
  if (newValue) {
    prefs->setObject(std::move(*newValue), key);
  } else {
    if (!prefs->objectForKey(key)) {
      return fail(kNoSuchKey,
                  "no key '" + key + "' in " + path + "; 'ktprefs read " + brand + "' lists the keys there");
    }
    prefs->removeObjectForKey(key);
  }
  if (auto saved = store->saveReportingResult(); !saved) {
    return fail(kWriteFailed, writeFailedMessage(path, saved.error()));
  }
  return kDone;
}

// Binds the store and prints every KTPreferencesUpdated until the count, the timeout or a
// signal ends it; all of it on the main thread, through the run loop.
int runWatch(const Invocation& in) {
  const std::string& brand = in.operands[0];
  kt::RunLoop& loop = kt::RunLoop::main();
  bool stopped = false;
  int status = kDone;
  // Before binding: the watcher's thread, started there, must begin with the signals blocked so
  // that they reach the run loop's signalfd.
  loop.handleTerminationSignals([&](int) { stopped = true; });

  std::int64_t printed = 0;
  auto observation = NSNotificationCenter::defaultCenter().addObserverForName(
      KTPreferencesUpdated, nullptr, [&](const NSNotification& notification) {
        if (stopped) {
          return;
        }
        std::string line = notification.userInfo
                               ? JsonWriter::toJson(PlistValue(notification.userInfo->contents()),
                                                    JsonWriter::Style::Compact)
                               : "null";
        status = print(line + "\n");
        if (status != kDone || (in.count && ++printed >= *in.count)) {
          stopped = true;
        }
      });

  const std::string path = com_KelTorn_PreferencesFile_VAKm::preferencesPathForBrand(brand);
  {
    // A writer that finds no file creates one; so may this binding. Taking turns keeps the
    // empty file made here from replacing what a writer has just saved.
    auto lock = PreferencesLock::acquire(path);
    if (!lock) {
      return fail(kWriteFailed, "cannot lock the preferences file (" + lock.error().message +
                                    "); check that ~/Library/Preferences is a folder you can write to");
    }
    // The first and only request of the process, so it binds; the lines come from the
    // notifications, the first of them from inside this call.
    (void)com_KelTorn_PreferencesFile_VAKm::preferenceFileForBrand(brand);
  }

  using Clock = kt::RunLoop::Clock;
  std::optional<Clock::time_point> deadline;
  if (in.timeoutSeconds) {
    deadline = Clock::now() +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*in.timeoutSeconds));
  }
  while (!stopped) {
    auto wait = std::chrono::milliseconds(std::chrono::hours(1));
    if (deadline) {
      auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        break;
      }
      // Rounded up, so the loop never spins on a wait of zero just before the deadline.
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(left));
    }
    loop.runOnce(wait);
  }
  return status;
}

std::optional<std::int64_t> parseCount(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto parsed = std::from_chars(text.data(), end, value);
  if (parsed.ec != std::errc() || parsed.ptr != end || value < 1) {
    return std::nullopt;
  }
  return value;
}

std::optional<double> parseTimeout(std::string_view text) {
  auto value = parseReal(text);
  const double* seconds = value ? value->get<double>() : nullptr;
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0 || *seconds > kMaxTimeoutSeconds) {
    return std::nullopt;
  }
  return *seconds;
}

int runTopLevel(int argc, char** argv) {
  if (argc < 2) {
    return usageError("no command given");
  }
  const std::string first = argv[1];
  if (first == "--help" || first == "-h" || first == "help") {
    if (argc >= 3) {
      if (const CommandInfo* c = findCommand(argv[2])) {
        return print(c->help);
      }
      return usageError("unknown command '" + std::string(argv[2]) + "'");
    }
    return print(kOverview);
  }
  const CommandInfo* command = findCommand(first);
  if (!command) {
    return usageError(first.rfind('-', 0) == 0
                          ? "an option must follow a command, not come first ('" + first + "')"
                          : "unknown command '" + first + "'");
  }

  Invocation in;
  in.command = first;
  bool optionsEnded = false;
  std::optional<std::string> badOption;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsEnded || arg.size() < 2 || arg.rfind("--", 0) != 0) {
      // Single-dash words are operands, so negative numbers need no --.
      if (!optionsEnded && arg == "-h") {
        in.help = true;
      } else {
        in.operands.push_back(arg);
      }
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "--help") {
      in.help = true;
    } else if (arg == "--json" && in.command == "read") {
      in.json = true;
    } else if ((arg == "--count" || arg == "--timeout") && in.command == "watch") {
      if (i + 1 == argc) {
        if (!badOption) {
          badOption = "'" + arg + "' needs a value";
        }
        continue;
      }
      const std::string value = argv[++i];
      std::optional<std::string> wrong;
      if (arg == "--count") {
        in.count = parseCount(value);
        if (!in.count) {
          wrong = "--count takes a whole number of lines, at least 1, not '" + value + "'";
        }
      } else {
        in.timeoutSeconds = parseTimeout(value);
        if (!in.timeoutSeconds) {
          wrong = "--timeout takes a number of seconds from 0 to 1e9, not '" + value + "'";
        }
      }
      if (wrong && !badOption) {
        badOption = wrong;
      }
    } else if (auto type = typeForOption(arg); type && in.command == "write") {
      if (in.type && *in.type != *type) {
        badOption = "give only one of --bool, --int, --real and --string";
      }
      in.type = type;
    } else if (!badOption) {
      badOption = "unknown option '" + arg + "' for '" + in.command + "'";
    }
  }
  // Help wins over every other mistake on the line: it is what the user asked for.
  if (in.help) {
    return print(command->help);
  }
  if (badOption) {
    return usageError(*badOption, in.command);
  }
  if (in.operands.size() < command->minOperands || in.operands.size() > command->maxOperands) {
    return usageError("'" + in.command + "' takes " + std::string(command->operandNames) + ", given " +
                          std::to_string(in.operands.size()) + " operand" +
                          (in.operands.size() == 1 ? "" : "s"),
                      in.command);
  }
  if (!isUsableBrand(in.operands[0])) {
    return usageError("'" + in.operands[0] +
                          "' is not a brand: it must be non-empty, contain no '/', and not be '.' or '..'",
                      in.command);
  }

  if (in.command == "path") {
    return runPath(in);
  }
  if (in.command == "read") {
    return runRead(in);
  }
  if (in.command == "watch") {
    return runWatch(in);
  }
  return runChange(in);
}

}  // namespace

int main(int argc, char** argv) {
  return runTopLevel(argc, argv);
}
