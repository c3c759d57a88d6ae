/*
 * Reads property-list values as booleans, tells UIDs from ordinary dictionaries and finds where a
 * key belongs. dictionaryOrUid relies on readsAsUid for the shape, so its unchecked use of the
 * integer pointer holds.
 */
#include "PlistValue.h"

#include <cctype>

std::string PlistInteger::toString() const {
  return unsigned_ ? std::to_string(bits_) : std::to_string(static_cast<std::int64_t>(bits_));
}

namespace {

bool stringBoolValue(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) {
    ++i;
  }
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    ++i;
  }
  // Zeros are skipped so that the first other character decides: "-007" stops at 7 and is true,
  // while "000" runs out and is false.
  while (i < s.size() && s[i] == '0') {
    ++i;
  }
  if (i == s.size()) {
    return false;
  }
  char c = s[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

}  // namespace

bool boolValue(const PlistValue& value) {
  if (auto b = value.get<bool>()) {
    return *b;
  }
  if (auto i = value.get<PlistInteger>()) {
    return !i->isZero();
  }
  if (auto r = value.get<double>()) {
    return *r != 0.0;
  }
  if (auto s = value.get<std::string>()) {
    return stringBoolValue(*s);
  }
  return false;
}

bool readsAsUid(const PlistDictionary& entries) {
  if (entries.size() != 1 || entries.begin()->first != "CF$UID") {
    return false;
  }
  auto* n = entries.begin()->second.get<PlistInteger>();
  // The unsigned test comes first because a value above INT64_MAX looks negative through
  // asSigned().
  return n && (n->isBigUnsigned() || n->asSigned() >= 0);
}

PlistValue dictionaryOrUid(PlistDictionary entries) {
  if (readsAsUid(entries)) {
    return PlistValue(PlistUid{entries.begin()->second.get<PlistInteger>()->asUnsigned()});
  }
  return PlistValue(std::move(entries));
}

PlistDictionary::iterator placeForKey(PlistDictionary& entries, std::string_view key) {
  // An empty map must return here, before rbegin() or begin() is dereferenced.
  if (entries.empty() || entries.rbegin()->first < key) {
    return entries.end();
  }
  if (key < entries.begin()->first) {
    return entries.begin();
  }
  return entries.lower_bound(key);
}
