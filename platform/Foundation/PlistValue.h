#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// One element of a property list, held by value. Containers nest by value too; only the
// top-level dictionary that is handed around by identity is a reference type
// (NSMutableDictionary).
class PlistValue;

using PlistArray = std::vector<PlistValue>;
// Sorted by key: files come out in a stable order.
using PlistDictionary = std::map<std::string, PlistValue, std::less<>>;

struct PlistData {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const PlistData&, const PlistData&) = default;
};

// Seconds since 2001-01-01 00:00:00 UTC, the property-list epoch.
struct PlistDate {
  double secondsSince2001 = 0;
  friend bool operator==(const PlistDate&, const PlistDate&) = default;
};

// A keyed-archiver object reference (binary files only; written to XML as a CF$UID dictionary).
struct PlistUid {
  std::uint64_t value = 0;
  friend bool operator==(const PlistUid&, const PlistUid&) = default;
};

// An integer over the whole signed and unsigned 64-bit range. Values that fit int64 are held
// signed; only values above INT64_MAX are held unsigned, so equal numbers compare equal.
class PlistInteger {
 public:
  constexpr PlistInteger() = default;
  constexpr PlistInteger(std::int64_t v) : bits_(static_cast<std::uint64_t>(v)), unsigned_(false) {}
  static constexpr PlistInteger fromUnsigned(std::uint64_t v) {
    PlistInteger i;
    i.bits_ = v;
    i.unsigned_ = v > static_cast<std::uint64_t>(INT64_MAX);
    return i;
  }
  // True for values above INT64_MAX.
  constexpr bool isBigUnsigned() const { return unsigned_; }
  constexpr std::int64_t asSigned() const { return static_cast<std::int64_t>(bits_); }
  constexpr std::uint64_t asUnsigned() const { return bits_; }
  constexpr bool isZero() const { return bits_ == 0; }
  std::string toString() const;

  friend constexpr bool operator==(const PlistInteger&, const PlistInteger&) = default;

 private:
  std::uint64_t bits_ = 0;
  bool unsigned_ = false;
};

class PlistValue {
 public:
  enum class Kind { Boolean, Integer, Real, String, Data, Date, Uid, Array, Dictionary };
  using Storage = std::variant<bool, PlistInteger, double, std::string, PlistData, PlistDate, PlistUid,
                               PlistArray, PlistDictionary>;

  PlistValue() : storage_(false) {}
  PlistValue(bool v) : storage_(v) {}
  PlistValue(PlistInteger v) : storage_(v) {}
  PlistValue(int v) : storage_(PlistInteger(std::int64_t{v})) {}
  PlistValue(std::int64_t v) : storage_(PlistInteger(v)) {}
  PlistValue(double v) : storage_(v) {}
  PlistValue(std::string v) : storage_(std::move(v)) {}
  PlistValue(const char* v) : storage_(std::string(v)) {}
  PlistValue(PlistData v) : storage_(std::move(v)) {}
  PlistValue(PlistDate v) : storage_(v) {}
  PlistValue(PlistUid v) : storage_(v) {}
  PlistValue(PlistArray v) : storage_(std::move(v)) {}
  PlistValue(PlistDictionary v) : storage_(std::move(v)) {}

  Kind kind() const { return static_cast<Kind>(storage_.index()); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(storage_);
  }
  // Null when the value is of another kind.
  template <class T>
  const T* get() const {
    return std::get_if<T>(&storage_);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&storage_);
  }
  const Storage& storage() const { return storage_; }

  friend bool operator==(const PlistValue&, const PlistValue&) = default;

 private:
  Storage storage_;
};

// NSNumber's boolean value object and its reading, as the preferences file holds them.
namespace NSNumber {
inline PlistValue numberWithBool(bool value) {
  return PlistValue(value);
}
}  // namespace NSNumber

// A dictionary as a file holds it: the one-key {CF$UID: n} dictionary by which XML spells a
// keyed-archiver UID (n not negative) is that UID; any other is itself.
PlistValue dictionaryOrUid(PlistDictionary entries);
// Whether a dictionary has that shape, and so would read back as a UID.
bool readsAsUid(const PlistDictionary& entries);

// Where `key` goes in `entries`: the entry at or after it, for emplace_hint. Keys in ascending or
// descending order (as writers leave them) cost constant time, any other order a lookup. The
// entry found holds `key` itself when the key is there already.
PlistDictionary::iterator placeForKey(PlistDictionary& entries, std::string_view key);

// The boolean reading of a value: a boolean is itself; a number is true when not zero; a string
// reads as NSString's boolValue does (after leading blanks, an optional sign and zeros, true when
// it starts with Y, y, T, t or a digit 1-9); anything else is false.
bool boolValue(const PlistValue& value);
