#!/usr/bin/env bash
# Builds markferry, installs it for the current user with "markferry install",
# and walks through an iCloud sign-in with two factors and a "getUserInfo"
# through the command-line client, exactly as the browser extension would
# send them, to the host that the registration points at.
#
# The walk-through talks to a LOCAL STAND-IN of Apple's identity and iCloud
# setup services (tests/support/apple_standin.py, with a demo account), never
# to Apple: the host is pointed at it through its settings (environment
# variables). Without those variables the host talks to Apple's real services.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash tools/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target markferry

# The browser starts the host with its own directory as the working
# directory, and the host keeps its encrypted store ("data.db") there: the
# executable goes to a directory the user owns, and registers itself there
# with the user's browsers. The extension allowed to start it is the
# companion extension; by default here, the repository's test extension.
dest="${MARKFERRY_INSTALL_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/markferry}"
export MARKFERRY_ALLOWED_ORIGINS="${MARKFERRY_ALLOWED_ORIGINS:-chrome-extension://plaldilklhkjhnflpkkeoihmcaincmpl/}"
mkdir -p "$dest"
install -m 0755 build/release/src/markferry "$dest/markferry"
"$dest/markferry" install
registration="${XDG_CONFIG_HOME:-$HOME/.config}/chromium/NativeMessagingHosts/markferry.json"
echo
echo "installed: $dest/markferry"
echo "registered for Chromium: $registration -> $(readlink -f "$registration")"
# What the browser will start: the "path" of the registered manifest.
registered_host=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["path"])' "$registration")

# The demo runs in a scratch directory of its own, so that the demo session
# never mixes with a real one in $dest/data.db.
work=$(mktemp -d)
standin_pid=""
cleanup() {
  if [ -n "$standin_pid" ]; then kill "$standin_pid" 2>/dev/null || true; wait "$standin_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

python3 tests/support/apple_standin.py --demo --ca-dir "$work/ca" --port-file "$work/standin.json" &
standin_pid=$!
for _ in $(seq 100); do [ -s "$work/standin.json" ] && break; sleep 0.1; done
[ -s "$work/standin.json" ] || { echo "the stand-in did not start" >&2; exit 1; }

# Point the host at the stand-in; keep its cookie file and log in the scratch directory.
eval "$(python3 -c '
import json, shlex, sys
for k, v in json.load(open(sys.argv[1])).items():
    print(f"export {k}={shlex.quote(v)}")' "$work/standin.json")"
export MARKFERRY_COOKIES="$work/cookies"
mkdir -p "$work/host"

client() { python3 "$root/tools/markferry_client.py" --host "$registered_host" --cwd "$work/host" "$@"; }
step() { echo; echo "--- $*"; }

step "getUserInfo before signing in: errorCode 51 (no session)"
client getUserInfo

step "login with the demo Apple ID (password read from standard input): errorCode 103 (security code needed)"
printf '{"login": "demo@example.com", "password": "demo-password"}' | client login @-

step "login2FaCommand with the security code 123456: errorCode 0 (signed in, this client now trusted)"
client login2FaCommand '{"code": "123456"}'

step "getUserInfo: errorCode 0, the account information as payload (first lines)"
client getUserInfo > "$work/info.json"
head -n 20 "$work/info.json"
echo "  ... ($(wc -l < "$work/info.json") lines in all)"

step "what the host keeps in its working directory"
ls -l "$work/host" "$work/host/data.db"

echo
echo "The host stays installed. To remove its registration and update stamp:"
echo "  $dest/markferry uninstall"
