#!/usr/bin/env bash
# Builds markferry, installs it for the current user, and shows a real
# exchange with the installed host through the command-line client.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash tools/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target markferry

# The browser starts the host with its own directory as the working
# directory, and the host keeps its store ("data.db") there: install into a
# directory the user owns.
dest="${MARKFERRY_INSTALL_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/markferry}"
mkdir -p "$dest"
install -m 0755 build/release/src/markferry "$dest/markferry"
echo "installed: $dest/markferry"
echo

client() { python3 "$root/tools/markferry_client.py" --host "$dest/markferry" "$@"; }

echo "--- a command the host does not know: answered with errorCode 1"
client hello
