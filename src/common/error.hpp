// Errors are values. An empty Error means success. A non-empty one carries a
// message and, when it adds context to another error, that cause; the message
// of a wrapping error reads "context: cause".
//
// Distinguished errors (a store's not-found, the shared host errors) are
// created once and compared by identity with Error::is, never by text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace mf {

// The payload of an error. Subclasses add typed data (a result code, say).
class ErrorInfo {
 public:
  explicit ErrorInfo(std::string message) : message_(std::move(message)) {}
  virtual ~ErrorInfo() = default;
  ErrorInfo(const ErrorInfo&) = delete;
  ErrorInfo& operator=(const ErrorInfo&) = delete;

  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  // A plain error with the given message.
  static Error make(std::string message);
  // An error built from a custom payload.
  static Error fromInfo(std::shared_ptr<const ErrorInfo> info);

  // True when this holds an error.
  explicit operator bool() const { return info_ != nullptr; }
  bool ok() const { return info_ == nullptr; }

  // The full message, causes included; "" for no error.
  std::string message() const;

  // The error this one wraps, or an empty Error.
  const Error& cause() const;

  // True when this error, or any error it wraps, is the very same error value
  // as target (identity, not text).
  bool is(const Error& target) const;

  // The first payload of type T along the chain of causes, or nullptr.
  template <class T>
  const T* find() const {
    for (const Error* e = this; *e; e = &e->cause()) {
      if (auto* p = dynamic_cast<const T*>(e->info_.get())) return p;
    }
    return nullptr;
  }

  // Identity of the innermost-visible value: two copies of one error compare equal.
  friend bool operator==(const Error& a, const Error& b) { return a.info_ == b.info_; }

 private:
  friend Error wrap(std::string_view context, Error cause);
  explicit Error(std::shared_ptr<const ErrorInfo> info) : info_(std::move(info)) {}
  std::shared_ptr<const ErrorInfo> info_;
};

// Adds context to an error: the message reads "context: cause". An empty cause
// stays empty.
Error wrap(std::string_view context, Error cause);

}  // namespace mf
