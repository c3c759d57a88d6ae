/*
 * Loads a property list file into a dictionary, edits it in memory and writes it back as XML
 * through AtomicFileWriter. Edits also note their keys in changes_, unless changes_.whole is set.
 * The variants that report identity pair the contents with a SeenFile telling which file was read
 * or written.
 */
#include "NSMutableDictionary.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "AtomicFileWriter.h"
#include "PropertyListReader.h"
#include "PropertyListWriter.h"

std::shared_ptr<NSMutableDictionary> NSMutableDictionary::dictionary() {
  return std::make_shared<NSMutableDictionary>();
}

// Null for whatever reason the read failed; the error itself is dropped.
std::shared_ptr<NSMutableDictionary> NSMutableDictionary::dictionaryWithContentsOfFile(
    const std::string& path) {
  auto contents = PropertyListReader::readDictionaryFile(path);
  if (!contents) {
    return nullptr;
  }
  return std::make_shared<NSMutableDictionary>(std::move(contents->dictionary));
}

NSMutableDictionary::ContentsOfFile NSMutableDictionary::dictionaryWithContentsOfFileReportingIdentity(
    const std::string& path) {
  ContentsOfFile found;
  // Here contents and identity come from one and the same read, so they belong together.
  if (auto contents = PropertyListReader::readDictionaryFile(path)) {
    found.dictionary = std::make_shared<NSMutableDictionary>(std::move(contents->dictionary));
    found.file = std::move(contents->file);
    return found;
  }
  // Held before the second read, so that it is never newer than the file that read refuses.
  found.file = SeenFile::at(path);
  // May still be null, or succeed if the file was replaced since the first attempt.
  found.dictionary = dictionaryWithContentsOfFile(path);
  return found;
}

// The pointer leads into contents_ and must not be used after the key is removed.
const PlistValue* NSMutableDictionary::objectForKey(std::string_view key) const {
  auto it = contents_.find(key);
  return it == contents_.end() ? nullptr : &it->second;
}

void NSMutableDictionary::setObject(PlistValue value, std::string key) {
  // The key is recorded before the insertion below moves it away.
  if (!changes_.whole) {
    changes_.keys.insert(key);
  }
  contents_.insert_or_assign(std::move(key), std::move(value));
}

// Removing an absent key records no change.
void NSMutableDictionary::removeObjectForKey(std::string_view key) {
  auto it = contents_.find(key);
  if (it != contents_.end()) {
    if (!changes_.whole) {
      changes_.keys.insert(std::string(key));
    }
    contents_.erase(it);
  }
}

// The XML is complete before the path is touched, so contents that cannot be expressed leave an
// existing file as it was. changes_ is not reset by writing.
kt::Result<SeenFile> NSMutableDictionary::writeToFileReportingIdentity(const std::string& path) const {
  auto xml = PropertyListWriter::toXml(contents_);
  if (!xml) {
    return tl::unexpected(xml.error());
  }
  return AtomicFileWriter::write(path, *xml);
}

bool NSMutableDictionary::writeToFile(const std::string& path, bool atomically) const {
  // Every caller asks for an atomic write; a non-atomic one is never worth its partial files.
  (void)atomically;
  return writeToFileReportingIdentity(path).has_value();
}
