/*
 * Parses colon-separated key paths and walks them through nested dictionaries and arrays to look
 * up, set or remove a value. find only reads, and tells a missing key or index from a path that
 * runs into something it cannot enter; slot makes the same walk but creates what is missing. set
 * and remove both run find first and change the tree only when its answer allows.
 */
#include "KeyPath.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "PlistText.h"

namespace {

const char* kindName(const PlistValue& v) {
  switch (v.kind()) {
    case PlistValue::Kind::Boolean:
      return "a boolean";
    case PlistValue::Kind::Integer:
      return "an integer";
    case PlistValue::Kind::Real:
      return "a real";
    case PlistValue::Kind::String:
      return "a string";
    case PlistValue::Kind::Data:
      return "data";
    case PlistValue::Kind::Date:
      return "a date";
    case PlistValue::Kind::Uid:
      return "a UID";
    case PlistValue::Kind::Array:
      return "an array";
    case PlistValue::Kind::Dictionary:
      return "a dictionary";
  }
  return "a value";
}

// Eighteen digits, at most 999999999999999999, fit in 64 bits. from_chars takes no sign or space
// for an unsigned type, and the end check turns away "3x"; "007" is 7.
std::optional<std::size_t> indexOf(const std::string& component) {
  if (component.empty() || component.size() > 18) {
    return std::nullopt;
  }
  std::size_t index = 0;
  auto [end, ec] = std::from_chars(component.data(), component.data() + component.size(), index);
  if (ec != std::errc() || end != component.data() + component.size()) {
    return std::nullopt;
  }
  return index;
}

// The path up to and including component i, quoted, for messages. Built by appending: g++ 12
// at -O3 flags a literal joined onto a temporary string as an overlapping copy (-Wrestrict).
std::string prefix(const std::vector<std::string>& components, std::size_t i) {
  std::string out = "'";
  for (std::size_t k = 0; k <= i; ++k) {
    if (k) {
      out += ':';
    }
    out += escapeKey(components[k]);
  }
  out += '\'';
  return out;
}

}  // namespace

std::string escapeKey(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == ':' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

kt::Result<KeyPath> KeyPath::parse(std::string_view text) {
  // Starting with one empty component makes "" the path to the empty key and "a:" the two keys "a"
  // and "". The text a\:b:c gives "a:b" and "c".
  std::vector<std::string> components(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      if (i + 1 == text.size() || (text[i + 1] != ':' && text[i + 1] != '\\')) {
        return kt::failure("in the key path '" + std::string(text) +
                           "', a backslash must come before ':' or '\\' (write '\\\\' for a backslash)");
      }
      components.back() += text[++i];
    } else if (c == ':') {
      components.emplace_back();
    } else {
      components.back() += c;
    }
  }
  return KeyPath(std::move(components), std::string(text));
}

KeyPath::Lookup KeyPath::find(const PlistDictionary& root) const {
  const PlistDictionary* dictionary = &root;
  const PlistValue* current = nullptr;
  for (std::size_t i = 0; i < components_.size(); ++i) {
    const std::string& component = components_[i];
    // current is null just for the first component, which is looked up in root. From the second
    // on, i is at least 1, so prefix(components_, i - 1) names the container reached so far.
    if (current) {
      if (const auto* d = current->get<PlistDictionary>()) {
        dictionary = d;
      } else if (const auto* a = current->get<PlistArray>()) {
        auto index = indexOf(component);
        if (!index) {
          return {nullptr, true, prefix(components_, i - 1) + " is an array: index it with a number"};
        }
        // An index past the end counts as missing, not blocked, which lets set go on to slot and
        // append.
        if (*index >= a->size()) {
          return {nullptr, false,
                  prefix(components_, i - 1) + " has " + std::to_string(a->size()) + " elements, no " +
                      std::to_string(*index)};
        }
        current = &(*a)[*index];
        continue;
      } else {
        return {nullptr, true,
                prefix(components_, i - 1) + " is " + kindName(*current) + ", not a dictionary or array"};
      }
    }
    auto it = dictionary->find(component);
    if (it == dictionary->end()) {
      return {nullptr, false, std::string("no key ").append(prefix(components_, i))};
    }
    current = &it->second;
  }
  return {current, false, {}};
}

// Returns the place of the last component itself, a pointer into root that holds only until the
// containers around it change. In an empty root, A:B makes A a dictionary and B a default value
// for the caller to fill.
kt::Result<PlistValue*> KeyPath::slot(PlistDictionary& root) const {
  PlistDictionary* dictionary = &root;
  PlistValue* current = nullptr;
  for (std::size_t i = 0; i < components_.size(); ++i) {
    const std::string& component = components_[i];
    if (current) {
      if (auto* d = current->get<PlistDictionary>()) {
        dictionary = d;
      } else if (auto* a = current->get<PlistArray>()) {
        auto index = indexOf(component);
        if (!index || *index > a->size()) {
          return kt::failure(prefix(components_, i - 1) + " is an array of " + std::to_string(a->size()) +
                             " elements: give an index from 0 to " + std::to_string(a->size()));
        }
        if (*index == a->size()) {
          // Only the last component may append; a new element on the way is a dictionary.
          a->push_back(i + 1 == components_.size() ? PlistValue() : PlistValue(PlistDictionary{}));
        }
        // Taken after the push_back above, which may move the elements.
        current = &(*a)[*index];
        continue;
      } else {
        return kt::failure(prefix(components_, i - 1) + " is " + kindName(*current) +
                           ", not a dictionary or array");
      }
    }
    auto [it, inserted] = dictionary->try_emplace(component);
    if (inserted && i + 1 < components_.size()) {
      it->second = PlistValue(PlistDictionary{});
    }
    current = &it->second;
  }
  return current;
}

kt::Result<void> KeyPath::set(PlistDictionary& root, PlistValue value) const {
  // Checked on a lookup first, so that a refused path leaves no dictionary made on the way.
  if (auto found = find(root); found.blocked) {
    return kt::failure(found.why);
  }
  // slot can still refuse an index beyond the end: with 2 elements, 2 appends and 3 fails. Nothing
  // has been made by then, because whatever slot creates on the way is a dictionary, so an array
  // it meets was there before.
  PlistValue* target = KT_TRY(slot(root));
  *target = std::move(value);
  return {};
}

KeyPath::Removal KeyPath::remove(PlistDictionary& root) const {
  Lookup found = find(root);
  if (!found.value) {
    return {false, found.blocked, found.why};
  }
  // slot on an empty parent path would return null, so a top-level key is erased from root
  // directly.
  if (components_.size() == 1) {
    root.erase(components_[0]);
    return {true, false, {}};
  }
  // The container holding the last component: found above, so every step exists.
  KeyPath parent(std::vector<std::string>(components_.begin(), components_.end() - 1), text_);
  auto container = parent.slot(root);
  if (auto* d = (*container)->get<PlistDictionary>()) {
    d->erase(components_.back());
  } else if (auto* a = (*container)->get<PlistArray>()) {
    // find has already reached an element through this array, so the last component is known to be
    // an index within it.
    a->erase(a->begin() + static_cast<std::ptrdiff_t>(*indexOf(components_.back())));
  }
  return {true, false, {}};
}

std::string separatorHint(std::string_view typed, const PlistDictionary& root) {
  if (typed.find('.') == std::string_view::npos || typed.find(':') != std::string_view::npos) {
    return {};
  }
  std::string withColons(typed);
  std::replace(withColons.begin(), withColons.end(), '.', ':');
  auto path = KeyPath::parse(withColons);
  // The hint is given only when the respelled path leads somewhere: "Window.Frame" gets it if
  // "Window:Frame" names a value. Every dot is turned, so a key that contains one itself is not
  // matched.
  if (!path || !path->find(root).value) {
    return {};
  }
  return "; key paths separate keys with ':' (" + PlistText::forPerson(withColons) + ")";
}
