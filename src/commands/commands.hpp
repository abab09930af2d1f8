// Command dispatch: the handlers of the six commands and the responses they
// make. A handler reads its payload and calls the sign-in flow, the bookmark
// service or the updater itself.
#pragma once

#include <string>

#include "bookmarks/bookmarkservice.hpp"
#include "commands/payloads.hpp"
#include "common/json.hpp"
#include "eventlog/eventlog.hpp"
#include "icloud/login.hpp"
#include "nativehost/host.hpp"
#include "protocol/envelope.hpp"
#include "protocol/errors.hpp"
#include "update/update.hpp"

namespace mf::commands {

using protocol::RequestCommand;
using protocol::ResponseCommand;

// What the handlers work with, built once by the caller (the program's run
// context) and handed in, as references to the one of each of a run.
struct Services {
  icloud::LoginFlow& login;
  bookmarks::BookmarkService& bookmarks;
  update::Updater& updater;
  eventlog::EventLog& events;
  // Receives the network failure of the update check of "updateHost": the
  // command answers 0 whatever the check did, and the command line then ends
  // with status 1.
  Error& updateFailure;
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
