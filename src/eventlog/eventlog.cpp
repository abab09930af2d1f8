/*
 * Sends one event as a JSON object in an HTTP POST and waits for the outcome. The address is
 * settled first, so when it is empty or unusable the device identifier is not asked for; a bad
 * address or failed request ends in the diagnostic log, and the call returns normally.
 */
#include "eventlog/eventlog.hpp"

#include <utility>

#include "common/jsonwriter.hpp"
#include "config/diag.hpp"

namespace mf::eventlog {

EventLog::EventLog(http::Transport& http, identity::Identity& identity, config::Setting logUrl)
    : http_(http), identity_(identity), logUrl_(std::move(logUrl)) {}

void EventLog::logToServer(const std::string& severity, const std::string& message) {
  if (logUrl_.value.empty()) return;  // event posts are off
  auto url = logUrl_.get();
  if (!url) {
    diag::log().error("remote event not posted: {}", url.error().message());
    return;
  }

  json::Ordered record;
  record["severity"] = severity;
  record["message"] = message;
  record["machineId"] = identity_.GetDeviceId();

  http::Request request;
  request.method = "POST";
  request.url = *url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json::write(record);
  request.timeouts.connectMs = kConnectTimeoutMs;
  request.timeouts.totalMs = kTotalTimeoutMs;
  // Only an error from Do is logged; the contents of a response are not looked at.
  if (auto response = http_.Do(request); !response) {
    diag::log().error("remote event not posted: {}", response.error().message());
  }
}

void EventLog::LogInfo(const std::string& message) { logToServer("info", message); }

}  // namespace mf::eventlog
