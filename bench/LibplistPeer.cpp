/*
 * Reads a property list into a libplist tree and writes a tree back as XML, using plain system
 * calls around the library's own parser and printer. The descriptors, the tree and the XML buffer
 * each have an owner, so an early return releases them.
 */
#include "LibplistPeer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "Foundation/FileDescriptor.h"

namespace LibplistPeer {

namespace {

// A write may take only part of the buffer: if 60 of 100 bytes go out, the next pass offers the
// other 40.
bool writeWhole(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n <= 0) {
      return false;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

OwnedPlist readDictionary(const std::string& path) {
  kt::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0) {
    return nullptr;
  }
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
    // A file that shrank after fstat ends here, so its zero padding is not parsed.
    if (n <= 0) {
      return nullptr;
    }
    got += static_cast<std::size_t>(n);
  }
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  // Owned before the type check, so a root that is no dictionary is freed too.
  OwnedPlist owned(root);
  // libplist 2.2 reports a failed parse only by leaving root null.
  if (!root || plist_get_node_type(root) != PLIST_DICT) {
    return nullptr;
  }
  return owned;
}

bool save(plist_t root, const std::string& path) {
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(root, &xml, &length);
  // plist_to_xml's buffer is the caller's to free.
  std::unique_ptr<char, decltype(&std::free)> ownedXml(xml, &std::free);
  if (!xml) {
    return false;
  }
  const std::string temp = path + ".peer-save";
  kt::FileDescriptor file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // The flush precedes the rename, so path does not come to name contents that are still
  // unwritten.
  if (!file || !writeWhole(file.get(), xml, length) || ::fsync(file.get()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  file.reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  const std::string folder = path.substr(0, path.rfind('/'));
  kt::FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // By now path already holds the new contents, even when this returns false.
  return directory && ::fsync(directory.get()) == 0;
}

}  // namespace LibplistPeer
