#pragma once

#include <string>

#include "Foundation/PlistValue.h"

// A property list as a person reads it: one value per line, indented by nesting, with each
// value's type visible from its form. Strings are quoted, with C escapes for control characters
// and \xHH for each byte that is not well-formed UTF-8 (and for every byte outside ASCII of a
// string that holds a C1 control), so nothing is lost and nothing reaches a terminal raw; reals
// always carry a point or an exponent, data shows its length and its first bytes in
// hexadecimal, dates read as "2024-02-29 13:45:10 +0000", array elements are numbered and
// dictionary keys sorted:
//   {
//     "List" => [
//       0 => 1
//       1 => "two"
//     ]
//     "Blob" => {length = 3, bytes = 0x00ff68}
//   }
namespace TextTree {

// Ends with a newline.
std::string toText(const PlistValue& value);

}  // namespace TextTree
