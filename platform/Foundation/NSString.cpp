/*
 * Builds and inspects text byte by byte: fills in format strings, encodes and validates UTF-8,
 * finds a path's folder and renders raw bytes for messages. escapedBytes ties several helpers
 * together: it asks utf8SequenceLength which bytes outside ASCII may stay as they are, and leaves
 * bytes without a short escape to appendHexByte. The functions keep no state between calls.
 */
#include "NSString.h"

std::string stringWithFormat(std::string_view format, std::initializer_list<std::string_view> arguments) {
  std::string out;
  out.reserve(format.size() + 64);
  auto next = arguments.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A per-cent sign at the very end has no conversion after it and is copied. With %d neither
    // branch below matches, so the % is copied now and the d on the next pass.
    if (c == '%' && i + 1 < format.size()) {
      char conversion = format[i + 1];
      if (conversion == '@') {
        if (next != arguments.end()) {
          out.append(*next++);
        }
        ++i;
        continue;
      }
      if (conversion == '%') {
        out.push_back('%');
        ++i;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

void appendUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // Four, six and six bits: U+20AC gives E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // Tests the bound before reading, so a sequence cut off by the end of s counts as malformed.
  auto continuation = [&](std::size_t k, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return k < s.size() && byte(k) >= low && byte(k) <= high;
  };
  if (i >= s.size()) {
    return 0;
  }
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    return 1;
  }
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    return continuation(i + 1) ? 2 : 0;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    // No overlong forms (E0) and no UTF-16 surrogates (ED).
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return continuation(i + 1, low, high) && continuation(i + 2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    // No overlong forms (F0) and nothing above U+10FFFF (F4).
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return continuation(i + 1, low, high) && continuation(i + 2) && continuation(i + 3) ? 4 : 0;
  }
  return 0;
}

std::string folderOfPath(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return ".";
  }
  // A slash at index 0 is the root itself, where the prefix before it would be empty.
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

void appendHexByte(std::string& out, std::uint8_t byte) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0xF];
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::string escapedBytes(std::string_view bytes, NonAscii nonAscii, std::size_t longest) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size() && i < longest) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x80 && nonAscii == NonAscii::KeptWhenUtf8) {
      if (const std::size_t length = utf8SequenceLength(bytes, i); length > 0) {
        out.append(bytes.substr(i, length));
        i += length;
        continue;
      }
    }
    // A malformed byte is escaped alone and scanning resumes at the next one: E2 41 gives \xe2 and
    // then A.
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          out += "\\x";
          appendHexByte(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  // Bytes remain only when longest ended the loop, so a limit of 0 turns non-empty input into just
  // the dots.
  if (i < bytes.size()) {
    out += "...";
  }
  return out;
}

std::string quotedBytes(std::string_view bytes, NonAscii nonAscii, std::size_t longest) {
  // The dots of a cut land inside the quotes: abc with longest 2 gives "ab...".
  return '"' + escapedBytes(bytes, nonAscii, longest) + '"';
}
