/*
 * Turns the arguments that follow a command's name into an Invocation, or into an exit status once
 * help or a usage error has been printed. The constant tables at the top drive both the parser and
 * the lookup functions that describe options, so the words offered for an option's value are the
 * words the parser accepts. Parsing scans the arguments once, sorting options from plain words,
 * and then settles help, the first mistake, the wait limit, the target, the operand count and the
 * brand, in that order.
 */
#include "CommandLine.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include "Output.h"
#include "PlistFormat.h"
#include "Target.h"
#include "ValueInput.h"
#include "ValueOutput.h"

namespace ktprefs {

namespace {

struct OptionInfo {
  std::string_view name;
  bool takesValue;
};

// An option missing from this table counts as one that takes no value. "--help" is such a case:
// "--help=x" is refused with "takes no value".
constexpr OptionInfo kOptions[] = {
    {"--json", false},      {"--format", true},    {"--file", true},    {"--wait", true},
    {"--count", true},      {"--timeout", true},   {"--key", true},     {"--to", true},
    {"--bool", false},      {"--int", false},      {"--real", false},   {"--string", false},
    {"--data", false},      {"--date", false},     {"--array", false},  {"--dict", false},
    {"--array-add", false}, {"--dict-add", false}, {"--default", true}, {"--merge", false},
};

// The spellings other preference tools use, taken as ours.
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"-bool", "--bool"},     {"-boolean", "--bool"},
    {"--boolean", "--bool"}, {"-int", "--int"},
    {"-integer", "--int"},   {"--integer", "--int"},
    {"-float", "--real"},    {"--float", "--real"},
    {"-real", "--real"},     {"-string", "--string"},
    {"-data", "--data"},     {"-date", "--date"},
    {"-array", "--array"},   {"-array-add", "--array-add"},
    {"-dict", "--dict"},     {"-dict-add", "--dict-add"},
    {"-f", "--file"},
};

// Where an option's value names something the completion can offer; any other value is text, or
// one of the fixed words below.
constexpr std::pair<std::string_view, OptionValue::Kind> kValueKinds[] = {
    {"--file", OptionValue::Kind::Path},
    {"--key", OptionValue::Kind::KeyPath},
};

// The words an option's value is one of, as the commands that take it read them; a row for one
// command comes before the row for every other (""). Checked here, before the command runs, so
// that the completion, which offers these words, offers nothing a command refuses.
struct FixedWords {
  std::string_view option;
  std::string_view command;
  std::span<const std::string_view> words;
  std::span<const std::pair<std::string_view, std::string_view>> otherNames;  // taken as the word named
};

constexpr FixedWords kFixedWords[] = {
    {"--format", "read", ValueOutput::kFormNames, {}},
    {"--format", "", PlistFormat::kNames, PlistFormat::kOtherNames},
    {"--to", "", PlistFormat::kNames, PlistFormat::kOtherNames},
};

// These exclude one another on a command line; repeating the same one is allowed.
constexpr std::string_view kTypeOptions[] = {"--bool", "--int",   "--real",      "--string", "--data",
                                             "--date", "--array", "--array-add", "--dict",   "--dict-add"};

// "--bool" takes no value of its own, so these words are not checked while parsing, unlike those
// in kFixedWords.
constexpr std::pair<std::string_view, std::span<const std::string_view>> kValueWords[] = {
    {"--bool", ValueInput::kBooleanWords},
};

// The first matching row wins, so "--format" under "read" never reaches the general row. Null
// means the value is not limited to fixed words.
const FixedWords* fixedWordsOf(const Command& command, std::string_view option) {
  for (const FixedWords& f : kFixedWords) {
    if (f.option == option && (f.command.empty() || f.command == command.name)) {
      return &f;
    }
  }
  return nullptr;
}

// "xml, json or text".
std::string listed(std::span<const std::string_view> words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The first word is tested before the last, so a list of one gets no " or " in front.
    text += i == 0 ? "" : i + 1 == words.size() ? " or " : ", ";
    text += words[i];
  }
  return text;
}

const OptionInfo* optionInfo(std::string_view name) {
  for (const OptionInfo& o : kOptions) {
    if (o.name == name) {
      return &o;
    }
  }
  return nullptr;
}

// A spelling without an alias comes back unchanged, which lets an unknown option reach the
// parser's error message as it was typed.
std::string_view canonical(std::string_view spelling) {
  for (auto [alias, name] : kAliases) {
    if (alias == spelling) {
      return name;
    }
  }
  return spelling;
}

// A word that starts with '-' and is still an operand: "-", a negative number.
bool isNegativeNumberOrDash(std::string_view arg) {
  // Only the character after the dash is looked at, so "-.5" and "-5x" both count as operands. The
  // cast is needed because isdigit is undefined for a negative char.
  return arg == "-" ||
         (arg.size() > 1 && (std::isdigit(static_cast<unsigned char>(arg[1])) || arg[1] == '.'));
}

bool isTypeOption(std::string_view name) {
  return std::find(std::begin(kTypeOptions), std::end(kTypeOptions), name) != std::end(kTypeOptions);
}

std::string usageLine(const Command& c) {
  std::string line = "ktprefs " + std::string(c.name) + " [OPTION]...";
  if (c.target != Target::None) {
    line += " BRAND";
  }
  if (!c.operands.empty()) {
    line += " " + std::string(c.operands);
  }
  return line;
}

// Edits from a to b, a swap of two neighbouring letters counting as one (the optimal string
// alignment distance): "wirte" is one edit from "write".
std::size_t editDistance(std::string_view a, std::string_view b) {
  const std::size_t width = b.size() + 1;
  // Cell (i, j), stored row by row, holds the edits from the first i letters of a to the first j
  // letters of b. The extra row and column stand for the empty prefix.
  std::vector<std::size_t> d((a.size() + 1) * width);
  auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return d[i * width + j]; };
  for (std::size_t i = 0; i <= a.size(); ++i) {
    at(i, 0) = i;
  }
  for (std::size_t j = 0; j <= b.size(); ++j) {
    at(0, j) = j;
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The three choices are dropping a letter of a, adding a letter of b, and keeping or
      // replacing a letter.
      at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + cost});
      // For "wirte" and "write" this holds at i = 3, j = 3: "ir" faces "ri", so the cell becomes
      // at(1, 1) + 1 = 1, where replacing both letters would cost 2. The tests on i and j come
      // first because the indexes are unsigned and would wrap below zero.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
      }
    }
  }
  return at(a.size(), b.size());
}

}  // namespace

std::vector<std::string_view> optionsOf(const Command& command) {
  // The parser handles "--help" before it consults this list, but having it here lets "--hepl" be
  // answered with a suggestion.
  std::vector<std::string_view> options{"--help"};
  options.insert(options.end(), command.options.begin(), command.options.end());
  if (command.target == Target::BrandOrFile) {
    options.push_back("--file");
  }
  return options;
}

OptionValue valueOf(const Command& command, std::string_view option) {
  const OptionInfo* info = optionInfo(option);
  if (!info || !info->takesValue) {
    return {};
  }
  // Only the main words are handed out; the other names are accepted by the parser but not listed
  // here.
  if (const FixedWords* fixed = fixedWordsOf(command, option)) {
    return {OptionValue::Kind::Word, fixed->words};
  }
  for (auto [name, kind] : kValueKinds) {
    if (name == option) {
      return {kind, {}};
    }
  }
  return {OptionValue::Kind::Text, {}};
}

std::span<const std::string_view> typeOptions() {
  return kTypeOptions;
}

std::span<const std::string_view> valueWordsUnder(std::string_view typeOption) {
  for (auto [option, words] : kValueWords) {
    if (option == typeOption) {
      return words;
    }
  }
  return {};
}

std::span<const std::pair<std::string_view, std::string_view>> otherSpellings() {
  return kAliases;
}

// On a tie the earlier candidate wins, and no candidates give no answer. Dashes count towards the
// length: "--formt" has 7 characters, so up to 7 / 3 = 2 edits are tolerated.
std::optional<std::string_view> nearest(std::string_view word, std::span<const std::string_view> candidates) {
  std::optional<std::string_view> best;
  std::size_t bestDistance = 0;
  for (std::string_view c : candidates) {
    const std::size_t d = editDistance(word, c);
    if (!best || d < bestDistance) {
      best = c;
      bestDistance = d;
    }
  }
  // A third of the word may be wrong, and always one letter: more than that is another word.
  if (!best || bestDistance > std::max<std::size_t>(1, word.size() / 3)) {
    return std::nullopt;
  }
  return best;
}

// Either the Invocation is present and the status is kDone, or it is absent and the status is the
// one to exit with, the message having been printed already. The Invocation keeps a pointer to the
// command, which must outlive it.
Parsed parseCommandLine(const Command& command, std::span<char* const> args) {
  Invocation in;
  in.command = &command;
  std::vector<std::string> words;
  bool help = false;
  bool optionsEnded = false;
  std::optional<std::string> mistake;
  // Mistakes are kept rather than reported at once, because a "--help" later on the line must
  // still be found.
  auto firstMistake = [&](std::string message) {
    if (!mistake) {
      mistake = std::move(message);
    }
  };

  const std::vector<std::string_view> known = optionsOf(command);

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // The empty test has to precede arg[0]. After "--" every argument is an operand, even one that
    // looks like an option.
    if (optionsEnded || arg.empty() || arg[0] != '-' || isNegativeNumberOrDash(arg)) {
      words.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      help = true;
      continue;
    }
    std::string_view spelling = arg;
    std::optional<std::string> inlineValue;
    // The split is at the first '=', so "--file=a=b" gives "a=b", and "--file=" gives an empty
    // value rather than none. Short spellings are not split: "-f=x" is looked up whole and is
    // unknown.
    if (auto eq = arg.find('='); eq != std::string_view::npos && arg.rfind("--", 0) == 0) {
      spelling = arg.substr(0, eq);
      inlineValue = std::string(arg.substr(eq + 1));
    }
    const std::string_view name = canonical(spelling);
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      std::string message =
          "unknown option '" + std::string(spelling) + "' for '" + std::string(command.name) + "'";
      if (auto near = nearest(name, known)) {
        message += "; did you mean '" + std::string(*near) + "'?";
      } else if (optionInfo(name)) {
        message += "; it belongs to another command";
      }
      firstMistake(message);
      continue;
    }
    const OptionInfo* info = optionInfo(name);
    std::string value;
    if (info && info->takesValue) {
      if (inlineValue) {
        value = *inlineValue;
      } else if (i + 1 < args.size()) {
        // The next argument is taken whatever it looks like, so "--wait -5" reaches the range
        // check and "--key --json" makes "--json" the key.
        value = args[++i];
      } else {
        firstMistake("'" + std::string(spelling) + "' needs a value");
        continue;
      }
    } else if (inlineValue) {
      firstMistake("'" + std::string(spelling) + "' takes no value");
      continue;
    }
    if (const FixedWords* fixed = fixedWordsOf(command, name)) {
      // Other names are replaced before the check, which knows only the main words, and the
      // command then sees a single spelling.
      for (auto [other, meant] : fixed->otherNames) {
        if (value == other) {
          value = meant;
        }
      }
      if (std::find(fixed->words.begin(), fixed->words.end(), value) == fixed->words.end()) {
        firstMistake(std::string(name) + " takes " + listed(fixed->words) + ", not '" + value + "'");
        continue;
      }
    }
    if (isTypeOption(name)) {
      // Stored names are canonical, so "-int" together with "--integer" is one option given twice,
      // not a conflict.
      for (const auto& [given, unused] : in.options) {
        if (isTypeOption(given) && given != name) {
          firstMistake("give only one type option, not both '" + given + "' and '" + std::string(name) + "'");
        }
      }
    }
    // A repeated option overwrites the earlier one: "--wait 1 --wait 5" leaves "5".
    in.options[std::string(name)] = std::move(value);
  }

  // Help wins over every other mistake on the line: it is what the user asked for.
  if (help) {
    return {std::nullopt, print(command.help)};
  }
  if (mistake) {
    return {std::nullopt, usageError(*mistake, command.name)};
  }

  if (auto wait = secondsOption(in, "--wait"); wait.status != kDone) {
    return {std::nullopt, wait.status};
  } else if (wait.value) {
    // Rounding up keeps a tiny wait from turning into none: 0.0004 seconds becomes 1 ms, while 0
    // stays 0.
    in.lockWait.limit =
        std::chrono::ceil<std::chrono::milliseconds>(std::chrono::duration<double>(*wait.value));
  }

  // Counts the words used up by the target: one for a brand, none with "--file", where every word
  // is then an operand.
  std::size_t next = 0;
  if (command.target != Target::None) {
    if (auto file = in.value("--file")) {
      in.file = *file;
      if (file->empty()) {
        return {std::nullopt, usageError("'--file' needs a path", command.name)};
      }
    } else if (words.empty()) {
      return {std::nullopt, usageError("'" + std::string(command.name) + "' needs a BRAND" +
                                           (command.target == Target::BrandOrFile ? " or --file PATH" : ""),
                                       command.name)};
    } else {
      in.brand = words[next++];
    }
  }
  in.operands.assign(words.begin() + static_cast<std::ptrdiff_t>(next), words.end());
  if (in.operands.size() < command.minOperands || in.operands.size() > command.maxOperands) {
    // The count given includes the brand, as the usage line shows BRAND among the words to type.
    return {std::nullopt,
            usageError("usage: " + usageLine(command) + " (given " + std::to_string(words.size()) +
                           " operand" + (words.size() == 1 ? "" : "s") + ")",
                       command.name)};
  }
  if (in.brand) {
    // The replacement comes before the checks below, so they judge the name that will really be
    // used.
    if (auto meant = brandMeant(*in.brand)) {
      note("taking '" + *in.brand + "' as the brand '" + *meant + "'");
      in.brand = std::move(meant);
    }
    const std::string& b = *in.brand;
    if (b.empty() || b.find('/') != std::string::npos || b == "." || b == "..") {
      return {std::nullopt,
              usageError(
                  "'" + b + "' is not a brand: it must be non-empty, contain no '/', and not be '.' or '..'",
                  command.name)};
    }
  }
  return {std::move(in), kDone};
}

// An absent option gives no value and is no error, so callers must test the status first and then
// whether there is a value. The error message reads in.command, which must be set by then.
Seconds secondsOption(const Invocation& in, std::string_view option) {
  const std::string* text = in.value(option);
  if (!text) {
    return {};
  }
  std::string_view t = *text;
  // from_chars accepts a leading '-' but not a '+'. A lone "+" becomes empty and "+-5" becomes
  // "-5", and both are refused below.
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
  }
  double seconds = 0;
  // Parsing stops at the first character that does not fit, so "5s" is caught by comparing end.
  // "nan" parses and would pass both range comparisons, hence the separate isfinite test.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), seconds);
  // Longer than any wait anyone means, short enough to keep clock arithmetic far from overflow.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(seconds) ||
      seconds < 0 || seconds > 1e9) {
    return {std::nullopt,
            usageError(std::string(option) + " takes a number of seconds from 0 to 1e9, not '" + *text + "'",
                       in.command->name)};
  }
  return {seconds, kDone};
}

}  // namespace ktprefs
