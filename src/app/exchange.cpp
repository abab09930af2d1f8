#include "app/exchange.hpp"

#include "config/diag.hpp"
#include "config/settings.hpp"

// On Windows the log's library takes in windows.h, whose PostMessage macro
// would rename the framing call below.
#ifdef PostMessage
#undef PostMessage
#endif

namespace mf::app {
namespace {

// Command names come from outside: the log shows a bounded prefix.
std::string_view shown(std::string_view text) { return text.substr(0, 200); }

}  // namespace

int Receive(RunContext& context, nativehost::ByteReader& reader, nativehost::ByteWriter& writer) {
  nativehost::Host host = context.CreateHost();
  nativehost::Init(host);

  protocol::RequestCommand request;
  if (Error e = nativehost::OnMessage(host, reader, request, config::maxRequestBytes(context.settings()))) {
    if (e.is(nativehost::ErrEndOfInput)) {
      // The browser closed the pipe without a message. A network failure
      // of the check ends the process with status 1.
      return context.updater().AutoUpdateCheck(host) ? 1 : 0;
    }
    // What was decoded stays; the rest is empty and the request goes ahead
    // (a request too long to read is refused without reading it: code 1).
    diag::log().warn("cannot read the request: {}{}", e.message(),
                     e.is(nativehost::ErrMessageTooLarge) ? "; refused unread (the bound is MARKFERRY_MAX_REQUEST_MIB)"
                                                          : "");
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
  // A response written already (a cached page, in its buffer) goes out as it is.
  std::string made;
  const std::string* text = &response.written;
  if (text->empty()) {
    made = protocol::writeResponse(response);
    text = &made;
  }
  if (text->size() > protocol::kMaxResponseBytes) {
    // The browser would drop it, and the extension would hear nothing.
    diag::log().error("the response of {} bytes is more than the browser takes: code 50 instead", text->size());
    made = protocol::writeResponse({response.command, response.hostVersion, protocol::GeneralError, {}});
    text = &made;
  }
  return nativehost::writeMessage(host, writer, *text);
}

}  // namespace mf::app
