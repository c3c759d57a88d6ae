/*
 * Turns a PlistValue into binary property-list bytes and checks them before handing them out.
 * toBinary builds a libplist tree from the value, serialises it, parses the bytes again and walks
 * both values side by side; the first place where they differ becomes the error text. Because of
 * that last step, the building code can pass on a value libplist would change without testing for
 * it.
 */
#include "BinaryPlistWriter.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <span>

#include <plist/plist.h>

#include "Foundation/PropertyListReader.h"
#include "KeyPath.h"

namespace BinaryPlistWriter {

namespace {

struct FreePlist {
  void operator()(plist_t node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, FreePlist>;

// libplist's dates: whole seconds since 2001 in 32 bits, and microseconds.
Node dateNode(double seconds) {
  // floor, not truncation, keeps the fraction from going negative: -1.25 gives whole -2 and 750000
  // microseconds. The range is tested before the cast below, because converting an out-of-range
  // double to a 32-bit integer is undefined.
  const double whole = std::floor(seconds);
  if (!std::isfinite(seconds) || whole < INT32_MIN || whole > INT32_MAX) {
    return Node(plist_new_date(0, 0));  // comes back unequal, so the write fails with its key
  }
  const auto micros = static_cast<std::int32_t>(std::llround((seconds - whole) * 1e6));
  return Node(plist_new_date(static_cast<std::int32_t>(whole), micros));
}

// Each node is owned here until it is handed to its parent, which then frees it.
Node build(const PlistValue& v) {
  if (auto b = v.get<bool>()) {
    return Node(plist_new_bool(*b ? 1 : 0));
  }
  if (auto i = v.get<PlistInteger>()) {
    return Node(plist_new_uint(i->asUnsigned()));
  }
  if (auto r = v.get<double>()) {
    return Node(plist_new_real(*r));
  }
  if (auto s = v.get<std::string>()) {
    // c_str() ends at the first NUL, so a string holding one is stored cut short and then found
    // unequal by the read-back in toBinary.
    return Node(plist_new_string(s->c_str()));
  }
  if (auto d = v.get<PlistData>()) {
    return Node(plist_new_data(reinterpret_cast<const char*>(d->bytes.data()), d->bytes.size()));
  }
  if (auto date = v.get<PlistDate>()) {
    return dateNode(date->secondsSince2001);
  }
  if (auto uid = v.get<PlistUid>()) {
    return Node(plist_new_uid(uid->value));
  }
  if (auto array = v.get<PlistArray>()) {
    Node node(plist_new_array());
    for (const PlistValue& element : *array) {
      plist_array_append_item(node.get(), build(element).release());
    }
    return node;
  }
  // Whatever passed the tests above is taken to be a dictionary, and the pointer is used
  // unchecked. A new kind of PlistValue needs its own branch before this line.
  Node node(plist_new_dict());
  for (const auto& [key, member] : *v.get<PlistDictionary>()) {
    plist_dict_set_item(node.get(), key.c_str(), build(member).release());
  }
  return node;
}

// Where two values first differ, as a key path ("" for the values themselves).
std::optional<std::string> firstDifference(const PlistValue& a, const PlistValue& b,
                                           const std::string& path) {
  const auto* da = a.get<PlistDictionary>();
  const auto* db = b.get<PlistDictionary>();
  if (da && db) {
    for (const auto& [key, member] : *da) {
      // The separator is left out at the root: key a gives "a", and element 2 of an array under it
      // gives "a:2".
      const std::string p = path + (path.empty() ? "" : ":") + escapeKey(key);
      auto other = db->find(key);
      if (other == db->end()) {
        return p;
      }
      if (auto d = firstDifference(member, other->second, p)) {
        return d;
      }
    }
    // Each key of a is in b with an equal member by now, so a difference in size means extra keys
    // in b, reported at the dictionary's own path.
    return da->size() == db->size() ? std::nullopt : std::optional<std::string>(path);
  }
  const auto* aa = a.get<PlistArray>();
  const auto* ab = b.get<PlistArray>();
  // Arrays of different lengths skip this block and reach the final comparison, which reports the
  // array's path rather than an element's.
  if (aa && ab && aa->size() == ab->size()) {
    for (std::size_t i = 0; i < aa->size(); ++i) {
      if (auto d =
              firstDifference((*aa)[i], (*ab)[i], path + (path.empty() ? "" : ":") + std::to_string(i))) {
        return d;
      }
    }
    return std::nullopt;
  }
  // NaN is the one value unequal to itself that still comes back as it went.
  const auto* ra = a.get<double>();
  const auto* rb = b.get<double>();
  if (ra && rb && std::isnan(*ra) && std::isnan(*rb)) {
    return std::nullopt;
  }
  return a == b ? std::nullopt : std::optional<std::string>(path);
}

}  // namespace

kt::Result<std::string> toBinary(const PlistValue& root) {
  Node node = build(root);
  char* buffer = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(node.get(), &buffer, &length);
  // plist_to_bin hands us the buffer; plist_to_bin_free gives it back.
  std::unique_ptr<char, void (*)(char*)> owned(buffer, plist_to_bin_free);
  if (!buffer) {
    return kt::failure("libplist could not write the binary form");
  }
  // Copied, because the libplist buffer is freed when this function returns.
  std::string bytes(buffer, length);
  auto back = PropertyListReader::parse(std::span<const char>(bytes.data(), bytes.size()));
  if (!back) {
    return kt::failure("the binary form libplist wrote does not read back (" + back.error().message + ")");
  }
  if (auto where = firstDifference(root, *back, "")) {
    return kt::failure((where->empty() ? std::string("the value") : "'" + *where + "'") +
                       " cannot be kept in the binary form libplist writes (it would come back changed)");
  }
  return bytes;
}

}  // namespace BinaryPlistWriter
