#include "util/error.h"

Error Wrap(std::string_view context, const Error& cause) {
  std::string message(context);
  message += ": ";
  message += cause.message;
  return Error{std::move(message), cause.code};
}
