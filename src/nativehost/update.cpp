#include "nativehost/update.hpp"

#include "config/log.hpp"

namespace mf::nativehost {

void AutoUpdateCheck(const Host& host) {
  if (!host.AutoUpdate) return;
  // The update check itself is not built yet: with an update URL configured
  // the host says so and carries on with the running version.
  diag::log().warn("update check is not available in this build; keeping version {}", host.Version);
}

}  // namespace mf::nativehost
