#pragma once

#include <string>

#include "Foundation/Result.h"

// Run as root (sudo keeps the user's HOME), ktprefs works as the user whose folders it would
// touch: when a user other than root owns HOME or a folder below it on the way to the
// preferences folder (HOME=/tmp with a user's Library in it, a root-owned HOME with the user's
// Library/ inside), it gives up root (setgroups, setresgid, setresuid to that user, for good)
// before touching anything, so it never follows the user's links into places they could not
// write and leaves nothing owned by root in their folders. Where no user owns any of them, root
// stays root but follows no symbolic link that root does not own (as fs.protected_symlinks asks
// in world-writable folders, here everywhere). Anyone else keeps who they are.
namespace RootPrivileges {

// Call before anything reads or writes under HOME, and before any thread starts.
// preferencesFolder is HOME/Library/Preferences.
kt::Result<void> actAsPreferencesOwner(const std::string& preferencesFolder);

// For root that kept root: fails when resolving path, component by component and link by link,
// would follow a symbolic link that root does not own. Nothing for anyone else, nor for a path
// whose rest is missing (nothing further to follow) or cannot be looked at (the command says so).
kt::Result<void> refuseForeignLinks(const std::string& path);

}  // namespace RootPrivileges
