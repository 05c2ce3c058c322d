/*
 * Builds error texts and keeps the chain of causes behind them, so that a wrapped error still
 * yields its system code.
 */
#include "ha/error.h"

#include <cctype>
#include <cstring>

namespace ha {

Error::Error(std::string text, std::error_code code) : text_(std::move(text)), code_(code) {}

Error Error::wrap(std::string_view prefix, Error cause) {
  // The text is copied from cause before the next line moves it away.
  Error e(std::string(prefix) + cause.text_);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::fromErrno(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += systemMessage(err);
  return Error(std::move(text), std::error_code(err, std::generic_category()));
}

std::error_code Error::code() const {
  // The outermost code wins over those of deeper causes.
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_) return e->code_;
  }
  return {};
}

std::string systemMessage(int err) {
  std::string msg = std::strerror(err);
  // "No such file" becomes "no such file", but a leading acronym keeps its capitals.
  if (!msg.empty() && std::isupper(static_cast<unsigned char>(msg[0])) &&
      !(msg.size() > 1 && std::isupper(static_cast<unsigned char>(msg[1])))) {
    msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  }
  return msg;
}

}  // namespace ha
