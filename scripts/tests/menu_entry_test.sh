#!/usr/bin/env bash
# The programs menu's entry that setup.sh writes starts the viewer through
# the desktop's own reading of it, also from a prefix whose path holds
# blanks, quotes, "$", a back quote and a backslash; a second write
# replaces the first.
set -euo pipefail
SCRIPTS="$(cd "$(dirname "$0")/.." && pwd)"
T="$(mktemp -d)"
trap 'rm -rf "$T"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

for folder in "plain" "with blank \"quoted\" \$HOME \`x\` back\\slash"; do
  mkdir -p "$T/$folder/bin"
  program="$T/$folder/bin/qorView"
  printf '#!/bin/sh\nprintf "%%s|%%s" "$0" "$#" > "%s/ran"\n' "$T" > "$program"
  chmod +x "$program"
  rm -f "$T/ran"
  python3 "$SCRIPTS/menu-entry.py" "$program" "$T/apps/lumora-viewer.desktop"
  grep -qx 'Name=Brevimark Lumora' "$T/apps/lumora-viewer.desktop" || fail "the entry's name"
  [ "$(grep -c '^Exec=' "$T/apps/lumora-viewer.desktop")" = 1 ] || fail "one Exec line"
  gio launch "$T/apps/lumora-viewer.desktop" || fail "the desktop could not read the entry for $folder"
  for _ in $(seq 1 200); do [ -s "$T/ran" ] && break; sleep 0.1; done
  [ "$(cat "$T/ran" 2>/dev/null)" = "$program|0" ] || fail "$folder: ran $(cat "$T/ran" 2>/dev/null)"
done
echo "passed"
