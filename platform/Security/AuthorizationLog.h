#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kt {

// Appends line and a newline to the file KT_AUTHORIZATION_LOG names, when it is set, with one
// write so that lines from several processes do not interleave. A log that cannot be written is
// said once on standard error and otherwise ignored: the log serves tests, never decides anything.
void appendToAuthorizationLog(const std::string& line);

// The bytes in double quotes, with \" \\ \n \t and \xHH for other bytes below 0x20 or from 0x7f.
std::string quotedForLog(std::string_view bytes);

// "0x13"
std::string hexForLog(std::uint32_t value);

}  // namespace kt
