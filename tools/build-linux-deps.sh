#!/usr/bin/env bash
# Builds the libraries that markferry's Linux build links statically from
# Debian's source packages, and prints the prefix they were installed into:
#
# - libcurl, speaking HTTP and HTTPS only, over OpenSSL (Debian's libssl-dev),
#   with zlib. Debian's own libcurl brings some 35 libraries into every process
#   that links it (GnuTLS, p11-kit, Kerberos, LDAP, RTMP, SSH, ...), which the
#   loader maps and initialises before main, for protocols this program never
#   speaks. The browser starts the host once per message, so that cost was
#   paid on every command, and each of those libraries was attack surface in a
#   program that holds an Apple ID.
# - simdjson, which reads the bookmark pages. Debian ships it as a shared
#   library only, and that one pulls the shared C++ runtime back into a
#   program that otherwise carries its own.
#
# The same machinery as tools/build-windows-deps.sh: the versions are the ones
# pinned there, the sources come through apt-get source (Debian's patches
# applied, checked against the signed archive index), and the prefix lives in
# the user's cache under a key of this recipe and the versions of the Debian
# packages it builds with, so a second run with the same inputs builds nothing.
#
# The two build side by side (libcurl's configure step and simdjson's one large
# source file each keep one core busy), each with its output in a log of its
# own, shown when it fails.
#
# Usage: build-linux-deps.sh [CACHE_ROOT]
#   CACHE_ROOT defaults to ${XDG_CACHE_HOME:-$HOME/.cache}/markferry/linux-deps.
# Environment: JOBS (parallel compile jobs, default 2).
# The last line of standard output is the prefix.
set -euo pipefail
# Bash reads a script while it runs it: an edit of this file saved during a
# run would be read from the old offset, half-way through a line. The braces
# make bash read the whole script before it runs any of it, and the exit
# stops it from reading anything an edit may add.
{

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
jobs=${JOBS:-2}

say() { echo "build-linux-deps: $*" >&2; }
die() { say "$*"; exit 1; }

# cpu_ticks and tick_hz
source "$here/cputime.sh"

# One pin per library for both builds.
pin_of() {
  local v
  v=$(sed -n "s/^ *\[$1\]=\([^ ]*\)\$/\1/p" "$here/build-windows-deps.sh")
  [ -n "$v" ] || die "no $1 pin found in $here/build-windows-deps.sh"
  echo "$v"
}
curl_pin=$(pin_of curl)
simdjson_pin=$(pin_of simdjson)

# The libraries linked into libcurl, and what builds the two.
binaries=(libssl-dev zlib1g-dev gcc g++)
for tool in cmake ninja apt-get dpkg-source flock; do
  command -v "$tool" >/dev/null || die "$tool not found (tools/install-deps.sh installs it)"
done
for p in "${binaries[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    die "Debian package $p is not installed (tools/install-deps.sh installs it)"
done

key=$(
  {
    cat "${BASH_SOURCE[0]}"
    echo "curl=$curl_pin simdjson=$simdjson_pin"
    for p in "${binaries[@]}"; do dpkg-query -W -f='${Package} ${Version}\n' "$p"; done
  } | sha256sum | cut -c1-16
)
cache_root=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/markferry/linux-deps}
prefix=$cache_root/$key
mkdir -p "$cache_root"

# One builder at a time per cache: a second run waits and then finds the prefix done.
exec 9>"$cache_root/.lock"
flock 9

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

started=$(date +%s)
started_cpu=$(cpu_ticks $$)
say "building libcurl $curl_pin and simdjson $simdjson_pin into $prefix"
rm -rf "$prefix"
work=$cache_root/work-$key
rm -rf "$work"
mkdir -p "$work"

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

# apt-get source needs a deb-src entry for the suites this machine installs from.
bash "$(dirname "${BASH_SOURCE[0]}")/ensure-deb-src.sh" "curl=$curl_pin" || die "no source packages to build from"

# Fetches and unpacks one source package at its pinned version (Debian's
# patches applied) under $work and prints its directory.
fetch() {
  local wanted=$1=$2
  local dl=$work/download-$1
  mkdir -p "$dl"
  # apt downloads as its own unprivileged user when it may write the directory.
  if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$dl"; fi
  if ! (cd "$dl" && apt-get source -q --only-source "$wanted" >&2); then
    # The package lists may predate the pinned version: refresh them once.
    say "refreshing the package lists"
    flock "$work/.apt-lock" $sudo apt-get update -q >&2
    (cd "$dl" && apt-get source -q --only-source "$wanted" >&2) ||
      die "cannot fetch the source package $wanted (is this version still served? see apt-cache showsrc $1)"
  fi
  local src
  src=$(find "$dl" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  [ -n "$src" ] || die "apt-get source $wanted unpacked nothing"
  echo "$src"
}

# Configures, builds and installs one CMake project into the prefix as static,
# position-independent libraries (they link into the program's PIE; no symbol
# of them is exported from there).
cmake_build() {
  local src=$1
  shift
  local build=$work/build-$(basename "$src")
  cmake -S "$src" -B "$build" -G Ninja -Wno-dev \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON "$@" >&2
  nice cmake --build "$build" -j "$jobs" >&2
  cmake --install "$build" >&2
}

# HTTP and HTTPS only; proxies (from the environment, with their HTTP
# authentication) stay, as does TLS verification against the system's trust
# store, at the paths Debian's own libcurl uses. What the host never turns on
# is left out, as in the Windows build: curl's own cookie engine (the host
# keeps its own jar), alt-svc and HSTS caches, DNS over HTTPS, MIME forms,
# .netrc, the option lookup and --libcurl code generation. Its own warning
# flags are not probed for (three dozen compiler runs at configure time).
build_curl() {
  local src
  src=$(fetch curl "$curl_pin")
  cmake_build "$src" \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_USE_OPENSSL=ON -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=/etc/ssl/certs \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_UNIX_SOCKETS=OFF \
    -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
    -DCURL_USE_GSSAPI=OFF -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_ZLIB=ON \
    -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_DOH=ON \
    -DCURL_DISABLE_MIME=ON -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_GETOPTIONS=ON -DCURL_DISABLE_LIBCURL_OPTION=ON \
    -DPICKY_COMPILER=OFF
}

# The library alone, with Debian's defaults otherwise (threads, exceptions,
# run-time choice of the SIMD kernel).
build_simdjson() {
  local src
  src=$(fetch simdjson "$simdjson_pin")
  cmake_build "$src" -DSIMDJSON_DEVELOPER_MODE=OFF -DSIMDJSON_ENABLE_THREADS=ON
}

declare -A pids=()
for lib in curl simdjson; do
  (
    exec >"$work/$lib.log" 2>&1
    me=$BASHPID
    wall0=$(date +%s)
    cpu0=$(cpu_ticks "$me")
    "build_$lib"
    echo "$lib done in $(($(date +%s) - wall0)) s, $((($(cpu_ticks "$me") - cpu0) / tick_hz)) s of processor time"
  ) &
  pids[$lib]=$!
done
failed=""
for lib in curl simdjson; do
  if wait "${pids[$lib]}"; then
    say "$(tail -n 1 "$work/$lib.log")"
  else
    failed="$failed $lib"
    say "$lib failed; the end of $work/$lib.log:"
    tail -n 60 "$work/$lib.log" >&2
  fi
done
[ -z "$failed" ] || die "not built:$failed (logs in $work)"

rm -rf "$work"
touch "$prefix/.complete"
say "done in $(($(date +%s) - started)) s, $((($(cpu_ticks $$) - started_cpu) / tick_hz)) s of processor time"
echo "$prefix"
exit 0
}
