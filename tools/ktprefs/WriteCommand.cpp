/*
 * Sets one value at a key path in a property list, or adds to the array or dictionary there. run()
 * checks the key and builds the new value from the operands first, so bad arguments end as usage
 * errors before updateTarget() is called. The change itself is a callback: updateTarget() supplies
 * the root dictionary, and apply() alters it and answers Changed, Unchanged or a Refusal carrying
 * the exit status and message. The mode and the value come from the same options and must agree in
 * kind.
 */
#include "Commands.h"
#include "JsonReader.h"
#include "KeyPath.h"
#include "Output.h"
#include "Target.h"
#include "ValueInput.h"

namespace ktprefs {

namespace {

constexpr const char* kHelp = R"(Usage: ktprefs write [OPTION]... BRAND KEY VALUE...
  or:  ktprefs write [OPTION]... --file PATH KEY VALUE...
Set KEY to VALUE in BRAND's preferences and save the whole file, creating it when missing.
Every other key is kept, and writers take turns: the change is made on the file as it stands
once this writer holds the writers' lock, so no other writer's change is lost. Writing the
value a key already has writes nothing.

KEY is a key path: keys separated by ':' ("Window:Frame:0"), a number indexing an array, and
'\' before a ':' or '\' that is part of a key. Missing dictionaries on the way are made; an
index may name an element or the one just past the end of an array (appending).

Options (one type; the single-dash spellings -bool, -int, -float, -string, -data, -date,
-array, -array-add, -dict and -dict-add are taken too):
      --bool       VALUE is true or false (also yes/no, 1/0)
      --int        VALUE is an integer from -2^63 to 2^64-1
      --real       VALUE is a real number (nan and inf included); --float is the same
      --string     VALUE is a string (the default)
      --data       VALUE is hexadecimal (0a1b2c, 0x0a1b2c) or base64 (AP9oaQ==); put
                   "base64:" before base64 that could be read as hexadecimal
      --date       VALUE is an ISO 8601 date: 2024-02-29, 2024-02-29T13:45:10Z,
                   2024-02-29 13:45:10.25+01:00 (no zone means UTC)
      --array      the VALUEs are the array's string elements, or one VALUE is a JSON array
      --array-add  add those elements to the end of KEY's array (made when missing)
      --dict       the VALUEs are KEY VALUE pairs of strings, or one VALUE is a JSON object
      --dict-add   add those members to KEY's dictionary (made when missing), replacing
                   members of the same name
  -f, --file=PATH  change the property-list file PATH in place of a brand's
      --wait=SECONDS  wait at most SECONDS for another writer to finish (default 10)
  -h, --help       display this help and exit

JSON values take their types from JSON: true/false, integers, reals, strings, arrays and
objects; null is refused. The types JSON lacks are one-member objects: {"$data": "<base64>"},
{"$date": "<ISO 8601>"}, {"$real": "NaN"} (or "Infinity", "-Infinity"), and {"$dict": {...}}
for a dictionary whose only key is one of these. 'ktprefs export --format json' writes the same
forms.

Put -- before a VALUE that starts with '-' and a letter. Keys and string values may not hold
control characters (strings may hold tab and line feed) or invalid UTF-8.

The file is saved as XML, as the pane saves it: every other value is kept, but dates in whole
seconds of the years 1 to 9999 (a fraction is floored, a date outside written as the nearest
end). A file holding a value XML cannot carry at all is left as it is.

Exit status:
  0  done
  2  usage error, or a change refused (a key path through a value that is no container, a
     dictionary left holding only "CF$UID", which would read back as a UID)
  3  the file is not a property list with a dictionary root, or it holds a value that has no
     XML form (named with its key), so that it cannot be saved (nothing is written)
  4  the file could not be read or written, or another writer held the lock past --wait
)";

// Set replaces whatever the key holds; the other two extend a container that is there or start an
// empty one.
enum class Mode { Set, ArrayAdd, DictAdd };

// Plain --array and --dict fall to Set, because they replace the whole value and do not add to it.
Mode modeOf(const Invocation& in) {
  return in.has("--array-add") ? Mode::ArrayAdd : in.has("--dict-add") ? Mode::DictAdd : Mode::Set;
}

// The string elements or the one JSON value of an array or dictionary.
kt::Result<PlistValue> container(const std::vector<std::string>& values, bool array) {
  // A lone word counts as JSON only if its very first character is the matching bracket. With
  // array set, the one word "[1,2]" is parsed and gives two integers, while the words "1" and "2"
  // give two strings, and " [1]" with a leading space stays a single string.
  const char open = array ? '[' : '{';
  if (values.size() == 1 && !values[0].empty() && values[0].front() == open) {
    auto json = JsonReader::parse(values[0]);
    if (!json) {
      return kt::failure("the JSON value is " + json.error().message);
    }
    // An opening brace does not settle the type: a one-member object such as {"$date": ...} stands
    // for a date, so the parsed kind is checked too.
    if (array ? !json->is<PlistArray>() : !json->is<PlistDictionary>()) {
      return kt::failure(std::string("the JSON value is not ") + (array ? "an array" : "an object"));
    }
    return json;
  }
  if (array) {
    // With no words at all this gives an empty array, which is how --array without a VALUE empties
    // a key.
    PlistArray elements(values.begin(), values.end());
    return PlistValue(std::move(elements));
  }
  // An even count is what keeps values[i + 1] in range below. Zero words pass and give an empty
  // dictionary; a single word that does not start with a brace fails here.
  if (values.size() % 2 != 0) {
    return kt::failure("a dictionary takes KEY VALUE pairs, or one JSON object; given " +
                       std::to_string(values.size()) + " words");
  }
  PlistDictionary members;
  for (std::size_t i = 0; i < values.size(); i += 2) {
    // Only the keys are checked here; the string values are left to firstUnkeepable() in run(). A
    // key given twice keeps its last value: a 1 a 2 ends as a = "2".
    if (auto why = ValueInput::badText(values[i], true)) {
      return kt::failure("the key '" + values[i] + "' " + *why);
    }
    members[values[i]] = PlistValue(values[i + 1]);
  }
  return PlistValue(std::move(members));
}

// The first operand is the key, so the operands must not be empty and the values start at the
// second.
kt::Result<PlistValue> newValue(const Invocation& in) {
  const std::vector<std::string> values(in.operands.begin() + 1, in.operands.end());
  // Wraps a parser for the types that take exactly one VALUE. The declared return type lets
  // parsers with different results share it, each result becoming a PlistValue.
  auto one = [&](auto parse) -> kt::Result<PlistValue> {
    if (values.size() != 1) {
      return kt::failure(values.empty() ? "give the VALUE to write"
                                        : "give one VALUE, not " + std::to_string(values.size()) +
                                              " (an array or dictionary takes --array or --dict)");
    }
    auto parsed = KT_TRY(parse(values[0]));
    // Made in place: g++ 12 at -O3 takes a moved temporary's variant for unset.
    return kt::Result<PlistValue>(tl::in_place, std::move(parsed));
  };
  // The first type option present in this order decides. --string needs no test, since a string is
  // what remains at the end.
  if (in.has("--bool")) {
    return one(ValueInput::boolean);
  }
  if (in.has("--int")) {
    return one(ValueInput::integer);
  }
  if (in.has("--real")) {
    return one(ValueInput::real);
  }
  if (in.has("--data")) {
    return one(ValueInput::data);
  }
  if (in.has("--date")) {
    return one(ValueInput::date);
  }
  if (in.has("--array") || in.has("--array-add")) {
    return container(values, true);
  }
  if (in.has("--dict") || in.has("--dict-add")) {
    return container(values, false);
  }
  return one([](const std::string& s) -> kt::Result<PlistValue> { return PlistValue(s); });
}

// Makes the change in place on root. A Refusal can come after root was altered, so the caller must
// not save root when it gets one.
tl::expected<DictionaryChange, Refusal> apply(PlistDictionary& root, const KeyPath& key,
                                              const PlistValue& value, Mode mode) {
  auto found = key.find(root);
  // The path runs into a value it cannot go through, so it is refused before anything on the way
  // is created.
  if (found.blocked) {
    return tl::unexpected(Refusal{kUsageError, "refused: " + found.why});
  }
  if (mode == Mode::Set) {
    // An equal value is reported as Unchanged, so the caller can tell that there is nothing to
    // save.
    if (found.value && *found.value == value) {
      return DictionaryChange::Unchanged;
    }
    if (auto set = key.set(root, value); !set) {
      return tl::unexpected(Refusal{kUsageError, "refused: " + set.error().message});
    }
  } else {
    const bool array = mode == Mode::ArrayAdd;
    // The kind has to be checked before the additions below, which dereference get() for that kind
    // without a test. A missing value passes, as it is created empty further down.
    if (found.value && (array ? !found.value->is<PlistArray>() : !found.value->is<PlistDictionary>())) {
      return tl::unexpected(Refusal{kUsageError, "refused: '" + key.text() + "' is not " +
                                                     (array ? "an array" : "a dictionary") + " to add to"});
    }
    // The lookup was made before slot() could create the place, so a null found.value still means
    // that the key was missing. From here on it is only tested for null, not read through; target
    // is the place to change.
    auto slot = key.slot(root);
    if (!slot) {
      return tl::unexpected(Refusal{kUsageError, "refused: " + slot.error().message});
    }
    PlistValue& target = **slot;
    if (!found.value) {
      target = array ? PlistValue(PlistArray{}) : PlistValue(PlistDictionary{});
    }
    // Both branches rely on value being of the kind the mode names, as container() builds it.
    // Adding b and c to ["a"] gives ["a", "b", "c"], with duplicates kept.
    if (array) {
      const auto& add = *value.get<PlistArray>();
      target.get<PlistArray>()->insert(target.get<PlistArray>()->end(), add.begin(), add.end());
    } else {
      // A member of the same name is replaced and the others stay: adding b = "3" to {a: 1, b: 2}
      // leaves a at 1.
      for (const auto& [k, member] : *value.get<PlistDictionary>()) {
        (*target.get<PlistDictionary>())[k] = member;
      }
    }
  }
  // Checked after the change because the result matters, not only the new value: a string or
  // number that is fine by itself can leave its dictionary with nothing but a "CF$UID" key.
  if (auto refusal = refuseUnkeepable(root, key.components(), nullptr, key.text())) {
    return tl::unexpected(*refusal);
  }
  return DictionaryChange::Changed;
}

int run(const Invocation& in) {
  auto key = KeyPath::parse(in.operands[0]);
  if (!key) {
    return usageError(key.error().message, in.command->name);
  }
  // Each component is checked by itself, after parsing has split the path and resolved its
  // escapes, so the message names the one key at fault.
  for (const std::string& component : key->components()) {
    if (auto why = ValueInput::badText(component, true)) {
      return usageError("the key '" + component + "' " + *why, in.command->name);
    }
  }
  auto value = newValue(in);
  if (!value) {
    return usageError(value.error().message, in.command->name);
  }
  // Walks the whole value, so keys and strings nested inside a JSON operand are checked as well.
  // The path in the message starts from the key being written.
  if (auto why = ValueInput::firstUnkeepable(*value, key->text())) {
    return usageError(*why, in.command->name);
  }
  const Mode mode = modeOf(in);
  // The callback holds key, value and mode by reference, so it may run only while this call is
  // still in progress.
  return updateTarget(in, targetOf(in),
                      [&](PlistDictionary& root) { return apply(root, *key, *value, mode); });
}

}  // namespace

// One operand is enough at the least, so that --array and --dict can write an empty container from
// the key alone. For the other types newValue() reports the missing VALUE.
const Command kWriteCommand{"write",
                            "set a value",
                            "KEY VALUE...",
                            kHelp,
                            {"--bool", "--int", "--real", "--string", "--data", "--date", "--array",
                             "--array-add", "--dict", "--dict-add", "--wait"},
                            Target::BrandOrFile,
                            1,
                            SIZE_MAX,
                            run};

}  // namespace ktprefs
