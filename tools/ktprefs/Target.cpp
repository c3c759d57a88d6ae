#include "Target.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>

#include <dirent.h>
#include <sys/stat.h>

#include "Foundation/PropertyListReader.h"
#include "Output.h"
#include "PlistText.h"
#include "PreferencesFile.h"
#include "ValueInput.h"

namespace ktprefs {

// A file named on the command line wins; without one, in.brand must be set, as it is dereferenced
// unchecked.
TargetFile targetOf(const Invocation& in) {
  if (in.file) {
    return {*in.file, std::nullopt};
  }
  return {com_KelTorn_PreferencesFile_VAKm::preferencesPathForBrand(*in.brand), in.brand};
}

namespace {

// A brand's file is the same name around every brand.
struct BrandFileName {
  std::string folder;
  std::string before;  // "com.keltorn.Morvanta."
  std::string after;   // ".plist"

  static BrandFileName ofThisUser() {
    const std::string sample = com_KelTorn_PreferencesFile_VAKm::preferencesPathForBrand("\x01");
    const std::size_t slash = sample.rfind('/');
    const std::string name = sample.substr(slash + 1);
    return {sample.substr(0, slash), name.substr(0, name.find('\x01')), name.substr(name.find('\x01') + 1)};
  }
  // The brand in a file name, or nothing when it is no brand's file name.
  std::optional<std::string> brandIn(const std::string& file) const {
    if (file.size() > before.size() + after.size() && file.starts_with(before) && file.ends_with(after)) {
      return file.substr(before.size(), file.size() - before.size() - after.size());
    }
    return std::nullopt;
  }
};

bool sameFolder(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// "; did you mean 'Tablet'?" when a brand with a file differs from `brand` only in case.
std::string caseHint(const std::string& brand) {
  auto brands = brandsWithAFile();
  if (!brands) {
    return {};
  }
  auto lowered = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  for (const std::string& known : *brands) {
    if (known != brand && lowered(known) == lowered(brand)) {
      return "; did you mean '" + PlistText::forPerson(known) + "'?";
    }
  }
  return {};
}

}  // namespace

kt::Result<std::vector<std::string>> brandsWithAFile() {
  const BrandFileName names = BrandFileName::ofThisUser();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(names.folder.c_str()), ::closedir);
  if (!dir) {
    if (errno == ENOENT) {
      return std::vector<std::string>{};
    }
    return tl::unexpected(kt::Error::fromErrno("cannot read the preferences folder " + names.folder, errno));
  }
  std::vector<std::string> brands;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_type != DT_REG && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) {
      continue;
    }
    if (auto brand = names.brandIn(entry->d_name)) {
      brands.push_back(std::move(*brand));
    }
  }
  std::sort(brands.begin(), brands.end());
  return brands;
}

std::optional<std::string> brandMeant(const std::string& given) {
  const BrandFileName names = BrandFileName::ofThisUser();
  const std::string domainPrefix = names.before;  // the domain is the file's name without ".plist"
  if (given.find('/') == std::string::npos) {
    if (given.size() > domainPrefix.size() && given.starts_with(domainPrefix)) {
      std::string brand = given.substr(domainPrefix.size());
      if (brand.ends_with(names.after) && brand.size() > names.after.size()) {
        brand.resize(brand.size() - names.after.size());
      }
      return brand;
    }
    return std::nullopt;
  }
  // A path: the brand's own file, in the user's own preferences folder, by any spelling.
  const std::size_t slash = given.rfind('/');
  auto brand = names.brandIn(given.substr(slash + 1));
  if (brand && sameFolder(slash == 0 ? "/" : given.substr(0, slash), names.folder)) {
    return brand;
  }
  return std::nullopt;
}

TargetContents readTarget(const TargetFile& target) {
  auto contents = PropertyListReader::readDictionaryFile(target.path);
  if (contents) {
    return {std::move(contents->dictionary), kDone};
  }
  // Only a path that names nothing is a missing file; every other failure to open it (no
  // permission, a loop of links, a folder that cannot be searched) is an error of its own.
  if (contents.error().code == ENOENT) {
    if (!target.brand) {
      // A path mistyped must not read as an empty file that is fine.
      return {std::nullopt, fail(kNoSuchKey, target.path + ": no such file")};
    }
    note("the brand '" + *target.brand + "' has no preferences file (" + target.path + ")" +
         caseHint(*target.brand));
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
  // Null when there is no new value to check; the dictionaries along the path are still examined.
  if (value) {
    if (auto why = ValueInput::firstUnkeepable(*value, pathText)) {
      return Refusal{kUsageError, "refused: " + *why};
    }
  }
  const PlistDictionary* dictionary = &root;
  std::string where = "the file's root";
  // Each round checks a dictionary before testing for the end of the path, so the last one is
  // checked too. A path of two keys looks at up to three dictionaries: the root and the one under
  // each key.
  for (std::size_t i = 0;; ++i) {
    // The size test comes first because only a lone key can be taken for a UID.
    if (dictionary->size() == 1 && !dictionaryOrUid(*dictionary).is<PlistDictionary>()) {
      return Refusal{kUsageError, "refused: " + where +
                                      " would hold only the key 'CF$UID', which reads back as a UID, not a "
                                      "dictionary"};
    }
    if (i == path.size()) {
      return std::nullopt;
    }
    auto it = dictionary->find(path[i]);
    // A missing key or a value of another kind ends the walk.
    if (it == dictionary->end() || !it->second.is<PlistDictionary>()) {
      return std::nullopt;
    }
    dictionary = it->second.get<PlistDictionary>();
    where = "'" + path[i] + "'";
  }
}

}  // namespace ktprefs
