#include "app/install.hpp"

#include "config/log.hpp"
#include "install/install.hpp"

namespace mf::app {

void Install(RunContext& context) {
  nativehost::Host host = context.CreateHost();
  nativehost::Init(host);
  if (Error e = install::Install(host)) diag::log().error("{}", e.message());
}

void UnInstall(RunContext& context) {
  nativehost::Host host = context.CreateHost();
  nativehost::Init(host);
  install::Uninstall(host);
}

}  // namespace mf::app
