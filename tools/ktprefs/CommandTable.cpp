/*
 * Renders the command table as lines of space-separated fields. describe walks the commands it is
 * given and asks the functions of the command-line header about their options, spellings and type
 * options, so those records follow the shared tables. Operand kinds have no such source:
 * operandKinds cuts the names out of the usage text and operandKind classifies them. The container
 * and exclusive records rest on two small tables kept here by hand, which have to change along
 * with the commands they name.
 */
#include "CommandTable.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace CommandTable {

namespace {

using ktprefs::Command;
using ktprefs::OptionValue;
using ktprefs::Target;

// There is no default case, so a compiler that checks enum switches can point at an enumerator
// left without a name; the return after the switch serves values outside the enum.
std::string_view targetName(Target target) {
  switch (target) {
    case Target::None:
      return "none";
    case Target::Brand:
      return "brand";
    case Target::BrandOrFile:
      return "brand-or-file";
  }
  return "none";
}

std::string_view takesName(OptionValue::Kind kind) {
  switch (kind) {
    case OptionValue::Kind::None:
      return "none";
    case OptionValue::Kind::Text:
      return "text";
    case OptionValue::Kind::Path:
      return "path";
    case OptionValue::Kind::KeyPath:
      return "key";
    case OptionValue::Kind::Word:
      return "word";
  }
  return "text";
}

// Operands that a command takes only where they name a dictionary or an array, not a leaf.
constexpr std::pair<std::string_view, std::string_view> kContainerOperands[] = {
    {"keys", "KEY"},
};

// The container table is looked at first because KEY is also among the key names below: KEY gives
// container for keys but key for read. A name found in none of the lists comes out as text.
std::string_view operandKind(std::string_view command, std::string_view name) {
  for (auto [c, operand] : kContainerOperands) {
    if (c == command && operand == name) {
      return "container";
    }
  }
  for (std::string_view key : {"KEY", "KEYPATH", "OLD"}) {
    if (name == key) {
      return "key";
    }
  }
  for (std::string_view path : {"FILE", "OUTPUT", "PATH"}) {
    if (name == path) {
      return "path";
    }
  }
  return name == "VALUE" ? "value" : "text";
}

// Options of which a command's line takes one at most, besides the type options: read refuses
// --json with any --format but json, which says nothing more.
struct ExclusiveOptions {
  std::string_view command;
  std::span<const std::string_view> options;
};

constexpr std::string_view kReadForms[] = {"--json", "--format"};

constexpr ExclusiveOptions kExclusiveOptions[] = {
    {"read", kReadForms},
};

// "KEY VALUE..." as {"key", "value..."}, "[FILE|-]" as {"path"}.
std::vector<std::string> operandKinds(std::string_view command, std::string_view usage) {
  std::vector<std::string> kinds;
  while (!usage.empty()) {
    // For the last word find gives npos, which min turns into the remaining length. The min below
    // likewise keeps remove_prefix within the view, since going past its end would be undefined.
    const std::size_t end = std::min(usage.find(' '), usage.size());
    std::string_view word = usage.substr(0, end);
    usage.remove_prefix(std::min(end + 1, usage.size()));
    // The dots come off before the brackets, so they have to stand outermost in the usage text:
    // "[KEY]..." is seen to repeat and ends up as "key...".
    const bool repeats = word.ends_with("...");
    if (repeats) {
      word.remove_suffix(3);
    }
    while (!word.empty() && (word.front() == '[' || word.front() == '{')) {
      word.remove_prefix(1);
    }
    while (!word.empty() && (word.back() == ']' || word.back() == '}')) {
      word.remove_suffix(1);
    }
    // The first of the alternatives that is not '-'.
    std::string_view name = word.substr(0, word.find('|'));
    if (name == "-" && word.find('|') != std::string_view::npos) {
      name = word.substr(word.find('|') + 1);
    }
    // Two spaces in a row give an empty word, which is no operand.
    if (name.empty()) {
      continue;
    }
    kinds.emplace_back(operandKind(command, name));
    if (repeats) {
      kinds.back() += "...";
    }
  }
  return kinds;
}

}  // namespace

std::string describe(std::span<const Command* const> commands) {
  std::string text;
  // Appended a field at a time: g++ 12 at -O3 warns of an overlap in chains of operator+.
  auto field = [&text](std::string_view f) {
    // The separator goes before a field, not after it, so no line starts or ends with a space.
    if (!text.empty() && text.back() != '\n') {
      text += ' ';
    }
    text += f;
  };
  for (const Command* c : commands) {
    field("command");
    field(c->name);
    field(targetName(c->target));
    for (const std::string& kind : operandKinds(c->name, c->operands)) {
      field(kind);
    }
    text += '\n';
  }
  for (const Command* c : commands) {
    for (std::string_view option : ktprefs::optionsOf(*c)) {
      const OptionValue value = ktprefs::valueOf(*c, option);
      field("option");
      field(c->name);
      field(option);
      field(takesName(value.kind));
      for (std::string_view word : value.words) {
        field(word);
      }
      text += '\n';
    }
  }
  for (const ExclusiveOptions& e : kExclusiveOptions) {
    field("exclusive");
    field(e.command);
    for (std::string_view option : e.options) {
      field(option);
    }
    text += '\n';
  }
  for (auto [other, option] : ktprefs::otherSpellings()) {
    field("spelling");
    field(other);
    field(option);
    text += '\n';
  }
  for (std::string_view option : ktprefs::typeOptions()) {
    field("type");
    field(option);
    for (std::string_view word : ktprefs::valueWordsUnder(option)) {
      field(word);
    }
    text += '\n';
  }
  return text;
}

}  // namespace CommandTable
