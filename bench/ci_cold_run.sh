#!/usr/bin/env bash
# CI's run from nothing, timed: a fresh clone of this tree's last commit,
# an empty ccache, scripts/setup.sh (the packages taken as installed) and
# scripts/test.sh, as .ci/run runs them, run by hand:
#   bash bench/ci_cold_run.sh [--cpus LIST] [--dir DIR] [--keep] [--commit REV]
# --cpus 0,1   runs everything on those processors (taskset), so that nproc,
#              and with it the build's and the tests' jobs, is their number
# --dir DIR    the folder to work in (default a new one under /work, or
#              under $TMPDIR when /work does not exist); removed at the end
#              unless --keep
# --commit REV the commit to clone (default HEAD)
# The run has a home of its own (the installation, the registrations and
# ccache's own settings land there) and no display or bus of the caller's.
# Printed at the end: configure, build and test wall times; the build's
# processor-minutes (the sum of its steps' durations in .ninja_log, and the
# user and system time of the whole set-up); the number of tests, the sum of
# their times and the test run's user and system time; the load before and
# after.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
SRC="$(cd "$HERE/.." && pwd)"
CPUS=""
DIR=""
KEEP=0
COMMIT=HEAD
while [ $# -gt 0 ]; do
  case "$1" in
    --cpus) CPUS="$2"; shift 2 ;;
    --dir) DIR="$2"; shift 2 ;;
    --keep) KEEP=1; shift ;;
    --commit) COMMIT="$2"; shift 2 ;;
    *) echo "ci_cold_run.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

if [ -z "$DIR" ]; then
  BASE=/work
  [ -d "$BASE" ] && [ -w "$BASE" ] || BASE="${TMPDIR:-/tmp}"
  DIR="$(mktemp -d "$BASE/ci-cold.XXXXXX")"
fi
mkdir -p "$DIR"
DIR="$(cd "$DIR" && pwd)"
if [ "$KEEP" = 0 ]; then trap 'rm -rf "$DIR"' EXIT; fi

REV="$(git -C "$SRC" rev-parse "$COMMIT")"
git clone -q --no-checkout "$SRC" "$DIR/src"
git -C "$DIR/src" checkout -q --detach "$REV"
mkdir -p "$DIR/home" "$DIR/ccache"

# The run's environment: nothing of the caller's session or cache.
RUN=(env -i PATH="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
  HOME="$DIR/home" USER="$(id -un)" LANG=C.UTF-8 TERM=dumb CCACHE_DIR="$DIR/ccache")
if [ -n "$CPUS" ]; then RUN=(taskset -c "$CPUS" "${RUN[@]}"); fi

# Each output line with the seconds since the start in front, so that the
# set-up's stretches (configure, build, installation) can be told apart;
# EPOCHREALTIME, so that no line costs a process.
stamp() {
  local start="${1/./}" now
  while IFS= read -r line; do
    now="${EPOCHREALTIME/./}"
    now=$(( (10#$now - 10#$start) / 100000 ))
    printf '%d.%d %s\n' $((now / 10)) $((now % 10)) "$line"
  done
}
minutes() { awk -v s="$1" 'BEGIN {printf "%6.1f", s / 60}'; }

# Bash's own timing of a command: wall, user and system seconds of it and
# of every child it waited for.
TIMEFORMAT='%R %U %S'
cd "$DIR/src"
echo "ci_cold_run.sh: $REV in $DIR, processors: ${CPUS:-all} ($("${RUN[@]}" nproc)), load: $(cut -d' ' -f1-3 /proc/loadavg)"
LOAD_BEFORE="$(cut -d' ' -f1-3 /proc/loadavg)"

START="$EPOCHREALTIME"
SETUP_STATUS=0
{ time "${RUN[@]}" bash scripts/setup.sh --no-install-packages 2>&1 | stamp "$START" > "$DIR/setup.log"; } \
  2> "$DIR/setup.time" || SETUP_STATUS=$?
TEST_STATUS=1
if [ "$SETUP_STATUS" = 0 ]; then
  TEST_START="$EPOCHREALTIME"
  TEST_STATUS=0
  { time "${RUN[@]}" bash scripts/test.sh 2>&1 | stamp "$TEST_START" > "$DIR/test.log"; } \
    2> "$DIR/test.time" || TEST_STATUS=$?
fi
LOAD_AFTER="$(cut -d' ' -f1-3 /proc/loadavg)"

# Configure ends where CMake says the build files are written; the build
# ends with Ninja's last step; the rest of the set-up installs and
# registers.
CONFIGURE_END="$(awk '/Build files have been written to/ {print $1; exit}' "$DIR/setup.log")"
BUILD_END="$(awk '$2 ~ /^\[[0-9]+\/[0-9]+\]$/ {t = $1} END {print t}' "$DIR/setup.log")"
read -r SETUP_WALL SETUP_USER SETUP_SYS < <(tail -1 "$DIR/setup.time")

# .ninja_log (v5): start and end in ms of each output; a step with several
# outputs is listed once per output, with the same times and command hash.
STEPS_PM="$(awk '!/^#/ && !seen[$1 " " $2 " " $5]++ {
    s += $2 - $1; n++
    if ($4 ~ /\.(o|gch|pch)$/) c += $2 - $1
  }
  END {printf "%d steps, %.1f processor-minutes (%.1f compiling)", n, s / 60000, c / 60000}' build/.ninja_log)"

echo
echo "== cold CI run: processors ${CPUS:-all}, nproc $("${RUN[@]}" nproc) =="
echo "load before: $LOAD_BEFORE  after: $LOAD_AFTER"
echo "configure:        $(minutes "${CONFIGURE_END:-0}") min"
echo "build:            $(minutes "$(awk -v a="${BUILD_END:-0}" -v b="${CONFIGURE_END:-0}" 'BEGIN {print a - b}')") min"
echo "set-up in all:    $(minutes "$SETUP_WALL") min (status $SETUP_STATUS)"
echo "build steps:      $STEPS_PM"
echo "set-up processor: $(minutes "$(awk -v a="$SETUP_USER" -v b="$SETUP_SYS" 'BEGIN {print a + b}')") min (user $SETUP_USER s, system $SETUP_SYS s)"
if [ -s "$DIR/test.time" ]; then
  read -r TEST_WALL TEST_USER TEST_SYS < <(tail -1 "$DIR/test.time")
  # CTest's lines of the first run (the reruns of failed tests come after
  # test.sh's "running the ... failed test(s) again").
  TESTS="$(awk '/running the .* failed test\(s\) again/ {exit}
    / Test +#[0-9]+: / && / sec$/ {n++; s += $(NF-1)}
    END {printf "%d tests, their times summed %.1f min", n, s / 60}' "$DIR/test.log")"
  echo "tests:            $(minutes "$TEST_WALL") min (status $TEST_STATUS)"
  echo "tests run:        $TESTS"
  echo "test processor:   $(minutes "$(awk -v a="$TEST_USER" -v b="$TEST_SYS" 'BEGIN {print a + b}')") min (user $TEST_USER s, system $TEST_SYS s)"
  grep -E 'tests passed|UNRELIABLE' "$DIR/test.log" | sed 's/^[0-9.]* /  /' || true
  echo "set-up and tests: $(minutes "$(awk -v a="$SETUP_WALL" -v b="$TEST_WALL" 'BEGIN {print a + b}')") min"
fi
echo "logs: $DIR/setup.log $DIR/test.log$([ "$KEEP" = 1 ] || echo ' (removed at the end; --keep keeps them)')"
[ "$SETUP_STATUS" = 0 ] && [ "$TEST_STATUS" = 0 ]
