#include "install/install.hpp"

#include "config/log.hpp"

namespace mf::install {

// Registration with the browser is not part of this build yet.
Error Install(const nativehost::Host&) {
  diag::log().warn("install: registration is not available in this build");
  return {};
}

void Uninstall(const nativehost::Host&) { diag::log().warn("uninstall: registration is not available in this build"); }

}  // namespace mf::install
