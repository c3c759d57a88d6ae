#pragma once

#include <cstdint>
#include <string>

namespace kt {

// Appends line and a newline to the file KT_AUTHORIZATION_LOG names, when it is set, with one
// write so that lines from several processes do not interleave. A log that cannot be written is
// said once on standard error and otherwise ignored: the log serves tests, never decides anything.
void appendToAuthorizationLog(const std::string& line);

// "0x13"
std::string hexForLog(std::uint32_t value);

}  // namespace kt
