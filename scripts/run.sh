#!/usr/bin/env bash
# Runs Lumora's main job on its embedded defaults from the installed prefix.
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
for prog in qorLmrUI qorView; do
  if [ -x "$PREFIX/bin/$prog" ]; then exec "$PREFIX/bin/$prog" "$@"; fi
done
echo "run.sh: the desktop programs are not built yet; see README (what the system does not do yet)" >&2
exit 1
