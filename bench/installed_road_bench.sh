#!/usr/bin/env bash
# From file to found, in the installed system, beside the content index
# alone: what a new user meets who has many documents. Run by hand:
#   bash bench/installed_road_bench.sh BUILD_DIR [DOCS [ROUNDS [PROFILE_DIR]]]
# (default 20000 documents, 1 round).
# Each round is a new login (scripts/tests/newlogin.sh, the build installed
# into its private home) with DOCS mixed documents of bench/ci_corpus.py in
# its documents folder:
#  1. the content index alone: the installed ciservice with the filter
#     library registered, in a home and session bus of its own where no other
#     server is registered, `ciadmin create` over the documents folder, the
#     time until `ciadmin wait` ends;
#  2. the installed road: run.sh with the configuration wizard's typical
#     installation, the time from run.sh's start until `ciadmin wait
#     LumoraLocal` ends, and until the document store holds a record of
#     every document;
# then both times, their ratio, and each program's processor seconds (user +
# system, sampled from /proc; for the index alone ciservice with its filter
# hosts, and by program) with the indexing service's per document. The load average is
# printed beside each round, and the seconds the programs' threads waited
# for a processor: the index filters at idle priority, so on a shared
# machine its times swing tenfold with the others' work while its processor
# seconds change far less; those are the robust figures. Beside them, what
# the two indexes were given to do: the files the road's catalog holds
# beside the documents, the documents each catalog wrote since it started
# (more than the documents: some were filtered twice), the values per
# document (each a row of the catalog's property text), and the catalog
# thread's processor seconds and how often it was preempted. A round whose
# index (alone or on the road) does not hold every document when `ciadmin
# wait` ends fails.
# With PROFILE_DIR (needs root for perf), 20 s of the installed road from
# the catalog's creation on are recorded machine-wide into
# PROFILE_DIR/road-<time>.perf.data (`perf report --comm qorLumoraSvc`).
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
SRC="$(cd "$HERE/.." && pwd)"

if [ "${1:-}" = --session ]; then
  N="$2" LOAD="$3" PROFILE="${4:-}"
  source "$SRC/scripts/tests/installed.sh"
  SAMPLER=""
  # A round that fails half-way must not leave its sampler running: it holds
  # the output pipe open and the bench would wait for it for ever.
  trap '[ -z "$SAMPLER" ] || kill "$SAMPLER" 2> /dev/null || true; end_installation' EXIT
  W="$LUMORA_WORK/bench"
  mkdir -p "$W"
  DOCS="$(xdg-user-dir DOCUMENTS)"
  python3 "$HERE/ci_corpus.py" "$DOCS" --docs "$N" > "$W/corpus.log"
  now() { date +%s.%N; }
  since() { awk -v a="$(now)" -v b="$1" 'BEGIN { printf "%.1f", a - b }'; }
  LIBDIR="$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$LUMORA_BUILD/CMakeCache.txt")"
  LIBDIR="${LIBDIR:-lib}"

  cat > "$W/cpu.py" << 'PY'
# Processor seconds of every program of the prefix, by program, and the
# seconds their threads were ready to run but waited for a processor (summed
# over threads: far above the processor seconds, the round was starved by
# the machine's other work, not slow): each process's own, as last seen,
# sampled until the file "$2.stop" exists.
import os, sys, time
prefix, out = sys.argv[1], sys.argv[2]
tick = os.sysconf("SC_CLK_TCK")
seen = {}
threads = {}  # the daemon's threads: processor s, s waiting, times preempted
while not os.path.exists(out + ".stop"):
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % p)
            if not exe.startswith(prefix + "/"):
                continue
            with open("/proc/%s/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            waited = 0
            for t in os.listdir("/proc/%s/task" % p):
                with open("/proc/%s/task/%s/schedstat" % (p, t)) as f:
                    w = int(f.read().split()[1])
                waited += w
                if os.path.basename(exe) == "ciservice":
                    with open("/proc/%s/task/%s/stat" % (p, t)) as f:
                        tf = f.read().rsplit(")", 1)[1].split()
                    with open("/proc/%s/task/%s/status" % (p, t)) as f:
                        inv = [l for l in f if l.startswith("nonvoluntary_ctxt_switches")]
                    threads[(p, t)] = ((int(tf[11]) + int(tf[12])) / tick, w / 1e9,
                                       int(inv[0].split()[1]) if inv else 0)
        except (OSError, ValueError, IndexError):
            continue
        # utime and stime; the start time tells a reused pid apart. A
        # thread that ended takes its wait along: the most seen is kept.
        key = (p, fields[19])
        waited = max(waited / 1e9, seen.get(key, (None, 0, 0))[2])
        seen[key] = (os.path.basename(exe), (int(fields[11]) + int(fields[12])) / tick, waited)
    time.sleep(0.2)
by = {}
for name, cpu, waited in seen.values():
    by.setdefault(name, [0.0, 0, 0.0])
    by[name][0] += cpu
    by[name][1] += 1
    by[name][2] += waited
with open(out, "w") as f:
    for name, (cpu, n, waited) in sorted(by.items(), key=lambda kv: -kv[1][0]):
        f.write("%s %.1f %d %.1f\n" % (name, cpu, n, waited))
# The daemon's busiest thread (a catalog's, the serial path of a first
# indexing) and how often another thread took its processor from it.
if threads:
    cpu, waited, preempted = max(threads.values())
    with open(out + ".catalog", "w") as f:
        f.write("%.1f processor s, %.1f s waiting, preempted %d times\n" % (cpu, waited, preempted))
PY

  # How many documents a catalog's thread wrote since it started: beside
  # the catalog's count, it tells whether any was filtered more than once.
  filtered() {
    dbus-send --session --print-reply --dest=com.brevimark.Lumora.ciservice /ciservice \
      com.brevimark.Lumora.ciservice.GetCatalogStatus "string:$1" |
      awk 'found && !done { print $NF; done = 1 } /"FilteredSinceStart"/ { found = 1 }'
  }
  declare -f filtered > "$W/filtered.sh"

  # ---- 1. the content index alone, in a home of its own
  A="$W/alone"
  mkdir -p "$A/home" "$A/run" "$A/catalog"
  chmod 0700 "$A/run"
  alone() {
    env HOME="$A/home" XDG_RUNTIME_DIR="$A/run" XDG_DATA_HOME="$A/home/.local/share" \
      XDG_CONFIG_HOME="$A/home/.config" XDG_STATE_HOME="$A/home/.local/state" \
      XDG_CACHE_HOME="$A/home/.cache" "$@"
  }
  cat > "$A/alone.sh" << EOF
set -euo pipefail
source "$W/filtered.sh"
"$PREFIX/bin/ciservice" -RegServer
"$PREFIX/bin/qorregsvr" "$PREFIX/$LIBDIR/libqorFilters.so"
/usr/bin/time -v -o "$A/ciservice.time" "$PREFIX/bin/ciservice" &
until "$PREFIX/bin/ciadmin" list 2> /dev/null | grep -q "indexer running"; do sleep 0.05; done
t0="\$(date +%s.%N)"
"$PREFIX/bin/ciadmin" create Bench "$DOCS" "$A/catalog" > /dev/null
"$PREFIX/bin/ciadmin" wait Bench 7200 > /dev/null
awk -v a="\$(date +%s.%N)" -v b="\$t0" 'BEGIN { printf "%.1f\n", a - b }' > "$A/seconds"
"$PREFIX/bin/ciadmin" status Bench > "$A/status"
filtered Bench > "$A/filtered"
"$PREFIX/bin/ciadmin" stop
wait
EOF
  python3 "$W/cpu.py" "$PREFIX" "$A/cpu" &
  SAMPLER=$!
  alone dbus-run-session -- bash "$A/alone.sh" > "$A/log" 2>&1 || { cat "$A/log" >&2; exit 1; }
  touch "$A/cpu.stop"
  wait "$SAMPLER"
  SAMPLER=""
  # A wait that ended early would pass for a fast index.
  files="$(find "$DOCS" -type f | wc -l)"
  grep -q "^Bench: running, $files documents, 0 to filter," "$A/status" ||
    { echo "the index alone was not done when ciadmin wait ended: $(cat "$A/status")" >&2; exit 1; }
  alone_waited="$(awk '$1 == "ciservice" || $1 == "cifilterhost" { s += $4 } END { printf "%.1f", s }' "$A/cpu")"
  alone_s="$(cat "$A/seconds")"
  alone_cpu="$(awk -F': ' '/User time|System time/ { s += $2 } END { printf "%.1f", s }' "$A/ciservice.time")"

  # ---- 2. the installed road
  python3 "$W/cpu.py" "$PREFIX" "$W/cpu" &
  SAMPLER=$!
  STORE="$HOME/.local/state/Brevimark/Lumora/docs"
  records() {
    local db
    db="$(ls "$STORE"/* 2> /dev/null | grep -v -e '-wal$' -e '-shm$' | head -1)"
    [ -n "$db" ] || { echo 0; return; }
    sqlite3 -readonly "$db" "select count(*) from Documents where DocumentKey like '$DOCS/%'" 2> /dev/null || echo 0
  }
  t0="$(now)"
  first_run "$W/run.log"
  catalog() { "$PREFIX/bin/ciadmin" list 2> /dev/null | grep -q '^LumoraLocal'; }
  wait_for 300 catalog || { echo "no catalog LumoraLocal" >&2; exit 1; }
  # The road's time holds the first run's own start (the wizard, the
  # services) before the catalog is made; the index alone has none.
  catalog_s="$(since "$t0")"
  if [ -n "$PROFILE" ]; then
    perf record -q -a -g -F 499 -o "$PROFILE/road-$(date +%s).perf.data" -- sleep 20 \
      > "$W/perf.log" 2>&1 &
    PERF=$!
  fi
  "$PREFIX/bin/ciadmin" wait LumoraLocal 7200 > /dev/null
  road_s="$(since "$t0")"
  # As for the index alone: a wait that ended before the documents folder
  # was taken in (the catalog just made) would pass for a fast road. The
  # catalog may hold other files of the home beside the documents.
  road_status="$("$PREFIX/bin/ciadmin" status LumoraLocal | head -1)"
  road_filtered="$(filtered LumoraLocal)"
  awk -v n="$files" '{ for (i = 2; i < NF; ++i) if ($(i + 1) ~ /^documents,?$/) d = $i }
      / 0 to filter,/ && d + 0 >= n { ok = 1 } END { exit !ok }' <<< "$road_status" ||
    { echo "the installed road's index was not done when ciadmin wait ended: $road_status" >&2; exit 1; }
  all_records() { [ "$(records)" -ge "$N" ]; }
  wait_for 7200 all_records || { echo "only $(records) records of $N" >&2; exit 1; }
  records_s="$(since "$t0")"
  touch "$W/cpu.stop"
  wait "$SAMPLER"
  SAMPLER=""
  [ -z "${PERF:-}" ] || wait "$PERF" || true
  svc="$(awk '$1 == "qorLumoraSvc" { print $2 }' "$W/cpu")"
  # What the road's catalog holds beside the documents (the index alone
  # holds only them), by the first two folders under the home: files the
  # road itself writes into the catalog's scopes are indexed too.
  beside="$("$PREFIX/bin/ciadmin" rows LumoraLocal | grep '^/' | grep -v "^$DOCS/" |
    sed "s|^$HOME/||" | awk -F/ '{ n[$1 "/" $2]++ } END { for (f in n) printf "%s %d, ", f, n[f] }' || true)"
  echo "documents: $N ($(tail -1 "$W/corpus.log")); load average before: $LOAD, after: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "index alone: $alone_s s, ciservice with its filter hosts $alone_cpu processor s, their threads $alone_waited s waiting for a processor ($(cat "$A/status"))"
  echo "installed road: $road_s s to the index done (the catalog made after $catalog_s s), $records_s s to every record ($road_status)"
  echo "the road's catalog beside the documents: ${beside:-nothing}"
  echo "documents written since the catalog started: alone $(cat "$A/filtered"), on the road $road_filtered"
  # Each value a filter gives a document is a row of its own in the
  # catalog's property text: the writer's work per document follows it.
  values() {
    local db
    db="$(find "$@" -name catalog.db | head -1)"
    sqlite3 -readonly "$db" "select printf('%.1f', (select count(*) from propertytext) * 1.0 /
      max(1, (select count(*) from documents)))" 2> /dev/null || echo "?"
  }
  echo "values per document: alone $(values "$A/catalog"), on the road $(values "$HOME/.local/state" -path '*/LumoraLocal/*')"
  echo "the catalog's thread: alone $(cat "$A/cpu.catalog" 2> /dev/null), on the road $(cat "$W/cpu.catalog" 2> /dev/null)"
  awk -v r="$road_s" -v c="$records_s" -v a="$alone_s" -v s="${svc:-0}" -v n="$N" 'BEGIN {
    printf "ratio installed road / index alone: %.2f (to every record %.2f); qorLumoraSvc %.3f ms per document\n", r / a, c / a, s * 1000 / n }'
  echo "processor seconds by program (program, seconds, processes, seconds its threads waited for a processor):"
  sed 's/^/  /' "$W/cpu"
  # The same for the index alone: the daemon's own share beside the road's.
  echo "the index alone's processor seconds by program:"
  sed 's/^/  /' "$A/cpu"
  exit 0
fi

BUILD="$(cd "${1:?the build folder}" && pwd)"
N="${2:-20000}"
ROUNDS="${3:-1}"
PROFILE=""
if [ -n "${4:-}" ]; then
  mkdir -p "$4"
  PROFILE="$(cd "$4" && pwd)"
fi
OUT="$(mktemp -d /tmp/lumora-road-bench.XXXXXX)"
trap 'rm -rf "$OUT"' EXIT
for _ in $(seq 1 "$ROUNDS"); do
  bash "$SRC/scripts/tests/newlogin.sh" "$BUILD" "$OUT" "$0" --session "$N" \
    "$(cut -d' ' -f1-3 /proc/loadavg)" "$PROFILE" | grep -v '^new login'
done
