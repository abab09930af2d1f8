#include "transport/transport.hpp"

#include "app/app.hpp"
#include "commands/commands.hpp"
#include "config/log.hpp"
#include "nativehost/host.hpp"

namespace mf::transport {
namespace {

// Command names come from outside: the log shows a bounded prefix.
std::string_view shown(std::string_view text) { return text.substr(0, 200); }

}  // namespace

int Receive(nativehost::ByteReader& reader, nativehost::ByteWriter& writer) {
  nativehost::Host host = app::CreateHost();
  nativehost::Init(host);

  RequestCommand request;
  if (Error e = nativehost::OnMessage(host, reader, request)) {
    if (e.is(nativehost::ErrEndOfInput)) return 0;
    // What was decoded stays; the rest is empty and the request goes ahead.
    diag::log().warn("cannot read the request: {}", e.message());
  }
  // The payload may hold a password: only its size is logged.
  diag::log().info("incoming command {:?} (client version {:?}, payload {} bytes)", shown(request.command),
                   shown(request.clientVersion), request.payload.size());

  if (Error e = send(writer, commands::ExecCommand(request, host))) {
    diag::log().critical("messaging.PostMessage error: {}", e.message());
    return 1;
  }
  diag::log().info("request done: {:?}", shown(request.command));
  return 0;
}

Error send(nativehost::ByteWriter& writer, const ResponseCommand& response) {
  diag::log().info("response command: {:?} {}", shown(response.command), response.errorCode);
  nativehost::Host host;
  nativehost::Init(host);
  return nativehost::PostMessage(host, writer, response);
}

}  // namespace mf::transport
