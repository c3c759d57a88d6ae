#include "PropertyListWriter.h"
// FIXME: placeholder until the writer lands.
namespace PropertyListWriter {
kt::Result<std::string> toXml(const PlistValue&) { return kt::failure("not yet"); }
}
