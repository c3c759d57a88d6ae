#pragma once

#include <string>

#include "Foundation/Result.h"

// A HOME of its own for a benchmark's processes: a fresh folder holding Library/Preferences,
// removed with everything in it when this goes.
class ScratchHome {
 public:
  static kt::Result<ScratchHome> create();

  ScratchHome(ScratchHome&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ScratchHome& operator=(ScratchHome&&) = delete;
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;
  ~ScratchHome();

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Where the store bound to `brand` keeps its file under this HOME.
  std::string preferencesPath(const std::string& brand) const;

 private:
  explicit ScratchHome(std::string path) : path_(std::move(path)) {}
  std::string path_;
};
