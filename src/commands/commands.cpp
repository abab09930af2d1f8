#include "commands/commands.hpp"

#include <cmath>

#include "config/diag.hpp"
#include "protocol/version.hpp"
#include "store/database.hpp"

namespace mf::commands {
namespace {

// After a sign-in, which may be another account's: the pages cached for any
// other account go. A failure here fails no command; the pages stay until
// the next sign-in.
void dropOtherAccountsPages(const Services& s) {
  if (Error e = s.bookmarks.DropOtherAccountsPages()) diag::log().warn("{}", e.message());
}

using Handler = ResponseCommand (*)(const RequestCommand&, const nativehost::Host&, const Services&);

ResponseCommand login(const RequestCommand& request, const nativehost::Host&, const Services& s) {
  LoginPayload payload;
  if (Error e = getPayload(request, payload)) return NewErrorResponseCommand(request, e);
  if (Error e = s.login.Login(payload.Login, payload.Password)) {
    diag::log().error("login failed: {}", e.message());
    return NewErrorResponseCommand(request, e);
  }
  dropOtherAccountsPages(s);
  return NewResponseCommand(request, protocol::Success);
}

ResponseCommand login2Fa(const RequestCommand& request, const nativehost::Host&, const Services& s) {
  SecondFactorPayload payload;
  if (Error e = getPayload(request, payload)) return NewErrorResponseCommand(request, e);
  if (Error e = s.login.SecondFactorAuth(payload.Code)) {
    diag::log().error("second factor failed: {}", e.message());
    return NewErrorResponseCommand(request, e);
  }
  dropOtherAccountsPages(s);
  return NewResponseCommand(request, protocol::Success);
}

ResponseCommand getUserInfo(const RequestCommand& request, const nativehost::Host&, const Services& s) {
  auto info = s.login.GetPublicAccountText();
  if (!info) {
    diag::log().error("can't GetPublicAccountInfo {}", info.error().message());
    return NewErrorResponseCommand(request, info.error());
  }
  ResponseCommand response = NewResponseCommand(request, protocol::Success);
  response.payload = std::move(*info);
  return response;
}

ResponseCommand getBookmarks(const RequestCommand& request, const nativehost::Host&, const Services& s) {
  GetBookmarksPayload payload;
  if (Error e = getPayload(request, payload)) return NewErrorResponseCommand(request, e);
  // A page from the cache is read into the buffer of the response itself,
  // at its end, and the response written around it there.
  const std::string& command = request.command;
  auto page = s.bookmarks.GetBookmarksMemoPlaced(payload.SyncToken, [&](size_t size) {
    return std::pair<size_t, size_t>(protocol::payloadBufferSize(command, size), protocol::payloadOffset(command, size));
  });
  if (!page) {
    diag::log().error("getBookmarks failed: {}", page.error().message());
    return NewErrorResponseCommand(request, page.error());
  }
  ResponseCommand response = NewResponseCommand(request, protocol::Success);
  const bool inPlace = page->size > 0 && page->at == protocol::payloadOffset(command, page->size) &&
                       page->buffer.size() == protocol::payloadBufferSize(command, page->size);
  if (inPlace) {
    protocol::writeResponseInPlace(command, page->buffer, page->size);
    response.written = std::move(page->buffer);
  } else if (page->at == 0 && page->size == page->buffer.size()) {
    response.payload = std::move(page->buffer);
  } else {
    response.payload = page->buffer.substr(page->at, page->size);
  }
  return response;
}

Error wrongPayload(const RequestCommand& request, const Error& e) {
  diag::log().warn("wrong payload for {:?}: {}", request.command, e.message());
  return protocol::NewHostError(protocol::WrongPayload);
}

// The entries are read from the payload one at a time, never all at once: a
// frame of many small entries would otherwise take many times its size in
// memory. Every entry is checked (and the positioned ones counted) before the
// service is called, so a malformed list is refused, at its first bad entry,
// before anything is stored or sent; the service then reads them again, in
// payload order, as it builds and sends their operations.
ResponseCommand createBookmarks(const RequestCommand& request, const nativehost::Host&, const Services& s) {
  if (request.payload.empty()) return NewErrorResponseCommand(request, wrongPayload(request, Error::make("no payload")));
  const json::ListReader list(request.payload, "bookmarks", "CreateBookmarksPayload");
  size_t positioned = 0;
  Error bad = list.forEach([&](const json::Value& v) {
    CreateBookmarkPayload entry;
    if (Error e = readValue(v, entry)) return e;
    if (entry.SortValue != -1) ++positioned;
    return Error();
  });
  if (bad) return NewErrorResponseCommand(request, wrongPayload(request, bad));

  Error failed = s.bookmarks.CreateBookmarks(positioned, [&](const auto& onEntry) {
    return list.forEach([&](const json::Value& v) -> Error {
      CreateBookmarkPayload entry;
      if (Error e = readValue(v, entry)) return e;
      return onEntry({entry.Title, entry.SortValue, entry.ParentId, entry.RecordType, entry.Url});
    });
  });
  if (failed) {
    diag::log().error("createBookmarks failed: {}", failed.message());
    return NewErrorResponseCommand(request, failed);
  }
  return NewResponseCommand(request, protocol::Success);
}

ResponseCommand updateHost(const RequestCommand& request, const nativehost::Host& host, const Services& s) {
  s.updateFailure = s.updater.AutoUpdateCheck(host);
  return NewResponseCommand(request, protocol::Success);
}

struct Route {
  const char* name;
  Handler handler;
};
constexpr Route kRoutes[] = {
    {"login", login},
    {"login2FaCommand", login2Fa},
    {"getUserInfo", getUserInfo},
    {"getBookmarks", getBookmarks},
    {"createBookmarks", createBookmarks},
    {"updateHost", updateHost},
};

}  // namespace

ResponseCommand ExecCommand(const RequestCommand& request, const nativehost::Host& host, const Services& services) {
  services.events.LogInfo("ExecCommand " + request.command);
  for (const auto& route : kRoutes) {
    if (request.command == route.name) return route.handler(request, host, services);
  }
  return NewResponseCommand(request, protocol::UnsupportedCommand);
}

ResponseCommand NewResponseCommand(const RequestCommand& request, protocol::ErrorCode code, const json::Ordered* result) {
  ResponseCommand response{request.command, protocol::kHostVersion, code, {}};
  if (result != nullptr) {
    if (!json::finiteNumbers(*result)) {
      diag::log().error("cannot encode the result of {:?}", request.command);
      response.errorCode = protocol::GeneralError;
      return response;
    }
    response.payload = json::write(*result);
  }
  return response;
}

ResponseCommand NewErrorResponseCommand(const RequestCommand& request, const Error& error) {
  // A store whose key was lost was moved aside for a fresh one: the user signs in again.
  if (error.is(store::ErrKeyLost)) return NewResponseCommand(request, protocol::Unauthorized);
  return NewResponseCommand(request, protocol::hostErrorCode(error).value_or(protocol::GeneralError));
}

template <class T>
Error getPayload(const RequestCommand& request, T& record) {
  Error e = request.payload.empty() ? Error::make("no payload") : decode(request.payload, record);
  return e ? wrongPayload(request, e) : Error();
}

template Error getPayload(const RequestCommand&, LoginPayload&);
template Error getPayload(const RequestCommand&, SecondFactorPayload&);
template Error getPayload(const RequestCommand&, GetBookmarksPayload&);
template Error getPayload(const RequestCommand&, CreateBookmarksPayload&);

}  // namespace mf::commands
