#include "PropertyListWriter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <type_traits>
#include <vector>

#include "Base64.h"
#include "CivilDate.h"
#include "NSString.h"
#include "PropertyListBounds.h"

namespace PropertyListWriter {

namespace {

using PropertyListBounds::kMaxFileSize;
using PropertyListBounds::kMaxNesting;

constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";
constexpr std::string_view kFooter = "</plist>\n";
constexpr std::size_t kBase64LineLength = 76;
// The bit pattern of a positive quiet NaN with no payload; the sign bit is masked off before
// comparing with it.
constexpr std::uint64_t kPlainNan = 0x7FF8000000000000;

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z, in seconds since 2001: the dates the XML form
// and every reader of it can carry.
constexpr double kFirstXmlSecond = -63113904000.0;
constexpr double kLastXmlSecond = 252423993599.0;

// What XML cannot carry at all: each fails the write, with its reason. Dates outside the XML
// form's range or between its seconds are no such case; xmlDate() says how they are written.
enum class NoXmlForm { NanDate, Control, Surrogate, Noncharacter, InvalidUtf8, NanPayload, ReadsAsUid };

constexpr std::string_view reasonFor(NoXmlForm why) {
  switch (why) {
    case NoXmlForm::NanDate:
      return "a date that is not a number";
    case NoXmlForm::Control:
      return "the control character";  // followed by its code point
    case NoXmlForm::Surrogate:
      return "an unpaired UTF-16 surrogate, which UTF-8 cannot hold";
    case NoXmlForm::Noncharacter:
      return "the noncharacter";  // followed by U+FFFE or U+FFFF, which XML does not allow
    case NoXmlForm::InvalidUtf8:
      return "not valid UTF-8";
    case NoXmlForm::NanPayload:
      return "a NaN real with a payload";
    case NoXmlForm::ReadsAsUid:
      return "would read back as a UID: its only key is CF$UID and its value an integer";
  }
  return "";
}

// The bytes that XML character data holds as they are: printable ASCII but the markup
// characters, and tab and line feed.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (unsigned c = 0x20; c < 0x80; ++c) {
    plain[c] = c != '&' && c != '<' && c != '>';
  }
  plain['\t'] = plain['\n'] = true;
  return plain;
}();

// Counts what would be written; the measuring pass.
class SizeSink {
 public:
  void append(std::string_view s) { size_ += s.size(); }
  void put(char) { ++size_; }
  void fill(std::size_t n, char) { size_ += n; }
  void base64(const PlistData& data, const Base64Lines& lines) {
    size_ += base64Size(data.bytes.size(), lines);
  }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

class StringSink {
 public:
  explicit StringSink(std::size_t capacity) { out_.reserve(capacity); }
  void append(std::string_view s) { out_.append(s); }
  void put(char c) { out_ += c; }
  void fill(std::size_t n, char c) { out_.append(n, c); }
  void base64(const PlistData& data, const Base64Lines& lines) { appendBase64(out_, data.bytes, lines); }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

template <class Sink>
class XmlWriter {
 public:
  explicit XmlWriter(Sink& sink) : sink_(sink) {}

  template <class Root>
  kt::Result<void> run(const Root& root) {
    sink_.append(kHeader);
    // A PlistValue root counts itself; a bare dictionary is counted here, so both count alike.
    if constexpr (std::is_same_v<Root, PlistDictionary>) {
      if (!count()) {
        return tl::unexpected(std::move(error_));
      }
    }
    if (!write(root, 0)) {
      return tl::unexpected(std::move(error_));
    }
    sink_.append(kFooter);
    return {};
  }

 private:
  // Where the writer is, for messages: a key, or an array's index.
  struct Step {
    // Null for an array step. Otherwise it points at the key inside the map being walked, which
    // must stay unchanged during the run.
    const std::string* key;
    std::size_t index;
  };

  std::string where() const {
    if (path_.empty()) {
      return "the root";
    }
    std::string out;
    for (const Step& step : path_) {
      if (!out.empty()) {
        out += '/';
      }
      if (step.key) {
        // Long keys cut short, so that the message stays readable.
        out += escapedBytes(*step.key, NonAscii::Escaped, 40);
      } else {
        out += '[';
        out += std::to_string(step.index);
        out += ']';
      }
    }
    return "\"" + out + "\"";
  }

  // Returns false so that a check can end in "|| tooLarge(...)". EFBIG marks trees over a bound,
  // and EILSEQ from unwritable() marks values XML cannot carry.
  bool tooLarge(const std::string& why) {
    error_ = kt::Error{"the preferences would be too large: " + why, EFBIG};
    return false;
  }

  bool unwritable(NoXmlForm why, std::string_view detail = {}) {
    std::string reason(reasonFor(why));
    if (!detail.empty()) {
      reason += ' ';
      reason += detail;
    }
    error_ = kt::Error{subject_ + where() + " cannot be written as XML: " + reason, EILSEQ};
    return false;
  }

  bool count() { return count_.addNode() || tooLarge(count_.exceeded()); }
  bool payload(std::size_t bytes) { return count_.addPayload(bytes) || tooLarge(count_.exceeded()); }
  // Levels start at 0 for the root, so 512 nested containers use levels 0 to 511 and one at level
  // 512 is refused. The message is built only on failure.
  bool nest(int level) {
    return level < kMaxNesting ||
           tooLarge("nested more than " + std::to_string(kMaxNesting) + " levels deep at " + where());
  }

  void indent(int level) { sink_.fill(static_cast<std::size_t>(level), '\t'); }

  void element(int level, std::string_view name, std::string_view text) {
    indent(level);
    sink_.put('<');
    sink_.append(name);
    sink_.put('>');
    sink_.append(text);
    sink_.append("</");
    sink_.append(name);
    sink_.append(">\n");
  }

  // Counts the node before anything is written for it. The visit passes the exact stored type, so
  // overload resolution picks the matching write and does not convert back to PlistValue.
  bool write(const PlistValue& v, int level) {
    return count() && std::visit([&](const auto& x) { return write(x, level); }, v.storage());
  }

  bool write(bool b, int level) {
    indent(level);
    sink_.append(b ? "<true/>\n" : "<false/>\n");
    return true;
  }

  bool write(const PlistInteger& i, int level) {
    element(level, "integer", i.toString());
    return true;
  }

  bool write(double d, int level) {
    if (std::isnan(d)) {
      // The readers give back the plain quiet NaN for "nan", its negative for "-nan"; any other
      // payload would be lost.
      const std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
      if ((bits & ~(std::uint64_t{1} << 63)) != kPlainNan) {
        return unwritable(NoXmlForm::NanPayload);
      }
      element(level, "real", std::signbit(d) ? "-nan" : "nan");
    } else if (std::isinf(d)) {
      element(level, "real", d > 0 ? "+infinity" : "-infinity");
    } else {
      // The shortest text that reads back as the same double.
      char buffer[32];
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
      (void)ec;  // 32 characters always hold a double
      element(level, "real", std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
    }
    return true;
  }

  bool write(const std::string& s, int level) {
    indent(level);
    sink_.append("<string>");
    // The payload is the unescaped length, as the tree holds it: "a&b" counts 3 bytes although its
    // XML takes 7. Checking it first avoids scanning a string that is over the bound.
    if (!payload(s.size()) || !text(s)) {
      return false;
    }
    sink_.append("</string>\n");
    return true;
  }

  bool write(const PlistData& data, int level) {
    if (!payload(data.bytes.size())) {
      return false;
    }
    indent(level);
    sink_.append("<data>\n");
    sink_.base64(data, Base64Lines{kBase64LineLength, static_cast<std::size_t>(level)});
    indent(level);
    sink_.append("</data>\n");
    return true;
  }

  bool write(const PlistDate& date, int level) {
    const auto written = xmlDate(date);
    if (!written) {
      return unwritable(NoXmlForm::NanDate);
    }
    constexpr std::int64_t kUnixTo2001 = 978307200;
    const auto seconds = static_cast<std::int64_t>(written->secondsSince2001) + kUnixTo2001;
    std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    std::int64_t secondOfDay = seconds - days * 86400;
    kt::CivilDate civil = kt::civilFromDays(days);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ",
                  static_cast<long long>(civil.year), civil.month, civil.day,
                  static_cast<long long>(secondOfDay / 3600), static_cast<long long>(secondOfDay / 60 % 60),
                  static_cast<long long>(secondOfDay % 60));
    element(level, "date", buffer);
    return true;
  }

  // Written as the one-key dictionary that readsAsUid recognises. The caller has counted one node;
  // the two counts here add the key and the integer, and 6 is the length of "CF$UID".
  bool write(const PlistUid& uid, int level) {
    // Its dictionary, key and integer are what the reader will count and nest.
    if (!nest(level) || !count() || !count() || !payload(6)) {
      return false;
    }
    indent(level);
    sink_.append("<dict>\n");
    indent(level + 1);
    sink_.append("<key>CF$UID</key>\n");
    element(level + 1, "integer", std::to_string(uid.value));
    indent(level);
    sink_.append("</dict>\n");
    return true;
  }

  bool write(const PlistArray& items, int level) {
    if (!nest(level)) {
      return false;
    }
    indent(level);
    if (items.empty()) {
      sink_.append("<array/>\n");
      return true;
    }
    sink_.append("<array>\n");
    // The step stays on the path while the items are written, and its index moves on after each
    // one, so a message names the item that failed.
    path_.push_back({nullptr, 0});
    for (const auto& item : items) {
      if (!write(item, level + 1)) {
        return false;
      }
      ++path_.back().index;
    }
    path_.pop_back();
    indent(level);
    sink_.append("</array>\n");
    return true;
  }

  bool write(const PlistDictionary& entries, int level) {
    if (!nest(level)) {
      return false;
    }
    if (readsAsUid(entries)) {
      error_ =
          kt::Error{(path_.empty() ? std::string("the root dictionary") : "the dictionary at " + where()) +
                        " " + std::string(reasonFor(NoXmlForm::ReadsAsUid)),
                    EILSEQ};
      return false;
    }
    indent(level);
    if (entries.empty()) {
      sink_.append("<dict/>\n");
      return true;
    }
    sink_.append("<dict>\n");
    for (const auto& [key, item] : entries) {
      path_.push_back({&key, 0});
      indent(level + 1);
      sink_.append("<key>");
      subject_ = "the key ";
      if (!count() || !payload(key.size()) || !text(key)) {
        return false;
      }
      subject_ = "the value at ";
      sink_.append("</key>\n");
      if (!write(item, level + 1)) {
        return false;
      }
      path_.pop_back();
    }
    indent(level);
    sink_.append("</dict>\n");
    return true;
  }

  // Appends s as XML character data. Refuses what XML 1.0 cannot carry at all (invalid UTF-8,
  // unpaired surrogates however they are spelt, control characters other than tab, line feed and
  // carriage return, U+FFFE and U+FFFF). A carriage return goes as a character reference, since
  // readers turn a literal one into a line feed.
  bool text(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
      // Most text goes out as it stands: a run of it in one piece.
      std::size_t plain = i;
      while (plain < s.size() && kPlain[static_cast<unsigned char>(s[plain])]) {
        ++plain;
      }
      if (plain > i) {
        sink_.append(s.substr(i, plain - i));
        i = plain;
        continue;
      }
      auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        switch (c) {
          case '&':
            sink_.append("&amp;");
            break;
          case '<':
            sink_.append("&lt;");
            break;
          case '>':
            sink_.append("&gt;");
            break;
          case '\r':
            sink_.append("&#13;");
            break;
          case '\t':
          case '\n':
            sink_.put(static_cast<char>(c));
            break;
          default:
            if (c < 0x20) {
              char code[8];
              std::snprintf(code, sizeof code, "U+%04X", c);
              return unwritable(NoXmlForm::Control, code);
            }
            sink_.put(static_cast<char>(c));
        }
        ++i;
        continue;
      }
      const std::size_t length = utf8SequenceLength(s, i);
      if (length == 0) {
        // A surrogate in UTF-8's pattern (ED A0..BF xx), as a lone one read from UTF-16 is held,
        // or half of a pair spelt that way (CESU-8).
        const bool surrogate = c == 0xED && i + 2 < s.size() &&
                               (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0 &&
                               (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80;
        return unwritable(surrogate ? NoXmlForm::Surrogate : NoXmlForm::InvalidUtf8);
      }
      // U+FFFE and U+FFFF are well-formed UTF-8, but no XML character.
      if (length == 3 && s.substr(i, 2) == "\xEF\xBF" && static_cast<unsigned char>(s[i + 2]) >= 0xBE) {
        return unwritable(NoXmlForm::Noncharacter, s[i + 2] == '\xBE' ? "U+FFFE" : "U+FFFF");
      }
      sink_.append(s.substr(i, length));
      i += length;
    }
    return true;
  }

  Sink& sink_;
  PropertyListBounds::TreeCount count_;
  std::vector<Step> path_;
  kt::Error error_;
  const char* subject_ = "the value at ";
};

template <class Root>
kt::Result<std::size_t> measureRoot(const Root& root) {
  SizeSink sizes;
  KT_TRY(XmlWriter<SizeSink>(sizes).run(root));
  if (sizes.size() > kMaxFileSize) {
    return kt::failure("the preferences would be too large: their XML would take " +
                           std::to_string(sizes.size()) + " bytes, more than the 64 MiB a file may hold",
                       EFBIG);
  }
  return sizes.size();
}

template <class Root>
kt::Result<std::string> toXmlRoot(const Root& root) {
  const std::size_t size = KT_TRY(measureRoot(root));
  StringSink out(size);
  KT_TRY(XmlWriter<StringSink>(out).run(root));
  return out.take();
}

}  // namespace

std::optional<PlistDate> xmlDate(const PlistDate& date) {
  const double since2001 = date.secondsSince2001;
  if (std::isnan(since2001)) {
    return std::nullopt;
  }
  // Toward the past, as other writers of the XML form floor, before 2001 too; + 0.0 makes the
  // epoch's -0 the 0 that XML spells.
  return PlistDate{std::clamp(std::floor(since2001), kFirstXmlSecond, kLastXmlSecond) + 0.0};
}

kt::Result<std::size_t> measure(const PlistValue& root) {
  return measureRoot(root);
}

kt::Result<std::size_t> measure(const PlistDictionary& root) {
  return measureRoot(root);
}

kt::Result<std::string> toXml(const PlistValue& root) {
  return toXmlRoot(root);
}

kt::Result<std::string> toXml(const PlistDictionary& root) {
  return toXmlRoot(root);
}

}  // namespace PropertyListWriter
