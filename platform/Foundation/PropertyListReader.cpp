/*
 * Turns raw bytes or a file into a property list value by checking the size, then letting the
 * leading bytes choose between the binary and XML parsers. Callers needing a dictionary pass that
 * result through one root check. The file path parses its own buffer in place, while the span path
 * copies XML first.
 */
#include "PropertyListReader.h"

#include "BinaryPlistReader.h"
#include "RegularFile.h"
#include "XmlPlistReader.h"

namespace PropertyListReader {

namespace {

kt::Result<void> checkSize(std::size_t size) {
  if (size == 0) {
    return kt::failure("property list: empty");
  }
  // Exactly kMaxFileSize bytes still passes.
  if (size > kMaxFileSize) {
    return kt::failure("property list: larger than 64 MiB");
  }
  return {};
}

// `bytes` may be changed: the XML reader parses in place.
kt::Result<PlistValue> parseOwned(std::string& bytes) {
  KT_TRY(checkSize(bytes.size()));
  return PropertyListBounds::isBinary(bytes) ? BinaryPlistReader::parse(bytes)
                                             : XmlPlistReader::parseInPlace(bytes);
}

// Takes the result by value so the dictionary can be moved out of the tree; a failed parse keeps
// its own error.
kt::Result<PlistDictionary> dictionaryOf(kt::Result<PlistValue> value) {
  if (!value) {
    return tl::unexpected(value.error());
  }
  auto* dictionary = value->get<PlistDictionary>();
  if (!dictionary) {
    return kt::failure("property list: the root is not a dictionary");
  }
  return std::move(*dictionary);
}

}  // namespace

kt::Result<PlistValue> parse(std::span<const char> bytes) {
  // Comes first so that oversized XML is refused before the copy below.
  KT_TRY(checkSize(bytes.size()));
  if (PropertyListBounds::isBinary(bytes)) {
    return BinaryPlistReader::parse(bytes);
  }
  std::string copy(bytes.data(), bytes.size());  // for the XML reader to parse in place
  return XmlPlistReader::parseInPlace(copy);
}

kt::Result<PlistDictionary> parseDictionary(std::span<const char> bytes) {
  return dictionaryOf(parse(bytes));
}

kt::Result<FileContents> readDictionaryFile(const std::string& path) {
  auto file = KT_TRY(kt::readRegularFile(path, kMaxFileSize));
  // XML parsing may overwrite file.bytes; afterwards only file.file is used.
  auto dictionary = dictionaryOf(parseOwned(file.bytes));
  if (!dictionary) {
    return tl::unexpected(kt::Error{path + ": " + dictionary.error().message, 0});
  }
  return FileContents{std::move(*dictionary), std::move(file.file)};
}

}  // namespace PropertyListReader
