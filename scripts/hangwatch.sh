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
# The test programs that ran longer than $AFTER seconds: children of a
# ctest below ROOT_PID. One ps a round: walking the tree with a ps per
# process cost a tenth of a 2-core machine while the tests ran.
overdue() {
  ps -eo pid=,ppid=,etimes=,comm= 2>/dev/null | awk -v root="$ROOT_PID" -v after="$AFTER" '
    { parent[$1] = $2; age[$1] = $3; name[$1] = $4 }
    END {
      for (p in name) {
        if (name[p] != "ctest") continue
        for (q = p; q in parent && q != root && q > 1; q = parent[q]) {}
        if (q == root) ours[p] = 1
      }
      for (p in parent)
        if ((parent[p] in ours) && age[p] >= after) print p
    }'
}

while kill -0 "$ROOT_PID" 2> /dev/null; do
  for pid in $(overdue); do
    [ ! -e "$OUT/$pid.txt" ] && [ ! -e "$OUT/$pid.txt.part" ] && dump "$pid"
  done
  sleep 10
done
