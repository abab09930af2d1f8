// The browser's side of the pipe: a 4-byte length and a JSON envelope, read
// into a request the way the host reads standard input, dispatched to the
// program's handlers (offline, over a store of the run's own), and answered the
// way the host writes standard output.
//
// Invariants:
//  - a reader that hands out the bytes 1 to 7 at a time gets the same request
//    and the same response as one that hands out as much as is asked for;
//  - the request read from the stream is the one that the body's first JSON
//    value gives when parsed into a document and read with json::Reader;
//  - the response is exactly one frame: a little-endian length equal to the
//    bytes that follow, and a JSON object that echoes the command (its first
//    256 bytes, cut between characters, for a longer one) and carries
//    a result code the handlers make, and a payload (if any) of base64 JSON.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "app/context.hpp"
#include "app/exchange.hpp"
#include "check.hpp"
#include "commands/commands.hpp"
#include "common/base64.hpp"
#include "common/utf8.hpp"
#include "nativehost/host.hpp"
#include "nativehost/io.hpp"
#include "platform/keeper.hpp"
#include "protocol/envelope.hpp"
#include "protocol/errors.hpp"
#include "store/store.hpp"

namespace mf {
namespace {

// Hands out 1 to 7 bytes per read, in a pattern that depends on the input.
class TrickleReader final : public nativehost::ByteReader {
 public:
  explicit TrickleReader(std::string_view data) : data_(data) {
    for (unsigned char c : data) state_ = (state_ ^ c) * 16777619u;
  }
  Result<size_t> read(char* buffer, size_t size) override {
    state_ = state_ * 1103515245u + 12345u;
    const size_t n = std::min({size, data_.size() - pos_, size_t{1} + (state_ >> 16) % 7});
    std::copy_n(data_.data() + pos_, n, buffer);
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
  uint32_t state_ = 2166136261u;
};

// A transport that no call gets past: every call fails at once.
class Offline final : public http::Transport {
 public:
  Result<http::Response> Do(const http::Request&) override { return Error::make("offline"); }
};

// The program's handlers over a store in a directory of this run and a
// transport that is offline: the payload readers are what is fuzzed here.
app::RunContext& context() {
  static Offline offline;
  // Removed at exit, after the context and the store that use it.
  static const struct RunDir {
    RunDir() {
      std::string name = (std::filesystem::temp_directory_path() / "mf-fuzz-frame-XXXXXX").string();
      if (::mkdtemp(name.data()) != nullptr) path = name;
    }
    ~RunDir() {
      std::error_code ignored;
      if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
  } run;
  static const std::filesystem::path& dir = run.path;
  static store::Store store = [] {
    store::OpenOptions options;
    options.dir = dir / store::kStoreDirName;
    platform::KeeperOptions keeper;
    keeper.storeDir = options.dir;
    keeper.keyFileDir = dir / "keys";
    keeper.cacheLifetime = std::chrono::seconds(0);
    keeper.secretService = false;
    options.keeper = platform::systemKeeper(keeper, platform::systemFiles());
    return store::Store(options);
  }();
  static app::RunContext context = [] {
    app::Dependencies deps;
    deps.clock = [] { return Instant::fromUnix(1'704'110'400); };
    deps.http = &offline;
    deps.store = &store;
    deps.sleep = [](std::chrono::milliseconds) {};
    return app::RunContext(config::load([](std::string_view) { return std::optional<std::string>(); }), std::move(deps));
  }();
  return context;
}

struct Exchange {
  protocol::RequestCommand request;
  bool readOk = false;
  bool endOfInput = false;
  std::string written;  // the response frame, "" at end of input
};

// What the host does with one message: a request read with an error goes
// ahead with what was decoded; end of input before a header gets no answer.
Exchange exchange(nativehost::ByteReader& reader) {
  const commands::Services services = context().services();
  nativehost::Host host;
  nativehost::Init(host);
  Exchange x;
  const Error e = nativehost::OnMessage(host, reader, x.request);
  x.readOk = !e;
  if (e.is(nativehost::ErrEndOfInput)) {
    x.endOfInput = true;
    return x;
  }
  nativehost::StringWriter writer;
  FUZZ_CHECK(!app::send(writer, commands::ExecCommand(x.request, host, services)));
  x.written = std::move(writer.data);
  return x;
}

// The request as the body's document gives it: the first value of at most the
// announced length of bytes after a complete header.
void checkAgainstDocument(std::string_view input, const Exchange& x) {
  if (input.size() < 4) return;
  const uint32_t length = nativehost::LittleEndian.get(reinterpret_cast<const unsigned char*>(input.data()));
  protocol::RequestCommand expected;
  bool ok = true;
  if (length > 0) {
    auto value = json::parseFirst(input.substr(4, length));
    ok = value && !readValue(*value, expected);
  }
  FUZZ_CHECK(x.readOk == ok);
  FUZZ_CHECK(x.request.command == expected.command);
  FUZZ_CHECK(x.request.clientVersion == expected.clientVersion);
  FUZZ_CHECK(x.request.payload == expected.payload);
}

void checkFrame(const Exchange& x) {
  const std::string& frame = x.written;
  FUZZ_CHECK(frame.size() >= 4);
  const uint32_t length = nativehost::LittleEndian.get(reinterpret_cast<const unsigned char*>(frame.data()));
  FUZZ_CHECK(length == frame.size() - 4);

  auto body = json::parse(std::string_view(frame).substr(4));
  FUZZ_CHECK(body.ok() && body->is_object());
  // The command is echoed whole, or its first 253 to 256 bytes.
  const std::string echoed = body->value("command", std::string("\x01"));
  const std::string_view command = x.request.command;
  if (command.size() <= protocol::kMaxEchoedCommandBytes) {
    FUZZ_CHECK(echoed == utf8::sanitize(command));
  } else {
    bool prefix = false;
    for (size_t n = protocol::kMaxEchoedCommandBytes - 3; n <= protocol::kMaxEchoedCommandBytes; ++n) {
      prefix = prefix || echoed == utf8::sanitize(command.substr(0, n));
    }
    FUZZ_CHECK(prefix);
  }
  const int64_t code = body->value("errorCode", int64_t{-1});
  // Offline and signed out: a command that reads its payload goes no further
  // than the store or the first call.
  FUZZ_CHECK(code == protocol::Success || code == protocol::UnsupportedCommand || code == protocol::WrongPayload ||
             code == protocol::GeneralError || code == protocol::Unauthorized);
  if (body->contains("payload")) {
    auto payload = base64::decode(body->value("payload", std::string()));
    FUZZ_CHECK(payload && json::parse(*payload).ok());
  }
}

}  // namespace
}  // namespace mf

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mf;
  const std::string_view input = fuzz::text(data, size);

  nativehost::StringReader whole{std::string(input)};
  const Exchange a = exchange(whole);
  TrickleReader trickle(input);
  const Exchange b = exchange(trickle);

  FUZZ_CHECK(a.readOk == b.readOk && a.endOfInput == b.endOfInput);
  FUZZ_CHECK(a.request.command == b.request.command);
  FUZZ_CHECK(a.request.clientVersion == b.request.clientVersion);
  FUZZ_CHECK(a.request.payload == b.request.payload);
  FUZZ_CHECK(a.written == b.written);
  checkAgainstDocument(input, a);
  if (!a.endOfInput) checkFrame(a);
  return 0;
}
