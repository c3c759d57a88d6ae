#pragma once

#include <cstddef>
#include <string>

#include "PlistValue.h"
#include "Result.h"

// Serialises property lists in the XML encoding, the way the platform writes them: the XML
// declaration and DOCTYPE, tab indentation, dictionary keys in sorted order, integers exact over
// the whole signed and unsigned 64-bit range, reals with round-trip precision, dates in whole
// seconds UTC, UIDs as <dict><key>CF$UID</key><integer>N</integer></dict>.
//
// Nothing is written that would not read back as the same tree (PropertyListReader): a tree past
// the shared bounds of PropertyListGuard (its XML larger than the file size cap, too many values
// or bytes, nested too deeply) is refused with kt::Error::code EFBIG ("the preferences would be
// too large"); a value the XML form cannot carry exactly is refused with code EILSEQ and a
// message naming its key: strings or keys with NUL or other C0 controls but tab, line feed and
// carriage return, U+FFFE, U+FFFF or invalid UTF-8; dates that are NaN, outside the years 1 to
// 9999 or with a fraction of a second; NaN reals with a payload; a dictionary whose only key is
// CF$UID with an integer that is not negative, which would read back as a UID (at the root, the
// file would no longer hold a dictionary).
//
// Our own writer rather than libplist's: Debian's libplist 2.2 cannot write an integer above
// INT64_MAX that it did not parse itself, and recurses without limit on deep nesting.
//
// Thread-safe: no shared state.
namespace PropertyListWriter {

// The exact size of the XML toXml would give, or why it would refuse.
kt::Result<std::size_t> measure(const PlistValue& root);
kt::Result<std::size_t> measure(const PlistDictionary& root);

kt::Result<std::string> toXml(const PlistValue& root);
// The same for a dictionary root, without copying it into a PlistValue first.
kt::Result<std::string> toXml(const PlistDictionary& root);

}  // namespace PropertyListWriter
