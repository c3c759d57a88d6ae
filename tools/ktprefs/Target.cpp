#include "Target.h"

#include <cerrno>

#include "Foundation/PropertyListReader.h"
#include "Output.h"
#include "PreferencesFile.h"
#include "ValueInput.h"

namespace ktprefs {

TargetFile targetOf(const Invocation& in) {
  if (in.file) {
    return {*in.file, std::nullopt};
  }
  return {com_KelTorn_PreferencesFile_VAKm::preferencesPathForBrand(*in.brand), in.brand};
}

TargetContents readTarget(const TargetFile& target) {
  auto contents = PropertyListReader::readDictionaryFile(target.path);
  if (contents) {
    return {std::move(contents->dictionary), kDone};
  }
  // Only a path that names nothing is a missing file; every other failure to open it (no
  // permission, a loop of links, a folder that cannot be searched) is an error of its own.
  if (contents.error().code == ENOENT) {
    if (target.brand) {
      note("the brand '" + *target.brand + "' has no preferences file (" + target.path + ")");
    }
    return {std::nullopt, kDone};
  }
  return {std::nullopt, readFailed(contents.error())};
}

int updateTarget(const Invocation& in, const TargetFile& target, const Change& change) {
  std::optional<Refusal> refusal;
  auto result = updateDictionaryFile(
      target.path,
      [&](PlistDictionary& dictionary) -> kt::Result<DictionaryChange> {
        auto changed = change(dictionary);
        if (!changed) {
          refusal = changed.error();
          return kt::failure(changed.error().message);
        }
        return *changed;
      },
      in.lockWait);
  if (result) {
    return kDone;
  }
  const DictionaryUpdateError& e = result.error();
  switch (e.step) {
    case DictionaryUpdateError::Step::Locking:
      if (e.error.code == EWOULDBLOCK) {
        return fail(kFileFailed, "gave up waiting for the writers' lock: " + e.error.message +
                                     " (wait longer with --wait SECONDS)");
      }
      return fail(kFileFailed, "cannot take the writers' lock: " + e.error.message);
    case DictionaryUpdateError::Step::Reading:
      return readFailed(e.error);
    case DictionaryUpdateError::Step::Changing:
      return fail(refusal ? refusal->status : kUsageError, e.error.message);
    case DictionaryUpdateError::Step::Writing:
      if (auto refused = noXmlForm(e.error, "cannot save " + target.path, "the file is left as it was")) {
        return *refused;
      }
      return writeFailed(target.path, e.error);
  }
  return kFileFailed;
}

std::optional<Refusal> refuseUnkeepable(const PlistDictionary& root, const std::vector<std::string>& path,
                                        const PlistValue* value, const std::string& pathText) {
  if (value) {
    if (auto why = ValueInput::firstUnkeepable(*value, pathText)) {
      return Refusal{kUsageError, "refused: " + *why};
    }
  }
  const PlistDictionary* dictionary = &root;
  std::string where = "the file's root";
  for (std::size_t i = 0;; ++i) {
    if (dictionary->size() == 1 && !dictionaryOrUid(*dictionary).is<PlistDictionary>()) {
      return Refusal{kUsageError, "refused: " + where +
                                      " would hold only the key 'CF$UID', which reads back as a UID, not a "
                                      "dictionary"};
    }
    if (i == path.size()) {
      return std::nullopt;
    }
    auto it = dictionary->find(path[i]);
    if (it == dictionary->end() || !it->second.is<PlistDictionary>()) {
      return std::nullopt;
    }
    dictionary = it->second.get<PlistDictionary>();
    where = "'" + path[i] + "'";
  }
}

}  // namespace ktprefs
