// Errors are values: a single-line text that an operator or peer reads, and,
// for wrapped errors, the cause that stays reachable.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace ha {

class Error {
 public:
  explicit Error(std::string text, std::error_code code = {});

  // prefix + cause.text(); the cause (and its system error code) stays reachable.
  static Error wrap(std::string_view prefix, Error cause);

  // "<op> <path>: <lowercase system message>", e.g. "open /x: no such file or directory".
  static Error fromErrno(std::string_view op, std::string_view path, int err);

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }

  // A typed fact about the failure, for a caller that acts on it (a front
  // end's next-step hint) instead of reading the text; found along the chain
  // of causes, so that wrapping keeps it.
  template <class T>
  Error& attach(T fact) {
    fact_ = std::make_shared<const std::any>(std::move(fact));
    return *this;
  }
  template <class T>
  const T* fact() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (const T* f = e->fact_ ? std::any_cast<T>(e->fact_.get()) : nullptr) return f;
    }
    return nullptr;
  }

  // The first system error code found along the chain of causes (empty if none).
  std::error_code code() const;
  bool isNotFound() const { return code() == std::errc::no_such_file_or_directory; }

 private:
  std::string text_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const std::any> fact_;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// The operating system's message for errno, first letter in lower case, as peers
// and operators read it in every file-system error.
std::string systemMessage(int err);

}  // namespace ha

namespace ha {
// The result of an operation that can fail after a reply arrived: the reply
// (when one could be decoded) together with the error (when it failed).
template <class T>
struct Outcome {
  std::optional<T> value;
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};
}  // namespace ha
