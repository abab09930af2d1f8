#include "app/logtoserver.hpp"

#include "config/log.hpp"
#include "config/settings.hpp"

namespace mf::app {

void logToServer(const std::string& severity, const std::string& message) {
  const auto& url = config::current().logUrl;
  if (url.value.empty()) return;
  // Posting needs the HTTP client and the device identifier, which are not
  // part of this build yet.
  diag::log().debug("remote event not posted ({}): {}", severity, message);
}

void LogInfo(const std::string& message) { logToServer("info", message); }

}  // namespace mf::app
