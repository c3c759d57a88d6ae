#include <cmath>
#include <optional>
#include <span>
#include <string>

#include "Foundation/PropertyListReader.h"
#include "Foundation/PropertyListWriter.h"
#include "FuzzTargets.h"

namespace kt::fuzz {

namespace {

std::string kindName(const PlistValue& v) {
  static constexpr const char* kNames[] = {"boolean", "integer", "real", "string", "data",
                                           "date",    "uid",     "array", "dictionary"};
  return kNames[static_cast<int>(v.kind())];
}

// Where `reread` (read back from the XML written for `original`) differs from it, or nothing.
// XML carries dates in whole seconds and every NaN as "nan", so those compare accordingly.
std::optional<std::string> firstDifference(const PlistValue& original, const PlistValue& reread,
                                           const std::string& where) {
  if (original.kind() != reread.kind()) {
    return where + ": " + kindName(original) + " read back as " + kindName(reread);
  }
  if (auto* d = original.get<double>()) {
    double r = *reread.get<double>();
    if (std::isnan(*d) ? !std::isnan(r) : *d != r) {
      return where + ": real changed";
    }
    return std::nullopt;
  }
  if (auto* date = original.get<PlistDate>()) {
    if (std::floor(date->secondsSince2001) != reread.get<PlistDate>()->secondsSince2001) {
      return where + ": date changed beyond its fraction";
    }
    return std::nullopt;
  }
  if (auto* items = original.get<PlistArray>()) {
    const auto& back = *reread.get<PlistArray>();
    if (items->size() != back.size()) {
      return where + ": array of " + std::to_string(items->size()) + " read back with " +
             std::to_string(back.size());
    }
    for (std::size_t i = 0; i < items->size(); ++i) {
      if (auto diff = firstDifference((*items)[i], back[i], where + "[" + std::to_string(i) + "]")) {
        return diff;
      }
    }
    return std::nullopt;
  }
  if (auto* entries = original.get<PlistDictionary>()) {
    const auto& back = *reread.get<PlistDictionary>();
    if (entries->size() != back.size()) {
      return where + ": dictionary of " + std::to_string(entries->size()) + " read back with " +
             std::to_string(back.size());
    }
    for (auto a = entries->begin(), b = back.begin(); a != entries->end(); ++a, ++b) {
      if (a->first != b->first) {
        return where + ": key \"" + a->first + "\" read back as \"" + b->first + "\"";
      }
      if (auto diff = firstDifference(a->second, b->second, where + "/" + a->first)) {
        return diff;
      }
    }
    return std::nullopt;
  }
  if (original != reread) {
    return where + ": " + kindName(original) + " changed";
  }
  return std::nullopt;
}

}  // namespace

int propertyList(const std::uint8_t* data, std::size_t size) {
  auto value = PropertyListReader::parse(std::span<const char>(reinterpret_cast<const char*>(data), size));
  if (!value) {
    return 0;
  }
  // Strings that XML cannot carry, dates outside the years 1 to 9999 and nesting at the limit
  // are refused by the writer; anything it does write must read back.
  auto xml = PropertyListWriter::toXml(*value);
  if (!xml) {
    return 0;
  }
  auto reread = PropertyListReader::parse(std::span<const char>(xml->data(), xml->size()));
  if (!reread) {
    fail("the written XML does not read back: " + reread.error().message + "\n" + *xml);
  }
  if (auto diff = firstDifference(*value, *reread, "root")) {
    fail("the written XML reads back as another value: " + *diff + "\n" + *xml);
  }
  auto again = PropertyListWriter::toXml(*reread);
  if (!again || *again != *xml) {
    fail("writing the value read back gives other XML:\n" + *xml + "\n" + (again ? *again : again.error().message));
  }
  return 0;
}

}  // namespace kt::fuzz
