#include "PropertyListReader.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileDescriptor.h"
#include "PlistNode.h"
#include "PropertyListGuard.h"

namespace PropertyListReader {

static_assert(kMaxNesting == PropertyListGuard::kMaxNesting);

namespace {

std::uint64_t readBigEndian(const char* p, unsigned width) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    value = (value << 8) | static_cast<unsigned char>(p[i]);
  }
  return value;
}

// Puts the C locale in force on this thread for its lifetime. libplist 2.2 reads <real> with
// atof, which follows LC_NUMERIC: in a process that took its locale from the environment (as Qt
// applications do) "2.5" would read as 2 under a locale with a decimal comma.
class ScopedCLocale {
 public:
  ScopedCLocale()
      : c_(::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0))),
        previous_(c_ ? ::uselocale(c_) : nullptr) {}
  ~ScopedCLocale() {
    if (c_) {
      ::uselocale(previous_);
      ::freelocale(c_);
    }
  }
  ScopedCLocale(const ScopedCLocale&) = delete;
  ScopedCLocale& operator=(const ScopedCLocale&) = delete;

 private:
  locale_t c_;
  locale_t previous_;
};

// The marker byte and payload of a lone scalar node in libplist's own binary encoding. Its
// single object sits right after the 8-byte header.
std::string binaryOfScalar(plist_t node) {
  std::string binary = plistNodeToBinary(node);
  return binary.size() > 8 ? binary.substr(8) : std::string();
}

// libplist 2.2 keeps an integer's width beside its 64 bits (8 for signed, 16 for values above
// INT64_MAX) but its getters hand back only the bits, so -1 and UINT64_MAX look the same. Its
// binary writer does look at the width: 0x13 marks an 8-byte signed integer, 0x14 a 16-byte one.
kt::Result<PlistInteger> integerOf(plist_t node) {
  std::uint64_t bits = 0;
  plist_get_uint_val(node, &bits);
  if (bits <= static_cast<std::uint64_t>(INT64_MAX)) {
    return PlistInteger(static_cast<std::int64_t>(bits));
  }
  std::string object = binaryOfScalar(node);
  if (!object.empty() && static_cast<unsigned char>(object[0]) == 0x13) {
    return PlistInteger(static_cast<std::int64_t>(bits));
  }
  if (!object.empty() && static_cast<unsigned char>(object[0]) == 0x14) {
    return PlistInteger::fromUnsigned(bits);
  }
  return kt::failure("property list: cannot tell the sign of an integer");
}

// plist_get_date_val squeezes the date into 32-bit seconds (dates past 2069 come back wrong) and
// whole microseconds; the binary encoding carries the double libplist holds.
kt::Result<PlistDate> dateOf(plist_t node) {
  std::string object = binaryOfScalar(node);
  if (object.size() < 9 || static_cast<unsigned char>(object[0]) != 0x33) {
    return kt::failure("property list: unreadable date");
  }
  std::uint64_t bits = readBigEndian(object.data() + 1, 8);
  double seconds = 0;
  std::memcpy(&seconds, &bits, sizeof seconds);
  return PlistDate{seconds};
}

// Turns a libplist tree into a PlistValue, counting the nodes it meets (values and keys).
class Converter {
 public:
  kt::Result<PlistValue> convert(plist_t node, int depth) {
    ++nodes_;
    switch (plist_get_node_type(node)) {
      case PLIST_BOOLEAN: {
        std::uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return PlistValue(value != 0);
      }
      case PLIST_UINT: {
        auto value = integerOf(node);
        if (!value) {
          return tl::unexpected(value.error());
        }
        return PlistValue(*value);
      }
      case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return PlistValue(value);
      }
      case PLIST_STRING: {
        std::uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        return PlistValue(std::string(text ? text : "", text ? length : 0));
      }
      case PLIST_DATA: {
        std::uint64_t length = 0;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(plist_get_data_ptr(node, &length));
        PlistData data;
        if (bytes) {
          data.bytes.assign(bytes, bytes + length);
        }
        return PlistValue(std::move(data));
      }
      case PLIST_DATE: {
        auto value = dateOf(node);
        if (!value) {
          return tl::unexpected(value.error());
        }
        return PlistValue(*value);
      }
      case PLIST_UID: {
        std::uint64_t value = 0;
        plist_get_uid_val(node, &value);
        return PlistValue(PlistUid{value});
      }
      case PLIST_ARRAY:
        if (depth > kMaxNesting) {
          return kt::failure("property list: nested too deeply");
        }
        return array(node, depth);
      case PLIST_DICT:
        if (depth > kMaxNesting) {
          return kt::failure("property list: nested too deeply");
        }
        return dictionary(node, depth);
      case PLIST_KEY:
      case PLIST_NONE:
        break;
    }
    // Anything else would be lost on the next write, so the whole read fails instead.
    return kt::failure("property list: a value of a kind property lists do not hold");
  }

  std::uint64_t nodes() const { return nodes_; }

 private:
  kt::Result<PlistValue> array(plist_t node, int depth) {
    PlistArray items;
    items.reserve(plist_array_get_size(node));
    plist_array_iter iter = nullptr;
    plist_array_new_iter(node, &iter);
    // The iterator is plain malloc'd memory (libplist 2.2 has no function to free it).
    std::unique_ptr<void, void (*)(void*)> ownedIter(iter, std::free);
    for (;;) {
      plist_t item = nullptr;
      plist_array_next_item(node, iter, &item);
      if (!item) {
        break;
      }
      auto value = convert(item, depth + 1);
      if (!value) {
        return value;
      }
      items.push_back(std::move(*value));
    }
    return PlistValue(std::move(items));
  }

  kt::Result<PlistValue> dictionary(plist_t node, int depth) {
    PlistDictionary entries;
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(node, &iter);
    std::unique_ptr<void, void (*)(void*)> ownedIter(iter, std::free);
    for (;;) {
      char* rawKey = nullptr;
      plist_t item = nullptr;
      plist_dict_next_item(node, iter, &rawKey, &item);
      // plist_dict_next_item hands over a malloc'd copy of the key.
      std::unique_ptr<char, void (*)(void*)> key(rawKey, std::free);
      if (!item) {
        break;
      }
      if (!key) {
        return kt::failure("property list: dictionary entry without a key");
      }
      ++nodes_;
      auto value = convert(item, depth + 1);
      if (!value) {
        return value;
      }
      if (!entries.emplace(key.get(), std::move(*value)).second) {
        return kt::failure(std::string("property list: duplicate key \"") + key.get() + "\"");
      }
    }
    // What the platform writes for a keyed-archiver UID in XML.
    if (entries.size() == 1) {
      auto it = entries.find("CF$UID");
      if (it != entries.end()) {
        if (auto* n = it->second.get<PlistInteger>(); n && (n->isBigUnsigned() || n->asSigned() >= 0)) {
          return PlistValue(PlistUid{n->asUnsigned()});
        }
      }
    }
    return PlistValue(std::move(entries));
  }

  std::uint64_t nodes_ = 0;
};

}  // namespace

kt::Result<PlistValue> parse(std::span<const char> bytes) {
  if (bytes.empty()) {
    return kt::failure("property list: empty");
  }
  if (bytes.size() > kMaxFileSize) {
    return kt::failure("property list: larger than 64 MiB");
  }
  auto expectedNodes = PropertyListGuard::isBinary(bytes) ? PropertyListGuard::checkBinary(bytes)
                                                          : PropertyListGuard::checkXml(bytes);
  if (!expectedNodes) {
    return tl::unexpected(expectedNodes.error());
  }
  plist_t raw = nullptr;
  {
    ScopedCLocale cLocale;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &raw);
  }
  // libplist 2.2 reports a parse failure only by leaving the root null.
  PlistNode root(raw);
  if (!root) {
    return kt::failure("not a property list");
  }
  Converter converter;
  auto value = converter.convert(root.get(), 1);
  if (value && converter.nodes() != *expectedNodes) {
    return kt::failure(
        "property list: libplist dropped or replaced entries (a repeated key, or an unknown element)");
  }
  return value;
}

kt::Result<PlistDictionary> parseDictionary(std::span<const char> bytes) {
  auto value = parse(bytes);
  if (!value) {
    return tl::unexpected(value.error());
  }
  auto* dictionary = value->get<PlistDictionary>();
  if (!dictionary) {
    return kt::failure("property list: the root is not a dictionary");
  }
  return std::move(*dictionary);
}

kt::Result<FileContents> readDictionaryFile(const std::string& path) {
  // O_NONBLOCK: a FIFO at the path must not hold us up before fstat tells us what it is.
  kt::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    return tl::unexpected(kt::Error::fromErrno("open " + path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return tl::unexpected(kt::Error::fromErrno("fstat " + path, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return kt::failure(path + " is not a regular file");
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) {
    return kt::failure(path + " is larger than 64 MiB");
  }
  // Read to the end rather than trusting st_size, which a writer may be changing; one byte past
  // the cap is enough to know it is too large.
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t done = 0;
  for (;;) {
    if (done == bytes.size()) {
      if (bytes.size() > kMaxFileSize) {
        return kt::failure(path + " is larger than 64 MiB");
      }
      bytes.resize(std::min(bytes.size() * 2, kMaxFileSize + 1));
    }
    ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return tl::unexpected(kt::Error::fromErrno("read " + path, errno));
    }
    if (n == 0) {
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  auto dictionary = parseDictionary(bytes);
  if (!dictionary) {
    return tl::unexpected(kt::Error{path + ": " + dictionary.error().message, 0});
  }
  return FileContents{std::move(*dictionary), FileIdentity{st.st_dev, st.st_ino}};
}

}  // namespace PropertyListReader
