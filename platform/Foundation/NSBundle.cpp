#include "NSBundle.h"
// FIXME: placeholder until bundles land.
kt::Result<std::shared_ptr<NSBundle>> NSBundle::bundleWithPath(const std::string&) { return kt::failure("not yet"); }
NSBundle& NSBundle::mainBundle() { static NSBundle* b = new NSBundle("", {}); return *b; }
std::string NSBundle::resourcePath() const { return bundlePath_ + "/Contents/Resources"; }
std::optional<std::string> NSBundle::executablePath() const { return std::nullopt; }
std::optional<std::string> NSBundle::pathForResource(const std::string&, const std::string&) const { return std::nullopt; }
const PlistValue* NSBundle::objectForInfoDictionaryKey(const std::string& key) const { auto it = info_.find(key); return it == info_.end() ? nullptr : &it->second; }
std::optional<std::string> NSBundle::stringForInfoDictionaryKey(const std::string& key) const { auto v = objectForInfoDictionaryKey(key); if (v && v->is<std::string>()) return *v->get<std::string>(); return std::nullopt; }
std::string NSBundle::localizedStringForKey(const std::string& key, const std::string& value, const std::string&) const { return value.empty() ? key : value; }
