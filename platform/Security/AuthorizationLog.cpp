/*
 * Writes the authorization log and formats the strings and numbers that go into its lines. Each
 * append looks up the path and opens the file anew, so a changed path takes effect at the next
 * line.
 */
#include "AuthorizationLog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "Foundation/FileDescriptor.h"

namespace kt {

void appendToAuthorizationLog(const std::string& line) {
  const char* path = std::getenv("KT_AUTHORIZATION_LOG");
  if (!path || !*path) {
    return;
  }
  std::string text = line + "\n";
  FileDescriptor log(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  // A failed open counts as -1, like a failed write, so both reach the one message below.
  ssize_t written = log ? ::write(log.get(), text.data(), text.size()) : -1;
  static bool complained = false;
  if (written != static_cast<ssize_t>(text.size()) && !complained) {
    complained = true;
    std::fprintf(stderr, "cannot append to the authorization log %s: %s\n", path,
                 written < 0 ? std::strerror(errno) : "short write");
  }
}

std::string quotedForLog(std::string_view bytes) {
  std::string out = "\"";
  for (char c : bytes) {
    // Where char is signed, 0xe9 would be negative and print as more than two hex digits;
    // unsigned, it gives \xe9.
    auto byte = static_cast<unsigned char>(c);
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
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte >= 0x7f) {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", byte);
          out += hex;
        } else {
          out += c;
        }
    }
  }
  out += "\"";
  return out;
}

std::string hexForLog(std::uint32_t value) {
  // Room enough: "0x", at most 8 digits and the ending zero take 11 bytes.
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

}  // namespace kt
