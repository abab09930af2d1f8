#include "commands/commands.hpp"

#include <cmath>

#include "config/log.hpp"
#include "protocol/version.hpp"

namespace mf::commands {
namespace {

bool finiteNumbers(const json::Ordered& j) {
  if (j.is_number_float()) return std::isfinite(j.get<double>());
  if (j.is_structured()) {
    for (const auto& e : j) {
      if (!finiteNumbers(e)) return false;
    }
  }
  return true;
}

using Handler = ResponseCommand (*)(const RequestCommand&, const nativehost::Host&, const Services&);

ResponseCommand login(const RequestCommand& request, const nativehost::Host&, const Services& s) {
  LoginPayload payload;
  if (Error e = getPayload(request, payload)) return NewErrorResponseCommand(request, e);
  if (Error e = s.Login(payload.Login, payload.Password)) {
    diag::log().error("login failed: {}", e.message());
    return NewErrorResponseCommand(request, e);
  }
  return NewResponseCommand(request, protocol::Success);
}

ResponseCommand login2Fa(const RequestCommand& request, const nativehost::Host&, const Services& s) {
  SecondFactorPayload payload;
  if (Error e = getPayload(request, payload)) return NewErrorResponseCommand(request, e);
  if (Error e = s.SecondFactorAuth(payload.Code)) {
    diag::log().error("second factor failed: {}", e.message());
    return NewErrorResponseCommand(request, e);
  }
  return NewResponseCommand(request, protocol::Success);
}

ResponseCommand getUserInfo(const RequestCommand& request, const nativehost::Host&, const Services& s) {
  auto info = s.GetPublicAccountInfo();
  if (!info) {
    diag::log().error("can't GetPublicAccountInfo {}", info.error().message());
    return NewErrorResponseCommand(request, info.error());
  }
  return NewResponseCommand(request, protocol::Success, &*info);
}

ResponseCommand getBookmarks(const RequestCommand& request, const nativehost::Host&, const Services& s) {
  GetBookmarksPayload payload;
  if (Error e = getPayload(request, payload)) return NewErrorResponseCommand(request, e);
  auto page = s.GetBookmarksMemo(payload.SyncToken);
  if (!page) {
    diag::log().error("getBookmarks failed: {}", page.error().message());
    return NewErrorResponseCommand(request, page.error());
  }
  ResponseCommand response = NewResponseCommand(request, protocol::Success);
  response.payload = std::move(*page);
  return response;
}

ResponseCommand createBookmarks(const RequestCommand& request, const nativehost::Host&, const Services& s) {
  CreateBookmarksPayload payload;
  if (Error e = getPayload(request, payload)) return NewErrorResponseCommand(request, e);
  std::vector<std::string> operations;
  operations.reserve(payload.Bookmarks.size());
  for (const auto& b : payload.Bookmarks) {
    auto op = s.GetCreateBookmarkOperation(b.Title, b.SortValue, b.ParentId, b.RecordType, b.Url);
    if (!op) {
      diag::log().error("createBookmarks failed: {}", op.error().message());
      return NewErrorResponseCommand(request, op.error());
    }
    operations.push_back(std::move(*op));
  }
  if (Error e = s.ApplyBookmarkOperations(operations)) {
    diag::log().error("createBookmarks failed: {}", e.message());
    return NewErrorResponseCommand(request, e);
  }
  return NewResponseCommand(request, protocol::Success);
}

ResponseCommand updateHost(const RequestCommand& request, const nativehost::Host& host, const Services& s) {
  s.AutoUpdateCheck(host);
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
  services.LogInfo("ExecCommand " + request.command);
  for (const auto& route : kRoutes) {
    if (request.command == route.name) return route.handler(request, host, services);
  }
  return NewResponseCommand(request, protocol::UnsupportedCommand);
}

ResponseCommand NewResponseCommand(const RequestCommand& request, protocol::ErrorCode code, const json::Ordered* result) {
  ResponseCommand response{request.command, protocol::kHostVersion, code, {}};
  if (result != nullptr) {
    if (!finiteNumbers(*result)) {
      diag::log().error("cannot encode the result of {:?}", request.command);
      response.errorCode = protocol::GeneralError;
      return response;
    }
    response.payload = json::write(*result);
  }
  return response;
}

ResponseCommand NewErrorResponseCommand(const RequestCommand& request, const Error& error) {
  return NewResponseCommand(request, protocol::hostErrorCode(error).value_or(protocol::GeneralError));
}

template <class T>
Error getPayload(const RequestCommand& request, T& record) {
  Error e = request.payload.empty() ? Error::make("no payload") : json::decode(request.payload, record);
  if (e) {
    diag::log().warn("wrong payload for {:?}: {}", request.command, e.message());
    return protocol::NewHostError(protocol::WrongPayload);
  }
  return {};
}

template Error getPayload(const RequestCommand&, LoginPayload&);
template Error getPayload(const RequestCommand&, SecondFactorPayload&);
template Error getPayload(const RequestCommand&, GetBookmarksPayload&);
template Error getPayload(const RequestCommand&, CreateBookmarksPayload&);

}  // namespace mf::commands
