// The entry points of Authorization Services: they check their arguments, keep the rights an
// authorization holds, write the authorization log, and leave every answer to the backend.

#include "Authorization.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <sys/wait.h>

#include "Foundation/ChildProcess.h"
#include "Foundation/NSMutableDictionary.h"
#include "Foundation/NSNotificationCenter.h"
#include "Foundation/NSString.h"
#include "Foundation/RunLoop.h"
#include "Security/AuthorizationBackend.h"
#include "Security/AuthorizationLog.h"

using kt::AuthorizationBackend;
using kt::AuthorizationError;
using kt::authorizationFailure;
using kt::AuthorizationResult;

namespace {

void announceEnd(const kt::ToolEnd& end) {
  auto ended = NSMutableDictionary::dictionary();
  ended->setObject(std::int64_t{end.pid}, "pid");
  if (WIFSIGNALED(end.waitStatus)) {
    ended->setObject(std::int64_t{WTERMSIG(end.waitStatus)}, "signal");
  } else {
    ended->setObject(std::int64_t{WEXITSTATUS(end.waitStatus)}, "exitStatus");
  }
  ended->forgetChanges();
  NSNotificationCenter::defaultCenter().postNotificationName(KTPrivilegedToolEnded, nullptr, ended);
}

}  // namespace

// The state behind an AuthorizationRef. It shares ownership of the backend it was created with, so
// a later change of KT_AUTHORIZATION affects new authorizations and not this one.
// adminRightGranted is set in acquire and is what AuthorizationExecuteWithPrivileges checks before
// it starts a tool.
struct AuthorizationOpaqueRef {
  std::shared_ptr<AuthorizationBackend> backend;
  bool adminRightGranted = false;
};

namespace {

// The flags AuthorizationCreate and AuthorizationCopyRights accept; any other bit,
// kAuthorizationFlagDestroyRights included, gives errAuthorizationInvalidFlags.
constexpr AuthorizationFlags kRightsFlags = kAuthorizationFlagInteractionAllowed |
                                            kAuthorizationFlagExtendRights | kAuthorizationFlagPartialRights |
                                            kAuthorizationFlagPreAuthorize;

// Every live authorization, owned here until AuthorizationFree; a pointer that is not a key here
// is not an authorization (never made, or freed). Process-wide, made on first use, never destroyed.
std::map<const AuthorizationOpaqueRef*, std::unique_ptr<AuthorizationOpaqueRef>>& liveAuthorizations() {
  static auto* live = new std::map<const AuthorizationOpaqueRef*, std::unique_ptr<AuthorizationOpaqueRef>>();
  return *live;
}

// Compares the pointer as a map key and never dereferences the argument, so a null or unknown
// reference gives null instead of a read through a bad pointer.
AuthorizationOpaqueRef* lookUp(AuthorizationRef authorization) {
  auto& live = liveAuthorizations();
  auto it = live.find(authorization);
  return it == live.end() ? nullptr : it->second.get();
}

// The backend serving new authorizations, kept while KT_AUTHORIZATION (and, for the system,
// whether this process is root) stays as it was, so a list of answers runs across the process.
struct BackendChoice {
  std::optional<std::string> setting;
  bool root = false;
  std::shared_ptr<AuthorizationBackend> backend;
};

// Keeps an unset variable (nullopt) apart from one set to an empty string.
std::optional<std::string> authorizationSetting() {
  const char* value = std::getenv("KT_AUTHORIZATION");
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// Returns the kept backend while the setting and the effective root state match, and otherwise
// makes a new one. A failure is passed back without being stored, so the earlier choice stays and
// the next call tries again. The static has no lock, so callers must have passed checkMainThread()
// first.
AuthorizationResult<std::shared_ptr<AuthorizationBackend>> backendFor(
    const std::optional<std::string>& setting) {
  static auto* choice = new BackendChoice();
  bool root = ::geteuid() == 0;
  if (choice->backend && choice->setting == setting && choice->root == root) {
    return choice->backend;
  }
  auto made = AuthorizationBackend::forSetting(setting);
  if (made) {
    *choice = BackendChoice{setting, root, *made};
  }
  return made;
}

// One log line: the call's own fields, then the status and any reason. A reason also goes to
// standard error: it is a fault to fix, not a user's answer.
void finish(const std::string& fields, OSStatus status, const std::string& reason = {}) {
  std::string line = fields + " status=" + std::to_string(status);
  if (!reason.empty()) {
    line += " reason=" + quotedBytes(reason);
    std::fprintf(stderr, "authorization: %s\n", reason.c_str());
  }
  kt::appendToAuthorizationLog(line);
}

// Logs a failure and hands back its status, so an entry point can log and return in one statement.
OSStatus finish(const std::string& fields, const AuthorizationError& error) {
  finish(fields, error.status, error.reason);
  return error.status;
}

std::string describeSet(const AuthorizationItemSet* set) {
  if (!set) {
    return "null";
  }
  if (set->count > 0 && !set->items) {
    return "[count=" + std::to_string(set->count) + " items=null]";
  }
  std::string text = "[";
  for (uint32_t i = 0; i < set->count; ++i) {
    const AuthorizationItem& item = set->items[i];
    text += i ? " {" : "{";
    text += "name=" + (item.name ? quotedBytes(item.name) : std::string("null"));
    text += " value=";
    text += item.value ? quotedBytes(std::string_view(static_cast<const char*>(item.value), item.valueLength))
                       : std::string("null");
    text += " length=" + std::to_string(item.valueLength);
    text += " flags=" + kt::hexForLog(item.flags) + "}";
  }
  return text + "]";
}

// Establishes what acquire and copySet rely on: items is present when count is above zero, each
// name is non-null, and a null value has length zero. Unknown right names pass, since acquire
// decides about those.
AuthorizationResult<void> checkSet(const AuthorizationItemSet* set) {
  if (!set || (set->count > 0 && !set->items)) {
    return authorizationFailure(errAuthorizationInvalidSet);
  }
  for (uint32_t i = 0; i < set->count; ++i) {
    const AuthorizationItem& item = set->items[i];
    if (!item.name || (!item.value && item.valueLength > 0)) {
      return authorizationFailure(errAuthorizationInvalidSet);
    }
  }
  return {};
}

// The table of live authorizations and the kept backend have no locks; entry points that use them
// call this first.
AuthorizationResult<void> checkMainThread() {
  if (!kt::RunLoop::isMainThread()) {
    return authorizationFailure(errAuthorizationInternal,
                                "Authorization Services called off the main thread");
  }
  return {};
}

// Acquires the rights of a checked set on the authorization; gives the items granted.
AuthorizationResult<std::vector<const AuthorizationItem*>> acquire(AuthorizationOpaqueRef& authorization,
                                                                   const AuthorizationRights& rights,
                                                                   AuthorizationFlags flags) {
  // These pointers refer to items in the caller's set, so they are valid only while that set is.
  std::vector<const AuthorizationItem*> granted;
  bool partial = flags & kAuthorizationFlagPartialRights;
  for (uint32_t i = 0; i < rights.count; ++i) {
    const AuthorizationItem& item = rights.items[i];
    // This is the one right that can be granted. Once it is held, a set of it plus "x" yields one
    // item with kAuthorizationFlagPartialRights and errAuthorizationDenied without.
    bool known = std::strcmp(item.name, kAuthorizationRightExecute) == 0;
    // The backend is asked only when the right is not yet held and the caller passed
    // kAuthorizationFlagExtendRights; without that flag, only a right already held counts.
    if (known && !authorization.adminRightGranted && (flags & kAuthorizationFlagExtendRights)) {
      auto answer = authorization.backend->obtainAdminRight((flags & kAuthorizationFlagInteractionAllowed)
                                                                ? kt::Interaction::Allowed
                                                                : kt::Interaction::NotAllowed);
      // Partial rights tolerate a plain denial and go on to the next item. Any other error ends
      // the call, partial or not.
      if (!answer && !(partial && answer.error().status == errAuthorizationDenied)) {
        return tl::unexpected(answer.error());
      }
      authorization.adminRightGranted = answer.has_value();
    }
    if (known && authorization.adminRightGranted) {
      granted.push_back(&item);
    } else if (!partial) {
      // A right obtained earlier in the loop stays set on the authorization even when a later item
      // fails the call.
      return authorizationFailure(errAuthorizationDenied);
    }
  }
  return granted;
}

// Allocates with new char[] even for zero bytes, so AuthorizationFreeItemSet can use delete[]
// throughout. With terminate set, "ab" takes three bytes.
char* copyOf(const void* bytes, std::size_t length, bool terminate) {
  char* copy = new char[length + (terminate ? 1 : 0)];
  if (length > 0) {
    std::memcpy(copy, bytes, length);
  }
  if (terminate) {
    copy[length] = '\0';
  }
  return copy;
}

// A set the caller frees with AuthorizationFreeItemSet, which undoes exactly this.
AuthorizationItemSet* copySet(const std::vector<const AuthorizationItem*>& items) {
  // An empty list gives count 0 and null items. Names are copied with a terminator because they
  // are read as C strings; values are not, because valueLength measures them.
  auto* set = new AuthorizationItemSet{static_cast<uint32_t>(items.size()), nullptr};
  if (!items.empty()) {
    set->items = new AuthorizationItem[items.size()];
    for (std::size_t i = 0; i < items.size(); ++i) {
      const AuthorizationItem& item = *items[i];
      set->items[i] =
          AuthorizationItem{copyOf(item.name, std::strlen(item.name), true), item.valueLength,
                            item.value ? copyOf(item.value, item.valueLength, false) : nullptr, item.flags};
    }
  }
  return set;
}

}  // namespace

extern "C" {

OSStatus AuthorizationCreate(const AuthorizationRights* rights, const AuthorizationEnvironment*,
                             AuthorizationFlags flags, AuthorizationRef* authorization) {
  if (authorization) {
    *authorization = nullptr;
  }
  std::optional<std::string> setting = authorizationSetting();
  auto describe = [&](const std::string& backendName) {
    return "AuthorizationCreate backend=" + quotedBytes(backendName) + " flags=" + kt::hexForLog(flags) +
           " rights=" + describeSet(rights);
  };
  if (auto onMain = checkMainThread(); !onMain) {
    return finish(describe(setting.value_or("")), onMain.error());
  }
  auto backend = backendFor(setting);
  std::string fields = describe(backend ? (*backend)->name() : setting.value_or(""));
  if (!backend) {
    return finish(fields, backend.error());
  }
  if (flags & ~kRightsFlags) {
    return finish(fields, AuthorizationError{errAuthorizationInvalidFlags, {}});
  }
  if (rights) {
    if (auto valid = checkSet(rights); !valid) {
      return finish(fields, valid.error());
    }
  }
  if (auto made = (*backend)->create(); !made) {
    return finish(fields, made.error());
  }
  auto created = std::make_unique<AuthorizationOpaqueRef>();
  created->backend = *backend;
  if (rights && (flags & kAuthorizationFlagExtendRights)) {
    if (auto granted = acquire(*created, *rights, flags); !granted) {
      return finish(fields, granted.error());
    }
  }
  if (authorization) {
    *authorization = created.get();
    liveAuthorizations().emplace(created.get(), std::move(created));
  }
  finish(fields, errAuthorizationSuccess);
  return errAuthorizationSuccess;
}

// A right acquired here stays on the live authorization, so a later
// AuthorizationExecuteWithPrivileges with the same reference finds it.
OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                 const AuthorizationEnvironment*, AuthorizationFlags flags,
                                 AuthorizationRights** authorizedRights) {
  if (authorizedRights) {
    *authorizedRights = nullptr;
  }
  std::string fields =
      "AuthorizationCopyRights flags=" + kt::hexForLog(flags) + " rights=" + describeSet(rights);
  if (auto onMain = checkMainThread(); !onMain) {
    return finish(fields, onMain.error());
  }
  AuthorizationOpaqueRef* live = lookUp(authorization);
  if (!live) {
    return finish(fields, AuthorizationError{errAuthorizationInvalidRef, {}});
  }
  if (flags & ~kRightsFlags) {
    return finish(fields, AuthorizationError{errAuthorizationInvalidFlags, {}});
  }
  // Null rights fail here, which is what makes dereferencing them below valid.
  if (auto valid = checkSet(rights); !valid) {
    return finish(fields, valid.error());
  }
  auto granted = acquire(*live, *rights, flags);
  if (!granted) {
    return finish(fields, granted.error());
  }
  // The right has been acquired by now even if the caller passed null for the result. Otherwise
  // the caller owns the copy.
  if (authorizedRights) {
    *authorizedRights = copySet(*granted);
  }
  finish(fields, errAuthorizationSuccess);
  return errAuthorizationSuccess;
}

OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const char* pathToTool,
                                            AuthorizationFlags options, char* const* arguments,
                                            FILE** communicationsPipe) {
  if (communicationsPipe) {
    *communicationsPipe = nullptr;
  }
  kt::ToolRequest request;
  std::string fields = "AuthorizationExecuteWithPrivileges options=" + kt::hexForLog(options) + " tool=";
  fields += pathToTool ? quotedBytes(pathToTool) : std::string("null");
  fields += " arguments=[";
  for (char* const* arg = arguments; arg && *arg; ++arg) {
    request.arguments.emplace_back(*arg);
    if (arg != arguments) {
      fields += ' ';
    }
    fields += quotedBytes(*arg);
  }
  fields += "]";

  if (auto onMain = checkMainThread(); !onMain) {
    return finish(fields, onMain.error());
  }
  AuthorizationOpaqueRef* live = lookUp(authorization);
  if (!live) {
    return finish(fields, AuthorizationError{errAuthorizationInvalidRef, {}});
  }
  if (!pathToTool) {
    return finish(fields, AuthorizationError{errAuthorizationInvalidPointer, {}});
  }
  if (options != kAuthorizationFlagDefaults) {
    return finish(fields, AuthorizationError{errAuthorizationInvalidFlags, {}});
  }
  // The tool starts in its user's home folder, where a relative path would mean something else.
  if (pathToTool[0] != '/') {
    return finish(fields, AuthorizationError{
                              errAuthorizationToolExecuteFailure,
                              std::string("the tool \"") + pathToTool + "\" is not given by its full path"});
  }
  if (!live->adminRightGranted) {
    return finish(fields, AuthorizationError{errAuthorizationDenied, {}});
  }
  request.tool = pathToTool;
  auto started = live->backend->execute(request, [](const kt::ToolEnd& end) {
    finish("AuthorizationExecuteWithPrivileges ended pid=" + std::to_string(end.pid) + " " +
               kt::describeWaitStatus(end.waitStatus),
           end.status);
    announceEnd(end);
  });
  if (!started) {
    return finish(fields, started.error());
  }
  finish(fields + " pid=" + std::to_string(*started), errAuthorizationSuccess);
  return errAuthorizationSuccess;
}

OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags) {
  std::string fields = "AuthorizationFree flags=" + kt::hexForLog(flags);
  if (auto onMain = checkMainThread(); !onMain) {
    return finish(fields, onMain.error());
  }
  if (!lookUp(authorization)) {
    return finish(fields, AuthorizationError{errAuthorizationInvalidRef, {}});
  }
  // kAuthorizationFlagDestroyRights is accepted but changes nothing, since the granted right lives
  // in the entry erased below. Any other flag leaves the authorization live.
  if (flags & ~AuthorizationFlags{kAuthorizationFlagDestroyRights}) {
    return finish(fields, AuthorizationError{errAuthorizationInvalidFlags, {}});
  }
  // Destroys the object and releases its share of the backend; later calls with this reference get
  // errAuthorizationInvalidRef.
  liveAuthorizations().erase(authorization);
  finish(fields, errAuthorizationSuccess);
  return errAuthorizationSuccess;
}

OSStatus AuthorizationFreeItemSet(AuthorizationItemSet* set) {
  if (!set) {
    finish("AuthorizationFreeItemSet", errAuthorizationInvalidSet);
    return errAuthorizationInvalidSet;
  }
  // An empty set from copySet has count 0 and null items, so the loop is skipped and delete[] on
  // null does nothing.
  for (uint32_t i = 0; i < set->count; ++i) {
    delete[] set->items[i].name;
    // The cast restores the type copyOf allocated, as deleting through void* is undefined. Items
    // without a value hold null here.
    delete[] static_cast<char*>(set->items[i].value);
  }
  delete[] set->items;
  delete set;
  finish("AuthorizationFreeItemSet", errAuthorizationSuccess);
  return errAuthorizationSuccess;
}

}  // extern "C"
