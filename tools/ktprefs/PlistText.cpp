/*
 * Turns strings, reals and dates into text for display. The string functions first look for bytes
 * a terminal might act on, and that choice decides whether and how the text is escaped. iso8601()
 * counts in whole microseconds since 1970 and falls back on realText() for dates it cannot put on
 * a calendar.
 */
#include "PlistText.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "Foundation/CivilDate.h"
#include "Foundation/NSString.h"

namespace PlistText {

namespace {

// Seconds from 1970-01-01 to 2001-01-01, the property-list epoch.
constexpr double kSecondsFrom1970To2001 = 978307200.0;

// U+0080 to U+009F, which UTF-8 spells 0xc2 0x80 to 0xc2 0x9f.
bool holdsC1(std::string_view bytes) {
  // Stops one short, as each step looks at a pair. 0xc2 0x9b is a match, while 0xc2 0xa0, the
  // no-break space, is not.
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    if (static_cast<unsigned char>(bytes[i]) == 0xc2 && static_cast<unsigned char>(bytes[i + 1]) < 0xa0 &&
        static_cast<unsigned char>(bytes[i + 1]) >= 0x80) {
      return true;
    }
  }
  return false;
}

// A C1 control is well-formed UTF-8, so KeptWhenUtf8 would let it through. One of them switches
// the whole text to Escaped.
NonAscii nonAsciiFor(std::string_view bytes) {
  return holdsC1(bytes) ? NonAscii::Escaped : NonAscii::KeptWhenUtf8;
}

}  // namespace

bool holdsControls(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x20 || c == 0x7f) {
      return true;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = utf8SequenceLength(bytes, i);
    // A length of 0 marks a malformed sequence. Returning here also matters to the loop, which
    // would otherwise not move on.
    if (length == 0) {
      return true;
    }
    i += length;
  }
  // The loop steps over C1 controls as ordinary two-byte sequences, so they need a search of their
  // own.
  return holdsC1(bytes);
}

std::string forPerson(std::string_view bytes) {
  return holdsControls(bytes) ? escapedBytes(bytes, nonAsciiFor(bytes)) : std::string(bytes);
}

std::string quotedForPerson(std::string_view bytes) {
  return quotedBytes(bytes, nonAsciiFor(bytes));
}

std::string realText(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value > 0 ? "Infinity" : "-Infinity";
  }
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;  // 64 characters hold the shortest form of any double.
  std::string text(buffer, end);
  // 1 comes out as "1" and becomes "1.0". "1e+30" already reads as a real and is left alone.
  if (text.find_first_of(".e") == std::string::npos) {
    text += ".0";
  }
  return text;
}

std::string iso8601(const PlistDate& date) {
  const double unixSeconds = date.secondsSince2001 + kSecondsFrom1970To2001;
  if (!std::isfinite(unixSeconds)) {
    return realText(unixSeconds);
  }
  // Beyond about 285,000 years the microseconds no longer fit 64 bits; such a date is plainly
  // not a date, so give its seconds since 2001 as a real rather than a wrong calendar date.
  if (std::fabs(unixSeconds) >= 9.0e12) {
    return realText(date.secondsSince2001);
  }
  // The bound above keeps the product under 9.0e18, within the 64-bit limit of about 9.22e18.
  const auto micros = static_cast<std::int64_t>(std::llround(unixSeconds * 1e6));
  constexpr std::int64_t kMicrosPerDay = 86400LL * 1000000LL;
  std::int64_t days = micros / kMicrosPerDay;
  std::int64_t microsOfDay = micros % kMicrosPerDay;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. One
  // microsecond before 1970 gives day 0 and -1, corrected to day -1 and 86399999999, which prints
  // as 1969-12-31T23:59:59.999999Z.
  if (microsOfDay < 0) {
    microsOfDay += kMicrosPerDay;
    --days;
  }
  const auto [year, month, day] = kt::civilFromDays(days);
  const std::int64_t secondsOfDay = microsOfDay / 1000000;
  const std::int64_t fraction = microsOfDay % 1000000;

  char buffer[96];
  int n = 0;
  if (year >= 0 && year <= 9999) {
    n = std::snprintf(buffer, sizeof buffer, "%04lld", static_cast<long long>(year));
  } else {
    // The width of 5 counts the sign: year -1 gives "-0001" and year 10000 gives "+10000".
    n = std::snprintf(buffer, sizeof buffer, "%+05lld", static_cast<long long>(year));
  }
  n += std::snprintf(
      buffer + n, sizeof buffer - static_cast<std::size_t>(n), "-%02u-%02uT%02lld:%02lld:%02lld", month, day,
      static_cast<long long>(secondsOfDay / 3600), static_cast<long long>(secondsOfDay / 60 % 60),
      static_cast<long long>(secondsOfDay % 60));
  std::string text(buffer, static_cast<std::size_t>(n));
  if (fraction != 0) {
    char digits[8];
    // The leading zeros carry the value: 50000 microseconds become "050000", then ".05" once the
    // trailing zeros go. The fraction is not 0 here, so the loop stops at a digit before the
    // string runs out.
    std::snprintf(digits, sizeof digits, "%06lld", static_cast<long long>(fraction));
    std::string f(digits);
    while (f.back() == '0') {
      f.pop_back();
    }
    text += "." + f;
  }
  return text + "Z";
}

}  // namespace PlistText
