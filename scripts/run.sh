#!/usr/bin/env bash
# Runs Lumora's main job from the installed prefix: a fresh installation is
# configured first on its embedded defaults (qorLmrAdmin /wizard, which does
# nothing on a configured one and starts the tray program when it
# configures), then the viewer comes up with this script's arguments.
# Runs scripts/setup.sh first when the installation is missing or its build
# is older than the sources.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
source "$ROOT/scripts/needs-setup.sh"
PREFIX="${LUMORA_PREFIX:-${HOME}/.local}"
if [ ! -x "$PREFIX/bin/qorProperties" ] || needs_setup "$ROOT" build; then
  echo "run.sh: the installation in $PREFIX is missing or older than the sources; running scripts/setup.sh first" >&2
  run_setup "$ROOT" build --prefix "$PREFIX"
fi
BIN="$PREFIX/bin"

configured() { [ "$("$BIN/setupaid" IsLumoraConfigured 2>/dev/null | head -1)" = 1 ]; }

# Whether the tray program's window "Lumora TrayUI" exists: the bus name
# that a window of that title owns.
tray_window() {
  local name
  name="com.brevimark.Lumora.Window.x$(printf '%s' 'lumora trayui' | od -An -tx1 | tr -d ' \n')"
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$name" 2>/dev/null | grep -q 'boolean true'
}

if [ -x "$BIN/qorLmrAdmin" ]; then
  was_configured=0
  if configured; then was_configured=1; fi
  "$BIN/qorLmrAdmin" /wizard
  if [ "$was_configured" = 0 ] && configured; then
    # The first run started the tray program; the viewer finds it once its
    # window exists.
    deadline=$((SECONDS + 15))
    while [ "$SECONDS" -lt "$deadline" ] && ! tray_window; do sleep 0.2; done
  fi
fi
if [ -x "$BIN/qorView" ]; then exec "$BIN/qorView" "$@"; fi
if [ -x "$BIN/qorLmrUI" ]; then exec "$BIN/qorLmrUI" "$@"; fi
echo "run.sh: neither qorView nor qorLmrUI is installed in $BIN; run scripts/setup.sh" >&2
exit 1
