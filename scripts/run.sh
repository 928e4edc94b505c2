#!/usr/bin/env bash
# Runs Lumora's main job on its embedded defaults from the installed prefix.
set -euo pipefail
PREFIX="${LUMORA_PREFIX:-${HOME}/.local}"
for prog in qorLmrUI qorView; do
  if [ -x "$PREFIX/bin/$prog" ]; then exec "$PREFIX/bin/$prog" "$@"; fi
done
echo "run.sh: the desktop programs are not built yet; see README (what the system does not do yet)" >&2
exit 1
