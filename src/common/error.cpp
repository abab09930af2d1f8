/*
 * Chains errors through shared immutable payloads: wrap puts a WrappedInfo around a cause, and the
 * chain is followed back by payload type and compared by pointer.
 */
#include "common/error.hpp"

namespace mf {
namespace {

class WrappedInfo final : public ErrorInfo {
 public:
  // The base is initialized before cause_, so the message is read from cause before it is moved
  // away.
  WrappedInfo(std::string context, Error cause)
      : ErrorInfo(context + ": " + cause.message()), cause_(std::move(cause)) {}
  const Error& cause() const { return cause_; }

 private:
  Error cause_;
};

// Static, so cause() can return a reference that outlives the call; being empty, it ends the loops
// over the chain.
const Error& noError() {
  static const Error none;
  return none;
}

}  // namespace

Error Error::make(std::string message) {
  return Error(std::make_shared<const ErrorInfo>(std::move(message)));
}

Error Error::fromInfo(std::shared_ptr<const ErrorInfo> info) { return Error(std::move(info)); }

std::string Error::message() const { return info_ ? info_->message() : std::string(); }

const Error& Error::cause() const {
  if (auto* w = dynamic_cast<const WrappedInfo*>(info_.get())) return w->cause();
  return noError();
}

// An empty target matches only success. For wrap("b", wrap("a", x)), the third step finds x.
bool Error::is(const Error& target) const {
  if (!target) return !*this;
  for (const Error* e = this; *e; e = &e->cause()) {
    if (*e == target) return true;
  }
  return false;
}

Error wrap(std::string_view context, Error cause) {
  if (!cause) return cause;
  return Error(std::make_shared<const WrappedInfo>(std::string(context), std::move(cause)));
}

}  // namespace mf
