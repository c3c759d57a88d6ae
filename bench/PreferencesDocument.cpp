/*
 * Builds a preferences file of a chosen size once, as XML text, and then changes only its
 * generation number in place. A benchmark can stamp a number, write the text out, and later learn
 * from a loaded store or a libplist tree which writing it sees. Both lookups share one parser and
 * answer -1 when they find no generation.
 */
#include "PreferencesDocument.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "Foundation/NSMutableDictionary.h"
#include "Foundation/PropertyListWriter.h"

namespace {

constexpr const char* kGenerationKey = "generation";
constexpr std::size_t kGenerationDigits = 12;

// The length test rejects text that stamp could not have written; the digits are read in base 10,
// so leading zeros do no harm.
std::int64_t generationIn(const std::string& text) {
  if (text.size() != kGenerationDigits) {
    return -1;
  }
  return std::strtoll(text.c_str(), nullptr, 10);
}

}  // namespace

PreferencesDocument::PreferencesDocument(int keys) : keys_(keys) {
  PlistDictionary contents;
  for (int i = 0; i < keys; ++i) {
    std::string key = "key" + std::to_string(i);
    // Four kinds of value take turns: key0 is true and key4 false, key1 is -492081, key2 is a
    // string, and key3 is a dictionary with count 3 and enabled true.
    switch (i % 4) {
      case 0:
        contents.emplace(key, PlistValue(i % 8 == 0));
        break;
      case 1:
        contents.emplace(key, PlistValue(std::int64_t{i} * 7919 - 500000));
        break;
      case 2:
        contents.emplace(key, PlistValue("value number " + std::to_string(i)));
        break;
      default:
        contents.emplace(key, PlistValue(PlistDictionary{{"name", PlistValue("item " + std::to_string(i))},
                                                         {"count", PlistValue(i)},
                                                         {"enabled", PlistValue(i % 3 == 0)}}));
    }
  }
  // No other value holds a '#', so the placeholder is found where the generation's value is.
  contents.emplace(kGenerationKey, PlistValue(std::string(kGenerationDigits, '#')));
  xml_ = PropertyListWriter::toXml(contents).value();
  // Searched for just once, because the first stamp overwrites the placeholder.
  generationAt_ = xml_.find(std::string(kGenerationDigits, '#'));
  stamp(0);
}

// Writes 42 as 000000000042. The width never changes, so the text keeps its length and
// generationAt_ stays right; numbers up to 999,999,999,999 fit whole.
void PreferencesDocument::stamp(std::int64_t generation) {
  char digits[kGenerationDigits + 1];
  std::snprintf(digits, sizeof digits, "%012lld", static_cast<long long>(generation));
  xml_.replace(generationAt_, kGenerationDigits, digits, kGenerationDigits);
}

bool PreferencesDocument::writeTo(const std::string& path) const {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return false;
  }
  std::size_t written = 0;
  while (written < xml_.size()) {
    const ssize_t n = ::write(fd, xml_.data() + written, xml_.size() - written);
    if (n <= 0) {
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // The descriptor is closed even after a failed write, and a short write still gives false.
  return ::close(fd) == 0 && written == xml_.size();
}

std::int64_t PreferencesDocument::generationOf(const NSMutableDictionary* prefs) {
  const PlistValue* value = prefs ? prefs->objectForKey(kGenerationKey) : nullptr;
  const std::string* text = value ? value->get<std::string>() : nullptr;
  return text ? generationIn(*text) : -1;
}

std::int64_t PreferencesDocument::generationOf(plist_t root) {
  plist_t node =
      root && plist_get_node_type(root) == PLIST_DICT ? plist_dict_get_item(root, kGenerationKey) : nullptr;
  // The type is checked first, so only a string node is asked for its text.
  if (!node || plist_get_node_type(node) != PLIST_STRING) {
    return -1;
  }
  char* text = nullptr;
  plist_get_string_val(node, &text);
  std::int64_t generation = text ? generationIn(text) : -1;
  std::free(text);  // plist_get_string_val's copy is the caller's to free
  return generation;
}
