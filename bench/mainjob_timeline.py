#!/usr/bin/env python3
"""Prints the timeline of one stretch that bench/mainjob_bench.sh recorded:

  mainjob_timeline.py TRACE_DIR/<stretch>.perf.data [PREFIX]

Every program start and end below PREFIX (default: any path holding
"/.local/bin/" or "/.local/lib/") and the bench's marks, in seconds from
the start mark, then each of those processes' processor time (samples of
the cpu-clock event) between the marks, its busiest stretches, and its
lifetime.
"""
import collections
import os
import re
import subprocess
import sys

HZ = 499


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    data = sys.argv[1]
    prefix = sys.argv[2] if len(sys.argv) > 2 else None
    buildid = os.path.join(os.path.dirname(os.path.abspath(data)), "buildid")
    out = subprocess.run(["perf", "--buildid-dir", buildid, "script", "-i", data, "-F",
                          "comm,pid,tid,time,event,trace", "--ns"],
                         capture_output=True, text=True).stdout
    line_re = re.compile(r"^\s*(.+?)\s+(\d+)/(\d+)\s+([\d.]+):\s+(\S+):\s*(.*)$")
    ours = {}          # pid -> program name
    events = []        # (time, text)
    samples = collections.defaultdict(list)  # pid -> times
    start = end = None
    for line in out.splitlines():
        m = line_re.match(line)
        if not m:
            continue
        comm, pid, tid, t, event, rest = m.groups()
        pid, t = int(pid), float(t)
        if event.startswith("sched:sched_process_exec"):
            name = re.search(r"filename=(\S+)", rest).group(1)
            base = os.path.basename(name)
            if base == "mark-start" and start is None:
                start = t
            elif base == "mark-end":
                end = t
            mine = (prefix and name.startswith(prefix)) or (
                not prefix and ("/.local/bin/" in name or "/.local/lib/" in name))
            if mine:
                ours[pid] = base
                events.append((t, f"start {base} [{pid}]"))
            elif pid in ours:
                del ours[pid]
        elif event.startswith("sched:sched_process_exit"):
            if pid in ours and int(tid) == pid:
                events.append((t, f"end   {ours[pid]} [{pid}]"))
        elif event.startswith("cpu-clock"):
            samples[pid].append(t)
    if start is None:
        raise SystemExit("mainjob_timeline: no start mark")
    end = end or max(t for t, _ in events)
    print(f"timeline (s from the start mark; the stretch is {end - start:.2f} s)")
    for t, text in sorted(events):
        if start <= t <= end + 5:
            print(f"  {t - start:8.3f}  {text}")
    print("processor time between the marks (s), busiest half-seconds")
    names = {}
    for t, text in events:
        if text.startswith("start"):
            pid = int(text.rsplit("[", 1)[1].rstrip("]"))
            names[pid] = text.split()[1]
    rows = []
    for pid, name in names.items():
        inside = [t for t in samples.get(pid, []) if start <= t <= end]
        if not inside:
            continue
        buckets = collections.Counter(int((t - start) * 2) / 2 for t in inside)
        top = ", ".join(f"{b:.1f}:{n / HZ:.2f}" for b, n in sorted(buckets.most_common(4)))
        rows.append((len(inside) / HZ, name, pid, top))
    for cpu, name, pid, top in sorted(rows, reverse=True):
        print(f"  {cpu:6.2f}  {name} [{pid}]  ({top})")


if __name__ == "__main__":
    main()
