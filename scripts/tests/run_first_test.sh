#!/usr/bin/env bash
# run.sh configures a fresh installation first (qorLmrAdmin /wizard), waits
# for the tray program's window when that first run started it, at most
# 15 s, then runs the viewer with its arguments; a configured installation
# goes to the viewer at once.
set -euo pipefail
SCRIPTS="$(cd "$(dirname "$0")/.." && pwd)"
T="$(mktemp -d)"
trap 'rm -rf "$T"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A tree with the real scripts and a build newer than its sources.
TREE="$T/tree"
mkdir -p "$TREE/scripts" "$TREE/build" "$T/bin" "$T/prefix/bin"
cp "$SCRIPTS/run.sh" "$SCRIPTS/needs-setup.sh" "$TREE/scripts/"
printf '#!/bin/sh\necho "setup $*" >> "$LOG"\n' > "$TREE/scripts/setup.sh"
touch "$TREE/build/build.ninja" "$TREE/build/.ninja_log"

# The installation's stand-ins. The configured state is a file; the first
# run marks it and, with TRAY_AFTER set, makes the tray's window appear
# that many seconds later.
P="$T/prefix/bin"
printf '#!/bin/sh\n' > "$P/qorProperties"
cat > "$P/setupaid" <<'STUB'
#!/bin/sh
[ "$1" = IsLumoraConfigured ] || exit 2
if [ -e "$STATE/configured" ]; then echo 1; else echo 0; fi
STUB
cat > "$P/qorLmrAdmin" <<'STUB'
#!/bin/sh
echo "admin $*" >> "$LOG"
if [ ! -e "$STATE/configured" ]; then
  touch "$STATE/configured"
  if [ -n "${TRAY_AFTER:-}" ]; then (sleep "$TRAY_AFTER"; touch "$STATE/tray") > /dev/null 2>&1 & fi
fi
STUB
cat > "$P/qorView" <<'STUB'
#!/bin/sh
if [ -e "$STATE/tray" ]; then tray=up; else tray=down; fi
echo "view $* tray=$tray" >> "$LOG"
STUB
printf '#!/bin/sh\necho "tray $*" >> "$LOG"\n' > "$P/qorLmrUI"
# The bus: the tray window's name is owned once its file exists.
cat > "$T/bin/dbus-send" <<'STUB'
#!/bin/sh
echo "ask" >> "$STATE/asked"
for a in "$@"; do last="$a"; done
case "$last" in
  string:com.brevimark.Lumora.Window.x6c756d6f726120747261797569) ;;
  *) echo "unexpected name $last" >> "$LOG"; exit 1 ;;
esac
if [ -e "$STATE/tray" ]; then echo "   boolean true"; else echo "   boolean false"; fi
STUB
chmod +x "$P/"* "$T/bin/"*
export PATH="$T/bin:$PATH" LOG="$T/log" STATE="$T/state" LUMORA_PREFIX="$T/prefix"

fresh() { rm -rf "$STATE"; mkdir -p "$STATE"; : > "$LOG"; }

# A fresh installation: the first run, the wait for the tray, the viewer.
fresh
TRAY_AFTER=1 bash "$TREE/scripts/run.sh" --flag "two words" > /dev/null 2>&1 || fail "run.sh on a fresh installation"
[ "$(cat "$LOG")" = "$(printf 'admin /wizard\nview --flag two words tray=up')" ] || fail "fresh: $(cat "$LOG")"

# Configured, the system down: no wait, the viewer at once.
rm -f "$STATE/tray" "$STATE/asked"
: > "$LOG"
bash "$TREE/scripts/run.sh" > /dev/null 2>&1 || fail "run.sh on a configured installation"
[ "$(cat "$LOG")" = "$(printf 'admin /wizard\nview  tray=down')" ] || fail "configured: $(cat "$LOG")"
[ ! -e "$STATE/asked" ] || fail "a configured installation does not wait for the tray"

# A first run whose tray never shows: the wait ends after 15 s.
fresh
start=$SECONDS
bash "$TREE/scripts/run.sh" > /dev/null 2>&1 || fail "run.sh without a tray"
waited=$((SECONDS - start))
[ "$waited" -ge 14 ] && [ "$waited" -le 40 ] || fail "the wait took $waited s"
[ "$(tail -1 "$LOG")" = "view  tray=down" ] || fail "no tray: $(cat "$LOG")"

# Without the viewer, the tray program is run.
rm "$P/qorView"
: > "$LOG"
bash "$TREE/scripts/run.sh" /x > /dev/null 2>&1 || fail "run.sh without the viewer"
[ "$(cat "$LOG")" = "$(printf 'admin /wizard\ntray /x')" ] || fail "no viewer: $(cat "$LOG")"
grep -q '^setup' "$LOG" && fail "an installation newer than the sources is not set up"
echo "passed"
