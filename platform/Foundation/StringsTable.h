#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "Result.h"

// One strings table (`<table>.strings`): the texts of a bundle for one language, by key.
//
// Two forms are read:
//  - the classic one, a list of `"key" = "value";` entries, in UTF-8 (with or without a byte-order
//    mark) or UTF-16 of either byte order with a byte-order mark. Comments (/* */ and //) may
//    stand between entries. Keys and values are quoted strings or unquoted words of letters,
//    digits and _$+/:.-; quoted strings take the escapes \n \t \r \a \b \f \v, \UXXXX (one to
//    four hex digits; a UTF-16 surrogate pair as two \U escapes), and a backslash before any
//    other character (\" \\ \') stands for that character. `"key";` alone maps the key to
//    itself. A later entry for the same key wins.
//  - a property-list dictionary (XML or binary) whose values are all strings.
//
// Anything else fails the whole table, with the line where reading stopped: callers treat a
// broken table as a missing one rather than show half of it.
//
// Thread-safe: no shared state.
namespace StringsTable {

using Table = std::map<std::string, std::string, std::less<>>;

kt::Result<Table> parse(std::string_view bytes);

}  // namespace StringsTable
