/*
 * Joins the caller's subject and strerror's words with a colon, keeping the number in code.
 */
#include "Result.h"

#include <cstring>

namespace kt {

Error Error::fromErrno(std::string_view what, int errnoValue) {
  std::string message(what);
  message += ": ";
  message += std::strerror(errnoValue);
  return Error{std::move(message), errnoValue};
}

}  // namespace kt
