// The remote event log: each command, install and uninstall is posted to the
// maker's log collection service as {"severity","message","machineId"}, the
// machine being the installation's device identifier. Nothing is read back,
// and no failure reaches the caller.
#pragma once

#include <string>

#include "config/settings.hpp"
#include "http/transport.hpp"
#include "identity/identity.hpp"

namespace mf::eventlog {

// The post is synchronous: an unreachable or silent log service must not hold
// the command for long.
inline constexpr long kConnectTimeoutMs = 5'000;
inline constexpr long kTotalTimeoutMs = 10'000;

class EventLog {
 public:
  // Posts to logUrl; an empty URL posts nothing (and never opens the store),
  // a malformed one is reported in the diagnostic log on every event.
  EventLog(http::Transport& http, identity::Identity& identity, config::Setting logUrl);

  // Posts one event; failures are logged locally and never reported.
  void logToServer(const std::string& severity, const std::string& message);

  // logToServer with severity "info".
  void LogInfo(const std::string& message);

 private:
  http::Transport& http_;
  identity::Identity& identity_;
  config::Setting logUrl_;
};

}  // namespace mf::eventlog
