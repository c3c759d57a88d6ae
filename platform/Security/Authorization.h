#pragma once

// Authorization Services: making an authorization, acquiring the administrator right on it, and
// running a tool with that right.
//
// Threads: every call is made on the main thread (the one whose id is the process id); a call
// from any other thread fails with errAuthorizationInternal. AuthorizationCopyRights may hold the
// main thread while the user answers an authentication dialog.
//
// Who answers is chosen by the environment variable KT_AUTHORIZATION, read by AuthorizationCreate:
//
//   unset        The system. Running as root (effective uid 0), the right is granted at once and
//                the tool runs as root. Otherwise polkit decides: the right is asked for with
//                pkcheck on this process (polkit may show its authentication dialog; this process
//                never sees a password) and the tool runs through pkexec. The uninstall script's
//                polkit action keeps the answer for a few minutes, so pkexec does not ask again.
//                Both refuse, with errAuthorizationToolExecuteFailure and before pkexec is started,
//                a tool or script that anyone but root could change (see below).
//   a list       For tests and demonstrations: words separated by commas, from
//                  grant        the right is granted without asking;
//                  deny         the right is refused (errAuthorizationDenied);
//                  cancel       the user dismisses the dialog (errAuthorizationCanceled); without
//                               kAuthorizationFlagInteractionAllowed there is no dialog to dismiss,
//                               so the answer is errAuthorizationInteractionNotAllowed;
//                  create-fail  AuthorizationCreate fails (errAuthorizationInternal);
//                  exec-fail    AuthorizationExecuteWithPrivileges fails without starting the
//                               tool (errAuthorizationToolExecuteFailure).
//                Each call that has something to answer looks at the word at the head of the list:
//                when the word answers that kind of call, the call takes it and the list moves on;
//                the last word is never used up, it answers again and again. AuthorizationCreate
//                answers to create-fail, AuthorizationCopyRights (only when it has to ask, see
//                below) to grant, deny and cancel, AuthorizationExecuteWithPrivileges to exec-fail.
//                A word that answers another kind of call stays at the head and the call succeeds.
//                So "cancel,grant" cancels the first request and grants every later one, and
//                "create-fail,grant" fails the first creation and grants on the next one.
//                The list runs across the whole process; a new value of KT_AUTHORIZATION seen by
//                a later AuthorizationCreate starts a new list for authorizations made from then on.
//                A tool runs as the calling user, never with more rights than the caller has, with
//                the environment pkexec would give it (below). When that user is root, the tool
//                and script must pass the same check as the system's (below), or nothing runs.
//   other        AuthorizationCreate refuses (errAuthorizationInternal) and says on standard error
//                which values are accepted. An empty value is refused too, so a mistyped setting
//                never falls back to the system.
//
// KT_AUTHORIZATION_LOG=FILE appends one line per call to FILE, and one more when a tool started by
// AuthorizationExecuteWithPrivileges has ended and been reaped, so tests can tell "no authorization
// was made" from "denied":
//
//   AuthorizationCreate backend="grant" flags=0x0 rights=null status=0
//   AuthorizationCopyRights flags=0x13 rights=[{name="system.privilege.admin" value="/bin/sh" ...
//   ... length=7 flags=0x0}] status=0
//   AuthorizationExecuteWithPrivileges options=0x0 tool="/bin/sh" arguments=["/x/uninstall.sh"] ...
//   ... pid=4242 status=0
//   AuthorizationExecuteWithPrivileges ended pid=4242 exit=0 status=0
//
// (each "..." joins one line in the file). AuthorizationFree and AuthorizationFreeItemSet log
// their own lines the same way; backend= names "root", "polkit" or the list, a rights set with
// several items lists them in its brackets separated by spaces, and a failed execute has no pid.
// Strings are quoted with \" \\ \n \t and \xHH for other bytes below 0x20 or from 0x7f. A failed
// call may add reason="..." after its status. A tool killed by a signal ends with signal=N
// in place of exit=N.
//
// Beyond the system's interface, which never tells the caller how the tool ended: once such a
// tool has ended and been reaped, KTPrivilegedToolEnded is posted on the default notification
// centre, on the main thread, with no object and the user information {pid, exitStatus} for a
// tool that exited or {pid, signal} for one a signal ended, all integers.
//
// The rights. The only right known here is kAuthorizationRightExecute; a set naming any other is
// refused (errAuthorizationDenied) without anyone being asked. A right once granted stays on its
// authorization until the authorization is freed, so a later AuthorizationCopyRights for it
// succeeds without asking (and, with a list, without taking a word). Without
// kAuthorizationFlagExtendRights nothing is asked for: only a right already held is granted.
// Items of the environment argument are ignored: credentials are never passed in.
//
// Running a tool. AuthorizationExecuteWithPrivileges starts pathToTool with the arguments as its
// argv (never through a shell command line) and returns at once: it does not wait for the tool,
// which is reaped through the main run loop (so the main thread must run it). The tool's standard
// streams are /dev/null, it gets no other open descriptor of this process, a session of its own,
// every signal at its default and none blocked. Through polkit, pkexec gives it pkexec's own
// environment; run as root or by a list, the tool gets the same one made here: PATH=/usr/sbin:
// /usr/bin:/sbin:/bin (pkexec appends the account's ~/bin, which is left out here), HOME, USER and
// LOGNAME of the account it runs as, PKEXEC_UID (the calling user's uid), SHELL when /etc/shells
// lists it, and LANG, LINGUAS, LANGUAGE, LC_COLLATE, LC_CTYPE, LC_MESSAGES, LC_MONETARY,
// LC_NUMERIC, LC_TIME, LC_ALL, TERM and COLORTERM unless their values hold "/", "%" or ".." (those
// are left out, where pkexec would refuse to run at all); it starts in that account's home folder
// ("/" when that is missing). No stream to the tool is kept: *communicationsPipe is set to null.
//
// What root and polkit run. An elevated run is refused when anyone but root could change what
// runs: the tool, and the first argument (the script the shell reads), must be absolute paths of
// regular files owned by root and writable by neither group nor others, and every folder that the
// path passes through while links are followed must be owned by root and writable by neither
// group nor others, unless it is sticky (like /tmp) and the entry below it is root's. The file's
// group bits cover a POSIX ACL's mask, so named ACL entries cannot grant writing either.
// Repeated slashes in the two paths are collapsed before they run, so that pkexec finds them
// spelled as in the polkit policy.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

inline constexpr const char* KTPrivilegedToolEnded = "KTPrivilegedToolEnded";

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t OSStatus;

// An authorization made by AuthorizationCreate. It owns its rights; it lives until
// AuthorizationFree (the pane keeps its one authorization until the process ends).
typedef struct AuthorizationOpaqueRef* AuthorizationRef;

typedef uint32_t AuthorizationFlags;
enum {
  kAuthorizationFlagDefaults = 0,
  kAuthorizationFlagInteractionAllowed = 1 << 0,
  kAuthorizationFlagExtendRights = 1 << 1,
  kAuthorizationFlagPartialRights = 1 << 2,
  kAuthorizationFlagDestroyRights = 1 << 3,
  kAuthorizationFlagPreAuthorize = 1 << 4,
};

// One right (or one piece of the environment): its name, and a value of valueLength bytes that
// need not end in a zero byte. For kAuthorizationRightExecute the value is the tool's path.
typedef struct {
  const char* name;
  size_t valueLength;
  void* value;
  uint32_t flags;
} AuthorizationItem;

typedef struct {
  uint32_t count;
  AuthorizationItem* items;
} AuthorizationItemSet;

typedef AuthorizationItemSet AuthorizationRights;
typedef AuthorizationItemSet AuthorizationEnvironment;

enum {
  errAuthorizationSuccess = 0,
  errAuthorizationInvalidSet = -60001,
  errAuthorizationInvalidRef = -60002,
  errAuthorizationInvalidTag = -60003,
  errAuthorizationInvalidPointer = -60004,
  errAuthorizationDenied = -60005,
  errAuthorizationCanceled = -60006,
  errAuthorizationInteractionNotAllowed = -60007,
  errAuthorizationInternal = -60008,
  errAuthorizationExternalizeNotAllowed = -60009,
  errAuthorizationInternalizeNotAllowed = -60010,
  errAuthorizationInvalidFlags = -60011,
  errAuthorizationToolExecuteFailure = -60031,
  errAuthorizationToolEnvironmentError = -60032,
  errAuthorizationBadAddress = -60033,
};

// The right to run a tool with administrator rights.
#define kAuthorizationRightExecute "system.privilege.admin"
#define kAuthorizationEmptyEnvironment NULL

// Makes an authorization into *authorization (set to null first; on failure it stays null).
// With rights and kAuthorizationFlagExtendRights, the rights are acquired as by
// AuthorizationCopyRights and the creation fails when they are not granted; without that flag
// rights are not looked at. A null authorization only answers whether the rights would be granted.
// Flags: any but kAuthorizationFlagDestroyRights.
OSStatus AuthorizationCreate(const AuthorizationRights* rights, const AuthorizationEnvironment* environment,
                             AuthorizationFlags flags, AuthorizationRef* authorization);

// Acquires rights on the authorization. Without kAuthorizationFlagPartialRights every right must be
// granted; with it, refused rights are left out and the call succeeds. A dismissed dialog, a
// missing dialog and errors fail the call either way. When authorizedRights is not null it
// receives a copy of the granted rights (free it with AuthorizationFreeItemSet), or null on
// failure. Flags: any but kAuthorizationFlagDestroyRights.
OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                 const AuthorizationEnvironment* environment, AuthorizationFlags flags,
                                 AuthorizationRights** authorizedRights);

// Starts the tool with the administrator right (see "Running a tool" above). Fails with
// errAuthorizationDenied, starting nothing, unless kAuthorizationRightExecute was granted on this
// authorization. pathToTool is a full path (else errAuthorizationToolExecuteFailure); arguments
// is a null-terminated vector and may be null. options must be kAuthorizationFlagDefaults.
OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const char* pathToTool,
                                            AuthorizationFlags options, char* const* arguments,
                                            FILE** communicationsPipe);

// Frees an authorization and the rights it holds. Flags: kAuthorizationFlagDefaults or
// kAuthorizationFlagDestroyRights (the same here: no right is shared beyond its authorization;
// polkit forgets its kept answer on its own schedule).
OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags);

// Frees a set returned by AuthorizationCopyRights.
OSStatus AuthorizationFreeItemSet(AuthorizationItemSet* set);

#ifdef __cplusplus
}
#endif
