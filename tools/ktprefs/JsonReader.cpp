/*
 * Turns JSON text into a property-list value while the parser runs, using a stack of half-built
 * containers. Opening an object or array pushes a frame, each finished value goes through add into
 * the innermost frame, and closing a container pops its frame and adds the result to the one
 * below, or makes it the root. One-member objects with a type tag become data, dates, reals or
 * dictionaries as they close. A callback that returns false ends the parse, and the first reason
 * is kept for take.
 */
#include "JsonReader.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Foundation/PropertyListReader.h"
#include "ValueInput.h"

namespace JsonReader {

namespace {

using Json = nlohmann::json;

// Builds the value as the parser reports it; the first error stops the parse.
class Builder : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return refuse("null has no property-list type"); }
  bool boolean(bool v) override { return add(PlistValue(v)); }
  bool number_integer(number_integer_t v) override { return add(PlistValue(static_cast<std::int64_t>(v))); }
  bool number_unsigned(number_unsigned_t v) override {
    return add(PlistValue(PlistInteger::fromUnsigned(static_cast<std::uint64_t>(v))));
  }
  // 2^64, written 18446744073709551616, arrives here with no point or exponent in its text and is
  // refused, while 1e3 passes as the real 1000.
  bool number_float(number_float_t v, const string_t& text) override {
    // nlohmann reads an integer too large for 64 bits as a real; that would change it.
    if (text.find_first_of(".eE") == std::string::npos) {
      return refuse("the integer " + text + " is outside the 64-bit range");
    }
    if (!std::isfinite(v)) {
      return refuse("the number " + text + " is too large for a real");
    }
    return add(PlistValue(static_cast<double>(v)));
  }
  bool string(string_t& v) override { return add(PlistValue(std::move(v))); }
  bool binary(binary_t&) override { return refuse("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    // A member enters the dictionary once its value is complete, which is before the next key
    // comes, so this lookup sees every earlier key of the object.
    if (f.dictionary.find(k) != f.dictionary.end()) {
      return refuse("the key '" + k + "' is given twice");
    }
    f.key = std::move(k);
    return true;
  }
  bool end_object() override {
    // The frame comes off the stack before add runs, so that the value lands in the enclosing
    // container and not in itself. When tagged refuses, value is empty and the && returns false,
    // which ends the parse.
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    auto value = f.literal ? PlistValue(std::move(f.dictionary)) : tagged(std::move(f.dictionary));
    return value && add(std::move(*value));
  }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    return add(PlistValue(std::move(f.array)));
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    if (!error_) {
      std::string what = ex.what();
      // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without the tag.
      if (auto end = what.find("] "); end != std::string::npos) {
        what.erase(0, end + 2);
      }
      error_ = "not JSON (byte " + std::to_string(position) + "): " + what;
    }
    return false;
  }

  kt::Result<PlistValue> take() {
    // The error is looked at before the root: for the text "1 2" the root is already 1 when the
    // parser objects to the second value.
    if (error_) {
      return kt::failure(*error_);
    }
    if (!root_) {
      return kt::failure("no JSON value");
    }
    return std::move(*root_);
  }

 private:
  struct Frame {
    bool isObject;
    bool literal = false;  // the value of a "$dict" member: its own members are not tags
    PlistArray array;
    PlistDictionary dictionary;
    std::string key;
  };

  bool open(bool isObject) {
    if (static_cast<int>(frames_.size()) >= PropertyListReader::kMaxNesting) {
      return refuse("nested deeper than " + std::to_string(PropertyListReader::kMaxNesting) + " levels");
    }
    // Only the object a "$dict" wrapper holds is literal; a "$dict" key inside that object is
    // one of its own members, whose value is read as ever.
    const bool literal = isObject && !frames_.empty() && frames_.back().isObject && !frames_.back().literal &&
                         frames_.back().key == "$dict" && frames_.back().dictionary.empty();
    // For {"$dict": {"$data": "x"}} the inner object opens while the outer frame holds the key
    // "$dict" and no members, so it is literal and closes as a plain dictionary instead of being
    // decoded as base64.
    frames_.push_back(Frame{isObject, literal, {}, {}, {}});
    return true;
  }

  bool add(PlistValue v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = frames_.back();
    if (f.isObject) {
      // key() has already refused duplicates, so emplace finds the place free.
      f.dictionary.emplace(std::move(f.key), std::move(v));
    } else {
      f.array.push_back(std::move(v));
    }
    return true;
  }

  bool refuse(std::string why) {
    if (!error_) {
      error_ = std::move(why);
    }
    return false;
  }

  std::optional<PlistValue> tagged(PlistDictionary d) {
    if (d.size() != 1) {
      return PlistValue(std::move(d));
    }
    auto& [tag, value] = *d.begin();
    // Null unless the value is a string; the branches below test it before reading through it.
    const std::string* text = value.get<std::string>();
    if (tag == "$data") {
      auto bytes = text ? ValueInput::base64(*text) : kt::failure("not a string");
      if (!bytes) {
        refuse("\"$data\" takes a base64 string: " + bytes.error().message);
        return std::nullopt;
      }
      return PlistValue(std::move(*bytes));
    }
    if (tag == "$date") {
      if (const double* seconds = value.get<double>()) {
        return PlistValue(PlistDate{*seconds});
      }
      // A whole number such as {"$date": 5} arrives as an integer, not a double. isBigUnsigned
      // picks the getter that keeps values above the signed range.
      if (const PlistInteger* seconds = value.get<PlistInteger>()) {
        return PlistValue(PlistDate{seconds->isBigUnsigned() ? static_cast<double>(seconds->asUnsigned())
                                                             : static_cast<double>(seconds->asSigned())});
      }
      if (text && (*text == "NaN" || *text == "Infinity" || *text == "-Infinity")) {
        return PlistValue(PlistDate{*text == "NaN"        ? std::nan("")
                                    : *text == "Infinity" ? HUGE_VAL
                                                          : -HUGE_VAL});
      }
      auto date = text ? ValueInput::date(*text) : kt::failure("not a string");
      if (!date) {
        refuse("\"$date\" takes an ISO 8601 string or seconds since 2001: " + date.error().message);
        return std::nullopt;
      }
      return PlistValue(*date);
    }
    if (tag == "$real") {
      if (text && (*text == "NaN" || *text == "Infinity" || *text == "-Infinity")) {
        return PlistValue(*text == "NaN" ? std::nan("") : *text == "Infinity" ? HUGE_VAL : -HUGE_VAL);
      }
      // A real passes through, so {"$real": 1.5} is 1.5; {"$real": 1} holds an integer and is
      // refused.
      if (value.is<double>()) {
        return value;
      }
      refuse("\"$real\" takes \"NaN\", \"Infinity\" or \"-Infinity\"");
      return std::nullopt;
    }
    if (tag == "$dict") {
      if (!value.is<PlistDictionary>()) {
        refuse("\"$dict\" takes an object");
        return std::nullopt;
      }
      return value;
    }
    return dictionaryOrUid(std::move(d));
  }

  std::vector<Frame> frames_;
  std::optional<PlistValue> root_;
  std::optional<std::string> error_;
};

}  // namespace

kt::Result<PlistValue> parse(std::string_view text) {
  Builder builder;
  // With a SAX handler, nlohmann reports every fault through parse_error instead of throwing.
  Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true);
  // The result of sax_parse is not needed, as a stopped parse has left its reason in error_. Its
  // last argument, true, makes text after the value an error.
  return builder.take();
}

}  // namespace JsonReader
