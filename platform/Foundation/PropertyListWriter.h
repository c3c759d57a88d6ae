#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "PlistValue.h"
#include "Result.h"

// Serialises property lists in the XML encoding, the way the platform writes them: the XML
// declaration and DOCTYPE, tab indentation, dictionary keys in sorted order, integers exact over
// the whole signed and unsigned 64-bit range, reals with round-trip precision, dates in whole
// seconds UTC, UIDs as <dict><key>CF$UID</key><integer>N</integer></dict>.
//
// What XML cannot carry is decided here, once, for every save and every XML output; the readers
// take any value a file holds (PropertyListReader). The tree in memory is never changed, only
// what is written:
//   a date with a fraction of a second     written floored to the whole second, toward the past
//                                          (-0.5 s before 2001 is written as -1 s)
//   a date before 0001-01-01T00:00:00Z     written as 0001-01-01T00:00:00Z (-infinity too)
//   a date after 9999-12-31T23:59:59Z      written as 9999-12-31T23:59:59Z (+infinity too)
//   a NaN date                             refused
//   a string or key with NUL or another C0 control but tab, line feed and carriage return, an
//   unpaired surrogate (in whatever bytes it is held: WTF-8, CESU-8), U+FFFE, U+FFFF, or
//   invalid UTF-8                          refused
//   a NaN real with a payload              refused
//   a dictionary whose only key is CF$UID with an integer that is not negative, which would
//   read back as a UID (at the root, the file would no longer hold a dictionary)     refused
// A refusal has kt::Error::code EILSEQ and a message naming the value's key path and the reason.
// Nothing else is altered: every other value reads back as the same tree. A tree past the shared
// bounds of PropertyListBounds (its XML larger than the file size cap, too many values or bytes,
// nested too deeply) is refused with code EFBIG ("the preferences would be too large").
//
// Our own writer rather than libplist's: Debian's libplist 2.2 cannot write an integer above
// INT64_MAX that it did not parse itself, and recurses without limit on deep nesting.
//
// Thread-safe: no shared state.
namespace PropertyListWriter {

// A date as the XML form writes it, by the table above; nothing for a NaN date.
std::optional<PlistDate> xmlDate(const PlistDate& date);

// The exact size of the XML toXml would give, or why it would refuse.
kt::Result<std::size_t> measure(const PlistValue& root);
kt::Result<std::size_t> measure(const PlistDictionary& root);

kt::Result<std::string> toXml(const PlistValue& root);
// The same for a dictionary root, without copying it into a PlistValue first.
kt::Result<std::string> toXml(const PlistDictionary& root);

}  // namespace PropertyListWriter
