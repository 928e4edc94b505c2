#!/usr/bin/env bash
# The main job's times, each in a new login with the build installed
# (scripts/tests/newlogin.sh), run by hand:
#   bash bench/mainjob_bench.sh BUILD_DIR [ROUNDS [TRACE_DIR]]   (default 3 rounds)
# - the first run: from `qorLmrAdmin /wizard` to the tray's "Lumora startup
#   complete." (its progress window is dismissed 0.5 s after that text),
#   less the time on the wizard's pages (from the Finish press), one sample
#   per login, ROUNDS logins; goal median <= 15 s;
# - scripts/run.sh on the configured installation with the system down, over
#   10,000 documents, to the viewer's view area settling (its last change,
#   an upper bound of the first card painted; the time its first look was
#   read is printed beside it), ROUNDS samples in the last
#   login; goal median <= 5 s; beside it `ciadmin rows` of the home stream's
#   query (every document of the local catalog) in the same run.
# With TRACE_DIR (needs root for perf): each timed stretch is recorded
# machine-wide with perf (program starts and ends, processor samples with
# their stacks) into TRACE_DIR/<stretch>.perf.data, with marks at its
# start and end (the programs "mark-start" and "mark-end", which do
# nothing), and every distinct look of the viewer's window is kept as
# TRACE_DIR/<stretch>.frames/<seconds>.png; `bench/mainjob_timeline.py
# TRACE_DIR/<stretch>.perf.data` prints the timeline.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
SRC="$(cd "$HERE/.." && pwd)"

if [ "${1:-}" = --session ]; then
  ROUNDS="$2" WARM="$3" TRACE="${4:-}"
  source "$SRC/scripts/tests/installed.sh"
  PERF=""
  stop_perf() {
    if [ -n "$PERF" ]; then
      "$MARKS/mark-end" || true
      kill -INT "$PERF" 2> /dev/null || true
      wait "$PERF" 2> /dev/null || true
      PERF=""
    fi
  }
  trap 'stop_perf; end_installation' EXIT
  MARKS="$LUMORA_WORK/marks"
  mkdir -p "$MARKS"
  ln -sf "$(type -P true)" "$MARKS/mark-start"
  ln -sf "$(type -P true)" "$MARKS/mark-end"
  # Records the stretch named $1 when tracing; its start mark follows.
  start_perf() {
    [ -n "$TRACE" ] || return 0
    perf --buildid-dir "$TRACE/buildid" record -q -a -g -F 499 -e cpu-clock -e sched:sched_process_exec -e sched:sched_process_exit \
      -o "$TRACE/$1.perf.data" > "$TRACE/$1.perf.log" 2>&1 &
    PERF=$!
    # perf writes its header once it records.
    wait_for 30 test -s "$TRACE/$1.perf.data" || true
    sleep 1
    "$MARKS/mark-start"
  }
  frames() { [ -n "$TRACE" ] && mkdir -p "$TRACE/$1.frames" && echo "$TRACE/$1.frames"; }
  now() { date +%s.%N; }
  since() { awk -v a="$(now)" -v b="$1" -v c="${2:-0}" 'BEGIN { printf "%.2f", a - b - c }'; }
  # The wizard's finish shows a window of the same title, owned by
  # qorLmrAdmin, and may still show it while the tray starts.
  TRAY_PROGRESS=""
  tray_progress() {
    local w pid
    for w in $(xwininfo -root -tree | grep '"Lumora Progress"' | awk '{print $1}'); do
      pid="$(xprop -id "$w" _NET_WM_PID 2> /dev/null | awk '{print $3}')"
      [ -n "$pid" ] && [ "$(basename "$(readlink "/proc/$pid/exe" 2> /dev/null)")" = qorLmrUI ] || continue
      TRAY_PROGRESS="$w"
      return 0
    done
    return 1
  }
  no_progress() { ! xwininfo -id "$TRAY_PROGRESS" 2> /dev/null | grep -q IsViewable; }

  # The first run: the wizard's pages (Next, Next, Finish, where a user
  # waits as long as it likes) are not counted.
  t0="$(now)"
  "$PREFIX/bin/qorLmrAdmin" /wizard > /dev/null 2>&1 &
  wait_for 120 wizard_up || { echo "no wizard" >&2; exit 1; }
  shown="$(since "$t0")"
  w="$(wizard_window)"
  python3 "$SRC/scripts/tests/xdrive.py" click "$w" 347,255
  python3 "$SRC/scripts/tests/xdrive.py" click "$w" 347,255
  start_perf "first-run-$(date +%s)"
  t1="$(now)"
  python3 "$SRC/scripts/tests/xdrive.py" click "$w" 347,255
  wait_for 120 tray_progress || { echo "the tray showed no progress" >&2; exit 1; }
  wait_for 120 no_progress || { echo "the tray's start never completed" >&2; exit 1; }
  echo "first run: $(since "$t1" 0.5) s from Finish ($shown s to the wizard's first page)"
  stop_perf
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
    start_perf "run-$round"
    t0="$(now)"
    bash "$LUMORA_RUN" > /dev/null 2>&1 &
    wait_for 120 viewer_shown || { echo "no viewer" >&2; exit 1; }
    # Its title is the program's until the frame names itself after the product;
    # a window that goes while the tree is read fails the reading.
    viewer_window() {
      window="$({ xwininfo -root -tree 2> /dev/null | grep -E '"(qorView|Brevimark Lumora[^"]*)": \("qorView" ' |
        grep -v ' 10x10+' | head -1 | awk '{print $1}'; } || true)"
      [ -n "$window" ]
    }
    wait_for 30 viewer_window || { echo "no X window of the viewer" >&2; exit 1; }
    read -r first settled < <(python3 "$SRC/scripts/tests/xdrive.py" settle "$window" "$t0" $(frames "run-$round"))
    [ -n "${settled:-}" ] || { echo "the view never settled" >&2; exit 1; }
    stop_perf
    c0="$(now)"
    rows="$("$PREFIX/bin/ciadmin" rows LumoraLocal | tail -1)"
    echo "run.sh to the view settled: $settled s (its first look read at $first s); ciadmin rows: $rows in $(since "$c0") s"
    exit_from_tray
    wait_for 90 nothing_runs || { echo "the system did not end" >&2; exit 1; }
  done
  exit 0
fi

BUILD="${1:?the build folder}"
ROUNDS="${2:-3}"
TRACE=""
if [ -n "${3:-}" ]; then
  mkdir -p "$3"
  TRACE="$(cd "$3" && pwd)"
fi
OUT="$(mktemp -d /tmp/lumora-mainjob-bench.XXXXXX)"
trap 'rm -rf "$OUT"' EXIT
for login in $(seq 1 "$ROUNDS"); do
  warm=0
  [ "$login" = "$ROUNDS" ] && warm=1
  bash "$SRC/scripts/tests/newlogin.sh" "$BUILD" "$OUT" "$0" --session "$ROUNDS" "$warm" "$TRACE" |
    grep -v '^new login' | tee -a "$OUT/samples"
done
median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
echo "median first run: $(grep '^first run' "$OUT/samples" | awk '{print $3}' | median) s (goal 15 s)"
echo "median run.sh to the view settled: $(grep '^run.sh' "$OUT/samples" | awk '{print $6}' | median) s (goal 5 s)"
echo "median run.sh to the view's first look read: $(grep '^run.sh' "$OUT/samples" | sed 's/.*first look read at \([0-9.]*\).*/\1/' | median) s"
