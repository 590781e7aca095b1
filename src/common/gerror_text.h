// The one conversion of a GError to text. Safe from any thread.
#pragma once

#include <glib.h>

#include <string>

namespace corvane {

// The message of `error` ("unknown error" when there is none), and frees it.
inline std::string take_gerror_text(GError* error) {
  std::string text =
      error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace corvane
