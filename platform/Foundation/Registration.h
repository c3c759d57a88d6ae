#pragma once

#include <cstdint>
#include <memory>

namespace kt {

// The side of a registry that a Registration talks back to. A registry keeps its registrations in
// an object of this kind owned by a shared_ptr (not in itself), so that a Registration that
// outlives the registry finds it gone instead of reaching into freed memory, and one that ends
// while another thread lets go of the registry keeps the table alive until it has left it.
class Registrar {
 public:
  virtual ~Registrar() = default;
  // Ends registration `id`; one that has already ended (a timer that fired) is no matter. Runs on
  // the thread that ends the Registration, so it may be called from inside a delivery.
  virtual void unregister(std::uint64_t id) = 0;
  virtual bool isRegistered(std::uint64_t id) const = 0;
};

// Keeps one registration with a registry (an observer, a listener, a watched descriptor, a timer)
// for as long as it lives: its destructor, reset(), or a move onto it ends the registration.
// Move-only; a moved-from or default-made Registration holds nothing and ends nothing.
//
// Safe whichever goes first: once the registry is gone, ending a Registration does nothing.
// Ending one is as thread-safe as its registry's removal, which its header states; a single
// Registration is used by one thread at a time.
class Registration {
 public:
  Registration() = default;
  // Made by a registry, for the entry `id` of `registrar`.
  Registration(std::weak_ptr<Registrar> registrar, std::uint64_t id) noexcept
      : registrar_(std::move(registrar)), id_(id) {}
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { reset(); }

  void reset();
  // Whether the registration still stands: neither this nor its registry has ended it (a timer
  // that has fired has ended), and the registry is still there.
  bool isActive() const;

 private:
  std::weak_ptr<Registrar> registrar_;
  std::uint64_t id_ = 0;
};

}  // namespace kt
