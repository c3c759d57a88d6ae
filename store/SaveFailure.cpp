/*
 * Sorts a failed dictionary update into a save failure by the step that failed, then by errno
 * value for a change or a write not yet in place.
 */
#include "SaveFailure.h"

#include <cerrno>

#include "Foundation/AtomicFileWriter.h"

SaveFailure SaveFailure::of(const DictionaryUpdateError& failed, const std::string& path) {
  using Step = DictionaryUpdateError::Step;
  switch (failed.step) {
    case Step::Locking:
      if (failed.error.code == EWOULDBLOCK) {
        // Looked up afresh after the wait ended, so the holder is empty when the lock was let go
        // meanwhile.
        return {Reason::Locked, failed.error, WritersLock::holderFor(AtomicFileWriter::replacedPath(path))};
      }
      return {Reason::WriteFailed, failed.error, std::nullopt};
    case Step::Reading:
      return {Reason::FileUnreadable, failed.error, std::nullopt};
    case Step::Changing:
      break;
    case Step::Writing:
      // Must come before the errno switch: once in place, even EFBIG means NotFlushed, not
      // UnwritableValue.
      if (failed.inPlace) {
        return {Reason::NotFlushed, failed.error, std::nullopt};
      }
      break;
  }
  switch (failed.error.code) {
    case EILSEQ:
    case EFBIG:
      return {Reason::UnwritableValue, failed.error, std::nullopt};
    case ECANCELED:
      return {Reason::Overtaken, failed.error, std::nullopt};
    default:
      return {Reason::WriteFailed, failed.error, std::nullopt};
  }
}
