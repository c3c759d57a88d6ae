#include "PlistNode.h"

std::string plistNodeToBinary(plist_t node) {
  char* buffer = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(node, &buffer, &length);
  // plist_to_bin hands us the buffer; plist_to_bin_free is the only way to give it back.
  std::unique_ptr<char, void (*)(char*)> owned(buffer, plist_to_bin_free);
  return buffer ? std::string(buffer, length) : std::string();
}
