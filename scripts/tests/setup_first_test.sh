#!/usr/bin/env bash
# run.sh and test.sh run the set-up first exactly when the build or the
# installation they need is missing or older than the sources; CI's
# set-up followed by test.sh sets up once.
set -euo pipefail
SCRIPTS="$(cd "$(dirname "$0")/.." && pwd)"
T="$(mktemp -d)"
trap 'rm -rf "$T"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A tree with the real scripts and a stand-in set-up that records its calls
# and makes a build (and an installation) as the real one does.
TREE="$T/tree"
mkdir -p "$TREE/scripts" "$TREE/runtime" "$TREE/.git" "$T/bin" "$T/prefix"
cp "$SCRIPTS/test.sh" "$SCRIPTS/run.sh" "$SCRIPTS/needs-setup.sh" "$SCRIPTS/test-times.txt" "$TREE/scripts/"
cat > "$TREE/scripts/setup.sh" <<'SETUP'
#!/usr/bin/env bash
set -euo pipefail
cd "$(dirname "$0")/.."
echo "setup $*" >> "$LOG"
BUILD_DIR=build PREFIX="$HOME/.local"
while [ $# -gt 0 ]; do
  case "$1" in --build-dir) BUILD_DIR="$2"; shift 2 ;; --prefix) PREFIX="$2"; shift 2 ;; *) shift ;; esac
done
mkdir -p "$BUILD_DIR" "$PREFIX/bin"
touch "$BUILD_DIR/build.ninja" "$BUILD_DIR/.ninja_log"
printf '#!/bin/sh\n' > "$PREFIX/bin/qorProperties"
printf '#!/bin/sh\necho "ran $*" >> "$LOG"\n' > "$PREFIX/bin/qorView"
chmod +x "$PREFIX/bin/qorProperties" "$PREFIX/bin/qorView"
SETUP
# Stand-ins for the display, the bus and ctest.
printf '#!/bin/sh\necho 99 >&3\nexec sleep 60\n' > "$T/bin/Xvfb"
printf '#!/bin/sh\nwhile [ "$1" != -- ]; do shift; done\nshift\nexec "$@"\n' > "$T/bin/dbus-run-session"
printf '#!/bin/sh\necho "ctest $*" >> "$LOG"\n' > "$T/bin/ctest"
chmod +x "$T/bin/"*
export PATH="$T/bin:$PATH" LOG="$T/log" LUMORA_PREFIX="$T/prefix"
echo "int a;" > "$TREE/runtime/a.cc"
touch -d '2020-01-01' "$TREE/runtime/a.cc"

setups() { grep -c '^setup' "$LOG" || true; }
: > "$LOG"

# A fresh tree: test.sh sets up once, then tests; a second run only tests.
bash "$TREE/scripts/test.sh" -R x > /dev/null 2>&1 || fail "test.sh on a fresh tree"
[ "$(setups)" = 1 ] || fail "a fresh tree is set up once: $(cat "$LOG")"
grep -q '^ctest --test-dir build .*-R x' "$LOG" || fail "the tests ran: $(cat "$LOG")"
COSTS="$TREE/build/Testing/Temporary/CTestCostData.txt"
cmp -s "$TREE/scripts/test-times.txt" "$COSTS" || fail "a new build folder is given the tests' times"
echo "own.test 3 1.5" > "$COSTS"
bash "$TREE/scripts/test.sh" > /dev/null 2>&1
[ "$(setups)" = 1 ] || fail "a build newer than the sources is not set up again"
[ "$(cat "$COSTS")" = "own.test 3 1.5" ] || fail "a build folder's own times of its tests are kept"

# A source newer than the build: set up again, once.
touch "$TREE/runtime/a.cc"
sleep 1.1
bash "$TREE/scripts/test.sh" > /dev/null 2>&1
[ "$(setups)" = 2 ] || fail "a changed source sets up again"
# A change the build did not need to act on is set up once, not at every run.
bash "$TREE/scripts/test.sh" > /dev/null 2>&1
[ "$(setups)" = 2 ] || fail "the set-up is not repeated"
# Files in .git and in build folders are not sources.
touch "$TREE/.git/index" "$TREE/build/x.o"
mkdir -p "$TREE/build-debug" && touch "$TREE/build-debug/y.o"
bash "$TREE/scripts/test.sh" > /dev/null 2>&1
[ "$(setups)" = 2 ] || fail "build products are no sources"

# A build folder given and there is tested as it is, even when older.
mkdir -p "$TREE/given"
touch -d '2019-01-01' "$TREE/given/build.ninja"
bash "$TREE/scripts/test.sh" --build-dir given > /dev/null 2>&1
[ "$(setups)" = 2 ] || fail "a given build folder is not set up"
grep -q '^ctest --test-dir given' "$LOG" || fail "the given folder is tested"
# One given but missing is set up there.
bash "$TREE/scripts/test.sh" --build-dir other > /dev/null 2>&1
[ "$(setups)" = 3 ] && grep -q '^setup --build-dir other' "$LOG" || fail "a missing given folder is set up"

# CI: the set-up, then test.sh: one set-up.
rm -rf "$TREE/build"
: > "$LOG"
(cd "$TREE" && bash scripts/setup.sh && bash scripts/test.sh) > /dev/null 2>&1
[ "$(setups)" = 1 ] || fail "CI sets up once: $(cat "$LOG")"

# run.sh: a missing installation is set up into the prefix, then run.
: > "$LOG"
rm -rf "$T/prefix"
bash "$TREE/scripts/run.sh" --flag > /dev/null 2>&1
grep -q "^setup --build-dir build --prefix $T/prefix" "$LOG" || fail "run.sh sets up: $(cat "$LOG")"
grep -q '^ran --flag' "$LOG" || fail "run.sh runs the program"
bash "$TREE/scripts/run.sh" > /dev/null 2>&1
[ "$(setups)" = 1 ] || fail "an installation newer than the sources is run as it is"
echo "passed"
