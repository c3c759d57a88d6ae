#include "NSBundle.h"
// FIXME: placeholder until strings tables land.
namespace StringsTable {
kt::Result<std::map<std::string, std::string, std::less<>>> parse(std::string_view) { return kt::failure("not yet"); }
}
