#!/usr/bin/env bash
# Builds markferry, installs it for the current user with "markferry install",
# and walks through an iCloud sign-in with two factors, a "getUserInfo", the
# pages of the iCloud bookmarks ("getBookmarks") and two new ones
# ("createBookmarks") through the command-line client, exactly as the browser
# extension would send them, to the host that the registration points at.
#
# The walk-through talks to LOCAL STAND-INS of Apple's identity and iCloud
# setup services and of CloudKit (tests/support/cloudkit_standin.py --demo,
# with a demo account and a demo bookmark zone), never to Apple: the host is
# pointed at them through its settings (environment variables). Without those
# variables the host talks to Apple's real services.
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

# The demo runs in a scratch directory of its own, so that the demo session
# never mixes with a real one in $dest/data.db.
work=$(mktemp -d)
standin_pid=""
registered_host=""
# The demo store's key lives with the system's keeper (the Secret Service, a
# key file, the kernel's cache), not in $work: the demo forgets its own store
# however the run ends, so that no key of it stays behind.
forget_demo() {
  if [ -n "$registered_host" ] && [ -e "$work/host/data.db" ]; then (cd "$work/host" && "$registered_host" forget); fi
}
cleanup() {
  forget_demo >/dev/null 2>&1 || true
  if [ -n "$standin_pid" ]; then kill "$standin_pid" 2>/dev/null || true; wait "$standin_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# What the browser will start: the "path" of the registered manifest.
registered_host=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["path"])' "$registration")

python3 tests/support/cloudkit_standin.py --demo --ca-dir "$work/ca" --port-file "$work/standin.json" &
standin_pid=$!
for _ in $(seq 100); do [ -s "$work/standin.json" ] && break; sleep 0.1; done
[ -s "$work/standin.json" ] || { echo "the stand-in did not start" >&2; exit 1; }

# Point the host at the stand-in; keep its cookie file and log in the scratch directory.
eval "$(python3 -c '
import json, shlex, sys
for k, v in json.load(open(sys.argv[1])).items():
    print(f"export {k}={shlex.quote(v)}")' "$work/standin.json")"
export MARKFERRY_COOKIES="$work/cookies"
export MARKFERRY_LOG_FILE="$work/host.log"
mkdir -p "$work/host"

client() { python3 "$root/tools/markferry_client.py" --host "$registered_host" --cwd "$work/host" "$@"; }
step() { echo; echo "--- $*"; }

step "getUserInfo before signing in: errorCode 51 (no session)"
client getUserInfo

step "login with the demo Apple ID (password read from standard input): errorCode 103 (security code needed)"
printf '{"login": "demo@example.com", "password": "demo-password"}' | client login @-
# No code arrives by itself: the host asked for one, as the host's log shows.
grep -E 'second factor state|security code request' "$work/host.log" | sed 's/^.*\] /  host log: /'

step "login2FaCommand with the security code 123456: errorCode 0 (signed in, this client now trusted)"
client login2FaCommand '{"code": "123456"}'

step "getUserInfo: errorCode 0, the account information as payload (first lines)"
client getUserInfo > "$work/info.json"
head -n 20 "$work/info.json"
echo "  ... ($(wc -l < "$work/info.json") lines in all)"

# One line per bookmark record of a "getBookmarks" answer, as the host decoded
# it; the payload that asks for the next page (none after the last) goes to
# next-page.json.
cat > "$work/records.py" <<'PY'
import json, sys
answer = json.load(sys.stdin)
print("  errorCode", answer["errorCode"])
zone = answer["payload"]["zones"][0]
for r in zone["records"]:
    f = r["fields"]
    if r["deleted"]:
        print("  deleted  ", r["recordName"])
        continue
    kind = {"BookmarkLeaf": "bookmark", "BookmarkList": "folder"}.get(r["recordType"], r["recordType"])
    position = json.loads(f["PositionEnriched"]["value"] or "null") or {}
    position = (position.get("default", {}).get("sortValues") or [{}])[0]
    print(f"  {kind:9} {f['TitleEnriched']['value']!r:26} {f['URLEnriched']['value']:40}"
          f" in {f['ParentFolder']['value']['recordName'] or '-'}, sort value {position.get('sortValue', '-')}")
print(f"  moreComing {str(zone['moreComing']).lower()}, syncToken {zone['syncToken'][:16]}...")
with open(sys.argv[1], "w") as out:
    out.write(json.dumps({"syncToken": zone["syncToken"]}) if zone["moreComing"] else "")
PY
records() { python3 "$work/records.py" "$work/next-page.json"; }
# Pages through the zone from the start to its last page.
all_pages() {
  local page=1
  echo "  page 1:"
  client getBookmarks '{}' | records
  while [ -s "$work/next-page.json" ]; do
    page=$((page + 1))
    echo "  page $page:"
    client getBookmarks "@$work/next-page.json" | records
  done
}

step "getBookmarks, page by page: errorCode 0, the demo zone's changes with titles, URLs and positions decoded"
all_pages

step "createBookmarks: a folder \"Walk-through\" and a bookmark in the Favorites folder: errorCode 0"
client createBookmarks '{"bookmarks": [
  {"title": "Walk-through", "sortValue": 5, "parentId": "BookmarksBar", "recordType": "BookmarkList"},
  {"title": "Debian", "sortValue": 6, "parentId": "BookmarksBar", "recordType": "BookmarkLeaf",
   "url": "https://www.debian.org/"}]}'

step "getBookmarks again from the start: the two new records come last, decoded"
all_pages

step "what the host keeps in its working directory"
ls -l "$work/host" "$work/host/data.db"

step "forget: the demo store, its key and everything of it go (as \`markferry forget\` does for a real one)"
forget_demo

echo
echo "The host stays installed. To remove its registration and update stamp:"
echo "  $dest/markferry uninstall"
