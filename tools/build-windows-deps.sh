#!/usr/bin/env bash
# Cross-builds the libraries of markferry's Windows build from Debian's source
# packages, with Debian's MinGW-w64 compiler, into one prefix of static
# libraries, and prints that prefix.
#
# The prefix lives in the user's cache, keyed by the toolchain files and the
# versions of the Debian binary packages that build (the compiler among them).
# Each library built into it is stamped with its recipe (its build function,
# its pinned source version and the recipes of the libraries it builds on), so
# that a second run with the same inputs builds nothing, and a changed or added
# recipe rebuilds that library and those built on it. A run that stops
# half-way resumes with the libraries it had not finished.
#
# The libraries build side by side, two at a time by default, the longest
# first: much of a library's build is a configure script or one large source
# file that keeps one core busy, and the other core takes the next library
# meanwhile. Each library's output goes to a log of its own, shown when it
# fails. At the end a table gives the wall and processor time of each library
# and phase.
#
# Usage: build-windows-deps.sh [CACHE_ROOT]
#   CACHE_ROOT defaults to ${XDG_CACHE_HOME:-$HOME/.cache}/markferry/windows-deps.
# Environment: JOBS (parallel compile jobs of one library, default 2),
#   LIBRARIES_AT_ONCE (libraries built side by side, default 2).
set -euo pipefail
# Bash reads a script while it runs it: an edit of this file saved during a
# run would be read from the old offset, half-way through a line. The braces
# make bash read the whole script before it runs any of it, and the exit
# stops it from reading anything an edit may add.
{

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
toolchain=$root/cmake/mingw-w64.cmake
jobs=${JOBS:-2}
at_once=${LIBRARIES_AT_ONCE:-2}
triple=x86_64-w64-mingw32

# Source packages, pinned to the versions this recipe was tested with. A
# version that Debian no longer serves makes the fetch fail: move the pin to
# the version that `apt-cache showsrc NAME` lists and run again.
declare -A pin=(
  [nlohmann-json3]=3.11.2-2
  [fmtlib]=9.1.0+ds1-2
  [spdlog]=1:1.10.0+ds-0.4
  [pugixml]=1.13-0.2
  [sqlite3]=3.40.1-2+deb12u2
  [libsodium]=1.0.18-1+deb12u1
  [libpsl]=0.21.2-1
  [openssl]=3.0.20-1~deb12u2
  [curl]=7.88.1-10+deb12u15
  [simdjson]=3.0.1-1
)
# Binary packages whose files go into the build: the compiler and its runtime,
# zlib for Windows, and the public-suffix list that libpsl compiles in.
binaries=(g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev publicsuffix)
psl_file=/usr/share/publicsuffix/public_suffix_list.dat

say() { echo "build-windows-deps: $*" >&2; }
die() { say "$*"; exit 1; }

# cpu_ticks and tick_hz
source "$here/cputime.sh"

# timed PHASE COMMAND...: runs the command in this shell and adds the line
# "STEP PHASE WALL CPU" (tenths of a second) to the time table of the run.
timed() {
  local phase=$1 me=$BASHPID
  shift
  local wall0 cpu0
  wall0=$(date +%s%N)
  cpu0=$(cpu_ticks "$me")
  "$@"
  local wall=$((($(date +%s%N) - wall0) / 100000000)) cpu=$((($(cpu_ticks "$me") - cpu0) * 10 / tick_hz))
  echo "$step $phase $wall $cpu" >>"$times"
}

for tool in $triple-gcc-posix $triple-g++-posix $triple-ar $triple-ranlib $triple-windres \
            cmake ninja meson autoreconf libtoolize make perl python3 tclsh pkg-config apt-get dpkg-source flock; do
  command -v "$tool" >/dev/null || die "$tool not found (tools/install-deps.sh installs it)"
done
for p in "${binaries[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    die "Debian package $p is not installed (tools/install-deps.sh installs it)"
done
[ -f "$psl_file" ] || die "$psl_file not found (package publicsuffix)"

key=$(
  {
    cat "$toolchain" "$root/cmake/mingw-w64-static.cmake"
    for p in "${binaries[@]}"; do dpkg-query -W -f='${Package} ${Version}\n' "$p"; done
  } | sha256sum | cut -c1-16
)
cache_root=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/markferry/windows-deps}
prefix=$cache_root/$key
mkdir -p "$cache_root"

# One builder at a time per cache: a second run waits and then finds the prefix done.
exec 9>"$cache_root/.lock"
flock 9

started=$(date +%s)
started_cpu=$(cpu_ticks $$)
mkdir -p "$prefix/lib/pkgconfig" "$prefix/include" "$prefix/.done"
work=$cache_root/work-$key

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

# Debian's sources come through apt, which checks them against the signed
# archive index; apt-get source needs a deb-src entry for the suites this
# machine installs from.
ensure_deb_src() {
  bash "$root/tools/ensure-deb-src.sh" "curl=${pin[curl]}" || die "no source packages to build from"
}

# Fetches and unpacks the pinned version of one source package (Debian's
# patches applied) into $work/src/NAME and sets src to that directory.
fetch() {
  local name=$1
  local wanted=$name=${pin[$name]}
  local dir=$work/src/$name
  src=$dir
  if [ -f "$dir/.unpacked" ]; then return; fi
  rm -rf "$dir"
  mkdir -p "$work/src"
  local dl
  dl=$(mktemp -d)
  # apt downloads as its own unprivileged user when it may write the directory.
  if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$dl"; fi
  if ! (cd "$dl" && apt-get source -q --only-source "$wanted" >&2); then
    # The package lists may predate the pinned version: refresh them (one
    # library at a time) and try once more.
    say "refreshing the package lists"
    flock "$work/.apt-lock" $sudo apt-get update -q >&2
    (cd "$dl" && apt-get source -q --only-source "$wanted" >&2) ||
      die "cannot fetch the source package $wanted (is this version still served? see apt-cache showsrc $name)"
  fi
  local unpacked
  unpacked=$(find "$dl" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  [ -n "$unpacked" ] || die "apt-get source $wanted unpacked nothing"
  mv "$unpacked" "$dir"
  rm -rf "$dl"
  touch "$dir/.unpacked"
}

export CC=$triple-gcc-posix CXX=$triple-g++-posix AR=$triple-ar RANLIB=$triple-ranlib
export WINDRES=$triple-windres RC=$triple-windres STRIP=$triple-strip
export CFLAGS="-O2" CXXFLAGS="-O2" CPPFLAGS="" LDFLAGS=""
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=""

cmake_build() {
  local src=$1
  shift
  local build=$work/build-$(basename "$src")
  rm -rf "$build"
  timed configure cmake -S "$src" -B "$build" -G Ninja --toolchain "$toolchain" -Wno-dev \
    -DMARKFERRY_WINDOWS_DEPS="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF "$@" >&2
  timed compile nice cmake --build "$build" -j "$jobs" >&2
  timed install cmake --install "$build" >&2
}

build_nlohmann_json() {
  timed fetch fetch nlohmann-json3
  cmake_build "$src" -DJSON_BuildTests=OFF -DJSON_Install=ON
}

build_fmt() {
  timed fetch fetch fmtlib
  cmake_build "$src" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON
}

build_spdlog() {
  timed fetch fetch spdlog
  cmake_build "$src" -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_SHARED=OFF \
    -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_TESTS=OFF -DSPDLOG_BUILD_BENCH=OFF -DSPDLOG_INSTALL=ON
}

# Without XPath, which the update manifest's reader does not use (two fifths
# of the library's source); the definition travels with the installed target.
build_pugixml() {
  timed fetch fetch pugixml
  cmake_build "$src" -DPUGIXML_BUILD_TESTS=OFF -DPUGIXML_NO_XPATH=ON
}

# SQLite's single-file form is generated with tools built for this machine;
# that file is then compiled for Windows. Extension loading is left out: the
# store never loads one, and a DLL named from SQL must not be loadable.
build_sqlite() {
  timed fetch fetch sqlite3
  local build=$work/build-sqlite3
  rm -rf "$build"
  mkdir -p "$build"
  (
    cd "$build"
    timed configure env -u CC -u CXX -u AR -u RANLIB -u CFLAGS "$src/configure" --disable-tcl --disable-readline >&2
    timed generate nice make -j "$jobs" sqlite3.c sqlite3.h >&2
    timed compile nice "$CC" -O2 -c sqlite3.c -o sqlite3.o \
      -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_JSON1 \
      -DSQLITE_LIKE_DOESNT_MATCH_BLOBS -DSQLITE_MAX_SCHEMA_RETRY=25
    rm -f libsqlite3.a
    "$AR" rcs libsqlite3.a sqlite3.o
  )
  install -m 644 "$build/libsqlite3.a" "$prefix/lib/"
  install -m 644 "$build/sqlite3.h" "$src/src/sqlite3ext.h" "$prefix/include/"
  local version
  version=$(cat "$src/VERSION")
  cat >"$prefix/lib/pkgconfig/sqlite3.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: SQLite
Description: SQL database engine
Version: $version
Libs: -L\${libdir} -lsqlite3
Cflags: -I\${includedir}
EOF
}

# The minimal build keeps what the host uses (the XChaCha20-Poly1305 AEAD,
# BLAKE2b hashing and key derivation, SHA-256, Ed25519 signatures, random
# bytes); only the library itself is built, not its tests.
build_sodium() {
  timed fetch fetch libsodium
  local build=$work/build-libsodium
  rm -rf "$build"
  mkdir -p "$build"
  if [ ! -x "$src/configure" ]; then (cd "$src" && timed generate autoreconf -fi >&2); fi
  (
    cd "$build"
    timed configure "$src/configure" --host=$triple --prefix="$prefix" --libdir="$prefix/lib" \
      --disable-shared --enable-static --disable-ssp --disable-dependency-tracking --enable-minimal >&2
    timed compile nice make -C src/libsodium -j "$jobs" >&2
    timed install make -C src/libsodium install >&2
    make install-pkgconfigDATA >&2
  )
}

build_psl() {
  timed fetch fetch libpsl
  local build=$work/build-libpsl
  rm -rf "$build"
  cat >"$work/meson-cross.ini" <<EOF
[binaries]
c = '$CC'
ar = '$AR'
strip = '$STRIP'
windres = '$WINDRES'
pkgconfig = 'pkg-config'

[host_machine]
system = 'windows'
cpu_family = 'x86_64'
cpu = 'x86_64'
endian = 'little'
EOF
  timed configure env -u CC -u CXX -u AR -u RANLIB meson setup "$build" "$src" --cross-file "$work/meson-cross.ini" \
    --prefix="$prefix" --libdir=lib --buildtype=release -Ddefault_library=static \
    -Druntime=no -Dbuiltin=true -Dpsl_file="$psl_file" -Dpsl_distfile= -Ddocs=false >&2
  timed compile nice ninja -C "$build" -j "$jobs" src/libpsl.a >&2
  timed install meson install -C "$build" --no-rebuild --tags devel >&2
}

# Only libcrypto, and of it only what the host uses: big numbers (the SRP
# sign-in), SHA-256 and PBKDF2-HMAC-SHA-256 (the sign-in's password key), SHA-1
# (the sign-in's proof of work), and the random generator they need. Every
# other cipher, digest, MAC, key-agreement and signature scheme, certificate
# and message format, the socket BIOs, asynchronous jobs and the deprecated
# interfaces are left out (about half of libcrypto's sources); the host's
# random bytes and its Ed25519 signatures come from libsodium, its TLS from
# Schannel. It loads no configuration file, module or engine by itself. The
# directories compiled in for those lie under "C:/Program Files", where only
# administrators write: a path without a drive would name a directory on
# whatever drive is current.
build_openssl() {
  timed fetch fetch openssl
  (
    cd "$src"
    timed configure env CC=gcc-posix AR=ar RANLIB=ranlib RC=windres ./Configure mingw64 --cross-compile-prefix=$triple- \
      --prefix="C:/Program Files/OpenSSL" --openssldir=ssl --libdir=lib \
      no-shared no-module no-dso no-engine no-comp no-tests no-ui-console no-autoload-config \
      no-deprecated no-legacy no-async no-sock no-ssl no-tls no-dtls \
      no-aria no-bf no-camellia no-cast no-chacha no-des no-idea no-rc2 no-rc4 no-seed no-sm4 no-ocb no-siv \
      no-poly1305 no-blake2 no-md4 no-mdc2 no-rmd160 no-sm3 no-whirlpool no-siphash no-cmac no-scrypt \
      no-dh no-dsa no-ec no-srp no-cms no-cmp no-ct no-ocsp no-ts no-rfc3779 >&2
    timed generate nice make -j "$jobs" build_generated >&2
    timed compile nice make -j "$jobs" libcrypto.a >&2
  )
  install -m 644 "$src/libcrypto.a" "$prefix/lib/"
  mkdir -p "$prefix/include/openssl"
  install -m 644 "$src"/include/openssl/*.h "$prefix/include/openssl/"
  local version libs
  version=$(cd "$src" && perl -I. -Mconfigdata -e 'print $config{version}')
  libs=$(cd "$src" && perl -I. -Mconfigdata -e 'print $target{ex_libs}')
  cat >"$prefix/lib/pkgconfig/libcrypto.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: OpenSSL-libcrypto
Description: OpenSSL cryptography library
Version: $version
Libs: -L\${libdir} -lcrypto
Libs.private: $libs
Cflags: -I\${includedir}
EOF
}

# libcurl for HTTP and HTTPS only, with Windows' own TLS (Schannel) and
# certificate store, and zlib for compressed bodies. Proxies and their
# authentication stay; of the rest, what the host never turns on is left out:
# curl's own cookie engine (the host keeps its own jar), alt-svc and HSTS
# caches, DNS over HTTPS, MIME forms, .netrc, the option lookup and --libcurl
# code generation. Its own warning flags are not probed for (three dozen
# compiler runs at configure time).
build_curl() {
  timed fetch fetch curl
  cmake_build "$src" \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DCURL_ENABLE_EXPORT_TARGET=ON \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=ON -DENABLE_UNICODE=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_UNIX_SOCKETS=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
    -DCURL_USE_GSSAPI=OFF -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_ZLIB=ON \
    -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_DOH=ON \
    -DCURL_DISABLE_MIME=ON -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_GETOPTIONS=ON -DCURL_DISABLE_LIBCURL_OPTION=ON \
    -DPICKY_COMPILER=OFF
}

# Header-only, SIMD JSON parsing of the bookmark pages: the library is one
# source file; its own tests, tools and benchmarks are left out.
build_simdjson() {
  timed fetch fetch simdjson
  cmake_build "$src" -DSIMDJSON_DEVELOPER_MODE=OFF -DSIMDJSON_ENABLE_THREADS=ON -DSIMDJSON_BUILD_STATIC_LIB=ON \
    -DSIMDJSON_JUST_LIBRARY=ON
}

# Longest first, so that the two builds that run at once end close together.
steps=(openssl curl sqlite sodium fmt spdlog pugixml simdjson psl nlohmann_json)
# What a library builds on: it starts once those are installed.
declare -A needs=([spdlog]=fmt)
declare -A source_of=(
  [nlohmann_json]=nlohmann-json3 [fmt]=fmtlib [spdlog]=spdlog [pugixml]=pugixml [sqlite]=sqlite3
  [sodium]=libsodium [psl]=libpsl [openssl]=openssl [curl]=curl [simdjson]=simdjson
)
# What a library's build depends on besides the toolchain: its build function,
# the helper that most use, the compiler flags, its pinned source version and
# the recipes of what it builds on.
recipe() {
  {
    declare -f "build_$1" cmake_build
    echo "$CFLAGS|$CXXFLAGS|${pin[${source_of[$1]}]}"
    local dep
    for dep in ${needs[$1]:-}; do recipe "$dep"; done
  } | sha256sum | cut -c1-16
}

# Prints the time table of this run: wall and processor time per library and
# phase, in seconds.
report_times() {
  awk '
    { k = $1 SUBSEP $2; w[k] += $3; c[k] += $4; if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 }
      if (!($2 in ph)) { ph[$2] = 1; phases[++m] = $2 } }
    END {
      printf "%-14s", "library"; for (j = 1; j <= m; j++) printf " %18s", phases[j] " (wall/cpu)"; printf " %18s\n", "all (wall/cpu)"
      for (i = 1; i <= n; i++) {
        s = order[i]; tw = 0; tc = 0; printf "%-14s", s
        for (j = 1; j <= m; j++) { k = s SUBSEP phases[j]
          if (!(k in w)) { printf " %18s", "-"; continue }
          tw += w[k]; tc += c[k]; tot_w[j] += w[k]; tot_c[j] += c[k]
          printf " %18s", sprintf("%.1f/%.1f", w[k] / 10, c[k] / 10) }
        printf " %18s\n", sprintf("%.1f/%.1f", tw / 10, tc / 10); aw += tw; ac += tc
      }
      printf "%-14s", "all"; for (j = 1; j <= m; j++) printf " %18s", sprintf("%.1f/%.1f", tot_w[j] / 10, tot_c[j] / 10)
      printf " %18s\n", sprintf("%.1f/%.1f", aw / 10, ac / 10)
    }' "$times" >&2
}

times=$cache_root/times-$key
declare -A want=() state=() began=() running=()
todo=()
for step in "${steps[@]}"; do
  want[$step]=$(recipe "$step")
  [ "$(cat "$prefix/.done/$step" 2>/dev/null)" = "${want[$step]}" ] || todo+=("$step")
done

# Starts the build of one library in the background, its output in its log.
start_build() {
  local step=$1
  rm -f "$prefix/.done/$step"
  say "$step"
  (
    exec >"$work/$step.log" 2>&1
    "build_$step"
    echo "${want[$step]}" >"$prefix/.done/$step"
  ) &
  running[$!]=$step
  state[$step]=running
  began[$step]=$(date +%s)
}

# Whether every library that STEP builds on is installed.
ready() {
  local dep
  for dep in ${needs[$1]:-}; do
    [ "${state[$dep]:-done}" = done ] || return 1
  done
}

built=0
failed=""
if [ ${#todo[@]} -gt 0 ]; then
  say "building into $prefix: ${todo[*]}"
  built=1
  mkdir -p "$work"
  : >"$times"
  ensure_deb_src
  for step in "${todo[@]}"; do state[$step]=waiting; done
  trap '[ ${#running[@]} -eq 0 ] || kill "${!running[@]}" 2>/dev/null' EXIT
  while :; do
    if [ -z "$failed" ]; then
      for step in "${todo[@]}"; do
        [ ${#running[@]} -lt "$at_once" ] || break
        if [ "${state[$step]}" = waiting ] && ready "$step"; then start_build "$step"; fi
      done
    fi
    [ ${#running[@]} -gt 0 ] || break
    rc=0
    wait -n -p pid "${!running[@]}" || rc=$?
    step=${running[$pid]}
    unset "running[$pid]"
    if [ $rc -eq 0 ]; then
      state[$step]=done
      say "$step done in $(($(date +%s) - began[$step])) s"
    else
      state[$step]=failed
      failed="$failed $step"
      say "$step failed (exit $rc); the end of $work/$step.log:"
      tail -n 60 "$work/$step.log" >&2
    fi
  done
  trap - EXIT
  [ -z "$failed" ] || die "not built:$failed (logs in $work)"
fi

if [ $built -eq 1 ]; then
  rm -rf "$work"
  say "done in $(($(date +%s) - started)) s, $((($(cpu_ticks $$) - started_cpu) / tick_hz)) s of processor time"
  report_times 2>&1 | tee "$prefix/build-times.txt" >&2
fi
rm -f "$times"
echo "$prefix"
exit 0
}
