#!/usr/bin/env bash
# Watches the test programs that a ctest run under PID $1 starts: one that
# still runs after $3 seconds gets its threads' stacks written into folder $2
# once, with the stacks of the servers on its private session bus, so that a
# test that hangs until its time-out leaves more behind than its silence.
#   scripts/hangwatch.sh ROOT_PID OUT_DIR [SECONDS]
set -u
ROOT_PID="$1"
OUT="$2"
AFTER="${3:-100}"
mkdir -p "$OUT"

descendants() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    echo "$child"
    descendants "$child"
  done
}

stacks() {
  gdb -p "$1" -batch -ex "thread apply all bt" 2>&1 | grep -v '^\[New LWP\|^\[Thread debugging\|^Using host libthread'
}

dump() {
  local pid="$1" file="$OUT/$1.txt" bus folder peer
  {
    echo "== test process $pid: $(tr '\0' ' ' < "/proc/$pid/cmdline")"
    stacks "$pid"
    # The test's own session bus: its daemon is a child whose configuration
    # lies in the folder where the bus's socket is made.
    bus="$(ps -o pid=,comm= --ppid "$pid" | awk '$2 == "dbus-daemon" {print $1}' | head -1)"
    if [ -n "$bus" ]; then
      folder="$(tr '\0' '\n' < "/proc/$bus/cmdline" | sed -n 's|^--config-file=\(.*\)/[^/]*$|\1|p')"
      for peer in $(ps -eo pid=); do
        [ "$peer" = "$pid" ] && continue
        if tr '\0' '\n' < "/proc/$peer/environ" 2>/dev/null |
           grep -q "^DBUS_SESSION_BUS_ADDRESS=unix:path=$folder/"; then
          echo "== server $peer on the test's bus: $(tr '\0' ' ' < "/proc/$peer/cmdline")"
          stacks "$peer"
        fi
      done
    fi
  } > "$file.part" 2>&1
  mv "$file.part" "$file"
}

command -v gdb > /dev/null || exit 0
while kill -0 "$ROOT_PID" 2> /dev/null; do
  for ctest in $(descendants "$ROOT_PID"); do
    [ "$(ps -o comm= -p "$ctest" 2>/dev/null)" = ctest ] || continue
    ps -o pid=,etimes= --ppid "$ctest" | while read -r pid age; do
      [ "$age" -ge "$AFTER" ] && [ ! -e "$OUT/$pid.txt" ] && [ ! -e "$OUT/$pid.txt.part" ] && dump "$pid"
    done
  done
  sleep 10
done
