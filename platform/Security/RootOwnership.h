#pragma once

#include <string>

#include "Foundation/Result.h"
#include "Security/AuthorizationBackend.h"

namespace kt {

// Whether only root could change the file at `path`, so that running it with administrator rights
// gives nobody else a way in. The path is resolved as the kernel resolves it, links followed, and
// it holds when:
//  - the path is absolute and ends at a regular file, owned by root and writable by neither its
//    group nor others;
//  - every folder passed through on the way (the folders of each link's target too) is owned by
//    root and writable by neither group nor others, or is sticky (like /tmp), in which case the
//    entry below it must be root's, as nobody else can then rename or remove it;
//  - no more than 40 links are followed.
// The group bits stand for a POSIX ACL's mask where there is one, so a named ACL entry cannot
// grant writing past this check. Gives the reason when it does not hold.
Result<void> checkOnlyRootCanChange(const std::string& path);

// The path with each run of slashes made one ("//Library//x" -> "/Library/x").
std::string collapseSlashes(const std::string& path);

// The checks both elevating backends make before anything runs: the tool and its first argument
// (the script the shell reads) are files only root can change. Gives the request with their
// paths' repeated slashes collapsed, or errAuthorizationToolExecuteFailure with the reason.
AuthorizationResult<ToolRequest> checkedForElevation(const ToolRequest& request);

}  // namespace kt
