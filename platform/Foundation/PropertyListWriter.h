#pragma once

#include <string>

#include "PlistValue.h"
#include "Result.h"

// Serialises property lists in the XML encoding, the way the platform writes them: the XML
// declaration and DOCTYPE, tab indentation, dictionary keys in sorted order, integers exact over
// the whole signed and unsigned 64-bit range, reals with round-trip precision, dates in whole
// seconds UTC, UIDs as <dict><key>CF$UID</key><integer>N</integer></dict>.
//
// Our own writer rather than libplist's: Debian's libplist 2.2 cannot write an integer above
// INT64_MAX that it did not parse itself, and recurses without limit on deep nesting.
namespace PropertyListWriter {

// Fails for nesting deeper than the reader accepts, so nothing is written that cannot be read back.
kt::Result<std::string> toXml(const PlistValue& root);
// The same for a dictionary root, without copying it into a PlistValue first.
kt::Result<std::string> toXml(const PlistDictionary& root);

}  // namespace PropertyListWriter
