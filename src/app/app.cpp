#include "app/app.hpp"

#include "config/defaults.hpp"
#include "config/settings.hpp"

namespace mf::app {

const char* HostVersion() { return config::defaults::kHostVersion; }

nativehost::Host CreateHost() {
  const auto& s = config::current();
  nativehost::Host host;
  host.AppName = kAppName;
  host.Version = HostVersion();
  // A malformed update URL leaves the check off.
  host.UpdateUrl = s.updateUrl.get().valueOr("");
  host.AllowedExts = s.allowedOrigins;
  return host;
}

}  // namespace mf::app
