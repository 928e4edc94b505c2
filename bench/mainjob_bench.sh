#!/usr/bin/env bash
# The main job's times, each in a new login with the build installed
# (scripts/tests/newlogin.sh), run by hand:
#   bash bench/mainjob_bench.sh BUILD_DIR [ROUNDS]   (default 3 rounds)
# - the first run: from `qorLmrAdmin /wizard` to the tray's "Lumora startup
#   complete." (its progress window is dismissed 0.5 s after that text),
#   less the time on the wizard's pages (from the Finish press), one sample
#   per login, ROUNDS logins; goal median <= 15 s;
# - scripts/run.sh on the configured installation with the system down, over
#   10,000 documents, to the viewer's view area settling (its last change,
#   an upper bound of the first card painted), ROUNDS samples in the last
#   login; goal median <= 5 s; beside it `ciadmin rows` of the home stream's
#   query (every document of the local catalog) in the same run.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
SRC="$(cd "$HERE/.." && pwd)"

if [ "${1:-}" = --session ]; then
  ROUNDS="$2" WARM="$3"
  source "$SRC/scripts/tests/installed.sh"
  trap end_installation EXIT
  now() { date +%s.%N; }
  since() { awk -v a="$(now)" -v b="$1" -v c="${2:-0}" 'BEGIN { printf "%.2f", a - b - c }'; }
  owner_program() {
    local pid
    pid="$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.GetConnectionUnixProcessID "string:$1" 2> /dev/null | awk '/uint32/ {print $2}')"
    [ -n "$pid" ] && basename "$(readlink "/proc/$pid/exe" 2> /dev/null)"
  }
  PROGRESS="com.brevimark.Lumora.Window.x$(hex 'Lumora Progress')"
  tray_progress() { [ "$(owner_program "$PROGRESS")" = qorLmrUI ]; }
  no_progress() { ! owned "$PROGRESS"; }

  # The first run: the wizard's pages (Next, Next, Finish, where a user
  # waits as long as it likes) are not counted.
  t0="$(now)"
  "$PREFIX/bin/qorLmrAdmin" /wizard > /dev/null 2>&1 &
  wizard() { xwininfo -root -tree | grep '"Brevimark Lumora Configuration Wizard"' | awk '{print $1}' | head -1; }
  wizard_shown() { [ -n "$(wizard)" ]; }
  wait_for 120 wizard_shown || { echo "no wizard" >&2; exit 1; }
  shown="$(since "$t0")"
  w="$(wizard)"
  python3 "$SRC/scripts/tests/xdrive.py" click "$w" 347,255
  python3 "$SRC/scripts/tests/xdrive.py" click "$w" 347,255
  t1="$(now)"
  python3 "$SRC/scripts/tests/xdrive.py" click "$w" 347,255
  wait_for 120 tray_progress || { echo "the tray showed no progress" >&2; exit 1; }
  wait_for 120 no_progress || { echo "the tray's start never completed" >&2; exit 1; }
  echo "first run: $(since "$t1" 0.5) s from Finish ($shown s to the wizard's first page)"
  exit_from_tray
  wait_for 90 nothing_runs || { echo "the system did not end" >&2; exit 1; }
  [ "$WARM" = 1 ] || exit 0

  # 10,000 documents, then the configured installation's runs.
  DOCS="$(xdg-user-dir DOCUMENTS)"
  python3 - "$DOCS" <<'PY'
import random, sys
words = "harbour budget library roof meeting minutes garden pond weeding tender council grant".split()
rng = random.Random(7)
for i in range(10000):
    with open(f"{sys.argv[1]}/doc-{i:05d}.txt", "w") as f:
        f.write(" ".join(rng.choice(words) for _ in range(60)) + "\n")
PY
  # Indexed first, then the system down again.
  "$PREFIX/bin/ciadmin" start
  "$PREFIX/bin/ciadmin" wait LumoraLocal 1800 > /dev/null
  "$PREFIX/bin/ciadmin" stop
  wait_for 90 nothing_runs || { echo "the index did not end" >&2; exit 1; }
  for round in $(seq 1 "$ROUNDS"); do
    t0="$(now)"
    bash "$LUMORA_RUN" > /dev/null 2>&1 &
    wait_for 120 viewer_shown || { echo "no viewer" >&2; exit 1; }
    # Its title is the program's until the frame names itself after the product.
    window="$(xwininfo -root -tree | grep -E '"(qorView|Brevimark Lumora[^"]*)": \("qorView" ' |
      grep -v ' 10x10+' | head -1 | awk '{print $1}')"
    settled="$(python3 "$SRC/scripts/tests/xdrive.py" settle "$window" "$t0")"
    c0="$(now)"
    rows="$("$PREFIX/bin/ciadmin" rows LumoraLocal | tail -1)"
    echo "run.sh to the view settled: $settled s; ciadmin rows: $rows in $(since "$c0") s"
    exit_from_tray
    wait_for 90 nothing_runs || { echo "the system did not end" >&2; exit 1; }
  done
  exit 0
fi

BUILD="${1:?the build folder}"
ROUNDS="${2:-3}"
OUT="$(mktemp -d /tmp/lumora-mainjob-bench.XXXXXX)"
trap 'rm -rf "$OUT"' EXIT
for login in $(seq 1 "$ROUNDS"); do
  warm=0
  [ "$login" = "$ROUNDS" ] && warm=1
  bash "$SRC/scripts/tests/newlogin.sh" "$BUILD" "$OUT" "$0" --session "$ROUNDS" "$warm" |
    grep -v '^new login' | tee -a "$OUT/samples"
done
median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
echo "median first run: $(grep '^first run' "$OUT/samples" | awk '{print $3}' | median) s (goal 15 s)"
echo "median run.sh to the view settled: $(grep '^run.sh' "$OUT/samples" | awk '{print $6}' | median) s (goal 5 s)"
