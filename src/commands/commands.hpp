// Command dispatch: the handlers of the six commands and the responses they make.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "commands/payloads.hpp"
#include "common/json.hpp"
#include "nativehost/host.hpp"
#include "protocol/envelope.hpp"
#include "protocol/errors.hpp"

namespace mf::commands {

using protocol::RequestCommand;
using protocol::ResponseCommand;

// The entries of a "createBookmarks" payload: hands each, in payload order,
// to onEntry, and stops at (and returns) the first error onEntry returns.
using BookmarkEntries = std::function<Error(const std::function<Error(const CreateBookmarkPayload&)>& onEntry)>;

// The services behind the handlers, handed in by the caller (the program's
// run context wires the real ones; tests their own).
struct Services {
  std::function<Error(const std::string& login, const std::string& password)> Login;
  std::function<Error(const std::string& code)> SecondFactorAuth;
  std::function<Result<json::Ordered>()> GetPublicAccountInfo;
  // The page as JSON text, ready to be the payload (a page is large: it is
  // written once, by the service).
  std::function<Result<std::string>(const std::string& syncToken)> GetBookmarksMemo;
  // Creates the payload's records; positioned is how many of them have a
  // sortValue other than -1. The entries can be read more than once.
  std::function<Error(size_t positioned, const BookmarkEntries& entries)> CreateBookmarks;
  std::function<void(const nativehost::Host& host)> AutoUpdateCheck;
  std::function<void(const std::string& message)> LogInfo;
};

// Reports the command to the remote event log, then runs its handler.
ResponseCommand ExecCommand(const RequestCommand& request, const nativehost::Host& host, const Services& services);

// A response with the given code; result, when given, becomes the payload.
ResponseCommand NewResponseCommand(const RequestCommand& request, protocol::ErrorCode code,
                                   const json::Ordered* result = nullptr);
// The response for a failure: the code of the HostError the error is or wraps, 51 for a
// store whose key was lost (store::ErrKeyLost), else 50.
ResponseCommand NewErrorResponseCommand(const RequestCommand& request, const Error& error);

// Decodes the request's payload into record; any failure, an empty payload
// included, is a HostError with code 2.
template <class T>
Error getPayload(const RequestCommand& request, T& record);

}  // namespace mf::commands
