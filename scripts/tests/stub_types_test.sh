#!/usr/bin/env bash
# The stub types as the desktop of an installed system knows them (run by
# newlogin.sh after setup.sh): each stub's name gives its own content type,
# its default application is the shell integration's entry, and opening a
# message, contact or appointment stub from the desktop runs that entry's
# opener through the installed rundll32. GLib calls every empty file plain
# text, so the files here hold a byte: the system's own opener asks the
# name of an empty stub (platform/ui's tests).
#   newlogin.sh BUILD_DIR OUTPUT_DIR stub_types_test.sh
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/installed.sh"
T="$LUMORA_WORK"
fail() { echo "FAIL: $*" >&2; exit 1; }
trap end_installation EXIT

content_type() { gio info -a standard::content-type "$1" | sed -n 's/^ *standard::content-type: //p'; }
default_entry() { gio mime "$1" | sed -n 's/^Default application for .*: //p'; }
# The pid of the installed rundll32 running this entry on this stub.
opener_of() {
  local p
  for p in $(installed_pids); do
    [ "$(readlink "/proc/$p/exe" 2> /dev/null)" = "$PREFIX/bin/rundll32" ] || continue
    if tr '\0' '\n' < "/proc/$p/cmdline" 2> /dev/null | grep -qxF "$PREFIX/lib/libqorShell.so,$1" &&
       tr '\0' '\n' < "/proc/$p/cmdline" 2> /dev/null | grep -qxF "$2"; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

mkdir -p "$T/stubs"
while read -r extension mime verb; do
  stub="$T/stubs/rx1$extension"
  printf x > "$stub"
  [ "$(content_type "$stub")" = "$mime" ] || fail "$extension is $(content_type "$stub"), not $mime"
  entry="lumora-qorshell-$(printf '%s' "$verb" | tr '[:upper:]' '[:lower:]').desktop"
  [ "$(default_entry "$mime")" = "$entry" ] || fail "$mime opens with '$(default_entry "$mime")', not $entry"
done << TYPES
.qzm application/x-lumora-message OpenMessage
.qzcontact application/x-lumora-contact OpenPim
.qzevent application/x-lumora-event OpenPim
.qznote application/x-lumora-note OpenPim
.qztask application/x-lumora-task OpenPim
.qzarc application/x-lumora-archive OpenArchive
TYPES

# Opened as a double-click opens it. These stubs name no stored item, so
# each opener stays with its wait window or error box until it is ended.
for open in ".qzm OpenMessage" ".qzcontact OpenPim" ".qzevent OpenPim"; do
  set -- $open
  stub="$T/stubs/rx1$1"
  gio open "$stub" || fail "the desktop could not open $stub"
  wait_for 30 opener_of "$2" "$stub" > /dev/null || fail "opening $1 ran no $2 of the installed library"
  kill -9 "$(opener_of "$2" "$stub")" 2> /dev/null || true
done
echo "passed"
