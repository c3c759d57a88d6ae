#pragma once

#include <span>
#include <string>

#include "CommandLine.h"

// The command table as data for what is made from it at build time (the bash completion) and
// for the test that holds the manual page to it. One record a line, its fields separated by one
// space, none of them holding a space or a quote:
//   command NAME TARGET OPERAND...   TARGET: none, brand or brand-or-file; each OPERAND after the
//                                    target is key, container (a key path the command takes only
//                                    to a dictionary or array), path, value or text, with "..."
//                                    when it repeats
//   option NAME OPTION TAKES WORD... TAKES: none, text, path, key or word (then the WORDs)
//   exclusive NAME OPTION...         options of which the command takes one at most
//   spelling OTHER OPTION            another spelling the parser takes for OPTION
//   type OPTION WORD...              a type option, and the words VALUE is one of under it
// An operand's kind comes from its name in the usage line: KEY, KEYPATH and OLD are key paths
// (keys's KEY a container), FILE, OUTPUT and PATH files, VALUE a value; '-' (standard input or
// output) is left out.
namespace CommandTable {

std::string describe(std::span<const ktprefs::Command* const> commands);

}  // namespace CommandTable
