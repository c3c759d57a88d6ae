#pragma once

#include <string>

// The current user's home folder as an absolute path without a trailing separator: HOME when it
// is set to an absolute path, otherwise the password database's entry.
std::string NSHomeDirectory();

class NSFileManager {
 public:
  static NSFileManager& defaultManager();

  // Whether anything exists at path, following symbolic links (a dangling link is nothing).
  bool fileExistsAtPath(const std::string& path) const;

  // On the platform the pane was made for, ~/Library/Preferences always exists. A fresh Linux
  // HOME lacks it, so this creates it (0700, and ~/Library if needed) when missing. Answers
  // whether the folder exists afterwards.
  bool createUserPreferencesFolderIfMissing() const;
};

namespace kt {

// The folder that stands for / in the pane's system paths: KT_SYSTEM_ROOT when set, else the
// installed system root, found relative to the platform library. No trailing separator ("" for
// /).
std::string systemRoot();
// An absolute system path (such as /Applications/X.app) resolved under the system root.
std::string underSystemRoot(const std::string& absolutePath);

}  // namespace kt
