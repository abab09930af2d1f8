// The same source with the include of the module above left out: it
// compiles, so the failure of upward_include.cpp is the include's alone.
#include "icloud/login.hpp"

int markferryDownwardInclude() { return 0; }
