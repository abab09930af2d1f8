#!/usr/bin/env bash
# Compiles every source that a Windows build uses (the *_windows.cpp files
# instead of the *_posix.cpp ones) with the MinGW-w64 cross compiler, syntax
# only: the Windows side cannot be built or run here, but it must not rot.
# Usage: check-windows-syntax.sh SOURCE_DIR GENERATED_INCLUDE_DIR
set -euo pipefail
src=$1
generated=$2
cxx=x86_64-w64-mingw32-g++-posix
if ! command -v "$cxx" >/dev/null; then
  echo "$cxx not found (tools/install-deps.sh installs it)" >&2
  exit 1
fi

# Third-party headers come from the Linux packages, searched after MinGW's own
# system headers; curl's and part of OpenSSL's live in the multiarch directory.
shim=$(mktemp -d)
trap 'rm -rf "$shim"' EXIT
curl_h=$(dirname "$(find /usr/include -path '*/curl/curl.h' | head -n 1)")
ln -s "$curl_h" "$shim/curl"
# OpenSSL's build configuration lives in the multiarch directory as well.
ssl_conf=$(dirname "$(find /usr/include -path '*-linux-gnu/openssl/opensslconf.h' | head -n 1)")
mkdir "$shim/openssl"
ln -s /usr/include/openssl/* "$ssl_conf"/* "$shim/openssl/"

failed=0
while IFS= read -r file; do
  if ! "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -I"$src/src" -I"$generated" -I"$shim" \
       -idirafter /usr/include "$file"; then
    echo "FAILED: $file" >&2
    failed=1
  fi
done < <(find "$src/src" -name '*.cpp' ! -name '*_posix.cpp' | sort)
exit $failed
