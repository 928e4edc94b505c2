#!/usr/bin/env bash
# Runs every test on a private D-Bus session bus under Xvfb, with the XDG
# folders in a temporary folder (a real home is never touched).
#   scripts/test.sh [--build-dir DIR] [ctest arguments...]
# Without --build-dir, runs scripts/setup.sh first when the build is missing
# or older than the sources; a build folder named with --build-dir that
# exists is tested as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
source "$ROOT/scripts/needs-setup.sh"
BUILD_DIR="build"
GIVEN=0
if [ "${1:-}" = "--build-dir" ]; then BUILD_DIR="$2"; GIVEN=1; shift 2; fi
if { [ "$GIVEN" = 0 ] || [ ! -d "$BUILD_DIR" ]; } && needs_setup "$ROOT" "$BUILD_DIR"; then
  echo "test.sh: the build in $BUILD_DIR is missing or older than the sources; running scripts/setup.sh first" >&2
  run_setup "$ROOT" "$BUILD_DIR"
fi

WORK="$(mktemp -d /tmp/lumora-test.XXXXXX)"
cleanup() {
  [ -n "${XVFB_PID:-}" ] && kill "$XVFB_PID" 2>/dev/null || true
  [ -n "${WATCH_PID:-}" ] && kill "$WATCH_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

export HOME="$WORK/home"
export XDG_DATA_HOME="$WORK/data" XDG_CONFIG_HOME="$WORK/config"
export XDG_STATE_HOME="$WORK/state" XDG_CACHE_HOME="$WORK/cache"
export XDG_RUNTIME_DIR="$WORK/runtime"
export TMPDIR="$WORK/tmp"
mkdir -p "$HOME" "$XDG_DATA_HOME/dbus-1/services" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" \
  "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
chmod 0700 "$XDG_RUNTIME_DIR"

# Xvfb picks a free display itself and writes its number on fd 3, so that
# several test runs on one machine never share a display. Without -noreset
# it starts itself again whenever its last client leaves, and a test that
# connects in that moment finds no display.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3> "$WORK/display" > "$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
for _ in $(seq 1 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
DISPLAY_NUM="$(tr -dc 0-9 < "$WORK/display")"
[ -n "$DISPLAY_NUM" ] || { echo "test.sh: Xvfb did not start"; cat "$WORK/xvfb.log"; exit 1; } >&2
export DISPLAY=":$DISPLAY_NUM"
export GDK_BACKEND=x11

# A session bus whose activation folder is the test's own. A server of a
# sanitizer build (scripts/setup.sh --sanitize) starts several times slower:
# the bus waits for it four times as long.
SANITIZE="$(sed -n 's/^LUMORA_SANITIZE:STRING=//p' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null || true)"
START_TIMEOUT=25000
[ -n "$SANITIZE" ] && START_TIMEOUT=100000
cat > "$WORK/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=$WORK</listen>
  <auth>EXTERNAL</auth>
  <limit name="service_start_timeout">$START_TIMEOUT</limit>
  <servicedir>$XDG_DATA_HOME/dbus-1/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

# Most tests spend much of their time waiting on other processes (servers
# starting, bus round trips, displays): on a 2-core machine six at a time
# kept both processors busy and took half the time two at a time had taken.
# Machines with six cores or more run one test per core.
CORES="$(nproc)"
JOBS=$(( CORES * 3 < 6 ? CORES * 3 : 6 ))
[ "$JOBS" -lt "$CORES" ] && JOBS="$CORES"
# A test that waits for work done at idle priority takes two cores' worth
# of those places (cmake/idlewait.cmake): on a 2-core machine all of them.
IDLE_SLOTS=$(( (2 * JOBS + CORES - 1) / CORES ))
[ "$IDLE_SLOTS" -gt "$JOBS" ] && IDLE_SLOTS="$JOBS"
export LUMORA_TEST_IDLE_SLOTS="$IDLE_SLOTS"
# CTest starts the tests it knows to be long first, from the times it kept
# of its last run; a new build folder has none, and its longest tests then
# start wherever they stand in the list, often last, and the run waits for
# them alone. scripts/test-times.txt holds the tests of two seconds or more
# from one whole run; CTest adds its own times to it from then on. To make
# it again from a build folder after a whole run:
#   awk '/^---/{exit} $3>=2{printf "%s 1 %.1f\n",$1,$3}' \
#     build/Testing/Temporary/CTestCostData.txt | sort -k3 -g -r > scripts/test-times.txt
COSTS="$BUILD_DIR/Testing/Temporary/CTestCostData.txt"
if [ ! -e "$COSTS" ] && [ -e "$ROOT/scripts/test-times.txt" ]; then
  mkdir -p "$(dirname "$COSTS")"
  cp "$ROOT/scripts/test-times.txt" "$COSTS"
fi
# Stacks of tests still running after 100 s, shown below for those that fail.
bash "$ROOT/scripts/hangwatch.sh" $$ "$WORK/stacks" 100 &
WATCH_PID=$!
# A sanitizer build (scripts/setup.sh --sanitize) runs every process with the
# sanitizers' options (scripts/sanitize-env.sh). The browser engine's
# processes are not instrumented, but load the instrumented web-process
# extension: AddressSanitizer's runtime must come first in them.
RUN=()
if [ -n "$SANITIZE" ]; then
  RUN=("$ROOT/scripts/sanitize-env.sh")
  if [ "$SANITIZE" = address ]; then
    export LD_PRELOAD="$(gcc -print-file-name=libasan.so)${LD_PRELOAD:+:$LD_PRELOAD}"
  fi
fi
set +e
"${RUN[@]}" dbus-run-session --config-file="$WORK/session.conf" -- \
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" "$@"
STATUS=$?
FAILED_LIST="$BUILD_DIR/Testing/Temporary/LastTestsFailed.log"
if [ "$STATUS" != 0 ] && [ -s "$FAILED_LIST" ]; then
  while IFS=: read -r _ name; do
    exe="${name%%.*}"
    for stack in "$WORK"/stacks/*.txt; do
      [ -e "$stack" ] || continue
      if head -1 "$stack" | grep -qF "/$exe --gtest_filter=${name#*.} "; then
        echo "test.sh: $name was still running after 100 s; its stacks then:" >&2
        cat "$stack" >&2
      fi
    done
  done < "$FAILED_LIST"
fi
# Desktop and process tests share one machine with hundreds of others; a test
# that failed is run once more on its own, and named loudly when only that
# second run passed, so an unreliable test is seen without hiding a real fault.
if [ "$STATUS" != 0 ] && [ -s "$FAILED_LIST" ] && [ "$(wc -l < "$FAILED_LIST")" -le 20 ] &&
   [ -z "${LUMORA_TEST_NO_RERUN:-}" ]; then
  cp "$FAILED_LIST" "$WORK/first-failures"
  echo "test.sh: running the $(wc -l < "$WORK/first-failures") failed test(s) again, one at a time" >&2
  "${RUN[@]}" dbus-run-session --config-file="$WORK/session.conf" -- \
    ctest --test-dir "$BUILD_DIR" --output-on-failure -j 1 --rerun-failed
  STATUS=$?
  if [ "$STATUS" = 0 ]; then
    echo "test.sh: UNRELIABLE: these failed in the full run and passed alone:" >&2
    sed 's/^/  /' "$WORK/first-failures" >&2
  fi
fi
exit "$STATUS"
