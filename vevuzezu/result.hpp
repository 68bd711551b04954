#pragma once
// Errors as values. An Error carries its own text and, optionally, the error that caused
// it, so a message of the form "failed to create invitation ID: %w" keeps the inner error
// reachable while what() shows the whole chain as one text. An error may also carry a
// code that callers branch on; wrapping keeps the cause's code, so rewording a text never
// changes what a caller does.

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vevuzezu {

// What a caller may do about an error. Most errors are just failures (`none`); the others
// ask for a particular answer to whoever sent the work.
enum class ErrorCode {
  none,
  busy,           // a bounded resource is full: try again later, nothing was done
  limitExceeded,  // the request is larger than a configured limit: refused, nothing done
  cancelled,      // whoever asked for the work went away before it finished
  unavailable,    // the work could not be done now (the store failed): nothing is promised
  denied,         // a credential given with the request was wrong
  gone,           // what the request names does not exist, or can no longer be had
  full,           // a bound on what the store keeps was reached, or the store is out of
                  // memory: refused whole, nothing of the request was stored
  replayed,       // the request was accepted once already, or is too old to be accepted
  unusableKey,    // a key the request gave cannot do what it is needed for (unreadable, or
                  // none of it can encrypt): refused as sent, nothing done
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(ErrorCode code, std::string text) : text_(std::move(text)), code_(code) {}

  // "prefix: %w": the text becomes prefix + ": " + cause.what(), the cause (and its code)
  // is kept.
  static Error wrap(std::string_view prefix, Error cause) {
    Error e(std::string(prefix) + ": " + cause.text_);
    e.code_ = cause.code_;
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& what() const noexcept { return text_; }
  ErrorCode code() const noexcept { return code_; }
  const Error* cause() const noexcept { return cause_.get(); }
  // The innermost error of the chain (this one when there is no cause).
  const Error& root() const noexcept { return cause_ ? cause_->root() : *this; }

 private:
  std::string text_;
  ErrorCode code_ = ErrorCode::none;
  std::shared_ptr<const Error> cause_;
};

// Either a value or an Error; never both, never neither.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  Error&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, Error> v_;
};

// For operations that return nothing but may fail.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const& {
    assert(failed_);
    return error_;
  }
  Error&& error() && {
    assert(failed_);
    return std::move(error_);
  }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace vevuzezu
