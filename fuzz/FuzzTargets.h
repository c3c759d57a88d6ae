#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The fuzz targets' entry points, shared by the libFuzzer programs and by the ordinary test run,
// which replays every saved input (fuzz/corpus/<target>/, fuzz/regressions/<target>/) through
// the same functions. An entry returns 0 for any input the code under test handles; a broken
// property aborts the process with a line on standard error, which libFuzzer reports as a crash.
namespace kt::fuzz {

using Entry = int (*)(const std::uint8_t* data, std::size_t size);

// Reads the bytes as a property list. One that reads must be writable as XML, which must read
// back as the same value (reals bit for bit) and write the same XML again.
int propertyList(const std::uint8_t* data, std::size_t size);

// Makes a dictionary of every kind of value from the bytes and writes it as XML. The writer
// either refuses it as too large or as holding a value XML cannot carry, or writes XML of the
// size it measured that reads back as the same dictionary and writes the same XML again.
int propertyListRoundTrip(const std::uint8_t* data, std::size_t size);

// Reads the bytes as a strings table.
int stringsTable(const std::uint8_t* data, std::size_t size);

// Loads a bundle whose Contents/Info.plist holds the bytes, in a temporary folder, and reads
// its information dictionary through the bundle.
int bundleInfo(const std::uint8_t* data, std::size_t size);

// Loads a view layout (.ui) holding the bytes, from a temporary folder, for an owner with the
// pane controller's outlets and operations; every outlet must hold the control of its name and
// every action must reach the owner.
int uiLoader(const std::uint8_t* data, std::size_t size);

struct Target {
  std::string_view name;  // also the folder name under fuzz/corpus, fuzz/regressions, fuzz/dict
  Entry entry;
};

// The XML and binary readers share an entry; they differ in their seeds and dictionaries, which
// keep each program's mutations within one encoding.
inline constexpr Target kTargets[] = {
    {"plist_xml", propertyList},
    {"plist_binary", propertyList},
    {"plist_roundtrip", propertyListRoundTrip},
    {"strings_table", stringsTable},
    {"bundle_info", bundleInfo},
    {"ui_loader", uiLoader},
};

// The entry of the target with this name, or null.
constexpr Entry entryOf(std::string_view name) {
  for (const Target& target : kTargets) {
    if (target.name == name) {
      return target.entry;
    }
  }
  return nullptr;
}

// Prints what broke and aborts.
[[noreturn]] void fail(std::string_view what);

}  // namespace kt::fuzz
