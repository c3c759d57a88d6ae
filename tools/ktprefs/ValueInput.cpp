#include "ValueInput.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>

#include "Foundation/Base64.h"
#include "Foundation/NSString.h"
#include "KeyPath.h"

namespace ValueInput {

namespace {

// The span is 11323 days of 86400 seconds: 31 years of 365 days plus the 8 leap days from 1972 to
// 2000. date subtracts it from a sum that counts from 1970.
constexpr double kSecondsFrom1970To2001 = 978307200.0;

// Only ASCII letters change, whatever the locale; the bytes of longer UTF-8 sequences pass
// through.
std::string lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// Days from 1970-01-01 to the civil date (Howard Hinnant's days_from_civil).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last, so
  // the month formula below needs no leap-year case. 2024-02-29 is worked out with y = 2023.
  y -= m <= 2;
  // Division truncates toward zero, so the shift by 399 rounds a negative year down to its era and
  // keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Months run from March = 0 to February = 11. For February 29 this gives (153 * 11 + 2) / 5 + 28
  // = 365.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 2024-02-29, era 5 and doe 8765 give 730485 + 8765 - 719468 = 19782 days.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned daysIn(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12, as it indexes the table; date checks the month before calling this.
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n digits at text[pos].
std::optional<unsigned> digits(std::string_view text, std::size_t& pos, std::size_t n) {
  // A failure leaves pos where it was; it moves only once all n digits are read. Callers ask for 2
  // or 4, so value cannot overflow.
  if (pos + n > text.size()) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  pos += n;
  return value;
}

std::optional<PlistData> hex(std::string_view text) {
  if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) {
    text.remove_prefix(2);
  }
  if (text.size() % 2 != 0) {
    return std::nullopt;
  }
  PlistData out;
  out.bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hexDigitValue(text[i]);
    const int low = hexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    out.bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return out;
}

}  // namespace

kt::Result<bool> boolean(std::string_view text) {
  const std::string word = lowercase(text);
  for (std::size_t i = 0; i < std::size(kBooleanWords); ++i) {
    if (word == kBooleanWords[i]) {
      return i % 2 == 0;
    }
  }
  return kt::failure("--bool takes true or false (or yes/no, 1/0), not '" + std::string(text) + "'");
}

kt::Result<PlistInteger> integer(std::string_view text) {
  const std::string given(text);
  // from_chars takes no leading '+', so it is cut here; given keeps the text as typed for the
  // message.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  const char* end = text.data() + text.size();
  std::int64_t signedValue = 0;
  auto parsed = std::from_chars(text.data(), end, signedValue);
  // from_chars stops without an error at the first character it cannot use, so the pointer test is
  // what refuses 12x.
  if (!text.empty() && parsed.ec == std::errc() && parsed.ptr == end) {
    return PlistInteger(signedValue);
  }
  // Values above 9223372036854775807 overflow the signed parse and get a second, unsigned try.
  // Negative text skips it and fails.
  if (!text.empty() && text.front() != '-') {
    std::uint64_t unsignedValue = 0;
    parsed = std::from_chars(text.data(), end, unsignedValue);
    if (parsed.ec == std::errc() && parsed.ptr == end) {
      return PlistInteger::fromUnsigned(unsignedValue);
    }
  }
  return kt::failure("--int takes an integer from -9223372036854775808 to 18446744073709551615, not '" +
                     given + "'");
}

kt::Result<double> real(std::string_view text) {
  const std::string given(text);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  const char* end = text.data() + text.size();
  double value = 0;
  auto parsed = std::from_chars(text.data(), end, value);
  // A magnitude too large for a double, such as 1e999, sets ec and is refused instead of becoming
  // infinity.
  if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end) {
    return kt::failure("--real takes a real number such as 1.5 or -2e10, not '" + given + "'");
  }
  return value;
}

kt::Result<PlistData> base64(std::string_view text) {
  auto bytes = decodeBase64(text, Base64Input::Exact);
  if (!bytes) {
    return kt::failure(std::string("'").append(text).append("' is not base64 (with its '=' padding)"));
  }
  return PlistData{std::move(*bytes)};
}

kt::Result<PlistData> data(std::string_view text) {
  if (text.rfind("base64:", 0) == 0) {
    return base64(text.substr(7));
  }
  // Hex goes first, so text valid as both is taken as hex: abcd becomes the two bytes AB CD, while
  // base64:abcd gives three bytes.
  if (auto bytes = hex(text)) {
    return *bytes;
  }
  if (auto bytes = base64(text)) {
    return *bytes;
  }
  return kt::failure("--data takes hexadecimal digits (such as 0a1b2c) or base64 (such as AP9oaQ==), not '" +
                     std::string(text) + "'");
}

kt::Result<PlistDate> date(std::string_view text) {
  auto fail = [&] {
    return kt::failure(
        "--date takes an ISO 8601 date such as 2024-02-29 or 2024-02-29T13:45:10Z (years 1 to "
        "9999), not '" +
        std::string(text) + "'");
  };
  std::size_t pos = 0;
  auto year = digits(text, pos, 4);
  // The pos++ inside the condition steps over the '-' as it is tested, and the short-circuit keeps
  // the read within the text and the optional set before it is used.
  bool ok = year && *year >= 1 && pos < text.size() && text[pos++] == '-';
  auto month = ok ? digits(text, pos, 2) : std::nullopt;
  ok = ok && month && *month >= 1 && *month <= 12 && pos < text.size() && text[pos++] == '-';
  auto day = ok ? digits(text, pos, 2) : std::nullopt;
  if (!ok || !day || *day < 1 || *day > daysIn(*year, *month)) {
    return fail();
  }
  double seconds = static_cast<double>(daysFromCivil(*year, *month, *day)) * 86400.0;
  // Without a time, the date stands for midnight UTC.
  if (pos < text.size()) {
    if (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ') {
      return fail();
    }
    ++pos;
    auto hour = digits(text, pos, 2);
    ok = hour && *hour < 24 && pos < text.size() && text[pos++] == ':';
    auto minute = ok ? digits(text, pos, 2) : std::nullopt;
    ok = ok && minute && *minute < 60;
    std::optional<unsigned> second = 0;
    if (ok && pos < text.size() && text[pos] == ':') {
      ++pos;
      second = digits(text, pos, 2);
      ok = second && *second < 60;
    }
    if (!ok) {
      return fail();
    }
    std::int64_t micros = 0;
    if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
      ++pos;
      std::size_t count = 0;
      for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++count) {
        // Digits past the sixth are accepted only as zeros, so .2500000 passes and .1234567 is
        // refused rather than rounded.
        if (count < 6) {
          micros = micros * 10 + (text[pos] - '0');
        } else if (text[pos] != '0') {
          return kt::failure("--date keeps fractions of a second to the microsecond: '" + std::string(text) +
                             "' has more");
        }
      }
      if (count == 0) {
        return fail();
      }
      // Scales a short fraction to microseconds: .25 is read as 25 and becomes 250000.
      for (; count < 6; ++count) {
        micros *= 10;
      }
    }
    // For 2024-02-29T13:45:10Z this is 1709164800 + 49510 = 1709214310, which the epoch shift
    // turns into 730907110.
    seconds += *hour * 3600.0 + *minute * 60.0 + *second;
    int offset = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
      ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
      const int sign = text[pos++] == '+' ? 1 : -1;
      auto zoneHours = digits(text, pos, 2);
      std::optional<unsigned> zoneMinutes = 0;
      // Minutes may be missing, but anything after the hours must supply them: +01, +0100 and
      // +01:00 agree, while "+01:" fails.
      if (zoneHours && pos < text.size()) {
        if (text[pos] == ':') {
          ++pos;
        }
        zoneMinutes = digits(text, pos, 2);
      }
      if (!zoneHours || !zoneMinutes || *zoneHours > 23 || *zoneMinutes > 59) {
        return fail();
      }
      offset = sign * static_cast<int>(*zoneHours * 3600 + *zoneMinutes * 60);
    }
    if (pos != text.size()) {
      return fail();
    }
    // A zone ahead of UTC is subtracted: 13:45+01:00 is 12:45 UTC. This can carry a date at either
    // end out of years 1 to 9999; firstUnkeepable tests that range, not this function.
    seconds -= offset;
    // Whole seconds and the fraction added apart, so the fraction is not rounded away by the
    // larger sum before the epoch shift.
    return PlistDate{(seconds - kSecondsFrom1970To2001) + static_cast<double>(micros) / 1e6};
  }
  return PlistDate{seconds - kSecondsFrom1970To2001};
}

bool validUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8SequenceLength(text, i);
    // A length of 0 marks a malformed sequence; returning here also keeps the loop from standing
    // still.
    if (n == 0) {
      return false;
    }
    i += n;
  }
  return true;
}

std::optional<std::string> badText(std::string_view text, bool isKey) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      // Carriage return is refused even in strings.
      if (isKey || (c != '\t' && c != '\n')) {
        char code[8];
        std::snprintf(code, sizeof code, "0x%02X", c);
        return std::string("holds the control character ") + code +
               (isKey ? ", which no key may hold" : ", which the preferences file cannot keep");
      }
      ++i;
      continue;
    }
    const std::size_t n = utf8SequenceLength(text, i);
    if (n == 0) {
      return "is not valid UTF-8 (byte " + std::to_string(i) + ")";
    }
    i += n;
  }
  return std::nullopt;
}

std::optional<std::string> firstUnkeepable(const PlistValue& value, const std::string& path) {
  const std::string where = path.empty() ? "the value" : "'" + path + "'";
  if (const auto* s = value.get<std::string>()) {
    if (auto why = badText(*s, false)) {
      return where + " " + *why;
    }
  } else if (const auto* a = value.get<PlistArray>()) {
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (auto why = firstUnkeepable((*a)[i], path + (path.empty() ? "" : ":") + std::to_string(i))) {
        return why;
      }
    }
  } else if (const auto* dictionary = value.get<PlistDictionary>()) {
    if (dictionary->size() == 1 && !dictionaryOrUid(*dictionary).is<PlistDictionary>()) {
      return where +
             " would be a dictionary holding only 'CF$UID', which reads back as a UID, not a dictionary";
    }
    for (const auto& [key, member] : *dictionary) {
      const std::string memberPath = path + (path.empty() ? "" : ":") + escapeKey(key);
      if (auto why = badText(key, true)) {
        return "the key '" + memberPath + "' " + *why;
      }
      if (auto why = firstUnkeepable(member, memberPath)) {
        return why;
      }
    }
  }
  return std::nullopt;
}

}  // namespace ValueInput
