#include "PropertyListReader.h"
// FIXME: placeholder until the reader lands.
namespace PropertyListReader {
kt::Result<PlistValue> parse(std::span<const char>) { return kt::failure("not yet"); }
kt::Result<PlistDictionary> parseDictionary(std::span<const char>) { return kt::failure("not yet"); }
kt::Result<FileContents> readDictionaryFile(const std::string&) { return kt::failure("not yet"); }
}
