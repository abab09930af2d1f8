#include "app/exchange.hpp"

#include "config/log.hpp"

namespace mf::app {
namespace {

// Command names come from outside: the log shows a bounded prefix.
std::string_view shown(std::string_view text) { return text.substr(0, 200); }

}  // namespace

int Receive(RunContext& context, nativehost::ByteReader& reader, nativehost::ByteWriter& writer) {
  nativehost::Host host = context.CreateHost();
  nativehost::Init(host);

  protocol::RequestCommand request;
  if (Error e = nativehost::OnMessage(host, reader, request)) {
    if (e.is(nativehost::ErrEndOfInput)) {
      // The browser closed the pipe without a message.
      context.updater().AutoUpdateCheck(host);
      return 0;
    }
    // What was decoded stays; the rest is empty and the request goes ahead.
    diag::log().warn("cannot read the request: {}", e.message());
  }
  // The payload may hold a password: only its size is logged.
  diag::log().info("incoming command {:?} (client version {:?}, payload {} bytes)", shown(request.command),
                   shown(request.clientVersion), request.payload.size());

  if (Error e = send(writer, commands::ExecCommand(request, host, context.services()))) {
    diag::log().critical("messaging.PostMessage error: {}", e.message());
    return 1;
  }
  diag::log().info("request done: {:?}", shown(request.command));
  return 0;
}

Error send(nativehost::ByteWriter& writer, const protocol::ResponseCommand& response) {
  diag::log().info("response command: {:?} {}", shown(response.command), response.errorCode);
  nativehost::Host host;
  nativehost::Init(host);
  return nativehost::writeMessage(host, writer, protocol::writeResponse(response));
}

}  // namespace mf::app
