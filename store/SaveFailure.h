#pragma once

#include <optional>
#include <string>

#include "DictionaryFileUpdate.h"
#include "Foundation/Result.h"
#include "WritersLock.h"

// Why a save of the preferences store did not put its dictionary in the file, sorted by what a
// user can do about it, with the whole story in `error` for a log or a terminal. The file is as
// it was whenever a save fails, but for NotFlushed.
struct SaveFailure {
  enum class Reason {
    Unbound,          // the store names no file
    NoDictionary,     // the file at the path does not read as a dictionary, so there is none to save
    Locked,           // another writer held the writers' lock for the whole limit; `holder` names it
    UnwritableValue,  // a value has no form in the file (error.message names its key and why)
    FileUnreadable,   // the file that took the path meanwhile does not read as a dictionary
    WriteFailed,      // the system refused the write (error.code is the errno value)
    Overtaken,        // another program kept replacing the file while it was being saved
    NotFlushed,       // the file holds the change, but the system did not confirm it is on disk
  };

  Reason reason;
  kt::Error error;
  std::optional<WritersLock::Holder> holder;

  // The failure an update of `path` ended with.
  static SaveFailure of(const DictionaryUpdateError& failed, const std::string& path);
};

using SaveResult = tl::expected<void, SaveFailure>;
