#include "PropertyListWriter.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "CivilDate.h"
#include "PropertyListGuard.h"

namespace PropertyListWriter {

namespace {

constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";
constexpr std::string_view kFooter = "</plist>\n";
constexpr std::size_t kBase64LineLength = 76;

class XmlWriter {
 public:
  template <class Root>
  kt::Result<std::string> run(const Root& root) {
    out_.append(kHeader);
    if (auto written = write(root, 0); !written) {
      return tl::unexpected(written.error());
    }
    out_.append(kFooter);
    return std::move(out_);
  }

 private:
  void indent(int level) { out_.append(static_cast<std::size_t>(level), '\t'); }

  void element(int level, std::string_view name, std::string_view text) {
    indent(level);
    out_ += '<';
    out_.append(name);
    out_ += '>';
    out_.append(text);
    out_.append("</");
    out_.append(name);
    out_.append(">\n");
  }

  kt::Result<void> write(const PlistValue& v, int level) {
    return std::visit([&](const auto& x) { return write(x, level); }, v.storage());
  }

  kt::Result<void> write(bool b, int level) {
    indent(level);
    out_.append(b ? "<true/>\n" : "<false/>\n");
    return {};
  }

  kt::Result<void> write(const PlistInteger& i, int level) {
    element(level, "integer", i.toString());
    return {};
  }

  kt::Result<void> write(double d, int level) {
    if (std::isnan(d)) {
      element(level, "real", "nan");
    } else if (std::isinf(d)) {
      element(level, "real", d > 0 ? "+infinity" : "-infinity");
    } else {
      // The shortest text that reads back as the same double.
      char buffer[32];
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
      (void)ec;  // 32 characters always hold a double
      element(level, "real", std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
    }
    return {};
  }

  kt::Result<void> write(const std::string& s, int level) {
    indent(level);
    out_.append("<string>");
    if (auto escaped = text(s); !escaped) {
      return escaped;
    }
    out_.append("</string>\n");
    return {};
  }

  kt::Result<void> write(const PlistData& data, int level) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    indent(level);
    out_.append("<data>\n");
    const auto& b = data.bytes;
    std::size_t column = 0;
    auto put = [&](char c) {
      if (column == 0) {
        indent(level);
      }
      out_ += c;
      if (++column == kBase64LineLength) {
        out_ += '\n';
        column = 0;
      }
    };
    std::size_t i = 0;
    for (; i + 3 <= b.size(); i += 3) {
      std::uint32_t n = (std::uint32_t{b[i]} << 16) | (std::uint32_t{b[i + 1]} << 8) | b[i + 2];
      put(kAlphabet[(n >> 18) & 63]);
      put(kAlphabet[(n >> 12) & 63]);
      put(kAlphabet[(n >> 6) & 63]);
      put(kAlphabet[n & 63]);
    }
    if (std::size_t rest = b.size() - i; rest > 0) {
      std::uint32_t n = std::uint32_t{b[i]} << 16;
      if (rest == 2) {
        n |= std::uint32_t{b[i + 1]} << 8;
      }
      put(kAlphabet[(n >> 18) & 63]);
      put(kAlphabet[(n >> 12) & 63]);
      put(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
      put('=');
    }
    if (column != 0) {
      out_ += '\n';
    }
    indent(level);
    out_.append("</data>\n");
    return {};
  }

  kt::Result<void> write(const PlistDate& date, int level) {
    // Whole seconds, as the platform writes them: the fraction is lost in XML.
    constexpr double kUnixTo2001 = 978307200;
    double unixSeconds = std::floor(date.secondsSince2001) + kUnixTo2001;
    // Years 1 to 9999 are what the date format and every reader can carry.
    if (!(unixSeconds >= -62135596800.0 && unixSeconds < 253402300800.0)) {
      return kt::failure("property list: date outside the years 1 to 9999");
    }
    auto seconds = static_cast<std::int64_t>(unixSeconds);
    std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    std::int64_t secondOfDay = seconds - days * 86400;
    kt::CivilDate civil = kt::civilFromDays(days);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ",
                  static_cast<long long>(civil.year), civil.month, civil.day,
                  static_cast<long long>(secondOfDay / 3600), static_cast<long long>(secondOfDay / 60 % 60),
                  static_cast<long long>(secondOfDay % 60));
    element(level, "date", buffer);
    return {};
  }

  kt::Result<void> write(const PlistUid& uid, int level) {
    // Its dictionary is one more level of nesting for the reader.
    if (level >= PropertyListGuard::kMaxNesting) {
      return kt::failure("property list: nested too deeply to write");
    }
    indent(level);
    out_.append("<dict>\n");
    indent(level + 1);
    out_.append("<key>CF$UID</key>\n");
    element(level + 1, "integer", std::to_string(uid.value));
    indent(level);
    out_.append("</dict>\n");
    return {};
  }

  kt::Result<void> write(const PlistArray& items, int level) {
    if (level >= PropertyListGuard::kMaxNesting) {
      return kt::failure("property list: nested too deeply to write");
    }
    indent(level);
    if (items.empty()) {
      out_.append("<array/>\n");
      return {};
    }
    out_.append("<array>\n");
    for (const auto& item : items) {
      if (auto written = write(item, level + 1); !written) {
        return written;
      }
    }
    indent(level);
    out_.append("</array>\n");
    return {};
  }

  kt::Result<void> write(const PlistDictionary& entries, int level) {
    if (level >= PropertyListGuard::kMaxNesting) {
      return kt::failure("property list: nested too deeply to write");
    }
    indent(level);
    if (entries.empty()) {
      out_.append("<dict/>\n");
      return {};
    }
    out_.append("<dict>\n");
    for (const auto& [key, item] : entries) {
      indent(level + 1);
      out_.append("<key>");
      if (auto escaped = text(key); !escaped) {
        return escaped;
      }
      out_.append("</key>\n");
      if (auto written = write(item, level + 1); !written) {
        return written;
      }
    }
    indent(level);
    out_.append("</dict>\n");
    return {};
  }

  // Appends s as XML character data. Refuses what XML 1.0 cannot carry at all (invalid UTF-8,
  // control characters other than tab, line feed and carriage return, U+FFFE and U+FFFF), so
  // nothing is written that a reader would reject. A carriage return goes as a character
  // reference, since readers turn a literal one into a line feed.
  kt::Result<void> text(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        switch (c) {
          case '&':
            out_.append("&amp;");
            break;
          case '<':
            out_.append("&lt;");
            break;
          case '>':
            out_.append("&gt;");
            break;
          case '\r':
            out_.append("&#13;");
            break;
          case '\t':
          case '\n':
            out_ += static_cast<char>(c);
            break;
          default:
            if (c < 0x20) {
              return kt::failure("property list: a string holds a control character XML cannot carry");
            }
            out_ += static_cast<char>(c);
        }
        ++i;
        continue;
      }
      std::size_t length = utf8SequenceLength(s.substr(i));
      if (length == 0) {
        return kt::failure("property list: a string is not valid UTF-8");
      }
      out_.append(s.substr(i, length));
      i += length;
    }
    return {};
  }

  // The length of the well-formed UTF-8 sequence at the start of s (RFC 3629: no overlong forms,
  // no surrogates), or 0; also 0 for U+FFFE and U+FFFF, which XML does not allow.
  static std::size_t utf8SequenceLength(std::string_view s) {
    auto byte = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    auto continuation = [&](std::size_t k) { return (byte(k) & 0xC0) == 0x80; };
    unsigned lead = byte(0);
    if (lead >= 0xC2 && lead <= 0xDF) {
      return continuation(1) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
      unsigned second = byte(1);
      if (!continuation(1) || !continuation(2) || (lead == 0xE0 && second < 0xA0) ||
          (lead == 0xED && second >= 0xA0)) {
        return 0;
      }
      if (lead == 0xEF && second == 0xBF && (byte(2) == 0xBE || byte(2) == 0xBF)) {
        return 0;
      }
      return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
      unsigned second = byte(1);
      if (!continuation(1) || !continuation(2) || !continuation(3) || (lead == 0xF0 && second < 0x90) ||
          (lead == 0xF4 && second >= 0x90)) {
        return 0;
      }
      return 4;
    }
    return 0;
  }

  std::string out_;
};

}  // namespace

kt::Result<std::string> toXml(const PlistValue& root) {
  return XmlWriter().run(root);
}

kt::Result<std::string> toXml(const PlistDictionary& root) {
  return XmlWriter().run(root);
}

}  // namespace PropertyListWriter
