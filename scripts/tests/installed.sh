# Sourced by scripts run in a new login (newlogin.sh): the installation's
# processes, bounded waits, and the windows on the session bus.
PREFIX="$HOME/.local"

# The installation's processes: whatever runs a program of the prefix.
installed_pids() {
  local p exe
  for p in /proc/[0-9]*; do
    exe="$(readlink "$p/exe" 2> /dev/null)" || continue
    case "$exe" in "$PREFIX"/*) echo "${p#/proc/}" ;; esac
  done
}
count_running() {
  local n=0 p
  for p in $(installed_pids); do
    [ "$(readlink "/proc/$p/exe" 2> /dev/null)" = "$PREFIX/bin/$1" ] && n=$((n + 1))
  done
  echo "$n"
}
nothing_runs() { [ -z "$(installed_pids)" ]; }
# Ends what is left of the private installation (its own processes only).
end_installation() { local p; for p in $(installed_pids); do kill -9 "$p" 2> /dev/null || true; done; }

# Waits at most SECONDS for a command to succeed.
wait_for() {
  local seconds="$1"
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

hex() { printf '%s' "$1" | tr '[:upper:]' '[:lower:]' | od -An -tx1 | tr -d ' \n'; }
owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2> /dev/null | grep -q 'boolean true'
}
# Each window of a class owns the class's name with its handle appended.
windows_of_class() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.ListNames 2> /dev/null |
    grep -c "\"com.brevimark.Lumora.WindowClass.x$(hex "$1")\.h" || true
}
TRAY_NAME="com.brevimark.Lumora.Window.x$(hex 'Lumora TrayUI')"
viewer_windows() { windows_of_class BrevimarkLumoraAdvancedViewer; }
viewer_shown() { [ "$(viewer_windows)" -ge 1 ]; }
tray_shown() { owned "$TRAY_NAME"; }
# WM_CLOSE to the tray's window, as its menu's Exit does.
exit_from_tray() {
  dbus-send --session --type=method_call --dest="$TRAY_NAME" /window \
    com.brevimark.Lumora.Window.PostMessage uint32:16 uint64:0 int64:0
}

# The configuration wizard's X window (empty while it is not up).
wizard_window() { { window_tree | grep '"Brevimark Lumora Configuration Wizard"' | awk '{print $1}' | head -1; } || true; }
wizard_up() { [ -n "$(wizard_window)" ]; }
# Why the viewer did not come after the wizard's last page, as one line:
# a wizard still open never finished (its picture beside the test's
# output), else the tray or the viewer never came.
why_no_viewer() {
  local w
  w="$(wizard_window)"
  if [ -n "$w" ]; then
    [ -n "${LUMORA_OUT:-}" ] && python3 "$(dirname "${BASH_SOURCE[0]}")/xdrive.py" shot "$w" "$LUMORA_OUT/first_run.wizard.png" 2> /dev/null || true
    echo "the viewer's window did not appear after the first run: the configuration wizard is still open"
  else
    echo "the viewer's window did not appear after the first run (the wizard closed; tray shown: $(tray_shown && echo yes || echo no))"
  fi
}
# The first run as a new user makes it: run.sh in the background (its output
# in $1), the configuration wizard's welcome, mode (typical, as it comes) and
# finish pages answered with their right-hand button, then the viewer's
# window. Needs xdrive.py beside this file.
first_run() {
  local log="$1" w
  bash "$LUMORA_RUN" > "$log" 2>&1 &
  wait_for 120 wizard_up || { echo "run.sh showed no configuration wizard" >&2; return 1; }
  w="$(wizard_window)"
  for _ in welcome mode finish; do
    python3 "$(dirname "${BASH_SOURCE[0]}")/xdrive.py" click "$w" 347,255 || return 1
  done
  wait_for 180 viewer_shown || { why_no_viewer >&2; return 1; }
}
# The X server's window tree. A window destroyed while xwininfo walks the
# tree makes the walk fail, so it is walked again.
window_tree() {
  local tree
  for _ in $(seq 1 20); do
    tree="$(xwininfo -root -tree 2> /dev/null)" && { printf '%s\n' "$tree"; return 0; }
  done
  return 1
}
# The X window of a top-level window with this title (empty when none).
window_titled() { { window_tree | grep -F "\"$1\": (" | awk '{print $1}' | head -1; } || true; }
