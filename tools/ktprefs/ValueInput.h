#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Foundation/PlistValue.h"
#include "Foundation/Result.h"

// Values as a person types them on the command line. Each parser fails with what it takes.
namespace ValueInput {

// The words --bool takes, in pairs of true and false, as the completion offers them.
inline constexpr std::string_view kBooleanWords[] = {"true", "false", "yes", "no", "1", "0"};
// A word of kBooleanWords, in any case.
kt::Result<bool> boolean(std::string_view text);
// The whole signed and unsigned 64-bit range, an optional '+'.
kt::Result<PlistInteger> integer(std::string_view text);
// A finite or non-finite decimal real ("1.5", "-2e10", "nan", "inf").
kt::Result<double> real(std::string_view text);
// Hexadecimal digits (an optional "0x", even in number) or, failing that, base64 with padding;
// "base64:" before the text takes it as base64 only.
kt::Result<PlistData> data(std::string_view text);
kt::Result<PlistData> base64(std::string_view text);
// ISO 8601: "2024-02-29", "2024-02-29T13:45:10Z", with a fraction of a second, a space for the
// T, and a zone as Z, +HH:MM, +HHMM or +HH; no zone means UTC. Years 1 to 9999.
kt::Result<PlistDate> date(std::string_view text);

// Why a key or string given on the command line cannot go into a preferences file: invalid
// UTF-8, or a control character (tab and line feed are allowed in strings, nothing in keys).
bool validUtf8(std::string_view text);
std::optional<std::string> badText(std::string_view text, bool isKey);

// The first place in value where a key or string fails badText, or where a dictionary would
// read back as something else (a lone "CF$UID" key holding a number reads as a UID), as
// "<path>: <why>"; path names the value itself.
std::optional<std::string> firstUnkeepable(const PlistValue& value, const std::string& path);

}  // namespace ValueInput
