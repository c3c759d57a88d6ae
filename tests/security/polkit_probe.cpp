// Makes the pane's uninstall calls against the system's backend as another user, for the polkit
// sandbox: becomes USER, then creates an authorization, asks for the right with flags 0x13, runs
// /bin/sh SCRIPT, waits for the run to end, and prints the statuses on one line:
//   create=0 copy=0 execute=0 ended=0
// (a call that is not reached prints nothing). KT_AUTHORIZATION must be unset and
// KT_AUTHORIZATION_LOG set: the end of the run is read from the log.
//
// usage: polkit_probe USER SCRIPT

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "Foundation/RunLoop.h"
#include "Security/Authorization.h"

namespace {

// The status of the end of the run, once the log has it.
std::optional<std::string> endedStatus(const char* logPath) {
  std::ifstream in(logPath);
  static const std::regex ended(R"(^AuthorizationExecuteWithPrivileges ended .* status=(-?\d+)$)");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, ended)) {
      return m[1].str();
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const char* log = std::getenv("KT_AUTHORIZATION_LOG");
  if (argc != 3 || !log || std::getenv("KT_AUTHORIZATION")) {
    std::fprintf(stderr, "usage: KT_AUTHORIZATION_LOG=FILE polkit_probe USER SCRIPT\n");
    return 2;
  }
  passwd* user = ::getpwnam(argv[1]);
  if (!user || ::setgroups(0, nullptr) != 0 || ::setresgid(user->pw_gid, user->pw_gid, user->pw_gid) != 0 ||
      ::setresuid(user->pw_uid, user->pw_uid, user->pw_uid) != 0) {
    std::perror("cannot become the user");
    return 2;
  }
  // Changing ids made the process undumpable, which would keep LeakSanitizer from inspecting it.
  ::prctl(PR_SET_DUMPABLE, 1);

  std::string result;
  AuthorizationRef authorization = nullptr;
  OSStatus status = AuthorizationCreate(nullptr, kAuthorizationEmptyEnvironment, kAuthorizationFlagDefaults,
                                        &authorization);
  result += "create=" + std::to_string(status);
  if (status == errAuthorizationSuccess) {
    AuthorizationItem item{kAuthorizationRightExecute, 7, const_cast<char*>("/bin/sh"), 0};
    AuthorizationRights rights{1, &item};
    status = AuthorizationCopyRights(authorization, &rights, kAuthorizationEmptyEnvironment, 0x13, nullptr);
    result += " copy=" + std::to_string(status);
  }
  if (status == errAuthorizationSuccess) {
    char* arguments[] = {argv[2], nullptr};
    FILE* pipe = nullptr;
    status = AuthorizationExecuteWithPrivileges(authorization, "/bin/sh", kAuthorizationFlagDefaults,
                                                arguments, &pipe);
    result += " execute=" + std::to_string(status);
    if (status == errAuthorizationSuccess) {
      kt::RunLoop::main().runUntil([&] { return endedStatus(log).has_value(); }, std::chrono::seconds(30));
      result += " ended=" + endedStatus(log).value_or("none");
    }
  }
  std::printf("%s\n", result.c_str());
  return 0;
}
