/*
 * Appends lines to a log file whose path is read from the environment and opened anew on each
 * call, and formats numbers for such lines.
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
  // A failed open also yields -1, so the single test below catches open errors, write errors and
  // short writes.
  ssize_t written = log ? ::write(log.get(), text.data(), text.size()) : -1;
  static bool complained = false;
  if (written != static_cast<ssize_t>(text.size()) && !complained) {
    complained = true;
    std::fprintf(stderr, "cannot append to the authorization log %s: %s\n", path,
                 written < 0 ? std::strerror(errno) : "short write");
  }
}

std::string hexForLog(std::uint32_t value) {
  // "0x", at most eight digits and the closing zero byte take 11 bytes, so no value is cut.
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

}  // namespace kt
