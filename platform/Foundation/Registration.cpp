#include "Registration.h"

#include <utility>

namespace kt {

Registration::Registration(Registration&& other) noexcept
    : registrar_(std::move(other.registrar_)), id_(std::exchange(other.id_, 0)) {}

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    registrar_ = std::move(other.registrar_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Registration::reset() {
  // Emptied before the registry hears of it: ending the entry destroys its handler, and whatever
  // that handler owned may end this very Registration again.
  auto registrar = std::exchange(registrar_, {}).lock();
  const std::uint64_t id = std::exchange(id_, 0);
  if (registrar) {
    registrar->unregister(id);
  }
}

bool Registration::isActive() const {
  auto registrar = registrar_.lock();
  return registrar && registrar->isRegistered(id_);
}

}  // namespace kt
