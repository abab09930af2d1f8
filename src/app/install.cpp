#include "app/install.hpp"

#include "config/log.hpp"

namespace mf::app {

// Registration with the browser is not part of this build yet; both modes
// end quietly, as every mode does.
void Install() { diag::log().warn("install: registration is not available in this build"); }

void UnInstall() { diag::log().warn("uninstall: registration is not available in this build"); }

}  // namespace mf::app
