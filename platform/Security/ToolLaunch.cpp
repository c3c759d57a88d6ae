/*
 * Builds a child process for a tool from an account in the password database. The environment is
 * assembled from nothing: a few inherited variables that pass a check on their values, then fixed
 * and account-based ones. A failed start is returned to the caller at once, while the end of a
 * started tool arrives later through the handler.
 */
#include "ToolLaunch.h"

#include <cerrno>
#include <fstream>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kt {

namespace {

// pkexec(1) keeps these from the caller's environment; DISPLAY and XAUTHORITY only for actions
// that allow a GUI, which ours does not.
constexpr const char* kKeptVariables[] = {
    "SHELL",       "LANG",       "LINGUAS", "LANGUAGE", "LC_COLLATE", "LC_CTYPE",  "LC_MESSAGES",
    "LC_MONETARY", "LC_NUMERIC", "LC_TIME", "LC_ALL",   "TERM",       "COLORTERM",
};

constexpr const char* kToolPath = "/usr/sbin:/usr/bin:/sbin:/bin";

bool isListedShell(const std::string& shell) {
  std::ifstream shells("/etc/shells");
  std::string line;
  // Only a whole line matches, and if the file cannot be opened no shell does, so SHELL is
  // dropped.
  while (std::getline(shells, line)) {
    if (line == shell) {
      return true;
    }
  }
  return false;
}

// pkexec refuses to run at all when a kept value looks like an attack; a tool started here runs
// without that variable instead.
bool passesPkexecCheck(const std::string& name, const std::string& value) {
  if (name == "SHELL") {
    return isListedShell(value);
  }
  // "en_US.UTF-8" passes, since a single dot is allowed; "../x" does not.
  return value.find('/') == std::string::npos && value.find('%') == std::string::npos &&
         value.find("..") == std::string::npos;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<UserAccount> UserAccount::ofUid(uid_t uid) {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit, so this is just a first size; ERANGE below
  // doubles it until the entry fits.
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // getpwuid_r returns its error number, so rc is used here and not errno. A zero rc with a null
    // result means there is no such uid.
    if (rc != 0) {
      return tl::unexpected(Error::fromErrno("look up uid " + std::to_string(uid), rc));
    }
    if (!found) {
      return failure("uid " + std::to_string(uid) + " has no entry in the password database");
    }
    // The entry's strings point into buffer, so they are copied into the account before it goes
    // away.
    return UserAccount{entry.pw_uid, entry.pw_gid, entry.pw_name, entry.pw_dir};
  }
}

std::vector<std::string> toolEnvironment(const UserAccount& account, uid_t callerUid,
                                         const std::vector<std::string>& inherited) {
  std::vector<std::string> env;
  for (const char* name : kKeptVariables) {
    std::string prefix = std::string(name) + "=";
    for (const auto& entry : inherited) {
      // The "=" in the prefix keeps "LANG" from matching "LANGUAGE=de".
      if (entry.compare(0, prefix.size(), prefix) == 0) {
        if (passesPkexecCheck(name, entry.substr(prefix.size()))) {
          env.push_back(entry);
        }
        // The first entry with this name decides, even when its value was refused; a later
        // duplicate is not tried.
        break;
      }
    }
  }
  env.push_back(std::string("PATH=") + kToolPath);
  env.push_back("LOGNAME=" + account.name);
  env.push_back("USER=" + account.name);
  env.push_back("HOME=" + account.home);
  env.push_back("PKEXEC_UID=" + std::to_string(callerUid));
  return env;
}

AuthorizationResult<pid_t> launchTool(const ToolRequest& request, const UserAccount& account,
                                      ChildProcess::Identity identity, ToolEndHandler onEnd) {
  ChildProcess child;
  child.argv.push_back(request.tool);
  child.argv.insert(child.argv.end(), request.arguments.begin(), request.arguments.end());
  child.environment = toolEnvironment(account, ::getuid(), currentEnvironment());
  child.workingDirectory = isDirectory(account.home) ? account.home : "/";
  child.identity = identity;
  child.session = ChildProcess::Session::New;
  auto started = child.start([onEnd = std::move(onEnd)](pid_t pid, int waitStatus) {
    // The handler may be empty. The wait status is passed on undecoded, so a tool that exits with
    // an error still reports errAuthorizationSuccess.
    if (onEnd) {
      onEnd(ToolEnd{pid, waitStatus, errAuthorizationSuccess});
    }
  });
  if (!started) {
    return authorizationFailure(errAuthorizationToolExecuteFailure, started.error().message);
  }
  return *started;
}

}  // namespace kt
