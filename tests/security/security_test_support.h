#pragma once

// Helpers for the authorization tests: a recording tool script, the authorization log read back,
// and the pane's own sequence of calls.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Security/Authorization.h"
#include "test_support.h"

namespace kt::test {

// A shell line that waits until the file at `path` appears, for at most about a minute: a case
// that fails before it makes the file must not leave the shell polling on the machine for ever.
inline std::string waitForFileLine(const std::string& path) {
  return "i=0; while [ ! -e '" + path + "' ] && [ \"$i\" -lt 3000 ]; do sleep 0.02; i=$((i + 1)); done\n";
}

// A shell script that records how it was started into files of `folder`, then waits until the
// file `release` appears (when given; a minute at most) and writes `done`:
//   args   "$0", "$#" and each argument, each ended by a NUL byte
//   env    its environment, one NUL-ended entry each (the shell's own PWD left out)
//   id     "uid gid" (effective)
//   cwd    the working folder, links resolved
//   fds    the targets of its descriptors 0, 1, 2, one a line, then those of every other one
//   proc   its pid, its session id, and the SigBlk and SigIgn masks of /proc/self/status
inline std::string recorderScript(const std::string& folder, const std::string& release = {}) {
  std::string s = "#!/bin/sh\n";
  // The descriptors first, read from outside ($$ seen from a command substitution), before any
  // redirection of the shell's own.
  s += "fds=$(for n in 0 1 2; do readlink /proc/$$/fd/$n; done; echo --;"
       " for f in /proc/$$/fd/*; do readlink \"$f\"; done)\n";
  s += "out='" + folder + "'\n";
  s += "printf '%s\\0' \"$0\" \"$#\" \"$@\" > \"$out/args.tmp\"\n";
  s += "/usr/bin/env -0 | tr '\\0' '\\n' | grep -v '^PWD=' | tr '\\n' '\\0' > \"$out/env.tmp\"\n";
  s += "echo \"$(id -u) $(id -g)\" > \"$out/id.tmp\"\n";
  s += "pwd -P > \"$out/cwd.tmp\"\n";
  s += "echo \"$fds\" > \"$out/fds.tmp\"\n";
  // The masks are read by the shell itself: a command run for it would look while the shell is
  // forking, and the shell blocks every signal around a fork.
  s += "{ echo $$; cut -d' ' -f6 /proc/$$/stat;"
       " while read -r k v; do case $k in SigBlk:|SigIgn:) printf '%s\\t%s\\n' \"$k\" \"$v\";; esac;"
       " done < /proc/$$/status; } > \"$out/proc.tmp\"\n";
  s += "for f in args env id cwd fds proc; do mv \"$out/$f.tmp\" \"$out/$f\"; done\n";
  if (!release.empty()) {
    s += waitForFileLine(release);
  }
  s += "touch \"$out/done\"\n";
  return s;
}

// Splits NUL-ended entries.
inline std::vector<std::string> splitNul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1) {
    parts.push_back(text.substr(start, nul - start));
  }
  return parts;
}

inline std::vector<std::string> logLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// "AuthorizationCopyRights status=-60006" for each line: the call (with "ended" for a tool's end)
// and its status, for tables that care which calls were made and how they came out.
inline std::vector<std::string> callsAndStatuses(const std::string& path) {
  std::vector<std::string> out;
  static const std::regex pattern(R"(^(\w+)( ended)?.* (status=-?\d+)( reason=.*)?$)");
  for (const auto& line : logLines(path)) {
    std::smatch m;
    if (std::regex_match(line, m, pattern)) {
      out.push_back(m[1].str() + m[2].str() + " " + m[3].str());
    } else {
      out.push_back("unparsed: " + line);
    }
  }
  return out;
}

// The pid a started tool got, from the last execute line of the log (0 when none).
inline pid_t startedPid(const std::string& logPath) {
  pid_t pid = 0;
  static const std::regex pattern(R"(^AuthorizationExecuteWithPrivileges options=.* pid=(\d+) status=0$)");
  for (const auto& line : logLines(logPath)) {
    std::smatch m;
    if (std::regex_match(line, m, pattern)) {
      pid = static_cast<pid_t>(std::stoi(m[1].str()));
    }
  }
  return pid;
}

inline bool logHasEnded(const std::string& logPath, pid_t pid) {
  std::string needle = "AuthorizationExecuteWithPrivileges ended pid=" + std::to_string(pid) + " ";
  for (const auto& line : logLines(logPath)) {
    if (line.rfind(needle, 0) == 0) {
      return true;
    }
  }
  return false;
}

// The administrator right exactly as the pane asks for it.
struct AdminRight {
  AuthorizationItem item{kAuthorizationRightExecute, 7, const_cast<char*>("/bin/sh"), 0};
  AuthorizationRights rights{1, &item};
};

constexpr AuthorizationFlags kPaneFlags =
    kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize;

// One confirmed uninstall attempt as the pane makes it, on the authorization it keeps: creation
// only while there is none, the right with flags 0x13, then /bin/sh with the script. Gives the
// statuses of the calls made, in order.
inline std::vector<OSStatus> paneAttempt(AuthorizationRef& kept, const std::string& script) {
  std::vector<OSStatus> statuses;
  if (!kept) {
    statuses.push_back(
        AuthorizationCreate(nullptr, kAuthorizationEmptyEnvironment, kAuthorizationFlagDefaults, &kept));
    if (statuses.back() != errAuthorizationSuccess) {
      return statuses;
    }
  }
  AdminRight right;
  statuses.push_back(
      AuthorizationCopyRights(kept, &right.rights, kAuthorizationEmptyEnvironment, kPaneFlags, nullptr));
  if (statuses.back() != errAuthorizationSuccess) {
    return statuses;
  }
  std::string path = script;
  char* arguments[] = {path.data(), nullptr};
  FILE* pipe = nullptr;
  statuses.push_back(
      AuthorizationExecuteWithPrivileges(kept, "/bin/sh", kAuthorizationFlagDefaults, arguments, &pipe));
  return statuses;
}

// Sets KT_AUTHORIZATION (unset for nullopt) and KT_AUTHORIZATION_LOG for a child's case.
inline void useAuthorization(const std::optional<std::string>& setting, const std::string& logPath) {
  if (setting) {
    ::setenv("KT_AUTHORIZATION", setting->c_str(), 1);
  } else {
    ::unsetenv("KT_AUTHORIZATION");
  }
  ::setenv("KT_AUTHORIZATION_LOG", logPath.c_str(), 1);
}

}  // namespace kt::test
