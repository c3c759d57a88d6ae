/*
 * Keeps the last loaded and last saved file and answers which of them matches the dictionary, a
 * later save taking precedence over the load.
 */
#include "DictionaryBasis.h"

#include <utility>

void DictionaryBasis::startWithNothing() {
  loaded_.reset();
  saved_.reset();
  merged_ = false;
}

void DictionaryBasis::startWithLoad(std::optional<SeenFile> file) {
  loaded_ = std::move(file);
  saved_.reset();
  merged_ = false;
}

void DictionaryBasis::saved(SeenFile file, bool merged) {
  saved_ = std::move(file);
  merged_ = merged;
}

void DictionaryBasis::savedUnknown() {
  // saved_ keeps the earlier save, if any, so holds() still recognises it.
  merged_ = true;
}

const SeenFile* DictionaryBasis::matching() const {
  if (merged_) {
    return nullptr;
  }
  if (saved_) {
    return &*saved_;
  }
  return loaded_ ? &*loaded_ : nullptr;
}

const SeenFile* DictionaryBasis::readAndNotReplaced() const {
  return loaded_ && !saved_ ? &*loaded_ : nullptr;
}

bool DictionaryBasis::holds(const struct stat& st) const {
  return (loaded_ && loaded_->isSameFile(st)) || (saved_ && saved_->isSameFile(st));
}

DictionaryBasis DictionaryBasis::release() {
  DictionaryBasis released = std::move(*this);
  // A moved-from optional still counts as holding a value, so the reset is what empties this
  // object.
  startWithNothing();
  return released;
}
