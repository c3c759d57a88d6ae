#pragma once

#include <span>
#include <string>

#include "PlistValue.h"
#include "Result.h"

// Reads the XML encoding of property lists, on pugixml, straight into PlistValue, in time and
// memory linear in the size of the document: pugixml's document has a budget of its own, and the
// tree is counted against PropertyListBounds's bounds. The caller caps the size
// (PropertyListReader).
//
// What it takes: one <plist> root element (after an optional XML declaration, DOCTYPE, comments
// and processing instructions) holding one value: <dict> (<key> and value in turn), <array>,
// <string>, <integer>, <real>, <true/>, <false/>, <date>, <data>. The encoding is UTF-8 unless a
// byte-order mark or the declaration says otherwise. Text is read as the platform reads it:
// - <key> and <string>: verbatim, whitespace included, with the five predefined entities,
//   character references and CDATA sections; line ends read as line feeds, as XML says.
// - <integer>: plain decimal (leading zeros too) or 0x hexadecimal with an optional sign, inside
//   the signed or unsigned 64-bit range; surrounding whitespace ignored.
// - <real>: C syntax (no hexadecimal), or nan, inf, infinity, with an optional sign; a value too
//   large or too small reads as infinity or zero as strtod has it.
// - <date>: YYYY-MM-DDTHH:MM:SSZ, UTC; <data>: base64, whitespace ignored.
// - <dict><key>CF$UID</key><integer>N</integer></dict> with N not negative reads as PlistUid{N}.
// The encoding is UTF-8 (or another 8-bit one a declaration names) or UTF-16; a NUL anywhere, an
// unpaired surrogate or UTF-32 is refused, since pugixml would read them as something else.
// Everything else fails the whole read rather than be read as something else: an unknown element,
// text where no text belongs (between elements, inside <true/>), an empty <integer/>, <real/> or
// <date/>, markup inside a leaf, an unknown entity, a repeated dictionary key, a key without a
// value or a value without a key, more than one value in <plist>, or containers nested more than
// PropertyListBounds::kMaxNesting deep (the conversion recurses once per container level, so no
// further than that).
//
// Thread-safe: no shared state.
namespace XmlPlistReader {

kt::Result<PlistValue> parse(std::span<const char> bytes);
// The same without a copy: pugixml parses the bytes where they are and leaves them changed.
kt::Result<PlistValue> parseInPlace(std::string& bytes);

}  // namespace XmlPlistReader
