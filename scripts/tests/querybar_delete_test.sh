#!/usr/bin/env bash
# A document deleted in the query bar re-runs the viewer's stream, through
# the real programs of an installed system (run by newlogin.sh): the query
# bar, having removed the row, posts 10102 to the tray program, the tray
# posts 10103 to every viewer but the sender, and the viewer runs its
# current stream again. Each query the view or the query bar runs leaves
# its request in the repository's "Debug" folder while that folder exists
# (the user's switch for logging).
#   newlogin.sh BUILD_DIR OUTPUT_DIR querybar_delete_test.sh
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/installed.sh"
T="$LUMORA_WORK"
WORD=sandwort
fail() { echo "FAIL: $*" >&2; exit 1; }
leave() {
  local status=$?
  if [ "$status" != 0 ]; then
    local w
    for w in "${BAR:-}" "$(window_titled Delete)" "${VIEWER:-}"; do
      [ -n "$w" ] && python3 "$HERE/xdrive.py" shot "$w" "$LUMORA_OUT/querybar_delete.$w.png" 2> /dev/null
    done
    for f in "$T"/*.log; do [ -e "$f" ] && { echo "--- $f"; tail -20 "$f"; }; done
    find "$HOME/.local" -name '*.log' 2> /dev/null | while read -r f; do echo "--- $f"; tail -15 "$f"; done
  fi >&2
  end_installation
}
trap leave EXIT
set -E
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR

DOCS="$(xdg-user-dir DOCUMENTS)"
DATA="$HOME/.local/share/Brevimark/Lumora"
expected=()
for i in 1 2 3 4 5 6; do
  text="Notes of walk $i along the dunes."
  if [ $((i % 2)) = 1 ]; then
    text="$text The $WORD grows between the stones."
    expected+=("$DOCS/walk-$i.txt")
  fi
  printf '%s\n' "$text" > "$DOCS/walk-$i.txt"
done

first_run "$T/run.log" || fail "the first run"
mkdir -p "$DATA/Debug"
# The queries of the word run so far.
runs() { grep -l "$WORD" "$DATA"/Debug/RAWREQUEST*.xml 2> /dev/null | wc -l; }

"$PREFIX/bin/ciadmin" wait LumoraLocal 120 > /dev/null || fail "the documents were not filtered in 120 s"
found="$("$PREFIX/bin/ciadmin" rows LumoraLocal "$WORD" | grep "^/" | sort)"
[ "$found" = "$(printf '%s\n' "${expected[@]}" | sort)" ] || fail "the index holds for $WORD: $found"

# The viewer shows the word's documents.
VIEWER="$({ window_tree | grep -E '"(qorView|Brevimark Lumora[^"]*)": \("qorView" ' |
  grep -v ' 10x10+' | head -1 | awk '{print $1}'; } || true)"
[ -n "$VIEWER" ] || fail "no X window of the viewer"
python3 "$HERE/xdrive.py" type "$VIEWER" "$WORD" || fail "typing into the viewer's Find"
searched() { [ "$(runs)" -ge 1 ]; }
wait_for 60 searched || fail "the viewer never ran a query of $WORD: $(ls "$DATA/Debug")"

# The query bar, as its menu entry starts it, searches the word.
"$PREFIX/bin/qorView" /querybar > "$T/querybar.log" 2>&1 &
launcher_up() { [ -n "$(window_titled 'Brevimark Lumora Launcher')" ]; }
wait_for 60 launcher_up || fail "the query bar showed no launcher"
LAUNCHER="$(window_titled 'Brevimark Lumora Launcher')"
# The skin's open button, at (4, 22)-(18, 36) of the launcher.
python3 "$HERE/xdrive.py" click "$LAUNCHER" 11,29 || fail "clicking the launcher"
viewable() { xwininfo -id "$1" 2> /dev/null | grep -q 'Map State: IsViewable'; }
# The bar is titled as the viewer is: the shown one that is not the viewer.
bar_window() {
  local w
  for w in $(window_tree | grep -F '"Brevimark Lumora": (' | awk '{print $1}'); do
    [ "$w" != "$VIEWER" ] && viewable "$w" && { echo "$w"; return; }
  done
}
bar_shown() { [ -n "$(bar_window)" ]; }
wait_for 30 bar_shown || fail "the query bar did not slide in"
BAR="$(bar_window)"
python3 "$HERE/xdrive.py" enter "$BAR" "$WORD" || fail "typing into the query bar"
expanded() { [ "$(xwininfo -id "$BAR" | awk '/Height:/ {print $2}')" -gt 100 ]; }
wait_for 30 expanded || fail "the query bar did not expand for its results"

# Delete from a row's menu ("&Delete", its only entry with that letter),
# confirmed in the box with its default button, Yes. The bar ran its query
# when it expanded; nothing runs another until the tray's word comes.
before="$(runs)"
[ "$before" -ge 2 ] || fail "the query bar ran no query of $WORD"
python3 "$HERE/xdrive.py" menu "$BAR" 60,30 d || fail "the row's menu"
box_up() { [ -n "$(window_titled Delete)" ]; }
wait_for 30 box_up || fail "no box asked before deleting"
python3 "$HERE/xdrive.py" keys "$(window_titled Delete)" Return || fail "answering the box"
left() { local n=0 f; for f in "${expected[@]}"; do [ -e "$f" ] && n=$((n + 1)); done; echo "$n"; }
one_gone() { [ "$(left)" = $((${#expected[@]} - 1)) ]; }
wait_for 30 one_gone || fail "no document of the menu's row was deleted ($(left) left)"
trashed="$(ls "$HOME/.local/share/Trash/files" 2> /dev/null || true)"
grep -qx 'walk-[135].txt' <<< "$trashed" || fail "the deleted document is not in the trash: $trashed"

# The tray passed the query bar's word on: the viewer searched again.
rerun() { [ "$(runs)" -gt "$before" ]; }
wait_for 60 rerun || fail "the viewer did not run its stream again ($(runs) queries of $WORD)"

exit_from_tray || fail "the tray's window takes no WM_CLOSE"
wait_for 90 nothing_runs || fail "still running after Exit: $(for p in $(installed_pids); do readlink /proc/$p/exe; done)"
echo "passed"
