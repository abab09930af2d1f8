/*
 * Posts one event as a small JSON record to the address in the settings and waits for the exchange
 * to end. Whatever goes wrong is written to the local log, so callers need no error handling.
 */
#include "app/logtoserver.hpp"

#include "app/identity.hpp"
#include "common/json.hpp"
#include "config/log.hpp"
#include "config/settings.hpp"
#include "http/client.hpp"

namespace mf::app {
namespace {

// The post is synchronous: an unreachable or silent log service must not
// hold the command for long.
constexpr long kConnectTimeoutMs = 5'000;
constexpr long kTotalTimeoutMs = 10'000;

}  // namespace

void logToServer(const std::string& severity, const std::string& message) {
  const auto& setting = config::current().logUrl;
  // Tested before get(), so that an empty setting passes silently while a malformed one is logged.
  if (setting.value.empty()) return;  // event posts are off
  auto url = setting.get();
  if (!url) {
    diag::log().error("remote event not posted: {}", url.error().message());
    return;
  }

  json::Ordered record;
  record["severity"] = severity;
  record["message"] = message;
  // Asked for only once the address is known to be good; with posts off no identifier is fetched.
  record["machineId"] = GetDeviceId();

  http::Options options = http::defaultOptions();
  options.connectTimeoutMs = kConnectTimeoutMs;
  options.totalTimeoutMs = kTotalTimeoutMs;
  http::Client client(options);
  http::Request request;
  request.method = "POST";
  request.url = *url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json::write(record);
  if (auto response = client.Do(request); !response) {
    diag::log().error("remote event not posted: {}", response.error().message());
  }
}

void LogInfo(const std::string& message) { logToServer("info", message); }

}  // namespace mf::app
