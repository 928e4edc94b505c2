#!/usr/bin/env python3
"""The content index on a generated corpus, beside Recoll on the same corpus.

Indexes the corpus of ci_corpus.py with the build tree's ciservice (a catalog
made with ciadmin, waited for until nothing is left to filter) and queries
the catalog; then, when recollindex and recollq are installed (Debian package
recollcmd, not one of the system's own), does the same with Recoll. Prints
documents per second, CPU time, peak memory and query latencies (median and
p95) with the ratios.

    bench/ci_bench.py [--build-dir build] [--docs 20000] [--work DIR] [--keep]
                      [--no-recoll]

Everything runs in a folder of its own (XDG folders, a private session bus,
the corpus, both indexes); the real home is never touched. Both indexers run
at idle CPU and I/O priority, as ciservice's indexing does by itself.

CPU: user and system seconds of the indexer and its child processes
(/usr/bin/time -v; for ciservice from its start to its stop, the queries'
idle time included), which a busy machine does not distort as it does the
elapsed time of idle-priority work.

Memory: "peak RSS" is the largest sum of the resident sizes of the indexer's
processes (ciservice with its filter hosts; recollindex with its helpers),
sampled every 50 ms; "time -v" is /usr/bin/time's maximum resident set size
(the largest single process).

Queries: a fixed list of one-word, two-word and prefix queries over words of
every frequency. "command" times a whole command (process start included):
`sqlite3 -readonly` on the catalog with the SQL the query provider runs for
CONTAINS(ALL, ...), against `recollq`, each for the first 100 rows by
relevance and for every row. "in-process" times the same kind of query on
an open read-only connection, ordered by WRITE DESC as the system's lists
ask: the first 100 rows and all of them.
"""

import argparse
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ci_corpus  # noqa: E402

CATALOG = "Bench"


# ------------------------------------------------------------------ helpers
def percentile(values, p):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    k = (len(ordered) - 1) * p
    lo, hi = int(k), min(int(k) + 1, len(ordered) - 1)
    return ordered[lo] + (ordered[hi] - ordered[lo]) * (k - lo)


def tree(pid):
    """The pids of `pid` and its descendants."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            for task in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, task)) as f:
                    todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return out


def rss_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class MemorySampler(threading.Thread):
    """The largest summed resident size of a process tree, without the
    processes named in `skip` (the time command)."""

    def __init__(self, pid, skip=("time",)):
        super().__init__(daemon=True)
        self.pid, self.skip, self.peak_kb = pid, set(skip), 0
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            total = 0
            for p in tree(self.pid):
                try:
                    with open("/proc/%d/comm" % p) as f:
                        if f.read().strip() in self.skip:
                            continue
                except OSError:
                    continue
                total += rss_kb(p)
            self.peak_kb = max(self.peak_kb, total)
            self.stopping.wait(0.05)

    def stop(self):
        self.stopping.set()
        self.join()
        return self.peak_kb


def time_v(path):
    """Maximum resident set size (kB) and user + system seconds from
    /usr/bin/time -v's report."""
    rss, cpu = 0, 0.0
    try:
        with open(path) as f:
            for line in f:
                value = line.rsplit(":", 1)[-1].strip()
                if "Maximum resident set size" in line:
                    rss = int(value)
                elif "User time (seconds)" in line or "System time (seconds)" in line:
                    cpu += float(value)
    except (OSError, ValueError):
        pass
    return rss, cpu


def timed_command(argv, env=None):
    start = time.perf_counter()
    done = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    elapsed = (time.perf_counter() - start) * 1000
    if done.returncode != 0:
        raise RuntimeError("%s failed: %s" % (argv[0], done.stderr.decode(errors="replace")))
    return elapsed, done.stdout


def folder_bytes(path):
    total = 0
    for root, _, files in os.walk(path):
        for name in files:
            try:
                total += os.path.getsize(os.path.join(root, name))
            except OSError:
                pass
    return total


def queries(words):
    """One-word queries over every frequency, two-word ones and prefixes."""
    out = [words[rank] for rank in (0, 3, 10, 30, 60, 100, 200, 400, 800, 1500, 3000,
                                    6000, 10000, 15000, 20000, 25000)]
    out += ["%s %s" % (words[a], words[b]) for a, b in
            ((1, 2), (5, 50), (20, 300), (100, 1000), (7, 5000), (400, 4000))]
    out += [words[rank][:4] + "*" for rank in (2, 40, 700, 9000)]
    return out


# ------------------------------------------------------------------ Lumora
class Lumora:
    def __init__(self, build, work):
        self.bin = os.path.join(build, "platform", "index")
        self.work = work
        self.env = dict(os.environ)
        home = os.path.join(work, "env")
        for var, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"),
                         ("XDG_CONFIG_HOME", "config"), ("XDG_STATE_HOME", "state"),
                         ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run"),
                         ("TMPDIR", "tmp")):
            path = os.path.join(home, sub)
            os.makedirs(path, mode=0o700, exist_ok=True)
            self.env[var] = path
        os.makedirs(os.path.join(home, "data", "dbus-1", "services"), exist_ok=True)
        self.location = os.path.join(work, "catalog")
        self.bus = None
        self.daemon = None

    def program(self, name):
        return os.path.join(self.bin, name)

    def start_bus(self):
        conf = os.path.join(self.work, "session.conf")
        with open(conf, "w") as f:
            f.write("""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><keep_umask/><listen>unix:tmpdir=%s</listen>
<auth>EXTERNAL</auth><servicedir>%s</servicedir>
<policy context="default"><allow send_destination="*" eavesdrop="true"/>
<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>
""" % (self.work, os.path.join(self.env["XDG_DATA_HOME"], "dbus-1", "services")))
        self.bus = subprocess.Popen(["dbus-daemon", "--config-file=" + conf, "--nofork",
                                     "--nopidfile", "--print-address=1"],
                                    stdout=subprocess.PIPE, env=self.env)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.stdout.readline().decode().strip()

    def ciadmin(self, *args):
        return subprocess.run([self.program("ciadmin")] + list(args), env=self.env, check=True,
                              stdout=subprocess.PIPE).stdout.decode()

    def index(self, corpus):
        self.start_bus()
        subprocess.run([self.program("ciservice"), "-RegServer"], env=self.env, check=True)
        self.time_file = os.path.join(self.work, "ciservice.time")
        self.daemon = subprocess.Popen(["/usr/bin/time", "-v", "-o", self.time_file,
                                        self.program("ciservice")], env=self.env)
        while "indexer running" not in self.ciadmin("list"):
            time.sleep(0.05)
        sampler = MemorySampler(self.daemon.pid)
        sampler.start()
        start = time.perf_counter()
        self.ciadmin("create", CATALOG, corpus, self.location)
        self.ciadmin("wait", CATALOG, "3600")
        elapsed = time.perf_counter() - start
        self.peak_kb = sampler.stop()
        self.status = self.ciadmin("status", CATALOG).strip()
        self.database = os.path.join(self.location, "catalog.wci", "catalog.db")
        return elapsed

    def command_query(self, q, first100):
        sql = ("SELECT d.path FROM content JOIN documents d ON d.docid = content.rowid "
               "WHERE content MATCH '%s'" % q.replace("'", "''"))
        sql += " ORDER BY rank LIMIT 100;" if first100 else ";"
        return timed_command(["sqlite3", "-readonly", self.database, sql])

    def in_process(self, qs, rounds):
        """Milliseconds to the first 100 rows and to the last, per run."""
        db = sqlite3.connect("file:%s?mode=ro" % self.database, uri=True)
        sql = ("SELECT path, size, write FROM documents WHERE docid IN "
               "(SELECT rowid FROM content WHERE content MATCH ?) ORDER BY write DESC")
        first, complete, rows = [], [], 0
        for r in range(rounds + 1):
            for q in qs:
                start = time.perf_counter()
                cursor = db.execute(sql, (q,))
                got = cursor.fetchmany(100)
                t_first = time.perf_counter()
                got += cursor.fetchall()
                t_all = time.perf_counter()
                if r:  # the first round warms the cache
                    first.append((t_first - start) * 1000)
                    complete.append((t_all - start) * 1000)
                    rows += len(got)
        db.close()
        return first, complete, rows / max(1, len(complete))

    def stop(self):
        if self.daemon:
            subprocess.run([self.program("ciadmin"), "stop"], env=self.env)
            try:
                self.daemon.wait(60)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
        if self.bus:
            self.bus.terminate()
            self.bus.wait()

    def time_v(self):
        return time_v(self.time_file)


# ------------------------------------------------------------------ Recoll
class Recoll:
    def __init__(self, work):
        self.conf = os.path.join(work, "recoll")
        os.makedirs(self.conf, exist_ok=True)
        self.work = work
        self.env = dict(os.environ)
        self.env["HOME"] = os.path.join(work, "env", "home")

    def index(self, corpus):
        with open(os.path.join(self.conf, "recoll.conf"), "w") as f:
            # No spelling dictionary: the content index builds none either.
            f.write("topdirs = %s\nnoaspell = 1\nloglevel = 1\n" % corpus)
        self.time_file = os.path.join(self.work, "recollindex.time")
        start = time.perf_counter()
        p = subprocess.Popen(["/usr/bin/time", "-v", "-o", self.time_file, "ionice", "-c", "3",
                              "chrt", "--idle", "0", "recollindex", "-c", self.conf, "-z"],
                             env=self.env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        sampler = MemorySampler(p.pid)
        sampler.start()
        if p.wait() != 0:
            raise RuntimeError("recollindex failed")
        elapsed = time.perf_counter() - start
        self.peak_kb = sampler.stop()
        self.database = os.path.join(self.conf, "xapiandb")
        return elapsed

    def command_query(self, q, first100):
        return timed_command(["recollq", "-c", self.conf, "-b", "-n",
                              "100" if first100 else "0", q], env=self.env)

    def time_v(self):
        return time_v(self.time_file)


# ------------------------------------------------------------------ main
def command_latencies(system, qs, rounds):
    first, complete = [], []
    for r in range(rounds + 1):
        for q in qs:
            t1, _ = system.command_query(q, True)
            t2, _ = system.command_query(q, False)
            if r:
                first.append(t1)
                complete.append(t2)
    return first, complete


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--docs", type=int, default=20000)
    parser.add_argument("--work", help="folder to work in (default: a new temporary one)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    parser.add_argument("--no-recoll", action="store_true")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    build = os.path.abspath(args.build_dir)
    for program in ("ciservice", "cifilterhost", "ciadmin", "libcifilters.so"):
        if not os.path.exists(os.path.join(build, "platform", "index", program)):
            sys.exit("ci_bench: %s is not built in %s" % (program, build))
    work = os.path.abspath(args.work) if args.work else tempfile.mkdtemp(prefix="ci-bench.")
    os.makedirs(work, exist_ok=True)
    recoll = not args.no_recoll and shutil.which("recollindex") and shutil.which("recollq")
    if not args.no_recoll and not recoll:
        print("ci_bench: recollindex/recollq not installed; Lumora only")

    corpus = os.path.join(work, "corpus")
    shutil.rmtree(corpus, ignore_errors=True)
    words, counts, size = ci_corpus.generate(corpus, args.docs)
    qs = queries(words)
    print("corpus: %d documents (%s), %.1f MB; %d queries x %d rounds" % (
        args.docs, ", ".join("%d %s" % (n, k) for k, n in counts.items()), size / 1e6,
        len(qs), args.rounds))

    lumora = Lumora(build, work)
    results = {}
    try:
        t = lumora.index(corpus)
        results["lumora"] = {
            "seconds": t, "rate": args.docs / t, "peak": lumora.peak_kb,
            "index": folder_bytes(lumora.location)}
        print("lumora:", lumora.status)
        results["lumora"]["first"], results["lumora"]["complete"] = command_latencies(
            lumora, qs, args.rounds)
        inproc = lumora.in_process(qs, args.rounds)
    finally:
        lumora.stop()
    results["lumora"]["maxrss"], results["lumora"]["cpu"] = lumora.time_v()

    if recoll:
        rc = Recoll(work)
        t = rc.index(corpus)
        results["recoll"] = {"seconds": t, "rate": args.docs / t, "peak": rc.peak_kb,
                             "index": folder_bytes(rc.database)}
        results["recoll"]["maxrss"], results["recoll"]["cpu"] = rc.time_v()
        results["recoll"]["first"], results["recoll"]["complete"] = command_latencies(
            rc, qs, args.rounds)

    def row(label, key, fmt, better_low):
        a = results["lumora"][key]
        line = "%-34s %12s" % (label, fmt(a))
        if "recoll" in results:
            b = results["recoll"][key]
            ratio = (b / a if better_low else a / b) if a and b else float("nan")
            line += " %12s %9.2fx" % (fmt(b), ratio)
        print(line)

    print()
    print("%-34s %12s %12s %10s" % ("", "Lumora", "Recoll" if recoll else "", "advantage"
                                    if recoll else ""))
    row("index time (s)", "seconds", lambda v: "%.1f" % v, True)
    row("documents per second", "rate", lambda v: "%.0f" % v, False)
    for r in results.values():
        r["cpurate"] = args.docs / r["cpu"] if r["cpu"] else 0
    row("CPU seconds (user + system)", "cpu", lambda v: "%.1f" % v, True)
    row("documents per CPU second", "cpurate", lambda v: "%.0f" % v, False)
    row("peak RSS, all processes (MB)", "peak", lambda v: "%.1f" % (v / 1024), True)
    row("max RSS, time -v (MB)", "maxrss", lambda v: "%.1f" % (v / 1024), True)
    row("index size (MB)", "index", lambda v: "%.1f" % (v / 1e6), True)
    for key, label in (("first", "first 100"), ("complete", "all rows")):
        for name, p in (("median", 0.5), ("p95", 0.95)):
            for sysname in results:
                results[sysname][key + name] = percentile(results[sysname][key], p)
            row("command, %s, %s (ms)" % (label, name), key + name, lambda v: "%.1f" % v, True)
    first, complete, rows = inproc
    print()
    print("Lumora in-process, ORDER BY WRITE DESC (%.0f rows on average):" % rows)
    print("  first 100 rows: median %.2f ms, p95 %.2f ms" % (percentile(first, 0.5),
                                                          percentile(first, 0.95)))
    print("  all rows:       median %.2f ms, p95 %.2f ms" % (percentile(complete, 0.5),
                                                          percentile(complete, 0.95)))
    print("(advantage: how many times faster, smaller or lighter Lumora is)")

    if not args.keep and not args.work:
        shutil.rmtree(work, ignore_errors=True)
    else:
        print("work folder:", work)


if __name__ == "__main__":
    main()
