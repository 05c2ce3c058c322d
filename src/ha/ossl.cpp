/*
 * Turns the earliest queued OpenSSL error into message text, or uses the caller's fallback.
 */
#include "ha/ossl.h"

#include <openssl/err.h>

namespace ha::ossl {

std::string lastError(const char* fallback) {
  const unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    const char* lib = ERR_lib_error_string(code);
    const char* reason = ERR_reason_error_string(code);
    if (lib != nullptr && reason != nullptr) {
      text = std::string(lib) + ": " + reason;
    } else {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      text = buf;
    }
  }
  // Further errors may be queued behind the first; left there, they would be blamed on a later
  // call.
  ERR_clear_error();
  return text.empty() ? std::string(fallback) : text;
}

}  // namespace ha::ossl
