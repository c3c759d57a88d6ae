#include "PropertyListReader.h"

#include "BinaryPlistReader.h"
#include "PropertyListWriter.h"
#include "RegularFile.h"
#include "XmlPlistReader.h"

namespace PropertyListReader {

namespace {

// `bytes` may be taken over and changed (the XML reader parses in place).
kt::Result<PlistValue> parseOwned(std::string& bytes) {
  if (bytes.empty()) {
    return kt::failure("property list: empty");
  }
  if (bytes.size() > kMaxFileSize) {
    return kt::failure("property list: larger than 64 MiB");
  }
  auto value = PropertyListGuard::isBinary(bytes) ? BinaryPlistReader::parse(bytes)
                                                  : XmlPlistReader::parseInPlace(bytes);
  if (!value) {
    return value;
  }
  // The next save writes what was read: a value it could not carry exactly is refused now, while
  // the file is still as it was.
  if (auto writable = PropertyListWriter::measure(*value); !writable) {
    return kt::failure("property list: cannot be saved again unchanged: " + writable.error().message);
  }
  return value;
}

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
  std::string copy(bytes.data(), bytes.size());
  return parseOwned(copy);
}

kt::Result<PlistDictionary> parseDictionary(std::span<const char> bytes) {
  return dictionaryOf(parse(bytes));
}

kt::Result<FileContents> readDictionaryFile(const std::string& path) {
  auto file = kt::readRegularFile(path, kMaxFileSize);
  if (!file) {
    return tl::unexpected(file.error());
  }
  auto dictionary = dictionaryOf(parseOwned(file->bytes));
  if (!dictionary) {
    return tl::unexpected(kt::Error{path + ": " + dictionary.error().message, 0});
  }
  return FileContents{std::move(*dictionary), std::move(file->file)};
}

}  // namespace PropertyListReader
