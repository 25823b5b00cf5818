/*
 * Builds prefixed error values: a context before a cause's message, or the C library's text of an
 * errno value.
 */
#include "util/error.h"

#include <cstring>

Error Wrap(std::string_view context, const Error& cause) {
  std::string message(context);
  message += ": ";
  message += cause.message;
  return Error{std::move(message), cause.code};
}

std::unexpected<Error> SystemError(std::string_view what, int err) {
  std::string message(what);
  message += ": ";
  message += std::strerror(err);
  return std::unexpected(Error{std::move(message), err});
}
