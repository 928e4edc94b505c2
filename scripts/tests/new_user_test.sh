#!/usr/bin/env bash
# A new user's first day with the installed system (run by newlogin.sh, in a
# fresh login with the build installed into its default prefix):
# scripts/run.sh configures the installation and shows the viewer, a word
# typed into "Find" runs as a search, the one enabled default feed is fetched
# from loopback and stubbed, Exit from the tray ends every program,
# and a second run.sh shows the viewer with no first-run step (a third,
# beside it, adds a viewer and no tray). The viewer of each start is drawn
# whole (no square of unpainted black) and its menus open on a click; its
# pictures stay in OUTPUT_DIR (first_run.png, second_start.png, ...); being
# skinned, it has no title bar of the window manager's.
#   newlogin.sh BUILD_DIR OUTPUT_DIR new_user_test.sh
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/installed.sh"
T="$LUMORA_WORK"
WORD=quillwort
fail() { echo "FAIL: $*" >&2; exit 1; }
FEED_PID=
leave() {
  local status=$?
  [ -n "$FEED_PID" ] && kill "$FEED_PID" 2> /dev/null
  end_installation
  if [ "$status" != 0 ]; then
    for f in "$T"/run*.log; do [ -e "$f" ] && { echo "--- $f"; tail -30 "$f"; }; done
    find "$HOME/.local" -name '*.log' 2> /dev/null | while read -r f; do echo "--- $f"; tail -15 "$f"; done
  fi >&2
}
trap leave EXIT
# A command that fails outside a check ends the test under `set -e`: say which.
set -E
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR
# The viewer's frame on the screen (GTK's leader windows are 10x10 and 1x1).
# Its title is the program's until the frame names itself after the product.
viewer_window_id() {
  { window_tree | grep -E '"(qorView|Brevimark Lumora[^"]*)": \("qorView" ' | grep -v ' 10x10+' |
      head -1 | awk '{print $1}'; } || true
}

# ---- a fresh login: its user folders and some documents
DOCS="$(xdg-user-dir DOCUMENTS)"
DESKTOP="$(xdg-user-dir DESKTOP)"
[ "$DOCS" != "$HOME" ] && [ -d "$DOCS" ] || fail "the login has no documents folder"
expected=()
for i in $(seq 1 40); do
  name="$DOCS/minutes-$i.txt"
  [ $((i % 5)) = 0 ] && name="$DOCS/page-$i.html"
  text="Minutes of meeting $i on the harbour budget and the library roof."
  if [ $((i % 8)) = 3 ]; then
    text="$text The $WORD beds by the pond need weeding."
    expected+=("$name")
  fi
  case "$name" in
    *.html) printf '<html><head><title>Page %s</title></head><body><p>%s</p></body></html>\n' "$i" "$text" > "$name" ;;
    *) printf '%s\n' "$text" > "$name" ;;
  esac
done

# ---- the one enabled default feed, served from loopback at the address the
# embedded defaults give it (port 9 needs root, as the network namespace does)
FEED_URL=http://127.0.0.1:9/brevimark/news.xml
FEED_TITLE="Harbour news from the loopback desk"
mkdir -p "$T/feedroot/brevimark"
cat > "$T/feedroot/brevimark/news.xml" << XML
<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0"><channel><title>Brevimark News</title><link>http://127.0.0.1:9/brevimark/</link>
<item><title>$FEED_TITLE</title><link>http://127.0.0.1:9/brevimark/1.html</link>
<description>Served by the new user's test.</description><guid>urn:brevimark:news:1</guid>
<pubDate>Mon, 14 Dec 2026 10:00:00 GMT</pubDate></item>
</channel></rss>
XML
python3 -m http.server 9 --bind 127.0.0.1 --directory "$T/feedroot" > "$T/feed.log" 2>&1 &
FEED_PID=$!
feed_listens() { grep -q ' 0100007F:0009 [0-9A-F:]* 0A ' /proc/net/tcp; }
FEED=0
if [ "$(id -u)" = 0 ]; then
  wait_for 30 feed_listens || fail "the default feed's server did not start: $(cat "$T/feed.log")"
  FEED=1
else
  echo "new user: SKIPPED the default feed (its port 9 needs root)"
fi

# ---- the installation newlogin.sh made
[ -x "$PREFIX/bin/qorView" ] && [ -x "$PREFIX/bin/qorLmrAdmin" ] || fail "nothing installed in $PREFIX"
[ -e "$HOME/.local/share/applications/lumora-viewer.desktop" ] || fail "no programs menu entry"

# ---- the first run: configured on the embedded defaults, the viewer up
bash "$LUMORA_RUN" > "$T/run1.log" 2>&1 &
RUN1=$!
# The wizard's welcome, mode (typical, as it comes) and finish pages: their
# right-hand button is Next, Next, Finish.
wait_for 120 wizard_up || fail "run.sh showed no configuration wizard"
W="$(wizard_window)"
for page in welcome mode finish; do
  python3 "$HERE/xdrive.py" click "$W" 347,255 || fail "the wizard's $page page"
done
wait_for 180 viewer_shown || fail "$(why_no_viewer)"
STATE="$HOME/.local/state/Brevimark/Lumora"
DATA="$HOME/.local/share/Brevimark/Lumora"
home_stream() { grep -ql 'name="All Documents"' "$DATA"/.history/*.xml 2> /dev/null; }
wait_for 60 home_stream || fail "the viewer ran no home stream \"All Documents\""
xpath() { xmllint --xpath "string($2)" "$1"; }
# What the user sees of the viewer: kept as OUTPUT_DIR/NAME.png; within
# 30 s of its showing no square of 12 pixels that nothing painted; the
# command bar's "Streams" menu drops down on a click.
looks_whole() {
  local window
  window="$(viewer_window_id)"
  [ -n "$window" ] || fail "no X window of the viewer ($1)"
  wait_for 30 python3 "$HERE/xdrive.py" black "$window" 12 2> /dev/null || true
  python3 "$HERE/xdrive.py" shot "$window" "$LUMORA_OUT/$1.png" || fail "the screenshot ($1)"
  python3 "$HERE/xdrive.py" black "$window" 12 || fail "the viewer shows an unpainted black area ($1, see $1.png)"
  python3 "$HERE/xdrive.py" popup "$window" 60,40 || fail "the viewer's Streams menu did not open on a click ($1)"
  # The skin draws the viewer's caption: the window manager adds none
  # (its frame would hold the window below and right of its corner).
  local place
  place="$(window_tree | grep "^ *$window " | grep -o '[0-9]*x[0-9]*+[-0-9]*+[-0-9]*' | head -1)"
  case "$place" in *+0+0) ;; *) fail "the window manager framed the skinned viewer ($1: $place)" ;; esac
}
looks_whole first_run
[ "$(xpath "$STATE/system.xml" '/*/user/@name')" = "$(id -un)" ] || fail "system.xml names no user"
[ -d "$STATE" ] && [ -d "$DATA" ] || fail "a repository folder is missing"
catalogs="$("$PREFIX/bin/ciadmin" list)"
for c in LumoraLocal LumoraEmail LumoraFeeds LumoraPim LumoraNet; do
  grep -q "^$c[: ]" <<< "$catalogs" || fail "no catalog $c: $catalogs"
done
grep -q '^LumoraArchive' <<< "$catalogs" && fail "the archive catalog was created"
scopes="$("$PREFIX/bin/ciadmin" scopes LumoraLocal)"
grep -qxF "$DOCS" <<< "$scopes" || fail "the documents folder is no scope: $scopes"
grep -qxF "$STATE (excluded)" <<< "$scopes" || fail "the all-users data folder is not excluded: $scopes"
[ "$(readlink "$DESKTOP/Lumora Streams")" = "$DATA/streams" ] || fail "no streams link on the desktop"
grep -q "qorLmrUI" "$HOME/.config/autostart/LumoraUI.desktop" || fail "no start-up entry"
[ "$(count_running qorLmrUI)" = 1 ] || fail "the first run started no tray"
# The tray's start-up starts the feeds service, whose first cycle stubs the
# default feed's item.
if [ "$FEED" = 1 ]; then
  feed_stub() { grep -rqsF --include='*.qzitem' "$FEED_TITLE" "$DATA/feeds"; }
  wait_for 120 feed_stub || fail "no stub of the default feed's item in $DATA/feeds: $(cat "$T/feed.log")"
  grep -q '"GET /brevimark/news.xml HTTP' "$T/feed.log" || fail "the default feed was not asked for: $(cat "$T/feed.log")"
fi

# ---- Find, once the content index has filtered the documents folder
"$PREFIX/bin/ciadmin" wait LumoraLocal 120 > /dev/null || fail "the documents were not filtered in 120 s"
found="$("$PREFIX/bin/ciadmin" rows LumoraLocal "$WORD" | grep "^/" | sort)"
[ "$found" = "$(printf '%s\n' "${expected[@]}" | sort)" ] || fail "the index holds for $WORD: $found"
WINDOW="$(viewer_window_id)"
[ -n "$WINDOW" ] || fail "no X window of the viewer: $(window_tree | grep -i qor)"
python3 "$HERE/xdrive.py" type "$WINDOW" "$WORD" || fail "typing into Find"
searched() { grep -qil "$WORD" "$DATA"/.history/*.xml 2> /dev/null; }
wait_for 60 searched || fail "the typed search never ran (no stream of it in the history)"
python3 "$HERE/xdrive.py" shot "$WINDOW" "$LUMORA_OUT/new_user_find.png" || fail "the screenshot"

# ---- Exit from the tray: every program of the installation ends
exit_from_tray || fail "the tray's window takes no WM_CLOSE"
# What is left after an Exit fails the test, its stacks kept beside the screenshot.
all_ended() {
  wait_for 90 nothing_runs && return 0
  if command -v gdb > /dev/null; then
    for p in $(installed_pids); do
      gdb -p "$p" -batch -ex 'thread apply all bt' > "$LUMORA_OUT/stacks.$(basename "$(readlink /proc/$p/exe)").$p" 2>&1 || true
    done
  fi
  fail "still running after $1: $(for p in $(installed_pids); do readlink /proc/$p/exe; done)"
}
all_ended Exit
wait "$RUN1" || true

# ---- the second run: configured and down, no first-run step
# The first run writes both documents; the wizard shows no page (nobody
# presses its buttons now).
settings() { cksum "$STATE/system.xml" "$DATA/wizard.xml"; }
before="$(settings)"
bash "$LUMORA_RUN" > "$T/run2.log" 2>&1 &
RUN2=$!
wait_for 120 viewer_shown || fail "the viewer's window did not appear on the second run"
[ "$(settings)" = "$before" ] || fail "the second run ran a first-run step"
wizard_up && fail "the second run showed the wizard"
looks_whole second_start
# Beside it a third run.sh: a second viewer, no second tray.
one_tray() { [ "$(count_running qorLmrUI)" = 1 ]; }
two_viewers() { [ "$(count_running qorView)" = 2 ] && [ "$(viewer_windows)" = 2 ]; }
wait_for 60 one_tray || fail "the viewer started no tray"
bash "$LUMORA_RUN" > "$T/run3.log" 2>&1 &
RUN3=$!
wait_for 120 two_viewers || fail "no second viewer"
[ "$(count_running qorLmrUI)" = 1 ] || fail "a second tray"
exit_from_tray || fail "the tray's window takes no WM_CLOSE (second run)"
all_ended "the second Exit"
wait "$RUN2" || true
wait "$RUN3" || true
echo "passed"
