#!/usr/bin/env bash
# Installs the Debian packages that markferry needs to build and test.
# This is the one place that lists them; it installs only what is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # HTTP and TLS; libcurl itself is built from Debian's source package
  # (tools/build-linux-deps.sh: dpkg-dev unpacks it), the system's is the fallback
  libcurl4-openssl-dev openssl ca-certificates dpkg-dev
  # JSON (simdjson reads the bookmark pages)
  nlohmann-json3-dev libsimdjson-dev
  # encrypted store, random identifiers
  libsqlite3-dev libsodium-dev
  # the store's data key held by the Secret Service: libsecret's headers (the
  # library itself is loaded at run time, when present); the tests run
  # gnome-keyring in a private D-Bus session
  libsecret-1-dev libsecret-1-0 gnome-keyring dbus dbus-bin
  # bookmark field codecs
  zlib1g-dev
  # big numbers and digests of the SRP sign-in (libcrypto)
  libssl-dev
  # diagnostic log
  libspdlog-dev libfmt-dev
  # update manifest (XML)
  libpugixml-dev
  # cookie jar: public-suffix list and Unicode case mapping
  libpsl-dev publicsuffix libunistring-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3
  # browser tests
  chromium
  # Windows build (tools/build-windows.sh): the cross compiler, zlib for
  # Windows, what builds the other libraries from Debian's source packages,
  # and Wine to run the result
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev autoconf automake libtool meson tcl
  wine64
  # the Windows installer (NSIS's makensis) and Authenticode signing
  nsis osslsigncode
  # fuzz targets: clang and libFuzzer's runtime
  clang-14 libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
