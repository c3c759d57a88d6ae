/*
 * Decides whether a tool may run with root's rights by walking its path one component at a time.
 * Components still to visit wait on a stack; a link puts its target's components on top, so the
 * walk continues through the target before the rest of the path. The current folder and its status
 * move together, because the rules for an entry depend on the folder holding it. The request-level
 * check tidies the paths first, then walks the tool and its first argument, and stops at the first
 * failure.
 */
#include "RootOwnership.h"

#include <cerrno>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace kt {

namespace {

constexpr int kMaxLinks = 40;  // the kernel's own limit (path_resolution(7))

bool othersMayWrite(const struct stat& st) {
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::string ownerText(const struct stat& st) {
  return "belongs to uid " + std::to_string(st.st_uid) + ", not root";
}

// Pushes the components of `path` so that the first one is popped first.
void pushComponents(std::vector<std::string>& pending, const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Empty pieces are skipped, so "/usr//bin" gives "usr" and "bin". At the end slash becomes
  // path.size(), which puts start past the size and ends the loop.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) {
      slash = path.size();
    }
    if (slash > start) {
      parts.push_back(path.substr(start, slash - start));
    }
    start = slash + 1;
  }
  // Appending in reverse on top of what is left splices a link into the walk: with "tool" pending
  // and the target "b/c", the stack becomes tool, c, b and pops b, c, tool.
  pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

std::string parentOf(const std::string& folder) {
  auto slash = folder.rfind('/');
  // The parent of "/usr" is "/", and so is that of "/" itself, so ".." cannot climb above the
  // root.
  return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

std::string join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// A folder on the way: root's, and closed to others unless sticky.
Result<void> checkFolder(const std::string& path, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) {
    return failure(path + " is not a folder");
  }
  if (st.st_uid != 0) {
    return failure("the folder " + path + " " + ownerText(st));
  }
  // A sticky folder passes here only because resolveAndCheck then demands that the entry taken
  // from it belongs to root; the two tests must stay together.
  if (othersMayWrite(st) && !(st.st_mode & S_ISVTX)) {
    return failure("the folder " + path + " may be written by its group or others");
  }
  return {};
}

Result<void> checkFile(const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) {
    return failure(path + " is not a regular file");
  }
  if (st.st_uid != 0) {
    return failure(path + " " + ownerText(st));
  }
  if (othersMayWrite(st)) {
    return failure(path + " may be written by its group or others");
  }
  return {};
}

Result<void> resolveAndCheck(const std::string& path) {
  if (path.empty() || path[0] != '/') {
    return failure("\"" + path + "\" is not an absolute path");
  }
  // An absolute link target starts again from here; keeping the root's name and status whole
  // lets that restart be a plain copy.
  const std::string root = "/";
  struct stat rootStat;
  if (::lstat(root.c_str(), &rootStat) != 0) {
    return tl::unexpected(Error::fromErrno("lstat /", errno));
  }
  if (auto ok = checkFolder(root, rootStat); !ok) {
    return ok;
  }
  std::string folder = root;
  struct stat folderStat = rootStat;

  std::vector<std::string> pending;
  pushComponents(pending, path);
  int links = 0;
  // True only when the last component handled was a file that passed checkFile.
  bool atFile = false;
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    atFile = false;
    if (name == ".") {
      continue;
    }
    if (name == "..") {
      // Every folder above the current one was checked on the way down.
      folder = parentOf(folder);
      if (::lstat(folder.c_str(), &folderStat) != 0) {
        return tl::unexpected(Error::fromErrno("lstat " + folder, errno));
      }
      continue;
    }
    std::string entry = join(folder, name);
    struct stat st;
    if (::lstat(entry.c_str(), &st) != 0) {
      return tl::unexpected(Error::fromErrno("lstat " + entry, errno));
    }
    // Tested before the entry's type is looked at, so it covers links too: the owner of a link in
    // a sticky folder could replace it with one pointing elsewhere.
    if ((folderStat.st_mode & S_ISVTX) && othersMayWrite(folderStat) && st.st_uid != 0) {
      return failure(entry + " lies in the sticky folder " + folder + " and " + ownerText(st));
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) {
        return failure("too many links in " + path);
      }
      // One byte more than the reported size shows whether the target grew: for a size of 7 the
      // buffer holds 8, so reading 7 bytes is complete and reading 8 may be cut short. A reported
      // size of zero gets room for 256.
      std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
      ssize_t n = ::readlink(entry.c_str(), target.data(), target.size());
      if (n < 0) {
        return tl::unexpected(Error::fromErrno("readlink " + entry, errno));
      }
      if (static_cast<std::size_t>(n) >= target.size()) {
        return failure("the link " + entry + " changed while it was read");
      }
      target.resize(static_cast<std::size_t>(n));
      // A relative target goes on from the folder that holds the link, which is still the current
      // one.
      if (!target.empty() && target[0] == '/') {
        folder = root;
        folderStat = rootStat;
      }
      pushComponents(pending, target);
      continue;
    }
    if (pending.empty()) {
      if (auto ok = checkFile(entry, st); !ok) {
        return ok;
      }
      atFile = true;
      continue;
    }
    if (auto ok = checkFolder(entry, st); !ok) {
      return ok;
    }
    folder = entry;
    folderStat = st;
  }
  // Reached when the walk ends without a file, as for "/" or a path ending in "." or "..".
  if (!atFile) {
    return failure(path + " does not name a file");
  }
  return {};
}

}  // namespace

Result<void> checkOnlyRootCanChange(const std::string& path) {
  auto checked = resolveAndCheck(path);
  if (!checked) {
    return failure("refusing to run " + path + " with administrator rights: " + checked.error().message,
                   checked.error().code);
  }
  return {};
}

std::string collapseSlashes(const std::string& path) {
  std::string tidy;
  tidy.reserve(path.size());
  for (char c : path) {
    if (c != '/' || tidy.empty() || tidy.back() != '/') {
      tidy.push_back(c);
    }
  }
  return tidy;
}

AuthorizationResult<ToolRequest> checkedForElevation(const ToolRequest& request) {
  ToolRequest tidy = request;
  tidy.tool = collapseSlashes(request.tool);
  if (!tidy.arguments.empty()) {
    tidy.arguments[0] = collapseSlashes(tidy.arguments[0]);
  }
  // Without arguments the second pointer is null and only the tool is checked.
  for (const std::string* path : {&tidy.tool, tidy.arguments.empty() ? nullptr : &tidy.arguments[0]}) {
    if (!path) {
      continue;
    }
    if (auto safe = checkOnlyRootCanChange(*path); !safe) {
      return authorizationFailure(errAuthorizationToolExecuteFailure, safe.error().message);
    }
  }
  return tidy;
}

}  // namespace kt
