# Sourced by run.sh and test.sh: whether a build must be made (or made
# again) by scripts/setup.sh before they can do their work.
#   needs_setup ROOT BUILD_DIR   -> status 0 when setup must run
# The build counts as made when its folder holds build.ninja; it is older
# than the sources when a file of the tree (outside .git and build folders)
# is newer than the build's last run (.ninja_log) and than the last setup
# these scripts ran (.setup-stamp, for a change that built nothing).
needs_setup() {
  local root="$1" build="$2"
  case "$build" in /*) ;; *) build="$root/$build" ;; esac
  [ -f "$build/build.ninja" ] || return 0
  local newer=()
  for marker in "$build/.ninja_log" "$build/.setup-stamp"; do
    [ -e "$marker" ] && newer+=(-newer "$marker")
  done
  [ ${#newer[@]} -gt 0 ] || return 0
  [ -n "$(find "$root" \( -path "$build" -o -name .git -o -name 'build' -o -name 'build[-_.]*' \) \
            -prune -o -type f "${newer[@]}" -print -quit)" ]
}

# Runs scripts/setup.sh with the given options and marks the build as set up.
run_setup() {
  local root="$1" build="$2"
  shift 2
  bash "$root/scripts/setup.sh" --build-dir "$build" "$@"
  case "$build" in /*) ;; *) build="$root/$build" ;; esac
  touch "$build/.setup-stamp"
}
