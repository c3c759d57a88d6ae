#include <string_view>

#include "Foundation/StringsTable.h"
#include "FuzzTargets.h"

namespace kt::fuzz {

int stringsTable(const std::uint8_t* data, std::size_t size) {
  // Only that it returns: a table or an error, without crashing, hanging or undefined behaviour.
  (void)StringsTable::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

}  // namespace kt::fuzz
