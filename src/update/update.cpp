#include "update/update.hpp"

#include <utility>

#include "config/log.hpp"

namespace mf::update {

Updater::Updater(http::Transport& http, Clock clock) : http_(http), clock_(std::move(clock)) {}

void Updater::AutoUpdateCheck(const nativehost::Host& host) {
  if (!host.AutoUpdate) return;
  // The update check itself is not built yet: with an update URL configured
  // the host says so and carries on with the running version.
  (void)http_;
  (void)clock_;
  diag::log().warn("update check is not available in this build; keeping version {}", host.Version);
}

}  // namespace mf::update
