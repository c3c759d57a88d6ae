/*
 * Turns bytes or a file into a property-list value, choosing the binary or XML reader by the
 * leading bytes. The size is checked before either reader runs. An XML result, and a binary one
 * whose reader asks for it, then goes through the writer's measuring pass, so a tree that could
 * not be saved is refused at load. The dictionary entry points add the root check last.
 */
#include "PropertyListReader.h"

#include "BinaryPlistReader.h"
#include "PropertyListWriter.h"
#include "RegularFile.h"
#include "XmlPlistReader.h"

namespace PropertyListReader {

namespace {

kt::Result<void> checkSize(std::size_t size) {
  if (size == 0) {
    return kt::failure("property list: empty");
  }
  if (size > kMaxFileSize) {
    return kt::failure("property list: larger than 64 MiB");
  }
  return {};
}

// The next save writes what was read: a value it could not carry exactly is refused now, while
// the file is still as it was.
kt::Result<PlistValue> writableOrRefused(kt::Result<PlistValue> value) {
  if (value) {
    // Measuring walks the whole tree without building any text; only success matters here, and the
    // size is dropped.
    if (auto writable = PropertyListWriter::measure(*value); !writable) {
      return kt::failure("property list: cannot be saved again unchanged: " + writable.error().message);
    }
  }
  return value;
}

kt::Result<PlistValue> parseBinary(std::span<const char> bytes) {
  auto reading = BinaryPlistReader::parse(bytes);
  if (!reading) {
    return tl::unexpected(reading.error());
  }
  // Without this flag the binary tree skips the second walk.
  if (reading->needsWriterCheck) {
    return writableOrRefused(std::move(reading->value));
  }
  return std::move(reading->value);
}

// `bytes` may be changed: the XML reader parses in place.
kt::Result<PlistValue> parseOwned(std::string& bytes) {
  if (auto size = checkSize(bytes.size()); !size) {
    return tl::unexpected(size.error());
  }
  return PropertyListGuard::isBinary(bytes) ? parseBinary(bytes)
                                            : writableOrRefused(XmlPlistReader::parseInPlace(bytes));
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
  if (auto size = checkSize(bytes.size()); !size) {
    return tl::unexpected(size.error());
  }
  if (PropertyListGuard::isBinary(bytes)) {
    return parseBinary(bytes);
  }
  // The caller's span is read-only, so the XML reader gets its own copy; parseOwned avoids that
  // copy for file bytes.
  std::string copy(bytes.data(), bytes.size());  // for the XML reader to parse in place
  return writableOrRefused(XmlPlistReader::parseInPlace(copy));
}

kt::Result<PlistDictionary> parseDictionary(std::span<const char> bytes) {
  return dictionaryOf(parse(bytes));
}

kt::Result<FileContents> readDictionaryFile(const std::string& path) {
  auto file = kt::readRegularFile(path, kMaxFileSize);
  if (!file) {
    return tl::unexpected(file.error());
  }
  // The XML reader may overwrite file->bytes, which is not used again after this call.
  auto dictionary = dictionaryOf(parseOwned(file->bytes));
  if (!dictionary) {
    // Refusals of the content gain the path here and carry code 0, which sets them apart from the
    // open and read errors passed on above.
    return tl::unexpected(kt::Error{path + ": " + dictionary.error().message, 0});
  }
  return FileContents{std::move(*dictionary), std::move(file->file)};
}

}  // namespace PropertyListReader
