#!/usr/bin/env bash
# Runs a script in a new user's login: a private home whose environment holds
# only HOME and XDG_RUNTIME_DIR (as a desktop login gives them), its own Xvfb
# with openbox, a plain session bus (its standard service folders include the
# user's), the user folders made as the login makes them, and the build
# installed into the default prefix by scripts/setup.sh as it is (never
# configured again: tests may be running from it). As root the whole login is
# inside a network namespace with only loopback.
#   newlogin.sh BUILD_DIR OUTPUT_DIR SCRIPT [ARGUMENTS...]
# SCRIPT runs with LUMORA_BUILD, LUMORA_OUT, LUMORA_WORK (a private folder)
# and LUMORA_RUN (a run.sh beside a build it finds up to date, so that it
# never sets up again) in its environment.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
SRC="$(cd "$HERE/../.." && pwd)"
fail() { echo "FAIL: $*" >&2; exit 1; }

case "${1:-}" in
--login)
  shift
  export LUMORA_BUILD="$1" LUMORA_OUT="$2" LUMORA_WORK="$3"
  shift 3
  T="$LUMORA_WORK"
  PIDS=()
  stop_display() { for p in "${PIDS[@]}"; do kill "$p" 2> /dev/null || true; done; }
  trap stop_display EXIT
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3> "$T/display" > "$T/xvfb.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 1 300); do [ -s "$T/display" ] && break; sleep 0.1; done
  [ -s "$T/display" ] || fail "Xvfb did not start: $(cat "$T/xvfb.log")"
  export DISPLAY=":$(tr -dc 0-9 < "$T/display")"
  openbox > "$T/openbox.log" 2>&1 &
  PIDS+=($!)
  # The bus takes the user's data folder from the account, not from HOME;
  # in a real login both name one home. Told here, it serves the private
  # home's services (never the account's own installation), and the login
  # itself keeps no other XDG_* variable.
  XDG_DATA_HOME="$HOME/.local/share" dbus-run-session -- env -u XDG_DATA_HOME bash "$0" --session "$@"
  ;;
--session)
  shift
  xdg-user-dirs-update
  bash "$SRC/scripts/setup.sh" --no-install-packages --no-build --build-dir "$LUMORA_BUILD" \
    > "$LUMORA_WORK/setup.log" 2>&1 || { cat "$LUMORA_WORK/setup.log" >&2; fail "setup.sh"; }
  tree="$LUMORA_WORK/tree"
  mkdir -p "$tree/scripts" "$tree/build"
  cp "$SRC/scripts/run.sh" "$SRC/scripts/needs-setup.sh" "$tree/scripts/"
  touch "$tree/build/build.ninja" "$tree/build/.ninja_log"
  export LUMORA_RUN="$tree/scripts/run.sh"
  bash "$@"
  ;;
*)
  BUILD="$(cd "${1:?the build folder}" && pwd)"
  mkdir -p "${2:?the output folder}"
  OUT="$(cd "$2" && pwd)"
  shift 2
  script="$(cd "$(dirname "${1:?the script}")" && pwd)/$(basename "$1")"
  shift
  T="$(mktemp -d /tmp/lumora-login.XXXXXX)"
  trap 'rm -rf "$T"' EXIT
  mkdir -p "$T/home" "$T/run"
  chmod 0700 "$T/run"
  user="$(id -un)"
  LOGIN=(HOME="$T/home" XDG_RUNTIME_DIR="$T/run" USER="$user" LOGNAME="$user" SHELL=/bin/bash
         LANG=C.UTF-8 PATH=/usr/local/bin:/usr/bin:/bin)
  if [ "$(id -u)" = 0 ] && unshare --net true 2> /dev/null; then
    echo "new login: inside a network namespace with only loopback"
    unshare --net sh -c 'ip link set lo up && exec "$@"' sh \
      env -i "${LOGIN[@]}" bash "$0" --login "$BUILD" "$OUT" "$T" "$script" "$@"
  else
    echo "new login: SKIPPED the network namespace (needs root and unshare --net)"
    env -i "${LOGIN[@]}" bash "$0" --login "$BUILD" "$OUT" "$T" "$script" "$@"
  fi
  ;;
esac
