#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "CommandLine.h"
#include "DictionaryFileUpdate.h"
#include "Foundation/PlistValue.h"

// The property-list file a command works on: a brand's preferences file, or the file --file
// names. Reads and changes go through the preferences store's reader and its locked update, so
// ktprefs writes a file exactly as the pane does and takes turns with every other writer.
namespace ktprefs {

struct TargetFile {
  std::string path;
  std::optional<std::string> brand;  // absent for --file
};

TargetFile targetOf(const Invocation& in);

// The brands that have a preferences file in the user's preferences folder, sorted; none when
// there is no such folder, an error when it cannot be read.
kt::Result<std::vector<std::string>> brandsWithAFile();

// The brand a BRAND operand means when it is spelled as the brand's whole preferences domain
// ("com.keltorn.Morvanta.<brand>", with ".plist" or without) or as the path of the brand's own
// file; nothing when it is to be taken as it stands.
std::optional<std::string> brandMeant(const std::string& given);

// What a read found: the dictionary (absent when no file stands at the path), or the status of
// the error already reported.
struct TargetContents {
  std::optional<PlistDictionary> dictionary;
  int status = kDone;
};
// A brand without a file is said on standard error; the caller decides what it means.
TargetContents readTarget(const TargetFile& target);

// A change refused, with the status and message to give.
struct Refusal {
  int status;
  std::string message;
};
using Change = std::function<tl::expected<DictionaryChange, Refusal>(PlistDictionary&)>;

// The locked read-change-write, waiting for the writers' lock as --wait says; the error
// reported when it fails. Gives the status.
int updateTarget(const Invocation& in, const TargetFile& target, const Change& change);

// Checks a value about to go into a file (see ValueInput::firstUnkeepable) and, along the key
// path's dictionaries, that none is left holding only "CF$UID" (it would read back as a UID).
std::optional<Refusal> refuseUnkeepable(const PlistDictionary& root, const std::vector<std::string>& path,
                                        const PlistValue* value, const std::string& pathText);

}  // namespace ktprefs
