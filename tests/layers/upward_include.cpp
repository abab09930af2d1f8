// A source of the icloud module that includes a header of the bookmarks
// module, which sits above it. It must not compile: icloud is built with the
// include roots of the modules below it only.
#include "bookmarks/bookmarkservice.hpp"
#include "icloud/login.hpp"

int markferryUpwardInclude() { return 0; }
