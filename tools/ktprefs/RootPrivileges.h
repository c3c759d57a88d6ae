#pragma once

#include "Foundation/Result.h"

// Run as root (sudo keeps the user's HOME) with a HOME that another user owns, ktprefs works as
// that user: it gives up root (setgroups, setresgid, setresuid to the HOME's owner, for good)
// before touching anything there, so it never follows the user's links into places they could
// not write and leaves nothing owned by root in their home. Anyone else keeps who they are.
namespace RootPrivileges {

// Call before anything reads or writes under HOME, and before any thread starts.
kt::Result<void> actAsHomeOwner();

}  // namespace RootPrivileges
